// A stand-in for the dialog tool: appends its arguments to the file named by
// ALERT_LOG, as a count and then each argument, every field ended by a NUL.
// When ALERT_RELEASE names a file, it waits until that file exists, as a
// dialog waits until it is dismissed. When ALERT_SIGPIPE_LOG names a file, it
// appends whether it started with SIGPIPE ignored.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* log_path = std::getenv("ALERT_LOG");
    if (!log_path)
        return 2;
    FILE* log = std::fopen(log_path, "ab");
    if (!log)
        return 2;
    std::fprintf(log, "%d%c", argc - 1, '\0');
    for (int i = 1; i < argc; i++)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, log);
    if (std::fclose(log) != 0)
        return 2;

    if (const char* sigpipe_log = std::getenv("ALERT_SIGPIPE_LOG")) {
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        FILE* file = std::fopen(sigpipe_log, "a");
        if (!file)
            return 2;
        std::fputs(action.sa_handler == SIG_IGN ? "ignored\n" : "default\n", file);
        if (std::fclose(file) != 0)
            return 2;
    }

    const char* release = std::getenv("ALERT_RELEASE");
    while (release && access(release, F_OK) != 0)
        usleep(5000);
    return 0;
}
