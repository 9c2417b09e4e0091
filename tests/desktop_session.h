// The fixture of the tests whose programs draw windows: a virtual display and
// a private session bus with the accessibility bus on it, so that a window is
// read as a screen reader reads it, with this process as the subreaper of
// whatever the session's programs leave.
#ifndef TESTS_DESKTOP_SESSION_H
#define TESTS_DESKTOP_SESSION_H

#include "tests/session_bus.h"
#include "tests/test_support.h"
#include "tests/virtual_display.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <vector>

class DesktopSession : public ::testing::Test {
protected:
    // A fixture built on this one goes on only when neither failed nor skipped.
    void SetUp() override
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        if (display.name.empty())
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        ASSERT_FALSE(bus.address.empty()) << "the session bus did not start";
        mkdir(SCREENSHOT_FOLDER, 0755);
        accessibility = start_accessibility_bus(session_environment());
        ASSERT_GT(accessibility, 0) << "the accessibility bus did not start";
    }

    // Ends the services, then the accessibility registry with the session bus.
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "%s\n", display.state().c_str());
        std::vector<int> programs = services;
        programs.insert(programs.end(), {accessibility, bus.daemon});
        end_and_reap(programs, {display.server});
        bus.daemon = -1;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::vector<std::string> session_environment() const
    {
        return {"DISPLAY=" + display.name, "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                "XDG_RUNTIME_DIR=" + runtime.path, "HOME=" + runtime.path};
    }

    // Runs an X tool on the display, for at most 20 s.
    program_result x_tool(std::vector<std::string> arguments) const
    {
        program_options on_display;
        on_display.environment = {"DISPLAY=" + display.name};
        arguments.insert(arguments.begin(), {"/usr/bin/timeout", "20"});
        return run_program(arguments, on_display);
    }

    void save_screenshot(const std::string& name) const
    {
        EXPECT_EQ(x_tool({"/usr/bin/import", "-window", "root",
                          std::string(SCREENSHOT_FOLDER) + "/" + name + ".png"})
                      .status,
                  0);
    }

    virtual_display display;
    scratch_folder place, runtime;
    session_bus bus{place, place.path};
    int accessibility = -1;
    std::vector<int> services;  // started on the session by the test, ended with it
};

#endif
