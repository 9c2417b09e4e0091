#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

void show_alert(const char* kind_option, const char* text)
{
    char* arguments[4];
    int count = 0;
    arguments[count++] = const_cast<char*>("alert");
    if (kind_option)
        arguments[count++] = const_cast<char*>(kind_option);
    arguments[count++] = const_cast<char*>(text);
    arguments[count] = nullptr;

    // The dialog tool starts with SIGPIPE at its default, whatever the caller ignores.
    posix_spawnattr_t attributes;
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (posix_spawnattr_init(&attributes) != 0)
        return;
    pid_t child;
    const bool started =
        posix_spawnattr_setsigdefault(&attributes, &default_signals) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawnp(&child, "alert", nullptr, &attributes, arguments, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    if (!started)
        return;
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void run_command_line(const char* command_line)
{
    int status = system(command_line);
    (void)status;
}
