// openbox started on a display, and seen there before a test goes on.
#include "tests/window_manager.h"

#include "tests/test_support.h"

#include <csignal>

int start_window_manager(const std::vector<std::string>& environment)
{
    program_options options;
    options.environment = environment;
    const int window_manager = start_program({"/usr/bin/openbox", "--sm-disable"}, options);
    // It names its own window on the root window once it manages the display.
    const auto managing = [&] {
        const program_result read = run_program(
            {"/usr/bin/timeout", "20", "/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
            options);
        return contains(read.out, "window id");
    };
    if (window_manager > 0 && wait_until(managing, 20))
        return window_manager;
    if (window_manager > 0) {
        kill(window_manager, SIGTERM);
        wait_for_exit(window_manager);
    }
    return -1;
}
