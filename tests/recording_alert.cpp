// A stand-in for the dialog tool: appends its arguments to the file named by
// ALERT_LOG, as a count and then each argument, every field ended by a NUL.
// When ALERT_RELEASE names a file, it waits until that file exists, as a
// dialog waits until it is dismissed.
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

    const char* release = std::getenv("ALERT_RELEASE");
    while (release && access(release, F_OK) != 0)
        usleep(5000);
    return 0;
}
