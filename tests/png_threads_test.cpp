// A conversion whose PNG is deflated in several segments, on several threads,
// on any cores, when threads or their memory cannot be had, under an
// address-space limit, or when a signal comes while it writes.
#include "image/png_writer.h"
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char save_failure[] =
    "Error saving output file:\n%.2000s!\nBear in mind the output file is written into the same "
    "directory on the same drive as the input file; the disk may be full.";

uint32_t grainy_ramp(uint32_t x, uint32_t y)
{
    const uint32_t grain = (x * 0x9E3779B1u ^ y * 0x85EBCA77u) >> 28;
    return ((x + grain) & 0xFF) | ((y / 4 + grain) & 0xFF) << 8 | ((x ^ y) & 0xFF) << 16 |
           0xFFu << 24;
}

const uint32_t segmented_width = 1024;
// Three full segments' length and a half: the grain keeps the filtered data
// far from 0, so the segments are of the shorter length, and all of it lies
// in the tail of shorter ones (fourteen).
const uint32_t segmented_height = (uint32_t)(7 * png_segment_size / 2 / 4097 + 1);

// A project whose filtered image data spans several segments.
bool write_segmented_project(const std::string& path)
{
    project_layout layout;
    layout.width = segmented_width;
    layout.height = segmented_height;
    layout.pixels = pixel_bytes(layout.width, layout.height, grainy_ramp);
    layout.opacity_bits = float_bits(1.0f);
    return write_bytes(path, build_project(layout));
}

program_options with_shim(const std::vector<std::string>& settings)
{
    program_options options;
    options.environment = shim_preloaded(FAULT_SHIM_PATH);
    options.environment.insert(options.environment.end(), settings.begin(), settings.end());
    return options;
}

class ConversionInSegments : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_segmented_project(folder / "in"));
        quillory_run run = run_quillory({folder / "in"}, logs);
        ASSERT_EQ(run.result.status, 0) << run.result.out;
        reference = read_bytes(folder / "in.png");
        ASSERT_TRUE(decode_png(folder / "in.png").ok);
        ASSERT_EQ(unlink((folder / "in.png").c_str()), 0);
    }
    scratch_folder folder, logs;
    std::vector<uint8_t> reference;
};

// A setup for a started program that keeps it on these of the cores this
// process may use (their indices among them).
std::function<int()> on_cores(const std::vector<int>& chosen)
{
    return [chosen] {
        cpu_set_t available, cores;
        if (sched_getaffinity(0, sizeof available, &available) != 0)
            return 1;
        CPU_ZERO(&cores);
        for (int cpu = 0, index = 0; cpu < CPU_SETSIZE; cpu++) {
            if (!CPU_ISSET(cpu, &available))
                continue;
            if (std::find(chosen.begin(), chosen.end(), index) != chosen.end())
                CPU_SET(cpu, &cores);
            index++;
        }
        return sched_setaffinity(0, sizeof cores, &cores) == 0 ? 0 : 1;
    };
}

int core_count()
{
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

TEST_F(ConversionInSegments, SameFileOnAnyCoresAndWithWhateverThreadsOrMemoryItGets)
{
    const int cores = core_count();
    std::vector<int> every_other, all_but_the_first;
    for (int i = 0; i < cores; i++) {
        if (i % 2 == 0)
            every_other.push_back(i);
        if (i > 0)
            all_but_the_first.push_back(i);
    }
    struct surroundings {
        std::string name;
        std::vector<int> cores;  // all when empty
        std::vector<std::string> shim;
    };
    const std::vector<surroundings> cases = {
        {"the first core", {0}, {}},
        {"the first two cores", {0, 1}, {}},
        {"the last core", {cores - 1}, {}},
        {"every other core", every_other, {}},
        {"all but the first core", all_but_the_first, {}},
        // None at all: the calling thread deflates every segment; one: the two share them.
        {"no thread started", {}, {"REFUSE_THREADS_AFTER=0"}},
        {"one thread started", {}, {"REFUSE_THREADS_AFTER=1"}},
        // The calling thread's deflater is set up first, then one for each thread.
        {"no memory for the first thread's deflater", {}, {"DEFLATE_FAILS_AT=2"}},
        {"no memory for the second thread's deflater", {}, {"DEFLATE_FAILS_AT=3"}},
        // The file's buffer is the one aligned allocation here: written unbuffered.
        {"no memory for the file's buffer", {}, {"ALIGNED_ALLOCATIONS_FAIL_AFTER=0"}},
    };
    for (const surroundings& c : cases) {
        SCOPED_TRACE(c.name);
        program_options options = c.shim.empty() ? program_options() : with_shim(c.shim);
        if (!c.cores.empty())
            options.setup = on_cores(c.cores);
        quillory_run run = run_quillory({folder / "in"}, logs, options);
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
        unlink((folder / "in.png").c_str());
    }
}

// The calling thread hands the segments out and writes them, so that the
// output never waits for a segment it deflates; it deflates them itself only
// where no thread could be started.
TEST_F(ConversionInSegments, WorkersDeflateAndTheCallingThreadOnlyWhereNoneStarted)
{
    if (core_count() < 2)
        GTEST_SKIP() << "one core: the calling thread deflates alone";
    struct surroundings {
        std::string name;
        std::vector<std::string> shim;
        std::string deflated_by;
    };
    const std::vector<surroundings> cases = {
        {"a thread for each core", {}, "worker"},
        // The one worker is busy while the calling thread waits: untaken
        // segments are there for it to take, and it leaves them.
        {"one thread started", {"REFUSE_THREADS_AFTER=1"}, "worker"},
        {"no thread started", {"REFUSE_THREADS_AFTER=0"}, "calling"},
    };
    for (const surroundings& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = logs / "deflate-callers";
        unlink(log.c_str());
        std::vector<std::string> shim = c.shim;
        shim.push_back("DEFLATE_CALLERS=" + log);
        quillory_run run = run_quillory({folder / "in"}, logs, with_shim(shim));
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
        unlink((folder / "in.png").c_str());
        const std::vector<uint8_t> bytes = read_bytes(log);
        std::string expected;
        for (int segment = 0; segment < 14; segment++)
            expected += c.deflated_by + "\n";
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    }
}

TEST_F(ConversionInSegments, WithoutMemoryForTheCallingThreadTheWriteFailsAndLeavesNothing)
{
    char message[4096];
    snprintf(message, sizeof message, save_failure, (folder / "in.png").c_str());
    quillory_run run = run_quillory({folder / "in"}, logs, with_shim({"DEFLATE_FAILS_AT=1"}));
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, std::string(message) + "\n\n");
    EXPECT_EQ(run.result.err, "libpng error: insufficient memory\n");
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}));
}

TEST_F(ConversionInSegments, SignalWhileSegmentsAreDeflatedEndsTheRunAndLeavesNothing)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        // After the first IDAT chunks: the threads are deflating the later segments.
        const std::string interrupt = "INTERRUPT_SIGNAL=" + std::to_string(signal_number);
        quillory_run run = run_quillory({folder / "in"}, logs,
                                        with_shim({interrupt, "INTERRUPT_AFTER_BYTES=40000"}));
        EXPECT_EQ(run.result.status, -1) << "not ended by the signal";
        EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}));
    }
}

// Runs the converter on input, held as it writes the header of the first
// chunk of that type, and calls look with its pid meanwhile. Its exit status.
int run_held_at_chunk(const std::string& input, const std::string& chunk,
                      const scratch_folder& logs, program_options options,
                      const std::function<void(int)>& look)
{
    const std::string held = logs / "held";
    mkdir(held.c_str(), 0755);
    const program_options shim = with_shim({"HOLD_IN_WRITE=" + held, "HOLD_AT_CHUNK=" + chunk});
    options.environment.insert(options.environment.end(), shim.environment.begin(),
                               shim.environment.end());
    const int child = start_program({QUILLORY_PATH, input}, options);
    if (child <= 0)
        return -1;
    const std::string marker = held + "/" + std::to_string(child);
    if (wait_until([&] { return entry_exists(marker); }, 60))
        look(child);
    else
        ADD_FAILURE() << "the run was never held at its first " << chunk << " chunk";
    unlink(marker.c_str());
    return wait_for_exit(child);
}

TEST_F(ConversionInSegments, OnlyTheCallingThreadTakesSignals)
{
    const std::vector<int> asked = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                    SIGUSR1, SIGPIPE, SIGALRM, SIGCHLD};
    thread_signals seen;
    // Held as the first image data is written: every thread has been started,
    // and the calling thread is past their start, whatever the load.
    const int status = run_held_at_chunk(folder / "in", "IDAT", logs, program_options(),
                                         [&](int child) { seen = signals_of_threads(child, asked); });
    EXPECT_EQ(status, 0);
    if (core_count() > 1) {
        EXPECT_GT(seen.threads_beside, 0u) << "no thread beside the calling one";
    }
    EXPECT_EQ(seen.unblocked_beside_it, "");
    EXPECT_EQ(seen.blocked_by_the_calling_thread, "")
        << "the calling thread's signal mask was not restored";
    EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
}

// The peak of a process's address space, in bytes, from its status in /proc; 0 when it has gone.
uint64_t address_space_peak(int pid)
{
    const std::vector<uint8_t> bytes = read_bytes("/proc/" + std::to_string(pid) + "/status");
    const std::string status(bytes.begin(), bytes.end());
    const size_t at = status.find("\nVmPeak:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 8, nullptr, 10) << 10;
}

// Why a test under address-space limits shows nothing here, or null: under
// the sanitizers, or on one core where it is about threads.
const char* why_limits_show_nothing(bool about_threads)
{
#ifdef QUILLORY_SANITIZED
    return "the sanitizers reserve far more address space than such a limit allows";
#endif
    return about_threads && core_count() < 2 ? "one core: no thread beside the calling one"
                                             : nullptr;
}

// The audit's case: each thread's stack and malloc arena reserve address
// space, so that a limit which one thread fits in well could fail the write
// on many cores.
TEST(ConversionUnderAnAddressSpaceLimit, SucceedsWhereTheCallingThreadAloneFits)
{
    if (const char* reason = why_limits_show_nothing(true))
        GTEST_SKIP() << reason;
    // Sixteen segments and more: as many threads as there are cores, up to 16.
    scratch_folder folder, logs;
    project_layout layout;
    layout.width = 1024;
    layout.height = 4096;
    layout.pixels = pixel_bytes(layout.width, layout.height, grainy_ramp);
    layout.opacity_bits = float_bits(1.0f);
    ASSERT_TRUE(write_bytes(folder / "in", build_project(layout)));

    // What one thread takes, and how many threads the run gets on every
    // core, both read at the end of the image data, before any is joined.
    program_options alone;
    alone.setup = on_cores({0});
    uint64_t peak_alone = 0;
    ASSERT_EQ(run_held_at_chunk(folder / "in", "IEND", logs, alone,
                                [&](int child) { peak_alone = address_space_peak(child); }),
              0);
    ASSERT_GT(peak_alone, 0u);
    const std::vector<uint8_t> reference = read_bytes(folder / "in.png");
    ASSERT_EQ(unlink((folder / "in.png").c_str()), 0);
    size_t threads = 0;
    uint64_t peak_of_all = 0;
    ASSERT_EQ(run_held_at_chunk(folder / "in", "IEND", logs, program_options(),
                                [&](int child) {
                                    threads = folder_entries("/proc/" + std::to_string(child) + "/task").size();
                                    peak_of_all = address_space_peak(child);
                                }),
              0);
    ASSERT_EQ(unlink((folder / "in.png").c_str()), 0);
    ASSERT_GE(threads, 2u);

    // Beyond what one thread took: a mebibyte, which leaves the threads
    // nearly nothing; half of what all the threads took; and two mebibytes
    // for each thread, far less than a thread's default stack (8 MiB) or a
    // malloc arena of its own (64 MiB).
    const uint64_t mib = 1 << 20;
    ASSERT_GT(peak_of_all, peak_alone + 2 * mib) << "the threads took no memory: the limits show nothing";
    const uint64_t limits[] = {peak_alone + mib, peak_alone + (peak_of_all - peak_alone) / 2,
                               peak_alone + mib + (threads - 1) * 2 * mib};
    for (uint64_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit >> 20) + " MiB");
        program_options limited = with_shim({});
        limited.address_space_limit = (long)limit;
        quillory_run run = run_quillory({folder / "in"}, logs, limited);
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
        unlink((folder / "in.png").c_str());
    }
}

bool write_noise_project(const std::string& path, uint32_t width, uint32_t height)
{
    project_layout layout;
    layout.width = width;
    layout.height = height;
    layout.pixels = pixel_bytes(layout.width, layout.height, noise_pixel);
    layout.opacity_bits = float_bits(1.0f);
    return write_bytes(path, build_project(layout));
}

// Converts input under an address-space limit; the run's result, its PNG left at input.png.
quillory_run convert_under_limit(const std::string& input, const scratch_folder& logs,
                                 uint64_t limit, const std::vector<int>& cores = {})
{
    program_options options;
    options.address_space_limit = (long)limit;
    if (!cores.empty())
        options.setup = on_cores(cores);
    return run_quillory({input}, logs, options);
}

// The audit's case: a limit that one core converts under fails on every core
// when the decoding's threads keep address space that the writer's calling
// thread needs afterwards, or when what the writer keeps for each thread is
// taken before what its calling thread needs alone.
TEST(ConversionUnderAnAddressSpaceLimit, TheOneCoreMinimumConvertsOnEveryCore)
{
    if (const char* reason = why_limits_show_nothing(true))
        GTEST_SKIP() << reason;
    // Two mebipixels: decoded by threads, and deflated in segments by them.
    scratch_folder folder, logs;
    const std::string input = folder / "in";
    ASSERT_TRUE(write_noise_project(input, 1024, 2048));
    const std::string output = input + ".png";

    // The smallest limit, to the page, that one core converts under: with any
    // coarser step, the limit found lies above the minimum by as much as the
    // step, and a run on every core that needs a few pages more than one core
    // passes or fails with where its minimum falls (with the length of the
    // environment, say).
    const uint64_t step = 4096;
    uint64_t fails = 0, converts = 256ull << 20;
    ASSERT_EQ(convert_under_limit(input, logs, converts, {0}).result.status, 0);
    const std::vector<uint8_t> reference = read_bytes(output);
    ASSERT_EQ(unlink(output.c_str()), 0);
    while (converts - fails > step) {
        const uint64_t limit = (fails + converts) / 2 / step * step;
        const bool converted = convert_under_limit(input, logs, limit, {0}).result.status == 0;
        (converted ? converts : fails) = limit;
        unlink(output.c_str());
    }
    SCOPED_TRACE("one core's minimum " + std::to_string(converts >> 10) + " KiB");
    const quillory_run run = convert_under_limit(input, logs, converts);
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(read_bytes(output) == reference);
}

// The reserve is the output of the segment to be written when no other
// memory can be had: too short for the longest segment, deflating it fails.
TEST(ConversionUnderAnAddressSpaceLimit, NeverACompressionErrorAtAnyLimit)
{
    if (const char* reason = why_limits_show_nothing(false))
        GTEST_SKIP() << reason;
    // One segment of 1.25 MiB of filtered noise: longer than a full segment.
    scratch_folder folder, logs;
    const std::string input = folder / "in";
    ASSERT_TRUE(write_noise_project(input, 1, 262144));
    const std::string output = input + ".png";
    uint64_t peak = 0;
    ASSERT_EQ(run_held_at_chunk(input, "IEND", logs, program_options(),
                                [&](int child) { peak = address_space_peak(child); }),
              0);
    ASSERT_GT(peak, 0u);
    const std::vector<uint8_t> reference = read_bytes(output);
    ASSERT_EQ(unlink(output.c_str()), 0);

    // From far below what the run needs to above it, in 100 KiB steps: the
    // run converts or fails for lack of memory, never for a segment that
    // would not fit its output.
    const uint64_t step = 100 << 10;
    size_t converted = 0;
    for (uint64_t limit = peak - 40 * step; limit <= peak + step; limit += step) {
        SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB");
        const quillory_run run = convert_under_limit(input, logs, limit);
        EXPECT_EQ(run.result.err.find("compression error"), std::string::npos) << run.result.err;
        if (run.result.status == 0) {
            EXPECT_TRUE(read_bytes(output) == reference);
            converted++;
        }
        unlink(output.c_str());
    }
    EXPECT_GT(converted, 0u);
}

}  // namespace
