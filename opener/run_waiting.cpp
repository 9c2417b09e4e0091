// Waiting for the runs: their exit through a process descriptor, the ending
// signals through a pipe to the main loop.
#include "opener/run_waiting.h"

#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { exit_look_interval_ms = 20 };

// The run waited for. Its process id, and the group id it stands for, stay
// its own until it is reaped, which happens only once the wait is over.
struct run_at_work {
    pid_t child;  // 0 when no run is waited for
    bool own_group;
};

static run_at_work current;
static bool ended;
static volatile sig_atomic_t ending_signal_arrived;
static int signal_pipe[2] = {-1, -1};

// Only notes the signal and wakes the main loop, which does the rest.
static void note_ending_signal(int)
{
    const int saved_errno = errno;
    ending_signal_arrived = 1;
    const char byte = 0;
    const ssize_t written = write(signal_pipe[1], &byte, 1);
    (void)written;
    errno = saved_errno;
}

static gboolean ending_signal_noted(gint descriptor, GIOCondition, gpointer)
{
    char bytes[64];
    while (read(descriptor, bytes, sizeof bytes) > 0) {
    }
    if (ending_signal_arrived)
        end_selection();
    return G_SOURCE_CONTINUE;
}

int watch_ending_signals()
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    g_unix_fd_add(signal_pipe[0], G_IO_IN, ending_signal_noted, nullptr);
    struct sigaction action = {};
    action.sa_handler = note_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal_number : ending_signals) {
        if (sigaction(signal_number, &action, nullptr) != 0)
            return -1;
    }
    return 0;
}

void end_selection()
{
    ended = true;
    if (current.child <= 0)
        return;
    if (current.own_group)
        signal_run_group(current.child, SIGTERM);
    else
        kill(current.child, SIGTERM);
}

bool selection_ended()
{
    return ended || ending_signal_arrived;
}

static gboolean run_exited(gint, GIOCondition, gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Where there are no process descriptors: whether the run has exited, looked
// at without reaping it.
static gboolean look_whether_run_exited(gpointer loop)
{
    siginfo_t exited = {};
    if (waitid(P_PID, (id_t)current.child, &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        exited.si_pid == 0)
        return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int wait_for_end(pid_t child, bool own_group)
{
    current = {child, own_group};
    if (selection_ended())
        end_selection();
    // The process descriptor becomes readable when the run exits, without
    // reaping it: until the loop is over, any signal still reaches the run.
    // (glibc's header for pidfd_open declares it without C linkage.)
    const int exit_watch = (int)syscall(SYS_pidfd_open, child, 0);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    if (exit_watch >= 0)
        g_unix_fd_add(exit_watch, G_IO_IN, run_exited, loop);
    else
        g_timeout_add(exit_look_interval_ms, look_whether_run_exited, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    if (exit_watch >= 0)
        close(exit_watch);
    const int status = wait_for_run(child);
    current = {0, false};
    return selection_ended() ? run_cancelled : status;
}
