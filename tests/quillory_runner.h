// Runs the built converter with the recording dialog tool first on PATH.
#ifndef TESTS_QUILLORY_RUNNER_H
#define TESTS_QUILLORY_RUNNER_H

#include "addon/handshake.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <unistd.h>

struct quillory_run {
    program_result result;
    std::vector<alert_call> dialogs;
};

// With QUILLORY_MEMCHECK set, the converter runs under valgrind's memcheck,
// which fails the run on any memory error or leak and lists the descriptors
// still open when the process ends.
inline bool under_memcheck()
{
    return std::getenv("QUILLORY_MEMCHECK") != nullptr;
}

// The descriptors that memcheck found open at the end and that the converter
// opened itself (not inherited), one line each.
inline std::string descriptors_left_open(const std::string& memcheck_log)
{
    const std::vector<uint8_t> bytes = read_bytes(memcheck_log);
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t byte : bytes) {
        if (byte != '\n') {
            line += (char)byte;
            continue;
        }
        const size_t text = line.find("== ");
        lines.push_back(text == std::string::npos ? line : line.substr(text + 3));
        line.clear();
    }
    std::string left_open;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("Open file descriptor", 0) != 0)
            continue;
        if (i + 1 >= lines.size() || lines[i + 1].find("<inherited from parent>") == std::string::npos)
            left_open += lines[i] + "\n";
    }
    return left_open;
}

// The command that runs a program under memcheck, its findings in log, when
// the suite runs there; nothing otherwise.
inline std::vector<std::string> memcheck_command(const std::string& log)
{
    if (!under_memcheck())
        return {};
    return {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes", "--log-file=" + log};
}

// Under memcheck a program is handed its standard descriptors alone: valgrind
// (from 3.24) fails a run on every descriptor still open at its end, inherited
// ones too, and those of the tests' own harness (ctest's log, a /dev/null) are
// not the program's to close. One that the program opens and leaves open
// still fails.
inline program_options with_standard_descriptors_only(program_options options)
{
    if (!under_memcheck())
        return options;
    const std::function<int()> setup = options.setup;
    options.setup = [setup] {
        if (setup && setup() != 0)
            return 1;
        return close_range(3, ~0U, 0) == 0 ? 0 : 1;
    };
    return options;
}

// After a run under memcheck: no error, no leak and no descriptor left open.
inline void expect_memcheck_clean(const program_result& result, const std::string& log)
{
    if (!under_memcheck())
        return;
    const std::vector<uint8_t> findings = read_bytes(log);
    EXPECT_NE(result.status, 99) << "memcheck found errors:\n"
                                 << std::string(findings.begin(), findings.end());
    EXPECT_EQ(descriptors_left_open(log), "");
    unlink(log.c_str());
}

inline std::string path_with_recorder()
{
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + RECORDER_FOLDER + ":" + (path ? path : "/usr/bin:/bin");
}

// Runs Quillory with these arguments (the program name is added), the dialog
// log kept in logs.
inline quillory_run run_quillory(const std::vector<std::string>& arguments,
                                 const scratch_folder& logs,
                                 program_options options = program_options())
{
    const std::string log = logs / "alerts.log";
    unlink(log.c_str());
    options.environment.push_back(path_with_recorder());
    options.environment.push_back("ALERT_LOG=" + log);
    const std::string memcheck_log = logs / "memcheck.log";
    std::vector<std::string> command = memcheck_command(memcheck_log);
    command.push_back(QUILLORY_PATH);
    command.insert(command.end(), arguments.begin(), arguments.end());
    quillory_run run;
    run.result = run_program(command, with_standard_descriptors_only(options));
    run.dialogs = read_alert_log(log);
    expect_memcheck_clean(run.result, memcheck_log);
    return run;
}

#endif
