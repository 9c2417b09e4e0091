/*
 * Spawns a program and blocks until it ends, giving its exit status or a negative constant.
 */
#include "desktop/run_and_wait.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int run_and_wait(const char* program, char* const arguments[])
{
    pid_t child;
    const int error = posix_spawn(&child, program, nullptr, nullptr, arguments, environ);
    if (error != 0) {
        // posix_spawn returns its error number, while callers look in errno.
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
