// Runs the converter, on 1, 2, 4, 8 and all of the cores it may use, and the
// floor alternately on each input and prints a Markdown table: median wall
// and CPU time, the converter / floor ratio within each round, peak resident
// memory, output sizes and whether the PNGs hold the same pixels, with the
// load average. Each converter run has a probe preloaded that times its
// read + decode and its tail (the last segment started to the data written).
// Two more runs in each round, the converter on all cores and the floor, come
// after the input has been evicted from the page cache. Then the floor's wall
// time with and without a flush of its data to the disk before it closes the file.
//   bench-driver [--rounds N] [--probe PROBE] CONVERTER FLOOR INPUT...
//   bench-driver --instructions CONVERTER FLOOR INPUT...   (under callgrind, on one core)
//   bench-driver --previews [--rounds N] THUMBNAILER CONVERTER INPUT...
//     (a 256 preview against the converter and against cat of the input)
//   bench-driver --preview-alone [--rounds N] THUMBNAILER INPUT...
//     (a 256 preview alone: for a project the converter cannot hold)
#include "image/png_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <png.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct measurement {
    double wall = 0;       // seconds
    double cpu = 0;        // seconds, user and system
    long peak_kib = 0;     // resident
    bool ok = false;
};

// The first count of the cores this process may use; all of them for 0.
cpu_set_t first_cores(int count)
{
    cpu_set_t available, chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof available, &available) != 0)
        return chosen;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && (count == 0 || taken < count); cpu++) {
        if (CPU_ISSET(cpu, &available)) {
            CPU_SET(cpu, &chosen);
            taken++;
        }
    }
    return chosen;
}

int available_cores()
{
    cpu_set_t all = first_cores(0);
    return CPU_COUNT(&all);
}

// Runs command on the first cores of this process (all of them for 0), with
// the settings added to its environment.
measurement run(const std::vector<std::string>& command, int cores = 0,
                const std::vector<std::string>& settings = {})
{
    measurement result;
    const cpu_set_t allowed = first_cores(cores);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
        int null_output = open("/dev/null", O_WRONLY);
        dup2(null_output, 1);
        dup2(null_output, 2);
        for (const std::string& setting : settings)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv;
        for (const std::string& argument : command)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status;
    rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return result;
    clock_gettime(CLOCK_MONOTONIC, &end);
    result.wall = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    result.cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.peak_kib = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string file_bytes(const std::string& path)
{
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    char buffer[1 << 16];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, count);
    fclose(file);
    return bytes;
}

std::string name_of(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

struct program {
    std::vector<std::string> command;
    std::string output;
    int cores = 0;  // the first this many of the driver's cores; all for 0
    std::string input;
    bool cold = false;  // the input is evicted from the page cache first
    std::vector<std::string> settings = {};
};

program converter_on(const std::string& converter, const std::string& input, int cores = 0)
{
    return {{converter, input}, input + ".png", cores, input};
}

program floor_on(const std::string& floor, const std::string& input, bool sync = false)
{
    std::vector<std::string> command = {floor, input, input + ".floor.png"};
    if (sync)
        command.insert(command.begin() + 1, "--sync");
    return {command, input + ".floor.png", 0, input};
}

// The share of the file's pages in the page cache, from 0 to 1; -1 when it
// cannot be told.
double resident_share(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY);
    struct stat status;
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || status.st_size == 0) {
        if (descriptor >= 0)
            close(descriptor);
        return -1;
    }
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t pages = ((size_t)status.st_size + page - 1) / page;
    void* map = mmap(nullptr, (size_t)status.st_size, PROT_READ, MAP_SHARED, descriptor, 0);
    close(descriptor);
    if (map == MAP_FAILED)
        return -1;
    std::vector<unsigned char> residency(pages);
    const bool told = mincore(map, (size_t)status.st_size, residency.data()) == 0;
    munmap(map, (size_t)status.st_size);
    size_t resident = 0;
    for (unsigned char page_state : residency)
        resident += page_state & 1;
    return told ? (double)resident / pages : -1;
}

// Drops the file's pages from the page cache: written back first, since only
// clean pages can be dropped. Gives the share still resident afterwards.
double evict(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0)
        return -1;
    fdatasync(descriptor);
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    close(descriptor);
    return resident_share(path);
}

// The share of the input left in the page cache by the last eviction.
double left_after_eviction = 0;

measurement fresh_run(const program& p)
{
    unlink(p.output.c_str());
    if (p.cold)
        left_after_eviction = std::max(left_after_eviction, evict(p.input));
    return run(p.command, p.cores, p.settings);
}

// The pixels of a PNG as 8-bit RGBA, through libpng with its size limits
// lifted (a skinny image is taller than its default); empty when it cannot be read.
std::vector<unsigned char> png_pixels(const std::string& path)
{
    std::vector<unsigned char> pixels;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return pixels;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        pixels.clear();
        return pixels;
    }
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const size_t row_bytes = (size_t)png_get_image_width(png, info) * 4;
    const png_uint_32 height = png_get_image_height(png, info);
    pixels.resize(row_bytes * height);
    for (png_uint_32 y = 0; y < height; y++)
        png_read_row(png, pixels.data() + y * row_bytes, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return pixels;
}

// The size of an input's filtered image data, from its canvas size.
uint64_t filtered_size_of(const std::string& input)
{
    unsigned char header[36];
    FILE* file = fopen(input.c_str(), "rb");
    const bool read = file && fread(header, 1, sizeof header, file) == sizeof header;
    if (file)
        fclose(file);
    if (!read)
        return 0;
    uint32_t width, height;
    std::memcpy(&width, header + 28, 4);
    std::memcpy(&height, header + 32, 4);
    return (uint64_t)height * ((uint64_t)width * 4 + 1);
}

// The segments that the converter deflated a PNG's image data in: each but
// the last ends with an empty stored block, 00 00 FF FF on a byte boundary
// (the same four bytes elsewhere in the stream are rare enough to ignore).
uint64_t segments_in(const std::string& png)
{
    std::string stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(png.data() + at);
        const size_t length = (size_t)bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        if (png.compare(at + 4, 4, "IDAT") == 0)
            stream.append(png, at + 8, length);
        at += 12 + length;
    }
    uint64_t segments = 1;
    for (size_t at = stream.find(std::string("\0\0\xFF\xFF", 4)); at != std::string::npos;
         at = stream.find(std::string("\0\0\xFF\xFF", 4), at + 4))
        segments++;
    return segments;
}

struct phases {
    double read_decode = -1, tail = -1, flush = -1;  // milliseconds
};

// The phases that the probe appended for the last run, and the file emptied.
phases take_phases(const std::string& path)
{
    phases found;
    const std::string text = file_bytes(path);
    unlink(path.c_str());
    const size_t line = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
    const std::string last = text.substr(line == std::string::npos ? 0 : line + 1);
    if (std::sscanf(last.c_str(), "%lf %lf %lf", &found.read_decode, &found.tail, &found.flush) != 3)
        return phases();
    return found;
}

std::string median_or_dash(const std::vector<double>& values)
{
    std::vector<double> known;
    for (double value : values)
        if (value >= 0)
            known.push_back(value);
    if (known.empty())
        return "–";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", median(known));
    return text;
}

double load_average()
{
    double loads[1] = {0};
    return getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

struct series {
    std::vector<double> walls, cpus;
    long peak_kib = 0;
    bool ok = true;
    void add(const measurement& m)
    {
        walls.push_back(m.wall);
        cpus.push_back(m.cpu);
        peak_kib = std::max(peak_kib, m.peak_kib);
        ok = ok && m.ok;
    }
};

struct flush_figures {
    std::string input;
    double floor_wall, synced_wall;
};

struct cold_figures {
    std::string input;
    double converter_warm, converter_cold, floor_warm, floor_cold;
    std::string read_decode_warm, read_decode_cold;  // ms
    double load;
};

// Each input: the floor, the floor that flushes its data, the converter on
// each core count, and the floor and the converter on all cores from a cold
// page cache, in a turn that starts one later every round.
int time_inputs(int rounds, const std::string& converter, const std::string& floor,
                const std::string& probe, const std::vector<std::string>& inputs)
{
    const int all = available_cores();
    const std::string phase_log = "bench-phases.txt";
    const std::vector<std::string> probed = {"LD_PRELOAD=" + probe, "BENCH_PHASES=" + phase_log};

    std::printf("Load average (1 min) at the start: %.2f; %d cores available.\n\n", load_average(),
                all);
    std::printf("| input | cores | threads | segments | converter wall s | floor wall s "
                "| ratio (median, range) | converter CPU s | floor CPU s | converter peak MiB "
                "| floor peak MiB | PNG bytes | size vs floor | same pixels | read + decode ms "
                "| tail ms | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    std::vector<flush_figures> flushes;
    std::vector<cold_figures> colds;
    for (const std::string& input : inputs) {
        // An image of one segment is written on one thread, however many cores there are.
        const uint64_t filtered = filtered_size_of(input);
        std::vector<int> core_counts;
        for (int count : {1, 2, 4, 8})
            if (count < all && filtered > png_segment_size + png_segment_size / 4)
                core_counts.push_back(count);
        core_counts.push_back(all);
        std::vector<program> programs = {floor_on(floor, input), floor_on(floor, input, true)};
        program cold_floor = floor_on(floor, input);
        cold_floor.cold = true;
        programs.push_back(cold_floor);
        program cold_converter = converter_on(converter, input);
        cold_converter.cold = true;
        programs.push_back(cold_converter);
        const size_t first_converter = programs.size();
        for (int count : core_counts)
            programs.push_back(converter_on(converter, input, count));
        if (!probe.empty()) {
            for (size_t which = first_converter - 1; which < programs.size(); which++)
                programs[which].settings = probed;
        }
        for (const program& p : programs)
            fresh_run(p);  // warm-up: caches and page cache
        unlink(phase_log.c_str());
        std::vector<series> results(programs.size());
        std::vector<std::vector<double>> ratios(programs.size()), read_decodes(programs.size()),
            tails(programs.size());
        for (int round = 0; round < rounds; round++) {
            std::vector<measurement> m(programs.size());
            for (size_t turn = 0; turn < programs.size(); turn++) {
                const size_t which = (round + turn) % programs.size();
                m[which] = fresh_run(programs[which]);
                const phases found = take_phases(phase_log);
                read_decodes[which].push_back(found.read_decode);
                tails[which].push_back(found.tail);
                if (which >= 2)
                    unlink(programs[which].output.c_str());
            }
            for (size_t which = 0; which < programs.size(); which++) {
                results[which].add(m[which]);
                ratios[which].push_back(m[which].wall / m[0].wall);
            }
        }
        fresh_run(programs[0]);
        const std::vector<unsigned char> floor_pixels = png_pixels(programs[0].output);
        const std::string floor_png = file_bytes(programs[0].output);
        for (size_t which = first_converter; which < programs.size(); which++) {
            const program& p = programs[which];
            fresh_run(p);
            unlink(phase_log.c_str());
            const std::string png = file_bytes(p.output);
            const bool same = results[which].ok && !floor_pixels.empty() &&
                              png_pixels(p.output) == floor_pixels;
            failures += !same;
            const uint64_t segments = segments_in(png);
            const uint64_t threads = std::min<uint64_t>(segments, (uint64_t)p.cores);
            const std::vector<double>& r = ratios[which];
            std::printf("| %s | %d | %llu | %llu | %.3f | %.3f | %.3f (%.3f–%.3f) | %.3f | %.3f "
                        "| %.1f | %.1f | %zu | %+.4f%% | %s | %s | %s | %.2f |\n",
                        name_of(input).c_str(), p.cores, (unsigned long long)threads,
                        (unsigned long long)segments, median(results[which].walls),
                        median(results[0].walls), median(r), *std::min_element(r.begin(), r.end()),
                        *std::max_element(r.begin(), r.end()), median(results[which].cpus),
                        median(results[0].cpus), results[which].peak_kib / 1024.0,
                        results[0].peak_kib / 1024.0, png.size(),
                        floor_png.empty() ? 0.0
                                          : 100.0 * ((double)png.size() / floor_png.size() - 1),
                        same ? "yes" : results[which].ok ? "NO" : "run failed",
                        median_or_dash(read_decodes[which]).c_str(),
                        median_or_dash(tails[which]).c_str(), load_average());
            std::fflush(stdout);
            unlink(p.output.c_str());
        }
        flushes.push_back({name_of(input), median(results[0].walls), median(results[1].walls)});
        colds.push_back({name_of(input), median(results.back().walls),
                         median(results[first_converter - 1].walls), median(results[0].walls),
                         median(results[2].walls), median_or_dash(read_decodes.back()),
                         median_or_dash(read_decodes[first_converter - 1]), load_average()});
        failures += !results[1].ok || !results[2].ok || !results[first_converter - 1].ok;
        unlink(programs[0].output.c_str());
    }
    std::printf("\nThe floor with its data flushed to the disk (fdatasync) before it closes the "
                "file:\n\n");
    std::printf("| input | floor wall s | floor + fdatasync wall s | flush s |\n");
    std::printf("|---|---|---|---|\n");
    for (const flush_figures& f : flushes)
        std::printf("| %s | %.3f | %.3f | %.3f |\n", f.input.c_str(), f.floor_wall, f.synced_wall,
                    f.synced_wall - f.floor_wall);
    std::printf("\nCold: the input evicted from the page cache (posix_fadvise, "
                "POSIX_FADV_DONTNEED) before each run, the converter on all %d cores; at most "
                "%.1f%% of an input was left in the cache:\n\n",
                all, 100 * left_after_eviction);
    std::printf("| input | converter warm s | converter cold s | evicting adds s | floor warm s "
                "| floor cold s | evicting adds s | converter's addition beyond the floor's s "
                "| read + decode warm ms | read + decode cold ms | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const cold_figures& c : colds) {
        const double converter_adds = c.converter_cold - c.converter_warm,
                     floor_adds = c.floor_cold - c.floor_warm;
        std::printf("| %s | %.3f | %.3f | %+.3f | %.3f | %.3f | %+.3f | %+.3f | %s | %s | %.2f |\n",
                    c.input.c_str(), c.converter_warm, c.converter_cold, converter_adds,
                    c.floor_warm, c.floor_cold, floor_adds, converter_adds - floor_adds,
                    c.read_decode_warm.c_str(), c.read_decode_cold.c_str(), c.load);
    }
    return failures ? 1 : 0;
}

// Instructions that callgrind counted for one run, or 0.
unsigned long long instructions(const program& p, const std::string& profile)
{
    unlink(p.output.c_str());
    std::vector<std::string> command = {"valgrind", "--tool=callgrind",
                                        "--callgrind-out-file=" + profile};
    command.insert(command.end(), p.command.begin(), p.command.end());
    if (!run(command, 1).ok)
        return 0;
    const std::string text = file_bytes(profile);
    unlink(profile.c_str());
    const size_t at = text.find("\ntotals: ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 9, nullptr, 10);
}

int count_instructions(const std::string& converter, const std::string& floor,
                       const std::vector<std::string>& inputs)
{
    std::printf("| input | converter instructions | floor instructions | ratio |\n");
    std::printf("|---|---|---|---|\n");
    int failures = 0;
    for (const std::string& input : inputs) {
        const program a = converter_on(converter, input), b = floor_on(floor, input);
        const unsigned long long ia = instructions(a, input + ".callgrind");
        const unsigned long long ib = instructions(b, input + ".callgrind");
        failures += ia == 0 || ib == 0;
        std::printf("| %s | %llu | %llu | %.3f |\n", name_of(input).c_str(), ia, ib,
                    ib ? (double)ia / ib : 0.0);
        std::fflush(stdout);
        unlink(a.output.c_str());
        unlink(b.output.c_str());
    }
    return failures ? 1 : 0;
}

// Previews: the thumbnailer at 256 against the converter on the same input
// and against reading the file once (cat, from the page cache).
program thumbnailer_on(const std::string& thumbnailer, const std::string& input)
{
    return {{thumbnailer, "-s", "256", input, input + ".preview.png"}, input + ".preview.png", 0,
            input};
}

program read_once(const std::string& input)
{
    return {{"cat", input}, "", 0, input};
}

int time_previews(int rounds, const std::string& thumbnailer, const std::string& converter,
                  const std::vector<std::string>& inputs)
{
    std::printf("| input | preview wall s | converter wall s | cat wall s | preview / converter "
                "| preview / cat | preview peak MiB | converter peak MiB | cat peak MiB "
                "| preview bytes |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const std::string& input : inputs) {
        const program programs[3] = {thumbnailer_on(thumbnailer, input),
                                     converter_on(converter, input), read_once(input)};
        for (const program& p : programs)
            fresh_run(p);  // warm-up: caches and page cache
        std::vector<double> walls[3], to_converter, to_cat;
        long peaks[3] = {0, 0, 0};
        bool ok = true;
        for (int round = 0; round < rounds; round++) {
            measurement m[3];
            for (int turn = 0; turn < 3; turn++) {  // each program first in turn
                const int which = (round + turn) % 3;
                m[which] = fresh_run(programs[which]);
            }
            for (int which = 0; which < 3; which++) {
                ok = ok && m[which].ok;
                walls[which].push_back(m[which].wall);
                peaks[which] = std::max(peaks[which], m[which].peak_kib);
            }
            to_converter.push_back(m[0].wall / m[1].wall);
            to_cat.push_back(m[0].wall / m[2].wall);
        }
        const size_t preview_bytes = file_bytes(programs[0].output).size();
        failures += !ok || preview_bytes == 0;
        std::printf("| %s | %.3f | %.3f | %.3f | %.4f | %.1f | %.1f | %.1f | %.1f | %zu%s |\n",
                    name_of(input).c_str(), median(walls[0]), median(walls[1]), median(walls[2]),
                    median(to_converter), median(to_cat), peaks[0] / 1024.0, peaks[1] / 1024.0,
                    peaks[2] / 1024.0, preview_bytes, ok ? "" : " (run failed)");
        std::fflush(stdout);
        unlink(programs[0].output.c_str());
        unlink(programs[1].output.c_str());
    }
    return failures ? 1 : 0;
}

// The thumbnailer alone, for a project too large for the converter: median
// wall time and peak memory.
int time_preview_alone(int rounds, const std::string& thumbnailer,
                       const std::vector<std::string>& inputs)
{
    std::printf("| input | preview wall s (median, range) | preview peak MiB | preview bytes | load |\n");
    std::printf("|---|---|---|---|---|\n");
    int failures = 0;
    for (const std::string& input : inputs) {
        const program p = thumbnailer_on(thumbnailer, input);
        series results;
        for (int round = 0; round < rounds; round++)
            results.add(fresh_run(p));
        const size_t preview_bytes = file_bytes(p.output).size();
        failures += !results.ok || preview_bytes == 0;
        std::printf("| %s | %.3f (%.3f–%.3f) | %.1f | %zu%s | %.2f |\n", name_of(input).c_str(),
                    median(results.walls),
                    *std::min_element(results.walls.begin(), results.walls.end()),
                    *std::max_element(results.walls.begin(), results.walls.end()),
                    results.peak_kib / 1024.0, preview_bytes, results.ok ? "" : " (run failed)",
                    load_average());
        std::fflush(stdout);
        unlink(p.output.c_str());
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    bool count = false;
    bool previews = false;
    bool preview_alone = false;
    std::string probe;
    int next = 1;
    for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; next++) {
        if (std::strcmp(argv[next], "--instructions") == 0)
            count = true;
        else if (std::strcmp(argv[next], "--previews") == 0)
            previews = true;
        else if (std::strcmp(argv[next], "--preview-alone") == 0)
            preview_alone = true;
        else if (std::strcmp(argv[next], "--probe") == 0 && next + 1 < argc)
            probe = argv[++next];
        else if (std::strcmp(argv[next], "--rounds") == 0 && next + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++next]));
        else
            next = argc;
    }
    if (preview_alone && argc - next >= 2)
        return time_preview_alone(rounds, argv[next],
                                  std::vector<std::string>(argv + next + 1, argv + argc));
    if (argc - next < 3) {
        std::fprintf(stderr, "usage: bench-driver [--rounds N] [--probe PROBE | --instructions] CONVERTER FLOOR INPUT...\n"
                             "       bench-driver --previews [--rounds N] THUMBNAILER CONVERTER INPUT...\n"
                             "       bench-driver --preview-alone [--rounds N] THUMBNAILER INPUT...\n");
        return 2;
    }
    const std::vector<std::string> inputs(argv + next + 2, argv + argc);
    if (previews)
        return time_previews(rounds, argv[next], argv[next + 1], inputs);
    return count ? count_instructions(argv[next], argv[next + 1], inputs)
                 : time_inputs(rounds, argv[next], argv[next + 1], probe, inputs);
}
