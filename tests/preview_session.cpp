// A desktop session of a test's own: its installation and its folders.
#include "tests/preview_session.h"

#include <sys/stat.h>

// Installs the build into the session's prefix, then makes the private folders that the second
// function hands to programs as their environment, so a session has to be started before its
// options are of use.
program_result start_preview_session(preview_session* session, const std::string& cmake,
                                     const std::string& build_folder)
{
    program_result install = install_with_type_database(cmake, build_folder, session->prefix.path);
    if (install.status != 0)
        return install;
    for (const char* folder : {"home", "data", "config", "cache", "runtime", "files"}) {
        // mkdir also fails on a folder that exists, so a second start on the same session stops at
        // "home". Mode 0700 is what the XDG specification demands of the runtime folder.
        if (mkdir((session->folders / folder).c_str(), 0700) != 0) {
            program_result failed;
            failed.err = "cannot make " + session->folders / folder;
            return failed;
        }
    }
    return install;
}

program_options preview_session_options(const preview_session& session)
{
    program_options options;
    // / binds tighter than +, so each path is joined before its variable's name is put in front.
    // Without XDG_DATA_DIRS, programs would fall back to the machine's /usr/local/share and
    // /usr/share.
    options.environment = {"HOME=" + session.folders / "home",
                           "XDG_DATA_HOME=" + session.folders / "data",
                           "XDG_CONFIG_HOME=" + session.folders / "config",
                           "XDG_CACHE_HOME=" + session.folders / "cache",
                           "XDG_RUNTIME_DIR=" + session.folders / "runtime",
                           "XDG_DATA_DIRS=" + session.prefix / "share"};
    options.unset = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"};
    options.folder = session.folders.path;
    return options;
}
