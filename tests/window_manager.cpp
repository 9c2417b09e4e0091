// openbox started on a display, and seen there before a test goes on.
#include "tests/window_manager.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

window_manager::window_manager(const std::vector<std::string>& environment)
{
    program_options options;
    options.environment = environment;
    options.environment.push_back("HOME=" + home.path);
    options.unset = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                     "XDG_CONFIG_DIRS"};
    // openbox prints its messages on standard output: both kept for a failure.
    program_options own_output = options;
    own_output.error_file = home / "output";
    own_output.setup = [] { return dup2(2, 1) < 0 ? 1 : 0; };
    const int started = start_program({"/usr/bin/openbox", "--sm-disable"}, own_output);
    if (started <= 0) {
        failure = "openbox could not be started";
        return;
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
    if (wait_until(managing_or_ended, 20) && !ended) {
        pid = started;
        return;
    }
    if (ended) {
        failure = WIFEXITED(status) ? "openbox exited with status " + std::to_string(WEXITSTATUS(status))
                                    : "openbox ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        failure = "openbox did not manage the display within 20 s";
        kill(started, SIGTERM);
        wait_for_exit(started);
    }
    failure += "; it printed: " + read_text(home / "output");
}

window_manager::~window_manager()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_for_exit(pid);
    }
}
