// A window manager of the desktop's conventions (openbox) on a test's display.
#ifndef TESTS_WINDOW_MANAGER_H
#define TESTS_WINDOW_MANAGER_H

#include "tests/test_support.h"

#include <string>
#include <vector>

// openbox on a display, with a home folder of its own so that no settings of
// the machine's user reach it; ended with the object.
struct window_manager {
    // environment holds DISPLAY=...; HOME and the XDG folders are its own.
    explicit window_manager(const std::vector<std::string>& environment);
    ~window_manager();
    window_manager(const window_manager&) = delete;
    window_manager& operator=(const window_manager&) = delete;

    scratch_folder home;
    int pid = -1;         // > 0 once it manages the display
    std::string failure;  // why it did not, at the last attempt: its end and what it printed
};

#endif
