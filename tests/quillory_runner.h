// Runs the built converter with the recording dialog tool first on PATH.
#ifndef TESTS_QUILLORY_RUNNER_H
#define TESTS_QUILLORY_RUNNER_H

#include "addon/handshake.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

struct quillory_run {
    program_result result;
    std::vector<alert_call> dialogs;
};

// With QUILLORY_MEMCHECK set, the converter runs under valgrind's memcheck,
// which logs any memory error or leak and the descriptors still open when the
// process ends; the run's own status stays the program's.
inline bool under_memcheck()
{
    return std::getenv("QUILLORY_MEMCHECK") != nullptr;
}

// What memcheck found, its log less the reports of descriptors that the
// program inherited (the tests' own harness's, a progress channel handed
// down), one line each: valgrind lists those at the end, and from 3.24 counts
// them as errors too, but they are not the program's to close. A descriptor
// that the program opened and left open still counts.
inline std::string memcheck_findings(const std::string& memcheck_log)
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
    std::string findings;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("Open ", 0) == 0 && i + 1 < lines.size() &&
            lines[i + 1].find("<inherited from parent>") != std::string::npos) {
            i++;
            continue;
        }
        if (lines[i].empty() || lines[i].rfind("FILE DESCRIPTORS:", 0) == 0 ||
            lines[i] == "(No origin, error cannot be suppressed)")
            continue;
        findings += lines[i] + "\n";
    }
    return findings;
}

// The command that runs a program under memcheck, its findings in log, when
// the suite runs there; nothing otherwise.
inline std::vector<std::string> memcheck_command(const std::string& log)
{
    if (!under_memcheck())
        return {};
    return {"/usr/bin/valgrind", "--quiet", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes", "--log-file=" + log};
}

// After a run under memcheck: no error, no leak and no descriptor left open.
inline void expect_memcheck_clean(const program_result& result, const std::string& log)
{
    if (!under_memcheck())
        return;
    const std::string findings = memcheck_findings(log);
    EXPECT_EQ(findings, "") << "memcheck found errors (status " << result.status << ")";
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
    run.result = run_program(command, options);
    run.dialogs = read_alert_log(log);
    expect_memcheck_clean(run.result, memcheck_log);
    return run;
}

#endif
