#include "platform/shell.h"

#include <cerrno>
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

    pid_t child;
    if (posix_spawnp(&child, "alert", nullptr, nullptr, arguments, environ) != 0)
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
