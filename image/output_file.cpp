#include "image/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

enum { folder_size = 8192, descriptor_path_size = 32 };

// A file made under its name, while it is written: an interrupting signal
// removes it before the signal's default action ends the process.
static const char* volatile named_file_in_progress;
static const int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction previous_actions[3];

static void remove_and_end(int signal_number)
{
    if (named_file_in_progress)
        unlink(named_file_in_progress);
    // SA_RESETHAND has restored the default action: delivered once this returns.
    raise(signal_number);
}

static void remove_on_interruption(const char* path)
{
    named_file_in_progress = path;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESETHAND;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < 3; i++) {
        sigaction(interrupting_signals[i], nullptr, &previous_actions[i]);
        // A signal the run was told to ignore stays ignored.
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(interrupting_signals[i], &action, nullptr);
    }
}

static void stop_removing_on_interruption()
{
    for (int i = 0; i < 3; i++)
        sigaction(interrupting_signals[i], &previous_actions[i], nullptr);
    named_file_in_progress = nullptr;
}

static void descriptor_path(int descriptor, char (&path)[descriptor_path_size])
{
    snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
}

// An unnamed file in path's folder, which can be named later through
// /proc/self/fd; -1 with errno set when there can be none.
static int open_unnamed(const char* path)
{
    char folder[folder_size];
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(folder, ".");
    } else {
        const size_t length = slash == path ? 1 : (size_t)(slash - path);
        if (length >= sizeof folder) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(folder, path, length);
        folder[length] = '\0';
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
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // No unnamed files here (vfat, exFAT, some network file systems, no /proc).
        descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0)
            return -1;
        remove_on_interruption(path);
    } else {
        return -1;
    }
    file->stream = fdopen(descriptor, "wb");
    if (!file->stream) {
        close(descriptor);
        file->stream = nullptr;
        abandon_output_file(file);
        return -1;
    }
    return 0;
}

int finish_output_file(output_file* file)
{
    const int closed = fclose(file->stream);
    if (file->keeper < 0) {
        if (closed != 0)
            unlink(file->path);
        stop_removing_on_interruption();
        return closed == 0 ? 0 : -1;
    }
    int named = -1;
    if (closed == 0) {
        char named_through[descriptor_path_size];
        descriptor_path(file->keeper, named_through);
        // Never replaces an entry that appeared at path meanwhile.
        named = linkat(AT_FDCWD, named_through, AT_FDCWD, file->path, AT_SYMLINK_FOLLOW);
    }
    close(file->keeper);
    return named == 0 ? 0 : -1;
}

void abandon_output_file(output_file* file)
{
    if (file->stream)
        fclose(file->stream);
    if (file->keeper >= 0) {
        close(file->keeper);
        return;
    }
    unlink(file->path);
    stop_removing_on_interruption();
}
