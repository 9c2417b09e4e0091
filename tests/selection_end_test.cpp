// quillory-open's selection ended while its own report of a failed run is
// shown: no run starts for the files after it, with a window or without.
#include "tests/opener_beside.h"
#include "tests/quillory_runner.h"
#include "tests/virtual_display.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(QuilloryOpenSelection, EndedWhileItsReportIsShownStartsNoRunForTheNextFile)
{
    virtual_display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb is not installed or did not start";
    for (const std::string& display_name : {std::string(), display.name}) {
        SCOPED_TRACE(display_name.empty() ? "without a display" : "with a display");
        scratch_folder place, files, logs;
        // A converter that records its file, then is ended as by a crash:
        // quillory-open reports the signal in a dialog of its own.
        const std::string converter = "#!/bin/sh\necho \"$1\" >>'" + logs / "runs" +
                                      "'\nulimit -c 0\nkill -KILL $$\n";
        const std::string opener =
            opener_beside(place, std::vector<uint8_t>(converter.begin(), converter.end()));
        ASSERT_TRUE(write_bytes(files / "first", {}));
        ASSERT_TRUE(write_bytes(files / "second", {}));
        program_options options;
        // Every program that quillory-open starts is logged as it is started.
        options.environment = shim_preloaded(
            FAULT_SHIM_PATH,
            {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log",
             "ALERT_RELEASE=" + logs / "dismissed", "SPAWN_LOG=" + logs / "started",
             "HOME=" + logs.path, "XDG_RUNTIME_DIR=" + logs.path,
             leak_suppressions(GUI_LIBRARY_SUPPRESSIONS)});
        options.unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        if (display_name.empty())
            options.unset.push_back("DISPLAY");
        else
            options.environment.push_back("DISPLAY=" + display_name);
        const pid_t opened = start_program({opener, files / "first", files / "second"}, options);
        ASSERT_GT(opened, 0);
        const bool shown =
            wait_until([&] { return read_alert_log(logs / "alerts.log").size() == 1; }, 20);
        EXPECT_TRUE(shown) << "no report of the signal";
        if (shown)
            kill(opened, SIGTERM);
        EXPECT_EQ(wait_for_exit_within(opened, 20), 1);
        write_bytes(logs / "dismissed", {});
        EXPECT_EQ(read_text(logs / "started"), place / "Quillory" + "\nalert\n");
        EXPECT_EQ(read_text(logs / "runs"), files / "first" + "\n");
    }
}

}  // namespace
