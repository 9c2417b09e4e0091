// "Convert to PNG" as the file managers that read a system-wide menu
// extension find it in a temporary installation: PCManFM through its own
// library (libfm), Caja through caja-actions, and GNOME Files (Nautilus)
// loading the nautilus-python extension; each offers the item for projects
// only, in the session's language, and converts the selection when chosen.
#include "tests/png_reading.h"
#include "tests/test_support.h"
#include "tests/virtual_display.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <glib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<uint8_t> text_bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The lines of text that hold a '|': the reader's own, not its library's chatter.
std::string item_lines(const std::string& text)
{
    std::string items;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (line.find('|') != std::string::npos)
            items += line + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return items;
}

// A selection case: the files (a project unless named "notes"), the
// session's language, and the items expected.
struct selection_case {
    const char* description;
    std::vector<std::string> names;
    std::vector<std::string> language;  // environment settings
    std::string items;
};

// Installed into a temporary prefix (with a space in its path), the prefix
// the desktop's only data folder, this user's own folders temporary too.
class MenuEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        const program_result installed =
            install_with_type_database(CMAKE_COMMAND, BUILD_FOLDER, prefix);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    }

    program_options desktop(const std::vector<std::string>& extra = {}) const
    {
        program_options options;
        options.folder = files.path;
        options.environment = {"HOME=" + home.path,
                               "XDG_DATA_HOME=" + home / "data",
                               "XDG_CONFIG_HOME=" + home / "config",
                               "XDG_CACHE_HOME=" + home / "cache",
                               "XDG_CONFIG_DIRS=" + home / "no configuration",
                               "XDG_DATA_DIRS=" + prefix + "/share",
                               std::string("PATH=") + RECORDER_FOLDER + ":/usr/bin:/bin",
                               "ALERT_LOG=" + home / "alerts.log",
                               "GIO_USE_VFS=local",
                               session_locale};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                         "XDG_CURRENT_DESKTOP", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
        return options;
    }

    // The case's files, made afresh in the files folder; their paths.
    std::vector<std::string> selection_of(const selection_case& c)
    {
        for (const std::string& name : folder_entries(files.path))
            unlink((files / name).c_str());
        std::vector<std::string> selection;
        for (const std::string& name : c.names) {
            selection.push_back(files / name);
            EXPECT_TRUE(write_bytes(selection.back(), name == "notes" ? text_bytes("some notes\n")
                                                                      : project));
        }
        return selection;
    }

    // Whether every file of the selection has its PNG beside it, once
    // quillory-open (started without waiting) has converted them: a PNG
    // appears only once it is whole.
    bool converted(const std::vector<std::string>& selection) const
    {
        for (const std::string& path : selection) {
            if (!wait_until([&] { return entry_exists(path + ".png"); }, 30) ||
                !decode_png(path + ".png").ok)
                return false;
        }
        return true;
    }

    const std::vector<uint8_t> project = read_bytes(EXAMPLE_PATH);
    scratch_folder place, home, files;
    const std::string prefix = place / "pre fix";
};

const std::string german = "In PNG umwandeln";
const char not_installed[] = " is not installed (scripts/install-deps test installs it)";

TEST_F(MenuEntries, PcmanfmsLibraryOffersConvertToPngForProjectsOnlyAndRunsIt)
{
    const selection_case cases[] = {
        {"two projects", {"a", "b c"}, {}, "Convert to PNG||quillory\n"},
        {"a project and a text file", {"a", "notes"}, {}, ""},
        {"in German", {"a"}, {"LANGUAGE=de"}, german + "||quillory\n"},
    };
    for (const selection_case& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<std::string> command = {FILE_MANAGER_ACTIONS_PATH};
        const std::vector<std::string> selection = selection_of(c);
        command.insert(command.end(), selection.begin(), selection.end());
        const program_result offered = run_program(command, desktop(c.language));
        EXPECT_EQ(offered.status, 0) << offered.err;
        EXPECT_EQ(item_lines(offered.out), c.items);
    }

    // Chosen, as PCManFM runs it: quillory-open converts the selection.
    const std::vector<std::string> selection = selection_of(cases[0]);
    std::vector<std::string> command = {FILE_MANAGER_ACTIONS_PATH, "--launch", "Convert to PNG"};
    command.insert(command.end(), selection.begin(), selection.end());
    const program_result launched = run_program(command, desktop());
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_TRUE(converted(selection));
    EXPECT_TRUE(read_alert_log(home / "alerts.log").empty());
}

// PCManFM reads the actions as it sets up a folder's menus: an entry that its
// library cannot take (a Schemes condition, there) ends it with a crash.
TEST_F(MenuEntries, PcmanfmShowsAFolderOfProjectsWithTheActionInstalled)
{
    if (access("/usr/bin/pcmanfm", X_OK) != 0)
        GTEST_SKIP() << "PCManFM" << not_installed;
    virtual_display display;
    if (display.name.empty())
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    selection_of({"two", {"a", "b c"}, {}, ""});
    // Its own data (its menus, its settings) under /usr/share, after the prefix.
    program_options options = desktop({"DISPLAY=" + display.name, "XDG_RUNTIME_DIR=" + home.path,
                                       "XDG_DATA_DIRS=" + prefix + "/share:/usr/share",
                                       "NO_AT_BRIDGE=1"});
    const int manager = start_program({"/usr/bin/pcmanfm", "--no-desktop", files.path}, options);
    program_options on_display;
    on_display.environment = {"DISPLAY=" + display.name};
    const program_result found = run_program(
        {"/usr/bin/timeout", "20", "/usr/bin/xdotool", "search", "--sync", "--onlyvisible",
         "--classname", "pcmanfm"},
        on_display);
    EXPECT_FALSE(found.out.empty()) << "PCManFM showed no window";
    // Still there once its window shows the folder: ended by this test, not by a crash.
    EXPECT_EQ(kill(manager, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(manager, &status, 0), manager);
    const bool ended_by_the_test = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                                   (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(ended_by_the_test) << "wait status " << status;
}

TEST_F(MenuEntries, CajaActionsReadsTheActionAndRunsIt)
{
    if (access("/usr/bin/caja-actions-print", X_OK) != 0)
        GTEST_SKIP() << "caja-actions" << not_installed;
    // caja-actions prints the keys in the session's language only.
    // Under the C locale some releases tag the keys [C], others not at all.
    const struct {
        std::vector<std::string> language;
        std::vector<std::string> tags;
        std::string name;
    } languages[] = {{{"LANG=C.UTF-8"}, {"[C]", ""}, "Convert to PNG"},
                     {{"LANGUAGE=de"}, {"[de]"}, german}};
    for (const auto& language : languages) {
        SCOPED_TRACE(language.tags.front());
        const program_result printed =
            run_program({"/usr/bin/caja-actions-print", "--id", "quillory-convert"},
                        desktop(language.language));
        EXPECT_EQ(printed.status, 0) << printed.err;
        const auto has_line = [&](const std::string& line) {
            return contains("\n" + printed.out, "\n" + line + "\n");
        };
        const auto has_tagged = [&](const std::string& key, const std::string& value) {
            for (const std::string& tag : language.tags) {
                if (has_line(key + tag + "=" + value))
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(has_line("Type=Action")) << printed.out;
        EXPECT_TRUE(has_tagged("Icon", "quillory")) << printed.out;
        EXPECT_TRUE(has_tagged("Name", language.name)) << printed.out;
        EXPECT_TRUE(has_line("MimeTypes=application/x-vnd.artpaint-project-file;")) << printed.out;
        EXPECT_TRUE(has_line("Exec=\"" + prefix + "/bin/quillory-open\" %F")) << printed.out;
    }

    const std::vector<std::string> selection = selection_of({"two", {"a", "b c"}, {}, ""});
    std::vector<std::string> command = {"/usr/bin/caja-actions-run", "--id", "quillory-convert"};
    for (const std::string& path : selection) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        command.insert(command.end(), {"--target", uri});
        g_free(uri);
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const program_result launched = run_program(command, desktop());
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
    EXPECT_TRUE(converted(selection));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(read_alert_log(home / "alerts.log").empty());
}

TEST_F(MenuEntries, NautilusLoadsTheExtensionWhichOffersConvertToPngAndConvertsTheSelection)
{
    if (access("/usr/bin/nautilus", X_OK) != 0 || !entry_exists(NAUTILUS_PYTHON_LOADER))
        GTEST_SKIP() << "Nautilus or nautilus-python" << not_installed;
    virtual_display display;
    if (display.name.empty())
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    // A bus of Nautilus's own that starts no service (no indexer, no settings daemon).
    ASSERT_EQ(mkdir((place / "bus").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((place / "services").c_str(), 0700), 0);
    ASSERT_TRUE(write_bytes(
        place / "bus.conf",
        text_bytes("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" + place / "bus" +
                   "</listen><auth>EXTERNAL</auth><servicedir>" + place / "services" +
                   "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")));
    // Nautilus also loads the extensions of its own prefix, /usr/share, where
    // an installed Quillory's would stand in for the one under test: an
    // empty folder takes that one's place in a private mount namespace.
    const std::string system_extensions = "/usr/share/nautilus-python/extensions";
    const bool hide_system_extensions = entry_exists(system_extensions);
    if (hide_system_extensions && !private_mounts_available())
        GTEST_SKIP() << "no private mount namespace to hide " << system_extensions;
    ASSERT_EQ(mkdir((place / "no extensions").c_str(), 0755), 0);
    // The tests' probe beside it, in this user's own extension folder.
    const std::string probes = home / "data/nautilus-python/extensions";
    ASSERT_EQ(run_program({"/usr/bin/mkdir", "-p", probes}).status, 0);
    ASSERT_TRUE(write_bytes(probes + "/nautilus_probe.py", read_bytes(NAUTILUS_PROBE_PATH)));

    const std::string loaded =
        "loaded from " + prefix + "/share/nautilus-python/extensions/quillory_nautilus.py\n";
    const std::string item = "Quillory::convert_to_png|";
    const selection_case cases[] = {
        {"two projects", {"a", "b c"}, {}, loaded + item + "Convert to PNG|quillory\n"},
        {"a project and a text file", {"a", "notes"}, {}, loaded},
        {"in German", {"a"}, {"LANGUAGE=de"}, loaded + item + german + "|quillory\n"},
    };
    for (const selection_case& c : cases) {
        SCOPED_TRACE(c.description);
        const std::vector<std::string> selection = selection_of(c);
        std::string listed;
        for (const std::string& path : selection)
            listed += (listed.empty() ? "" : "\n") + path;
        // Nautilus's settings are described under /usr/share, not in the prefix.
        std::vector<std::string> settings = {"DISPLAY=" + display.name, "GTK_A11Y=none",
                                             "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas",
                                             "PROBE_LOG=" + home / "probe.log",
                                             "PROBE_FILES=" + listed};
        settings.insert(settings.end(), c.language.begin(), c.language.end());
        unlink((home / "probe.log").c_str());
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        program_options options = desktop(settings);
        if (hide_system_extensions) {
            const std::string empty = place / "no extensions";
            options.setup = [empty, system_extensions] {
                return enter_private_mounts() == 0 &&
                               mount(empty.c_str(), system_extensions.c_str(), nullptr, MS_BIND,
                                     nullptr) == 0
                           ? 0
                           : 1;
            };
        }
        const program_result shown =
            run_program({"/usr/bin/dbus-run-session", "--config-file=" + place / "bus.conf", "--",
                         "/usr/bin/nautilus", files.path},
                        options);
        EXPECT_EQ(shown.status, 0) << shown.err;
        std::string probed;
        const std::vector<uint8_t> log = read_bytes(home / "probe.log");
        probed.assign(log.begin(), log.end());
        EXPECT_EQ(probed, c.items) << shown.err;
        if (c.items.find(item) != std::string::npos) {
            EXPECT_TRUE(converted(selection));
        } else {
            EXPECT_FALSE(entry_exists(selection[0] + ".png"));
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    EXPECT_TRUE(read_alert_log(home / "alerts.log").empty());
}

}  // namespace
