// quillory-open FILE...: what a file manager starts for a selection.
// Converts each file in a run of its own, in the order given, each run only
// after the previous one has ended, in the Tracker add-on's argument form (the
// absolute path with links followed, then the handshake token), so that every
// outcome is a dialog exactly as from Tracker. A path that names no entry is
// skipped silently. With a display, a window shows the progress of long work
// and can cancel it; a notification says when a selection of several files,
// or a long one, has ended. Exit status 0 when every run converted, 1
// otherwise.
#include "addon/handshake.h"
#include "opener/finished_notification.h"
#include "opener/progress_window.h"
#include "opener/run_waiting.h"
#include "platform/shell.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

enum { report_size = PATH_MAX + 256, long_work_seconds = 3 };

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

// Runs a program to its end; with a window, in a process group of its own,
// so that Cancel ends whatever it started too. Without one it shares this
// process's group, where a terminal's Ctrl-C reaches it and its dialogs can
// read the terminal. Its wait status, run_cancelled or run_not_started.
static int run_to_end(progress_window* window, const char* program, char* const arguments[])
{
    pid_t child;
    if (start_run(program, arguments, window != nullptr, &child) != 0)
        return run_not_started;
    return wait_for_end(child, window != nullptr);
}

// One line on standard error and a stop dialog, since a file manager shows
// nothing of standard error. Ending the selection ends the dialog too.
static void report_failure(progress_window* window, const char* text)
{
    fprintf(stderr, "quillory-open: %s\n", text);
    char* arguments[] = {const_cast<char*>("alert"), const_cast<char*>("--stop"),
                         const_cast<char*>(text), nullptr};
    run_to_end(window, "alert", arguments);
}

// Only where nothing is there is a path skipped; any other failure to
// resolve it (a folder that may not be searched, a path too long) is for the
// run to report.
static bool names_nothing(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// The folders that the converted files lay in: the one when there is only one.
struct folders_seen {
    GHashTable* names;
    char first[PATH_MAX];
};

static void count_folder(folders_seen& folders, const char* file)
{
    gchar* folder = g_path_get_dirname(file);
    if (g_hash_table_size(folders.names) == 0)
        g_strlcpy(folders.first, folder, sizeof folders.first);
    g_hash_table_add(folders.names, folder);
}

int main(int argc, char** argv)
{
    // A standard error that nobody reads must not end the selection.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        fputs("usage: quillory-open FILE...\n", stderr);
        return 1;
    }
    // SIGINT, SIGTERM and SIGHUP end the selection as Cancel does, the run at
    // work included, whether or not there is a window.
    if (watch_ending_signals() != 0) {
        fprintf(stderr, "quillory-open: cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }
    char converter[PATH_MAX];
    if (converter_beside_this_program(converter) != 0) {
        report_failure(nullptr, "Cannot find the folder that quillory-open is installed in.");
        return 1;
    }
    const int file_count = argc - 1;
    const gint64 started = g_get_monotonic_time();
    progress_window* window = open_progress_window(file_count);
    folders_seen folders = {g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr), ""};
    int every_run_converted = 1, runs = 0, converted = 0, status = 0;
    for (int i = 1; i < argc && !selection_ended(); i++) {
        char resolved[PATH_MAX];
        const char* target = realpath(argv[i], resolved);
        if (!target) {
            if (names_nothing(errno))
                continue;
            target = argv[i];
        }
        if (window) {
            gchar* name = g_path_get_basename(argv[i]);
            show_converting(window, name, i);
            g_free(name);
        }
        char* arguments[] = {converter, const_cast<char*>(target),
                             const_cast<char*>(handshake_token), nullptr};
        // An absolute path: run from there, never looked up on the search path.
        status = run_to_end(window, converter, arguments);
        runs++;
        char report[report_size];
        if (status == run_not_started) {
            snprintf(report, sizeof report, "Cannot start the converter %s: %s", converter,
                     std::strerror(errno));
            report_failure(window, report);
            every_run_converted = 0;
            break;
        }
        if (status == run_cancelled)
            break;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            converted++;
            count_folder(folders, target);
            continue;
        }
        every_run_converted = 0;
        // The run reported every failure of its own; a signal left it no word.
        if (WIFSIGNALED(status)) {
            const int signal_number = WTERMSIG(status);
            char signal_name[32];
            if (const char* abbreviation = sigabbrev_np(signal_number))
                snprintf(signal_name, sizeof signal_name, "SIG%s", abbreviation);
            else
                snprintf(signal_name, sizeof signal_name, "%d", signal_number);
            snprintf(report, sizeof report,
                     "The conversion of the file:\n%s\nwas ended by the signal %s (%s).", target,
                     signal_name, strsignal(signal_number));
            report_failure(window, report);
        }
    }
    close_progress_window(window);
    const bool cancelled = selection_ended();
    const bool long_work = g_get_monotonic_time() - started > long_work_seconds * G_USEC_PER_SEC;
    if (!cancelled && status != run_not_started && runs > 0 && (file_count > 1 || long_work)) {
        const guint folder_count = g_hash_table_size(folders.names);
        notify_finished(converted, file_count, folder_count == 1 ? folders.first : nullptr,
                        (int)folder_count);
    }
    g_hash_table_destroy(folders.names);
    return every_run_converted && !cancelled ? 0 : 1;
}
