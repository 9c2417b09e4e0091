// The platform's dialog tool and shell, and starting a program without one.
#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

// Programs are started with posix_spawnp and collected with waitpid: start_run does the first,
// wait_for_run the second, and run_and_wait joins them and turns the wait status into an exit
// status. show_alert builds on run_and_wait, while run_command_line goes through system.
extern char** environ;

int start_run(const char* program, char* const arguments[], bool own_group, pid_t* child,
              char* const environment[])
{
    posix_spawnattr_t attributes;
    sigset_t default_signals;
    // An ignored signal stays ignored across exec, so these two are named for resetting in the
    // child.
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGXFSZ);
    // The spawn functions return their error number instead of setting errno, so it is copied
    // there.
    int error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        errno = error;
        return run_not_started;
    }
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (own_group)
        flags |= POSIX_SPAWN_SETPGROUP;
    error = posix_spawnattr_setsigdefault(&attributes, &default_signals);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, flags);
    // Group 0: the child's own process id becomes its group's.
    if (error == 0 && own_group)
        error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0)
        error = posix_spawnp(child, program, nullptr, &attributes, arguments,
                             environment ? environment : environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return run_not_started;
    }
    return 0;
}

int wait_for_run(pid_t child)
{
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int signal_run_group(pid_t child, int signal_number)
{
    // A negative id addresses a process group, so child must have been started with own_group.
    return kill(-child, signal_number);
}

int run_and_wait(const char* program, char* const arguments[])
{
    pid_t child;
    if (start_run(program, arguments, false, &child) != 0)
        return run_not_started;
    const int status = wait_for_run(child);
    // Exit code 3 gives 3; a child killed by signal 9 gives run_not_exited, as does a failed wait.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : run_not_exited;
}

void show_alert(const char* kind_option, const char* text)
{
    // Room for the name, option, text and closing null; without an option the text moves to index
    // 1.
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
