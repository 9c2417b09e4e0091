#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int run_and_wait(const char* program, char* const arguments[])
{
    posix_spawnattr_t attributes;
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    int error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        errno = error;
        return run_not_started;
    }
    pid_t child;
    error = posix_spawnattr_setsigdefault(&attributes, &default_signals);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (error == 0)
        error = posix_spawnp(&child, program, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return run_not_started;
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return run_not_exited;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : run_not_exited;
}

void show_alert(const char* kind_option, const char* text)
{
    char* arguments[4];
    int count = 0;
    arguments[count++] = const_cast<char*>("alert");
    if (kind_option)
        arguments[count++] = const_cast<char*>(kind_option);
    arguments[count++] = const_cast<char*>(text);
    arguments[count] = nullptr;
    run_and_wait("alert", arguments);
}

void run_command_line(const char* command_line)
{
    int status = system(command_line);
    (void)status;
}
