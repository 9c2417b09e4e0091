// A new file that appears under its name only once it has been written whole.
#include "platform/output_file.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

enum { folder_size = 8192, descriptor_path_size = 32 };

// A file made under its name (the probe or the output, where there are no
// unnamed files), while it exists: every signal whose default action ends
// the process, and that can be caught, removes it first. The signals of a
// crash are left as they are.
static const char* volatile named_file_in_progress;
static const int ending_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPIPE,
                                     SIGALRM, SIGUSR1,   SIGUSR2, SIGXCPU, SIGVTALRM,
                                     SIGPROF, SIGIO,     SIGPWR,  SIGSTKFLT};
// The ones given the removing handler: each was at its default action.
static sigset_t handled_signals;

static void ending_signal_set(sigset_t* signals)
{
    sigemptyset(signals);
    for (int signal_number : ending_signals)
        sigaddset(signals, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++)
        sigaddset(signals, signal_number);
}

static void block_ending_signals(sigset_t* previous_mask)
{
    sigset_t signals;
    ending_signal_set(&signals);
    pthread_sigmask(SIG_BLOCK, &signals, previous_mask);
}

static void set_default_action(int signal_number)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
}

static void remove_and_end(int signal_number)
{
    if (named_file_in_progress)
        unlink(named_file_in_progress);
    named_file_in_progress = nullptr;
    // Every signal stays blocked until this returns; only then does the one
    // raised here take its default action, after the file is gone.
    set_default_action(signal_number);
    raise(signal_number);
}

// Called with the ending signals blocked.
static void remove_on_ending_signals(const char* path)
{
    named_file_in_progress = path;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_end;
    sigfillset(&action.sa_mask);
    sigset_t signals;
    ending_signal_set(&signals);
    sigemptyset(&handled_signals);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction current;
        // A signal the run was started with ignored stays ignored.
        if (sigismember(&signals, signal_number) == 1 &&
            sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            sigaction(signal_number, &action, nullptr) == 0)
            sigaddset(&handled_signals, signal_number);
    }
}

// Creates path exclusively, to be removed by an ending signal from the
// moment it exists: the signals wait while it is made. The descriptor, or -1
// with errno set.
static int create_named(const char* path)
{
    sigset_t previous_mask;
    block_ending_signals(&previous_mask);
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int error = errno;
    if (descriptor >= 0)
        remove_on_ending_signals(path);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    errno = error;
    return descriptor;
}

// Removes the file made under its name, when asked to, and gives the ending
// signals their default actions again; a signal that arrives meanwhile takes
// its action after both. 0, or -1 when the file could not be removed.
static int stop_removing_on_ending_signals(bool remove)
{
    sigset_t previous_mask;
    block_ending_signals(&previous_mask);
    const int removed = remove ? unlink(named_file_in_progress) : 0;
    named_file_in_progress = nullptr;
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        if (sigismember(&handled_signals, signal_number) == 1)
            set_default_action(signal_number);
    }
    sigemptyset(&handled_signals);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return removed == 0 ? 0 : -1;
}

static void descriptor_path(int descriptor, char (&path)[descriptor_path_size])
{
    snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
}

// The folder part of path, "." when there is none; false when it does not fit.
static bool folder_of(const char* path, char (&folder)[folder_size])
{
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(folder, ".");
        return true;
    }
    const size_t length = slash == path ? 1 : (size_t)(slash - path);
    if (length >= sizeof folder)
        return false;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return true;
}

// An unnamed file in path's folder, which can be named later through
// /proc/self/fd; -1 with errno set when there can be none.
static int open_unnamed(const char* path)
{
    char folder[folder_size];
    if (!folder_of(path, folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int descriptor = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return -1;
    char named_through[descriptor_path_size];
    descriptor_path(descriptor, named_through);
    if (access(named_through, F_OK) != 0) {
        close(descriptor);
        errno = EOPNOTSUPP;
        return -1;
    }
    return descriptor;
}

// Why an unnamed file could not be made: there are none in this folder
// (vfat, exFAT, some network file systems, no /proc), rather than a failure.
static bool unnamed_files_missing(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Whether the system and path's folder would take path as a name: an
// unnamed file is made without it.
static bool name_fits(const char* path)
{
    if (std::strlen(path) >= PATH_MAX)
        return false;
    char folder[folder_size];
    if (!folder_of(path, folder))
        return false;
    errno = 0;
    const long longest_name = pathconf(folder, _PC_NAME_MAX);
    if (longest_name < 0)
        return errno == 0;  // no limit
    const char* slash = std::strrchr(path, '/');
    return std::strlen(slash ? slash + 1 : path) <= (size_t)longest_name;
}

int probe_output_file(const char* path)
{
    const int unnamed = open_unnamed(path);
    if (unnamed >= 0) {
        close(unnamed);
        return name_fits(path) ? 0 : -1;
    }
    if (!unnamed_files_missing(errno))
        return -1;
    const int descriptor = create_named(path);
    if (descriptor < 0)
        return errno == EEXIST ? output_name_taken : -1;
    close(descriptor);
    return stop_removing_on_ending_signals(true);
}

int open_output_file(const char* path, output_file* file)
{
    file->path = path;
    file->keeper = -1;
    int descriptor = open_unnamed(path);
    if (descriptor >= 0) {
        file->keeper = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (file->keeper < 0) {
            close(descriptor);
            return -1;
        }
    } else if (unnamed_files_missing(errno)) {
        descriptor = create_named(path);
        if (descriptor < 0)
            return errno == EEXIST ? output_name_taken : -1;
    } else {
        return -1;
    }
    file->stream = fdopen(descriptor, "wb");
    if (!file->stream) {
        close(descriptor);
        abandon_output_file(file);
        return -1;
    }
    return 0;
}

void start_write_back(output_file* file)
{
    sync_file_range(fileno(file->stream), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int finish_output_file(output_file* file)
{
    // The data reach the disk before the file counts as written: after a
    // power loss, a file under its name is never shorter than it was written.
    const bool flushed = fflush(file->stream) == 0 && fdatasync(fileno(file->stream)) == 0;
    const bool written = fclose(file->stream) == 0 && flushed;
    if (file->keeper < 0) {
        stop_removing_on_ending_signals(!written);
        return written ? 0 : -1;
    }
    int result = -1;
    if (written) {
        char named_through[descriptor_path_size];
        descriptor_path(file->keeper, named_through);
        // Never replaces an entry that appeared at path meanwhile.
        if (linkat(AT_FDCWD, named_through, AT_FDCWD, file->path, AT_SYMLINK_FOLLOW) == 0)
            result = 0;
        else if (errno == EEXIST)
            result = output_name_taken;
    }
    close(file->keeper);
    return result;
}

void abandon_output_file(output_file* file)
{
    if (file->stream)
        fclose(file->stream);
    if (file->keeper >= 0) {
        close(file->keeper);
        return;
    }
    stop_removing_on_ending_signals(true);
}
