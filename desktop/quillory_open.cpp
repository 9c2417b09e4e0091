// quillory-open FILE...: what a file manager starts for a selection.
// Converts each file in a run of its own, in the order given, each run only
// after the previous one has ended, in the Tracker add-on's argument form (the
// absolute path with links followed, then the handshake token), so that every
// outcome is a dialog exactly as from Tracker. A path that names no entry is
// skipped silently. Exit status 0 when every run converted, 1 otherwise.
#include "app/handshake.h"
#include "platform/shell.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

enum { report_size = PATH_MAX + 256 };

// The converter installed beside this program. The folder comes from
// /proc/self/exe, which neither the command search path nor the name the
// program was started under can change; 0 when the path fits.
static int converter_beside_this_program(char (&converter)[PATH_MAX])
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || (size_t)length >= sizeof self)
        return -1;
    self[length] = '\0';
    char* slash = std::strrchr(self, '/');
    if (!slash)
        return -1;
    *slash = '\0';
    const int written = snprintf(converter, sizeof converter, "%s/Quillory", self);
    return written > 0 && (size_t)written < sizeof converter ? 0 : -1;
}

// One line on standard error and a stop dialog, since a file manager shows
// nothing of standard error.
static void report_failure(const char* text)
{
    fprintf(stderr, "quillory-open: %s\n", text);
    show_alert("--stop", text);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fputs("usage: quillory-open FILE...\n", stderr);
        return 1;
    }
    char converter[PATH_MAX];
    if (converter_beside_this_program(converter) != 0) {
        report_failure("Cannot find the folder that quillory-open is installed in.");
        return 1;
    }
    int every_run_converted = 1;
    for (int i = 1; i < argc; i++) {
        char target[PATH_MAX];
        // No entry, or none that resolves: skipped silently, as the add-on skips
        // an entry without a path.
        if (!realpath(argv[i], target))
            continue;
        char* arguments[] = {converter, target, const_cast<char*>(handshake_token), nullptr};
        // An absolute path: run from there, never looked up on the search path.
        const int status = run_and_wait(converter, arguments);
        if (status == run_not_started) {
            char report[report_size];
            snprintf(report, sizeof report, "Cannot start the converter %s: %s", converter,
                     std::strerror(errno));
            report_failure(report);
            return 1;
        }
        if (status != 0)
            every_run_converted = 0;
    }
    return every_run_converted ? 0 : 1;
}
