// quillory-open FILE...: what a file manager starts for a selection.
// Converts each file in a run of its own, in the order given, each run only
// after the previous one has ended, in the Tracker add-on's argument form (the
// absolute path with links followed, then the handshake token), so that every
// outcome is a dialog exactly as from Tracker. A path that names no entry is
// skipped silently. With a display, a window shows the progress of long work,
// within a file too, as the converter tells it over a socket handed to it,
// and can cancel it; a notification says when a selection of several files,
// or a long one, has ended. Both speak the session's language. Exit status 0
// when every run converted, 1 otherwise.
#include "addon/handshake.h"
#include "opener/finished_notification.h"
#include "opener/progress_window.h"
#include "opener/run_waiting.h"
#include "platform/progress_report.h"
#include "platform/shell.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <libintl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

enum { report_size = PATH_MAX + 256, long_work_seconds = 3 };

// The folder this program is installed in. It comes from /proc/self/exe,
// which neither the command search path nor the name the program was started
// under can change; 0 when the path fits.
static int folder_of_this_program(char (&folder)[PATH_MAX])
{
    const ssize_t length = readlink("/proc/self/exe", folder, sizeof folder);
    if (length <= 0 || (size_t)length >= sizeof folder)
        return -1;
    folder[length] = '\0';
    char* slash = std::strrchr(folder, '/');
    if (!slash)
        return -1;
    *slash = '\0';
    return 0;
}

// The converter installed beside this program; 0 when the path fits.
static int converter_beside_this_program(const char* folder, char (&converter)[PATH_MAX])
{
    const int written = snprintf(converter, sizeof converter, "%s/Quillory", folder);
    return written > 0 && (size_t)written < sizeof converter ? 0 : -1;
}

// The window and the notification speak the session's language, from the
// catalogues installed under the same prefix (PREFIX/share/locale).
static void start_translations(const char* folder)
{
    setlocale(LC_ALL, "");
    gchar* prefix = g_path_get_dirname(folder);
    gchar* catalogues = g_build_filename(prefix, "share", "locale", nullptr);
    bindtextdomain("quillory", catalogues);
    bind_textdomain_codeset("quillory", "UTF-8");
    textdomain("quillory");
    g_free(catalogues);
    g_free(prefix);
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

// A run's progress channel as the main loop watches it.
struct progress_channel {
    progress_window* window;
    guint watch;  // 0 once the converter's end has closed
};

// The latest that a converter has told over its progress channel, shown in
// the window; once its end has closed, the channel is no longer watched.
static gboolean progress_told(gint descriptor, GIOCondition condition, gpointer data)
{
    progress_channel* channel = static_cast<progress_channel*>(data);
    double latest = -1;
    char text[64];
    ssize_t length;
    while ((length = recv(descriptor, text, sizeof text - 1, MSG_DONTWAIT)) > 0) {
        text[length] = '\0';
        unsigned long long done, total;
        if (sscanf(text, "%llu/%llu", &done, &total) == 2 && total > 0 && done <= total)
            latest = (double)done / (double)total;
    }
    if (latest >= 0)
        show_file_progress(channel->window, latest);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        channel->watch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Runs the converter to its end as run_to_end does; with a window, it is
// handed a progress channel (a datagram socket named in its environment)
// over which it tells how far it has written, for the bar to follow.
static int convert_to_end(progress_window* window, const char* converter,
                          char* const arguments[])
{
    int ends[2];
    if (!window || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
        return run_to_end(window, converter, arguments);
    // The converter's end alone is inherited, and only by the converter. It
    // is named in an environment of the run's own: GTK's threads may read
    // this process's environment meanwhile, so it is never changed.
    char named[48];
    snprintf(named, sizeof named, "%s=%d", progress_channel_variable, ends[1]);
    gchar** environment = g_environ_unsetenv(g_get_environ(), progress_channel_variable);
    const guint inherited = g_strv_length(environment);
    environment = static_cast<gchar**>(g_realloc_n(environment, inherited + 2, sizeof(gchar*)));
    environment[inherited] = g_strdup(named);
    environment[inherited + 1] = nullptr;
    pid_t child;
    int started = fcntl(ends[1], F_SETFD, 0) == 0 ? 0 : run_not_started;
    if (started == 0)
        started = start_run(converter, arguments, true, &child, environment);
    g_strfreev(environment);
    close(ends[1]);
    if (started != 0) {
        close(ends[0]);
        return run_not_started;
    }
    progress_channel channel = {window, 0};
    channel.watch = g_unix_fd_add(ends[0], (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  progress_told, &channel);
    const int status = wait_for_end(child, true);
    if (channel.watch)
        g_source_remove(channel.watch);
    close(ends[0]);
    return status;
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

// The folders that files lay in: the one when there is only one.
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
    char folder[PATH_MAX], converter[PATH_MAX];
    if (folder_of_this_program(folder) != 0 ||
        converter_beside_this_program(folder, converter) != 0) {
        report_failure(nullptr, "Cannot find the folder that quillory-open is installed in.");
        return 1;
    }
    start_translations(folder);
    const int file_count = argc - 1;
    const gint64 started = g_get_monotonic_time();
    progress_window* window = open_progress_window(file_count);
    // The folders of the files converted, and of every file that had a run.
    folders_seen folders = {g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr), ""};
    folders_seen tried = {g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr), ""};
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
        status = convert_to_end(window, converter, arguments);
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
        count_folder(tried, target);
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
            // The dialogs stay in English: the signal's description as well,
            // whatever the session's language.
            const char* description = sigdescr_np(signal_number);
            snprintf(report, sizeof report,
                     "The conversion of the file:\n%s\nwas ended by the signal %s (%s).", target,
                     signal_name, description ? description : "unknown signal");
            report_failure(window, report);
        }
    }
    close_progress_window(window);
    const bool cancelled = selection_ended();
    const bool long_work = g_get_monotonic_time() - started > long_work_seconds * G_USEC_PER_SEC;
    if (!cancelled && status != run_not_started && runs > 0 && (file_count > 1 || long_work)) {
        const folders_seen& shown = converted > 0 ? folders : tried;
        const guint folder_count = g_hash_table_size(shown.names);
        notify_finished(converted, file_count, folder_count == 1 ? shown.first : nullptr,
                        (int)folder_count);
    }
    g_hash_table_destroy(tried.names);
    g_hash_table_destroy(folders.names);
    return every_run_converted && !cancelled ? 0 : 1;
}
