// The installed service menu run through KIO's own launcher, as Dolphin's
// context menu runs it, from a prefix of characters that KDE's splitting of
// the Exec line reserves: the selection is converted.
#include "tests/png_reading.h"
#include "tests/test_support.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Waits at most seconds for a child this process adopted as the subreaper;
// its exit status, -1 when it did not exit normally, -2 when none ended.
int wait_for_adopted_child(int seconds)
{
    int status = 0;
    pid_t ended = 0;
    const bool any = wait_until(
        [&] {
            ended = waitpid(-1, &status, WNOHANG);
            return ended != 0 && !(ended < 0 && errno == EINTR);
        },
        seconds);
    if (!any || ended < 0)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KdeServiceMenu, ConvertsTheSelectionFromAPrefixOfReservedCharacters)
{
    // KDE takes an unquoted ; for the shell's, as any of the others.
    for (const char* name : {"pre;fix", "it's a \"pre$fix\" (`x`) #&|*?~<>;"}) {
        SCOPED_TRACE(name);
        scratch_folder home, files, logs;
        const std::string prefix = home / name;
        program_options plain;
        plain.unset = {"DESTDIR"};
        const program_result installed =
            run_program({"/usr/bin/cmake", "--install", BUILD_FOLDER, "--prefix", prefix}, plain);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        ASSERT_TRUE(write_bytes(files / "sunset", read_bytes(EXAMPLE_PATH)));

        // Without a display or a session bus, in a home of its own; a dialog
        // would go to the recording stand-in.
        program_options options;
        options.environment = {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path,
                               "XDG_RUNTIME_DIR=" + logs.path, "XDG_CONFIG_HOME=" + home / "config",
                               "XDG_DATA_HOME=" + home / "data", "XDG_CACHE_HOME=" + home / "cache",
                               "XDG_DATA_DIRS=" + prefix + "/share:/usr/share",
                               std::string("PATH=") + RECORDER_FOLDER + ":/usr/bin:/bin",
                               "ALERT_LOG=" + logs / "alerts.log"};
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const program_result launched = run_program(
            {KIO_LAUNCH_PATH, prefix + "/share/kio/servicemenus/quillory-convert.desktop",
             files / "sunset"},
            options);
        EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
        EXPECT_EQ(wait_for_adopted_child(30), 0) << "quillory-open";
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        EXPECT_TRUE(decode_png(files / "sunset.png").ok) << launched.err;
        EXPECT_EQ(read_bytes(logs / "alerts.log").size(), 0u) << "a dialog was shown";
    }
}

}  // namespace
