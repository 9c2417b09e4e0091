// Runs the converter and the floor alternately on each input and prints a
// Markdown table: median wall and CPU time, the converter / floor ratio within
// each round, peak resident memory, output sizes and whether the PNGs match.
//   bench-driver [--rounds N] CONVERTER FLOOR INPUT...
//   bench-driver --instructions CONVERTER FLOOR INPUT...   (under callgrind)
//   bench-driver --previews [--rounds N] THUMBNAILER CONVERTER INPUT...
//     (a 256 preview against the converter and against cat of the input)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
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

measurement run(const std::vector<std::string>& command)
{
    measurement result;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        int null_output = open("/dev/null", O_WRONLY);
        dup2(null_output, 1);
        dup2(null_output, 2);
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
};

program converter_on(const std::string& converter, const std::string& input)
{
    return {{converter, input}, input + ".png"};
}

program floor_on(const std::string& floor, const std::string& input)
{
    return {{floor, input, input + ".floor.png"}, input + ".floor.png"};
}

measurement fresh_run(const program& p)
{
    unlink(p.output.c_str());
    return run(p.command);
}

int time_inputs(int rounds, const std::string& converter, const std::string& floor,
                const std::vector<std::string>& inputs)
{
    std::printf("| input | converter wall s | floor wall s | ratio (median, range) | converter CPU s "
                "| floor CPU s | converter peak MiB | floor peak MiB | PNG bytes | identical |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const std::string& input : inputs) {
        const program a = converter_on(converter, input), b = floor_on(floor, input);
        fresh_run(a);  // warm-up: caches and page cache
        fresh_run(b);
        std::vector<double> walls_a, walls_b, cpus_a, cpus_b, ratios;
        long peak_a = 0, peak_b = 0;
        bool ok = true;
        for (int round = 0; round < rounds; round++) {
            measurement ma, mb;
            if (round % 2 == 0) {
                ma = fresh_run(a);
                mb = fresh_run(b);
            } else {
                mb = fresh_run(b);
                ma = fresh_run(a);
            }
            ok = ok && ma.ok && mb.ok;
            walls_a.push_back(ma.wall);
            walls_b.push_back(mb.wall);
            cpus_a.push_back(ma.cpu);
            cpus_b.push_back(mb.cpu);
            ratios.push_back(ma.wall / mb.wall);
            peak_a = std::max(peak_a, ma.peak_kib);
            peak_b = std::max(peak_b, mb.peak_kib);
        }
        const std::string png_a = file_bytes(a.output), png_b = file_bytes(b.output);
        const bool identical = ok && !png_a.empty() && png_a == png_b;
        failures += !identical;
        std::printf("| %s | %.3f | %.3f | %.3f (%.3f–%.3f) | %.3f | %.3f | %.1f | %.1f | %zu | %s |\n",
                    name_of(input).c_str(), median(walls_a), median(walls_b), median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), median(cpus_a),
                    median(cpus_b), peak_a / 1024.0, peak_b / 1024.0, png_a.size(),
                    identical ? "yes" : ok ? "NO" : "run failed");
        std::fflush(stdout);
        unlink(a.output.c_str());
        unlink(b.output.c_str());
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
    if (!run(command).ok)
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
    return {{thumbnailer, "-s", "256", input, input + ".preview.png"}, input + ".preview.png"};
}

program read_once(const std::string& input)
{
    return {{"cat", input}, ""};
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

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    bool count = false;
    bool previews = false;
    int next = 1;
    for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; next++) {
        if (std::strcmp(argv[next], "--instructions") == 0)
            count = true;
        else if (std::strcmp(argv[next], "--previews") == 0)
            previews = true;
        else if (std::strcmp(argv[next], "--rounds") == 0 && next + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++next]));
        else
            next = argc;
    }
    if (argc - next < 3) {
        std::fprintf(stderr, "usage: bench-driver [--rounds N | --instructions] CONVERTER FLOOR INPUT...\n"
                             "       bench-driver --previews [--rounds N] THUMBNAILER CONVERTER INPUT...\n");
        return 2;
    }
    const std::vector<std::string> inputs(argv + next + 2, argv + argc);
    if (previews)
        return time_previews(rounds, argv[next], argv[next + 1], inputs);
    return count ? count_instructions(argv[next], argv[next + 1], inputs)
                 : time_inputs(rounds, argv[next], argv[next + 1], inputs);
}
