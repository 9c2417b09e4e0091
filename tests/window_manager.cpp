// openbox started on a display, and seen there before a test goes on.
#include "tests/window_manager.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// Starts openbox: its process id once it manages the display, or -1 and why not.
static int start_openbox(const program_options& options, const std::string& output,
                         std::string* failure)
{
    // openbox prints its messages on standard output: both kept for a failure.
    program_options own_output = options;
    own_output.error_file = output;
    own_output.setup = [] { return dup2(2, 1) < 0 ? 1 : 0; };
    const int started = start_program({"/usr/bin/openbox", "--sm-disable"}, own_output);
    if (started <= 0) {
        *failure = "openbox could not be started";
        return -1;
    }
    // It names its own window on the root window once it manages the display.
    bool ended = false;
    int status = 0;
    const auto managing_or_ended = [&] {
        if (waitpid(started, &status, WNOHANG) == started) {
            ended = true;
            return true;
        }
        const program_result read = run_program(
            {"/usr/bin/timeout", "20", "/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
            options);
        return contains(read.out, "window id");
    };
    if (wait_until(managing_or_ended, 20) && !ended)
        return started;
    if (ended) {
        *failure = WIFEXITED(status) ? "openbox exited with status " + std::to_string(WEXITSTATUS(status))
                                     : "openbox ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        *failure = "openbox did not manage the display within 20 s";
        kill(started, SIGTERM);
        wait_for_exit(started);
    }
    *failure += "; it printed: " + read_text(output);
    return -1;
}

window_manager::window_manager(const std::vector<std::string>& environment)
{
    program_options options;
    options.environment = environment;
    options.environment.push_back("HOME=" + home.path);
    options.unset = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                     "XDG_CONFIG_DIRS"};
    // The window manager is the test's scenery, not its subject: a start
    // that fails is told and tried again, twice at most.
    for (int attempt = 1; attempt <= 3 && pid < 0; attempt++) {
        pid = start_openbox(options, home / "output", &failure);
        if (pid < 0)
            std::fprintf(stderr, "window manager, attempt %d: %s\n", attempt, failure.c_str());
    }
}

window_manager::~window_manager()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_for_exit(pid);
    }
}
