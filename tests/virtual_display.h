// An Xvfb server for the tests that draw windows.
#ifndef TESTS_VIRTUAL_DISPLAY_H
#define TESTS_VIRTUAL_DISPLAY_H

#include "tests/test_support.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// An Xvfb server on a display number of its own choosing, stopped with the
// object; what it prints is kept for a failure.
class virtual_display {
public:
    virtual_display()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int number_pipe[2];
        if (pipe(number_pipe) != 0)
            return;
        const std::string descriptor = std::to_string(number_pipe[1]);
        std::fflush(nullptr);
        server = fork();
        if (server == 0) {
            close(number_pipe[0]);
            int output = open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(output, 1);
            dup2(output, 2);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", descriptor.c_str(), "-screen", "0",
                  "800x600x24", "-nolisten", "tcp", (char*)nullptr);
            _exit(127);
        }
        close(number_pipe[1]);
        // The server writes the number and its line break apart; the pipe stays
        // open until both are read, or the server fails to write the second.
        std::string number;
        char byte;
        while (number.size() < 16 && read(number_pipe[0], &byte, 1) == 1 && byte != '\n')
            number += byte;
        close(number_pipe[0]);
        if (!number.empty())
            name = ":" + number;
    }
    ~virtual_display()
    {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
    // Whether the server still runs, and what it printed.
    std::string state() const
    {
        siginfo_t ended = {};
        const bool running = server > 0 &&
                             waitid(P_PID, server, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             ended.si_pid == 0;
        return std::string("Xvfb on ") + (name.empty() ? "no display" : name) +
               (running ? " runs" : " has ended") + "; it printed:\n" + read_text(output_path());
    }

    std::string name;  // empty when no server could be started
    int server = -1;

private:
    std::string output_path() const { return folder / "output"; }
    scratch_folder folder;
};

#endif
