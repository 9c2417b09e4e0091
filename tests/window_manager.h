// A window manager of the desktop's conventions (openbox) on a test's display.
#ifndef TESTS_WINDOW_MANAGER_H
#define TESTS_WINDOW_MANAGER_H

#include <string>
#include <vector>

// Starts openbox with environment (DISPLAY=... among it): its process id once
// it manages the display, -1 when it did not start within 20 s.
int start_window_manager(const std::vector<std::string>& environment);

#endif
