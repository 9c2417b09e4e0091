// Runs the built converter with the recording dialog tool first on PATH.
#ifndef TESTS_QUILLORY_RUNNER_H
#define TESTS_QUILLORY_RUNNER_H

#include "app/handshake.h"
#include "tests/test_support.h"

#include <cstdlib>
#include <unistd.h>

struct quillory_run {
    program_result result;
    std::vector<alert_call> dialogs;
};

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
    std::vector<std::string> command = {QUILLORY_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    quillory_run run;
    run.result = run_program(command, options);
    run.dialogs = read_alert_log(log);
    return run;
}

#endif
