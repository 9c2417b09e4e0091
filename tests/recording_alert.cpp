// A stand-in for the dialog tool: appends its arguments to the file named by
// ALERT_LOG, as a count and then each argument, every field ended by a NUL.
// When ALERT_RELEASE names a file, it waits until that file exists, as a
// dialog waits until it is dismissed. When ALERT_SIGNALS_LOG names a file, it
// appends whether it started with SIGPIPE and SIGXFSZ ignored.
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

    if (const char* signals_log = std::getenv("ALERT_SIGNALS_LOG")) {
        FILE* file = std::fopen(signals_log, "a");
        if (!file)
            return 2;
        static const int signals[] = {SIGPIPE, SIGXFSZ};
        for (int signal_number : signals) {
            struct sigaction action;
            sigaction(signal_number, nullptr, &action);
            std::fprintf(file, "%s %s\n", sigabbrev_np(signal_number),
                         action.sa_handler == SIG_IGN ? "ignored" : "default");
        }
        if (std::fclose(file) != 0)
            return 2;
    }

    const char* release = std::getenv("ALERT_RELEASE");
    while (release && access(release, F_OK) != 0)
        usleep(5000);
    return 0;
}
