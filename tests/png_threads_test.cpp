// A conversion whose PNG is deflated in several segments, on several threads,
// when threads cannot be had, memory runs out in one of them, or a signal
// comes while it writes.
#include "image/png_writer.h"
#include "tests/png_reading.h"
#include "tests/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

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
// Three segments and a half: the half is a segment of its own. The grain
// keeps the filtered data far from 0, so the segments are of the shorter length.
const uint32_t segmented_height = (uint32_t)(7 * png_segment_size / 2 / 4097 + 1);
const uint64_t segment_count = 4;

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
    options.environment = {"LD_PRELOAD=" FAULT_SHIM_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"};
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

TEST_F(ConversionInSegments, ThreadsThatCannotBeStartedLeaveTheWorkToTheOthers)
{
    // None at all: the calling thread deflates every segment; one: the two share them.
    for (const char* started : {"0", "1"}) {
        SCOPED_TRACE(std::string("threads started before the refusals: ") + started);
        quillory_run run = run_quillory(
            {folder / "in"}, logs, with_shim({std::string("REFUSE_THREADS_AFTER=") + started}));
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
        unlink((folder / "in.png").c_str());
    }
}

TEST_F(ConversionInSegments, LackOfMemoryForAnySegmentFailsTheWriteAndLeavesNothing)
{
    char message[4096];
    snprintf(message, sizeof message, save_failure, (folder / "in.png").c_str());
    for (uint64_t failing : {(uint64_t)1, (uint64_t)2, segment_count}) {
        SCOPED_TRACE("segment " + std::to_string(failing));
        quillory_run run = run_quillory({folder / "in"}, logs,
                                        with_shim({"DEFLATE_FAILS_AT=" + std::to_string(failing)}));
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, std::string(message) + "\n\n");
        EXPECT_EQ(run.result.err, "libpng error: insufficient memory\n");
        EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}));
    }
    // Past the last segment nothing fails.
    const std::string past_the_last = std::to_string(segment_count + 1);
    quillory_run run =
        run_quillory({folder / "in"}, logs, with_shim({"DEFLATE_FAILS_AT=" + past_the_last}));
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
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

// The signals that a thread blocks, one bit each (signal n at bit n - 1), from
// its status in /proc; false when the thread has gone.
bool blocked_signals(const std::string& task, uint64_t* blocked)
{
    const std::vector<uint8_t> bytes = read_bytes(task + "/status");
    const std::string status(bytes.begin(), bytes.end());
    const size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos)
        return false;
    *blocked = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    return true;
}

int core_count()
{
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

// Runs the converter on input, held as it writes the header of the first
// chunk of that type, and calls look with its pid meanwhile. Its exit status.
int run_held_at_chunk(const std::string& input, const std::string& chunk,
                      const scratch_folder& logs, program_options options,
                      const std::function<void(int)>& look)
{
    const std::string held = logs / "held";
    mkdir(held.c_str(), 0755);
    options.environment.push_back("LD_PRELOAD=" FAULT_SHIM_PATH);
    options.environment.push_back("HOLD_IN_WRITE=" + held);
    options.environment.push_back("HOLD_AT_CHUNK=" + chunk);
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
    const int asked[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGALRM, SIGCHLD};
    size_t threads_seen = 0;
    std::string blocked_in_the_calling_thread, unblocked;
    // Held as the first image data is written: every thread has been started,
    // and the calling thread is past their start, whatever the load.
    const int status = run_held_at_chunk(folder / "in", "IDAT", logs, program_options(), [&](int child) {
        const std::string tasks = "/proc/" + std::to_string(child) + "/task";
        for (const std::string& task : folder_entries(tasks)) {
            uint64_t blocked;
            if (!blocked_signals(tasks + "/" + task, &blocked))
                continue;
            const bool calling = task == std::to_string(child);
            for (int signal_number : asked) {
                const bool is_blocked = blocked >> (signal_number - 1) & 1;
                if (calling && is_blocked)
                    blocked_in_the_calling_thread += std::string(strsignal(signal_number)) + "\n";
                if (!calling && !is_blocked)
                    unblocked += task + ": " + strsignal(signal_number) + "\n";
            }
            threads_seen += !calling;
        }
    });
    EXPECT_EQ(status, 0);
    if (core_count() > 1) {
        EXPECT_GT(threads_seen, 0u) << "no thread beside the calling one";
    }
    EXPECT_EQ(unblocked, "");
    EXPECT_EQ(blocked_in_the_calling_thread, "") << "the calling thread's signal mask was not restored";
    EXPECT_TRUE(read_bytes(folder / "in.png") == reference);
}

}  // namespace
