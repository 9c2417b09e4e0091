// quillory-open's progress window, read through the accessibility bus as a
// screen reader reads it, and its notification at the end of long work, sent
// to a notification service of the tests' own on a private session bus.
#include "tests/desktop_session.h"
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"
#include "tests/session_bus.h"
#include "tests/virtual_display.h"
#include "tests/window_manager.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A socket where a session bus would be, which takes every connection (the
// kernel completes them) and never reads or answers one, as a stopped bus.
class silent_bus {
public:
    explicit silent_bus(const scratch_folder& place)
    {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un where = {};
        where.sun_family = AF_UNIX;
        const std::string path = place / "silent-bus";
        if (listener < 0 || path.size() >= sizeof where.sun_path)
            return;
        path.copy(where.sun_path, path.size());
        if (bind(listener, (struct sockaddr*)&where, sizeof where) == 0 && listen(listener, 64) == 0)
            address = "unix:path=" + path;
    }
    ~silent_bus()
    {
        if (listener >= 0)
            close(listener);
    }
    std::string address;  // empty when the socket could not be made
    int listener = -1;
};

// Whether the X11 autolaunch of a session bus holds its selection on the
// display: the selection that dbus-launch takes for this user and machine.
bool autolaunch_selection_taken(const std::string& display_name)
{
    std::string machine = read_text("/var/lib/dbus/machine-id");
    if (machine.empty())
        machine = read_text("/etc/machine-id");
    machine = machine.substr(0, machine.find('\n'));
    const struct passwd* user = getpwuid(getuid());
    const std::string selection =
        "_DBUS_SESSION_BUS_SELECTION_" + std::string(user ? user->pw_name : "") + "_" + machine;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    const Atom name = XInternAtom(display, selection.c_str(), True);
    const bool taken = name != None && XGetSelectionOwner(display, name) != None;
    XCloseDisplay(display);
    return taken;
}

// Processes whose command line names something below path.
std::vector<std::string> processes_naming(const std::string& path)
{
    std::vector<std::string> found;
    DIR* processes = opendir("/proc");
    if (!processes)
        return found;
    while (struct dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string command = read_text(std::string("/proc/") + entry->d_name + "/cmdline");
        if (command.find(path + "/") != std::string::npos) {
            std::replace(command.begin(), command.end(), '\0', ' ');
            found.push_back(command);
        }
    }
    closedir(processes);
    return found;
}

// How quillory-open is started on a selection.
struct opener_settings {
    bool with_display = true;
    bool held = true;                      // each run held in its write until released
    std::vector<std::string> environment;  // added, or set over the session's
    std::vector<std::string> unset;
    bool own_group = false;  // at the head of a process group of its own, as a terminal's job
    std::string program = QUILLORY_OPEN_PATH;  // an installed one, say
};

// A private session bus with the accessibility bus and a notification
// service of the tests' own on it, a virtual display, and the selection's
// files; each run of the converter is held in its write until released.
class ProgressWindow : public DesktopSession {
protected:
    void SetUp() override
    {
        DesktopSession::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_EQ(mkdir((logs / "held").c_str(), 0755), 0);
        program_options on_bus;
        on_bus.environment = session_environment();
        notifications = start_program(
            {NOTIFICATION_SERVICE_SCRIPT, logs / "notifications", logs / "ready", "body", "body-markup"}, on_bus);
        services.push_back(notifications);
        ASSERT_TRUE(wait_until([&] { return entry_exists(logs / "ready"); }, 20));
    }

    void TearDown() override
    {
        write_bytes(logs / "dismissed", {});
        for (const std::string& run : folder_entries(logs / "held"))
            unlink((logs / "held/" + run).c_str());
        if (opener > 0)
            wait_for_exit_within(opener, 20);
        DesktopSession::TearDown();
    }

    // Starts quillory-open on the selection.
    void start_opener(const std::vector<std::string>& selection,
                      const opener_settings& settings = opener_settings())
    {
        program_options options;
        options.unset = settings.unset;
        if (!settings.with_display)
            options.unset.push_back("DISPLAY");
        // What is unset is set by nothing of the session's either.
        for (const std::string& setting : session_environment()) {
            const std::string name = setting.substr(0, setting.find('='));
            if (std::find(options.unset.begin(), options.unset.end(), name) == options.unset.end())
                options.environment.push_back(setting);
        }
        options.environment.insert(
            options.environment.end(),
            {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log",
             "ALERT_RELEASE=" + logs / "dismissed", leak_suppressions(GUI_LIBRARY_SUPPRESSIONS)});
        options.environment = shim_preloaded(FAULT_SHIM_PATH, options.environment);
        if (settings.held)
            options.environment.push_back("HOLD_IN_WRITE=" + logs / "held");
        options.environment.insert(options.environment.end(), settings.environment.begin(),
                                   settings.environment.end());
        options.error_file = logs / "stderr";
        if (settings.own_group)
            options.setup = [] { return setpgid(0, 0); };
        std::vector<std::string> command = {settings.program};
        command.insert(command.end(), selection.begin(), selection.end());
        opener = start_program(command, options);
    }

    // Runs quillory-open on the selection to its end; its exit status.
    int run_opener(const std::vector<std::string>& selection, opener_settings settings)
    {
        settings.held = false;
        start_opener(selection, settings);
        const int status = wait_for_exit_within(opener, 60);
        opener = -1;
        return status;
    }

    // The runs held in their write, by process id.
    std::vector<std::string> held_runs() const { return folder_entries(logs / "held"); }

    bool one_run_held() const
    {
        return wait_until([&] { return held_runs().size() == 1; }, 20);
    }

    void release_held_run()
    {
        for (const std::string& run : held_runs())
            unlink((logs / "held/" + run).c_str());
    }

    // "TEXT|FRACTION|BUTTONS" of the window as the accessibility bus shows it, or "none".
    std::string window_state() const
    {
        program_options on_bus;
        on_bus.environment = session_environment();
        const program_result read = run_program({PROGRESS_WINDOW_SCRIPT, "state"}, on_bus);
        return read.out.substr(0, read.out.find('\n'));
    }

    bool window_shows(const std::string& expected) const
    {
        return wait_until([&] { return window_state() == expected; }, 20);
    }

    // Waits until the window's state (as window_state reads it) satisfies accepted.
    bool wait_for_state(const std::function<bool(const std::string&)>& accepted) const
    {
        return wait_until([&] { return accepted(window_state()); }, 20);
    }

    static std::vector<std::string> state_parts(const std::string& state)
    {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t bar = state.find('|'); bar != std::string::npos; bar = state.find('|', start)) {
            parts.push_back(state.substr(start, bar - start));
            start = bar + 1;
        }
        parts.push_back(state.substr(start));
        return parts;
    }

    int press_cancel() const
    {
        program_options on_bus;
        on_bus.environment = session_environment();
        return run_program({PROGRESS_WINDOW_SCRIPT, "cancel"}, on_bus).status;
    }

    void project_at(const std::string& path) { ASSERT_TRUE(write_bytes(path, project)); }

    std::vector<alert_call> dialogs() const { return read_alert_log(logs / "alerts.log"); }

    const std::vector<uint8_t> project = read_bytes(EXAMPLE_PATH);
    scratch_folder logs, files;
    int notifications = -1, opener = -1;
};

TEST_F(ProgressWindow, NamesEachFileWithItsPlaceAndTheBarFollowsTheFilesDone)
{
    const std::vector<std::string> names = {"first", "second picture", "third"};
    std::vector<std::string> selection;
    for (const std::string& name : names) {
        selection.push_back(files / name);
        project_at(selection.back());
    }
    start_opener(selection);
    const char* const fractions[] = {"0.000", "0.333", "0.667"};
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(one_run_held());
        const std::string expected = "Converting " + names[i] + " (" + std::to_string(i + 1) +
                                     " of 3)|" + fractions[i] + "|Cancel";
        EXPECT_TRUE(window_shows(expected)) << window_state();
        if (i == 1)
            save_screenshot("quillory-open-progress");
        for (size_t done = 0; done < names.size(); done++)
            EXPECT_EQ(entry_exists(selection[done] + ".png"), done < i) << names[done];
        release_held_run();
    }
    EXPECT_EQ(wait_for_exit_within(opener, 20), 0);
    opener = -1;
    EXPECT_TRUE(decode_png(selection[2] + ".png").ok);
    EXPECT_EQ(read_text(logs / "stderr"), "");
    EXPECT_EQ(read_text(logs / "notifications"),
              "Quillory|Converted 3 of 3 ArtPaint projects to PNG|In " + files.path + "\n");
}

// Installed with its catalogues, quillory-open speaks the session's language
// in its window and its notification.
TEST_F(ProgressWindow, SpeaksTheSessionsLanguage)
{
    scratch_folder prefix;
    const program_result installed =
        run_program({CMAKE_COMMAND, "--install", BUILD_FOLDER, "--prefix", prefix.path});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    project_at(files / "erstes");
    project_at(files / "zweites");
    opener_settings settings;
    settings.program = prefix / "bin/quillory-open";
    settings.environment = {"LANGUAGE=de", session_locale};
    settings.unset = {"LC_ALL", "LC_MESSAGES"};
    start_opener({files / "erstes", files / "zweites"}, settings);
    ASSERT_TRUE(one_run_held());
    EXPECT_TRUE(window_shows("erstes wird umgewandelt (1 von 2)|0.000|Abbrechen")) << window_state();
    save_screenshot("quillory-open-in-german");
    release_held_run();
    ASSERT_TRUE(one_run_held());
    EXPECT_TRUE(window_shows("zweites wird umgewandelt (2 von 2)|0.500|Abbrechen")) << window_state();
    release_held_run();
    EXPECT_EQ(wait_for_exit_within(opener, 20), 0);
    opener = -1;
    EXPECT_EQ(read_text(logs / "notifications"),
              "Quillory|2 von 2 ArtPaint-Projekten in PNG umgewandelt|In " + files.path + "\n");
    EXPECT_EQ(read_text(logs / "stderr"), "");
}

TEST_F(ProgressWindow, TheBarMovesOnWhileOneLongFileIsWritten)
{
    ASSERT_TRUE(write_bytes(files / "long", long_project()));
    opener_settings settings;
    // Held twice as the PNG is written: a quarter of the way and three quarters.
    settings.environment = {"HOLD_AT_CHUNK=IDAT", "HOLD_AT_CHUNKS=300,850"};
    start_opener({files / "long"}, settings);
    double reached = 0;
    for (int hold = 0; hold < 2; hold++) {
        SCOPED_TRACE(hold);
        ASSERT_TRUE(one_run_held());
        const double before = reached;
        EXPECT_TRUE(wait_for_state([&](const std::string& state) {
            const std::vector<std::string> parts = state_parts(state);
            if (parts.size() != 3 || parts[0] != "Converting long (1 of 1)")
                return false;
            reached = std::atof(parts[1].c_str());
            return reached > before && reached < 1;
        })) << window_state();
        if (hold == 0)
            save_screenshot("quillory-open-within-a-file");
        release_held_run();
    }
    EXPECT_EQ(wait_for_exit_within(opener, 60), 0);
    opener = -1;
    EXPECT_TRUE(decode_png(files / "long.png").ok);
    EXPECT_EQ(read_text(logs / "stderr"), "");
}

// What a converter tells that would move the bar back, or that makes no
// sense, leaves the bar where it was; the next file starts at its own share.
TEST_F(ProgressWindow, TheBarNeverMovesBackForWhatTheConverterTells)
{
    // quillory-open copied beside a converter that tells what the test asks.
    scratch_folder programs;
    ASSERT_TRUE(write_bytes(programs / "quillory-open", read_bytes(QUILLORY_OPEN_PATH)));
    ASSERT_TRUE(write_bytes(programs / "Quillory", read_bytes(TELLING_CONVERTER_SCRIPT)));
    for (const char* program : {"quillory-open", "Quillory"})
        ASSERT_EQ(chmod((programs / program).c_str(), 0755), 0);
    project_at(files / "first");
    project_at(files / "second");
    opener_settings settings;
    settings.held = false;
    settings.program = programs / "quillory-open";
    settings.environment = {"HOLD=" + logs / "held", "TOLD=60/100,30/100,7/0,150/100,garbage"};
    start_opener({files / "first", files / "second"}, settings);
    // Each file's run tells the same: only the first moves its bar, to 60 %
    // of the file's share.
    const char* const told[] = {"60/100", "30/100", "7/0", "150/100", "garbage"};
    const std::string shown[] = {"Converting first (1 of 2)|0.300|Cancel",
                                 "Converting second (2 of 2)|0.800|Cancel"};
    for (int place = 0; place < 2; place++) {
        for (size_t i = 0; i < sizeof told / sizeof told[0]; i++) {
            SCOPED_TRACE(shown[place] + " " + told[i]);
            const std::string marker = logs / ("held/told-" + std::to_string(i + 1));
            ASSERT_TRUE(wait_until([&] { return entry_exists(marker); }, 20));
            EXPECT_TRUE(window_shows(shown[place])) << window_state();
            unlink(marker.c_str());
        }
    }
    EXPECT_EQ(wait_for_exit_within(opener, 20), 0);
    opener = -1;
    EXPECT_EQ(read_text(logs / "stderr"), "");
}

TEST_F(ProgressWindow, CancelOrASignalEndsTheRunAndItsDialogAndStartsNoOther)
{
    struct cancel_case {
        const char* moment;
        bool in_dialog;     // the run shows a warning that waits; otherwise it is held in its write
        int signal_number;  // 0: Cancel is pressed; otherwise sent to quillory-open alone
        bool with_display;
        bool to_group;  // the signal reaches quillory-open's whole group, as a terminal's Ctrl-C does
    };
    const cancel_case cases[] = {
        {"Cancel in the write", false, 0, true, false},
        {"Cancel in the run's dialog", true, 0, true, false},
        // As at a logout, or from a file manager that ends quillory-open by its pid.
        {"SIGTERM in the write", false, SIGTERM, true, false},
        {"SIGHUP in the write", false, SIGHUP, true, false},
        {"SIGINT in the write", false, SIGINT, true, false},
        {"SIGTERM without a display", false, SIGTERM, false, false},
        {"SIGHUP without a display", false, SIGHUP, false, false},
        {"SIGINT without a display", false, SIGINT, false, false},
        {"Ctrl-C to the group without a display", false, SIGINT, false, true},
    };
    for (const cancel_case& c : cases) {
        SCOPED_TRACE(c.moment);
        scratch_folder selection_folder;
        const std::string first = selection_folder / "first", second = selection_folder / "second";
        if (c.in_dialog) {
            ASSERT_TRUE(write_bytes(first, text_bytes("not a project")));
        } else {
            project_at(first);
        }
        project_at(second);
        unlink((logs / "alerts.log").c_str());
        unlink((logs / "stderr").c_str());
        opener_settings settings;
        settings.with_display = c.with_display;
        settings.own_group = c.to_group;
        start_opener({first, second}, settings);
        if (c.in_dialog) {
            ASSERT_TRUE(wait_until([&] { return !dialogs().empty(); }, 20));
        } else {
            ASSERT_TRUE(one_run_held());
        }
        if (c.with_display) {
            ASSERT_TRUE(window_shows("Converting first (1 of 2)|0.000|Cancel")) << window_state();
        }
        if (c.signal_number == 0) {
            EXPECT_EQ(press_cancel(), 0);
        } else {
            EXPECT_EQ(kill(c.to_group ? -opener : opener, c.signal_number), 0);
        }
        EXPECT_EQ(wait_for_exit_within(opener, 20), 1);
        opener = -1;
        EXPECT_EQ(processes_naming(selection_folder.path), std::vector<std::string>{})
            << "a process of the cancelled run is still there";
        EXPECT_EQ(folder_entries(selection_folder.path),
                  (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(dialogs().size(), c.in_dialog ? 1u : 0u) << "a dialog after Cancel";
        EXPECT_EQ(read_text(logs / "stderr"), "");
        release_held_run();
    }
    EXPECT_EQ(read_text(logs / "notifications"), "") << "a notification after Cancel";
}

// A run ended by a signal that quillory-open did not send gets its own stop
// dialog; Cancel pressed while it is shown ends the selection there.
TEST_F(ProgressWindow, CancelWhileItsOwnReportIsShownStartsNoRunForTheNextFile)
{
    project_at(files / "first");
    project_at(files / "second");
    opener_settings settings;
    settings.environment = {"SPAWN_LOG=" + logs / "started"};
    start_opener({files / "first", files / "second"}, settings);
    ASSERT_TRUE(one_run_held());
    const std::vector<std::string> held = held_runs();
    ASSERT_EQ(kill(std::stoi(held[0]), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return dialogs().size() == 1; }, 20)) << "no report of the signal";
    ASSERT_TRUE(window_shows("Converting first (1 of 2)|0.000|Cancel")) << window_state();
    EXPECT_EQ(press_cancel(), 0);
    EXPECT_EQ(wait_for_exit_within(opener, 20), 1);
    opener = -1;
    EXPECT_EQ(read_text(logs / "started"), std::string(QUILLORY_PATH) + "\nalert\n");
    EXPECT_EQ(folder_entries(files.path), (std::vector<std::string>{"first", "second"}));
    release_held_run();
}

// Where there are no process descriptors (kernels before 5.3), GLib reaps a
// child in a thread of its own and only then has its end dispatched, so that
// a Cancel in between could signal a group that was no longer the run's.
// Here the thread that reaps the run is held once it has, and Cancel is
// pressed then: nothing is signalled after the reaping, with process
// descriptors or without.
TEST_F(ProgressWindow, CancelAsTheRunEndsSignalsNothingThatHasBeenReaped)
{
    for (const bool with_process_descriptors : {true, false}) {
        SCOPED_TRACE(with_process_descriptors ? "with process descriptors" : "without them");
        scratch_folder reaped, selection_folder;
        project_at(selection_folder / "picture");
        opener_settings settings;
        settings.environment = {"HOLD_AFTER_REAP=" + reaped.path};
        if (!with_process_descriptors)
            settings.environment.push_back("NO_PIDFD=1");
        start_opener({selection_folder / "picture"}, settings);
        ASSERT_TRUE(one_run_held());
        ASSERT_TRUE(window_shows("Converting picture (1 of 1)|0.000|Cancel")) << window_state();
        release_held_run();
        const auto reaped_runs = [&] {
            std::vector<std::string> runs = folder_entries(reaped.path);
            runs.erase(std::remove(runs.begin(), runs.end(), "signalled-after-reaping"), runs.end());
            return runs;
        };
        ASSERT_TRUE(wait_until([&] { return !reaped_runs().empty(); }, 20));
        program_options on_bus;
        on_bus.environment = session_environment();
        const int canceller = start_program({PROGRESS_WINDOW_SCRIPT, "cancel"}, on_bus);
        // Answered at once where the main loop is free meanwhile; otherwise it
        // waits for the end to be dispatched, and is answered then.
        wait_for_exit_within(canceller, 3);
        for (const std::string& run : reaped_runs())
            unlink((reaped / run).c_str());
        EXPECT_NE(wait_for_exit_within(opener, 20), -2);
        opener = -1;
        EXPECT_EQ(read_text(reaped / "signalled-after-reaping"), "")
            << "a signal went to a run already reaped";
        EXPECT_TRUE(decode_png(selection_folder / "picture.png").ok);
    }
}

// Under a window manager (openbox): the window's class and icon are the
// desktop entry's, and closing the window cancels as Cancel does.
TEST_F(ProgressWindow, TheWindowManagerSeesQuilloryAndClosingTheWindowCancels)
{
    if (access("/usr/bin/openbox", X_OK) != 0)
        GTEST_SKIP() << "openbox is not installed (scripts/install-deps test installs it)";
    // The program's icon comes from a temporary installation; GTK's own from the machine.
    scratch_folder prefix;
    const program_result installed =
        install_with_type_database(CMAKE_COMMAND, BUILD_FOLDER, prefix.path);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const window_manager openbox({"DISPLAY=" + display.name});
    ASSERT_GT(openbox.pid, 0) << openbox.failure;

    project_at(files / "first");
    project_at(files / "second");
    opener_settings settings;
    settings.environment = {"XDG_DATA_DIRS=" + prefix / "share:/usr/share"};
    start_opener({files / "first", files / "second"}, settings);
    ASSERT_TRUE(one_run_held());
    ASSERT_TRUE(window_shows("Converting first (1 of 2)|0.000|Cancel")) << window_state();
    // The window manager maps the window in its own time.
    std::string window;
    ASSERT_TRUE(wait_until(
        [&] {
            const program_result found =
                x_tool({"xdotool", "search", "--onlyvisible", "--classname", "quillory"});
            window = found.out.substr(0, found.out.find('\n'));
            return !window.empty();
        },
        20))
        << "no window of the class quillory";
    EXPECT_EQ(x_tool({"xprop", "-id", window, "WM_CLASS"}).out,
              "WM_CLASS(STRING) = \"quillory\", \"Quillory\"\n");
    const std::string icon = x_tool({"xprop", "-id", window, "_NET_WM_ICON"}).out;
    for (const char* size : {"Icon (16 x 16)", "Icon (48 x 48)"})
        EXPECT_NE(icon.find(size), std::string::npos) << size << " missing from " << icon.substr(0, 200);
    save_screenshot("quillory-open-under-a-window-manager");

    // Alt+F4 is openbox's Close: the window is asked to close, as by its title bar.
    // The window manager may take its keys after it has said it runs: the
    // key again until quillory-open has ended.
    EXPECT_EQ(x_tool({"xdotool", "windowactivate", "--sync", window}).status, 0);
    int status = 0;
    bool ended = false;
    for (int tries = 0; tries < 10 && !ended; tries++) {
        EXPECT_EQ(x_tool({"xdotool", "key", "alt+F4"}).status, 0);
        ended = wait_until([&] { return waitpid(opener, &status, WNOHANG) == opener; }, 2);
    }
    ASSERT_TRUE(ended) << "closing the window did not end quillory-open";
    opener = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(processes_naming(files.path), std::vector<std::string>{})
        << "a process of the cancelled run is still there";
    EXPECT_EQ(folder_entries(files.path), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(read_text(logs / "stderr"), "");
}

TEST_F(ProgressWindow, NoWindowWithoutADisplay)
{
    project_at(files / "picture");
    opener_settings without_display;
    without_display.with_display = false;
    start_opener({files / "picture"}, without_display);
    ASSERT_TRUE(one_run_held());
    // Well past the moment when the window would show.
    sleep(1);
    EXPECT_EQ(window_state(), "none");
    release_held_run();
    EXPECT_EQ(wait_for_exit_within(opener, 20), 0);
    opener = -1;
    EXPECT_TRUE(decode_png(files / "picture.png").ok);
    EXPECT_EQ(read_text(logs / "stderr"), "");
}

// The same session; the runs are not held, and every dialog returns at once.
class Notification : public ProgressWindow {
protected:
    void SetUp() override
    {
        ProgressWindow::SetUp();
        write_bytes(logs / "dismissed", {});
    }
};

TEST_F(Notification, OneAfterSeveralFilesNoneForASingleQuickOne)
{
    struct notification_case {
        const char* description;
        std::vector<std::string> paths;  // below a folder of the case's own; "bad" is refused
        std::string notified;            // FOLDER stands for the case's folder
    };
    const std::string two = "Quillory|Converted 2 of 2 ArtPaint projects to PNG|In ";
    const notification_case cases[] = {
        {"two in one folder", {"one/a", "one/b"}, two + "FOLDER/one\n"},
        {"one of two refused", {"one/a", "one/bad"},
         "Quillory|Converted 1 of 2 ArtPaint projects to PNG|In FOLDER/one\n"},
        {"in two folders", {"one/a", "two/b"}, two + "2 folders\n"},
        {"both refused", {"one/bad", "one/also bad"},
         "Quillory|No ArtPaint project converted|In FOLDER/one\n"},
        {"both refused, in two folders", {"one/bad", "two/bad"},
         "Quillory|No ArtPaint project converted|In 2 folders\n"},
        {"a folder named like markup", {"R&D <b>/a", "R&D <b>/b"},
         two + "FOLDER/R&amp;D &lt;b&gt;\n"},
        {"a single quick file", {"one/a"}, ""},
    };
    for (const notification_case& c : cases) {
        SCOPED_TRACE(c.description);
        scratch_folder selection_folder;
        std::vector<std::string> selection;
        for (const std::string& path : c.paths) {
            const std::string folder = selection_folder / path.substr(0, path.find('/'));
            mkdir(folder.c_str(), 0755);
            selection.push_back(selection_folder / path);
            if (path.find("bad") != std::string::npos) {
                ASSERT_TRUE(write_bytes(selection.back(), text_bytes("not a project")));
            } else {
                project_at(selection.back());
            }
        }
        unlink((logs / "notifications").c_str());
        opener_settings without_display;
        without_display.with_display = false;
        run_opener(selection, without_display);
        std::string notified = c.notified;
        const size_t folder_at = notified.find("FOLDER");
        if (folder_at != std::string::npos)
            notified.replace(folder_at, 6, selection_folder.path);
        EXPECT_EQ(read_text(logs / "notifications"), notified);
    }
}

TEST_F(Notification, OneForASingleFileThatTookMoreThanThreeSeconds)
{
    project_at(files / "picture");
    opener_settings without_display;
    without_display.with_display = false;
    start_opener({files / "picture"}, without_display);
    ASSERT_TRUE(one_run_held());
    // Past the 3 s after which a single file's end is told too.
    sleep(4);
    release_held_run();
    EXPECT_EQ(wait_for_exit_within(opener, 20), 0);
    opener = -1;
    EXPECT_EQ(read_text(logs / "notifications"),
              "Quillory|Converted 1 of 1 ArtPaint project to PNG|In " + files.path + "\n");
}

// A service file that has a bus start the tests' notification service,
// logging to log; with --never-answer, one that takes its name and answers nothing.
std::string notification_service_file(const std::string& log, const std::string& ready,
                                      bool never_answers)
{
    // The bus splits Exec as a shell would: each word in single quotes.
    const auto quoted = [](const std::string& word) {
        std::string result = "'";
        for (char c : word)
            result += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return result + "'";
    };
    return "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" +
           quoted(NOTIFICATION_SERVICE_SCRIPT) + (never_answers ? " --never-answer " : " ") +
           quoted(log) + " " + quoted(ready) + " body\n";
}

TEST_F(Notification, NoneAndNothingLeftWithoutAServiceOrABus)
{
    // A bus that starts the notification service on demand, and one whose
    // service, once started, never answers.
    scratch_folder starting_place, stuck_place, starting_services, stuck_services;
    ASSERT_TRUE(write_bytes(starting_services / "org.freedesktop.Notifications.service",
                            text_bytes(notification_service_file(
                                starting_place / "notifications", starting_place / "ready", false))));
    ASSERT_TRUE(write_bytes(stuck_services / "org.freedesktop.Notifications.service",
                            text_bytes(notification_service_file(
                                stuck_place / "notifications", stuck_place / "ready", true))));
    session_bus starting(starting_place, starting_services.path);
    ASSERT_FALSE(starting.address.empty());
    session_bus stuck(stuck_place, stuck_services.path);
    ASSERT_FALSE(stuck.address.empty());
    silent_bus silent(starting_place);
    ASSERT_FALSE(silent.address.empty());

    struct missing_case {
        const char* description;
        std::vector<std::string> environment;
        std::vector<std::string> unset;
        bool with_display;
        bool starts_the_service = false;
    };
    // The window's accessibility would complain of a bus without its own service.
    const missing_case cases[] = {
        {"no session bus", {}, {"DBUS_SESSION_BUS_ADDRESS"}, true},
        {"a bus to be launched", {"DBUS_SESSION_BUS_ADDRESS=autolaunch:"}, {}, true},
        {"a bus that starts the service",
         {"DBUS_SESSION_BUS_ADDRESS=" + starting.address, "NO_AT_BRIDGE=1"}, {}, true, true},
        {"a bus whose service never answers",
         {"DBUS_SESSION_BUS_ADDRESS=" + stuck.address}, {}, false},
        {"a bus that never answers", {"DBUS_SESSION_BUS_ADDRESS=" + silent.address}, {}, true},
        {"a bus that never answers, without a display",
         {"DBUS_SESSION_BUS_ADDRESS=" + silent.address}, {}, false},
    };
    // The services that the buses started stay, as the session's own (with
    // this process as the subreaper, they are this process's children).
    const auto children_except_started_services = [&] {
        std::vector<int> children = child_processes(getpid());
        children.erase(
            std::remove_if(children.begin(), children.end(),
                           [&](int child) {
                               const std::string command =
                                   read_text("/proc/" + std::to_string(child) + "/cmdline");
                               return command.find(starting_place / "notifications") != std::string::npos ||
                                      command.find(stuck_place / "notifications") != std::string::npos;
                           }),
            children.end());
        return children;
    };
    std::string started_folder;
    for (const missing_case& c : cases) {
        SCOPED_TRACE(c.description);
        scratch_folder selection_folder;
        project_at(selection_folder / "a");
        project_at(selection_folder / "b");
        if (c.starts_the_service)
            started_folder = selection_folder.path;
        std::vector<int> before = children_except_started_services();
        std::sort(before.begin(), before.end());
        opener_settings settings;
        settings.environment = c.environment;
        settings.unset = c.unset;
        settings.with_display = c.with_display;
        EXPECT_EQ(run_opener({selection_folder / "a", selection_folder / "b"}, settings), 0);
        EXPECT_TRUE(decode_png(selection_folder / "b.png").ok);
        EXPECT_EQ(read_text(logs / "stderr"), "");
        std::vector<int> after = children_except_started_services();
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "a process was left behind";
    }
    EXPECT_EQ(read_text(starting_place / "notifications"),
              "Quillory|Converted 2 of 2 ArtPaint projects to PNG|In " + started_folder + "\n");
    EXPECT_TRUE(entry_exists(stuck_place / "ready")) << "the stuck service was not started";
    EXPECT_EQ(read_text(stuck_place / "notifications"), "");
    EXPECT_EQ(read_text(logs / "notifications"), "");
}

// With a display of its own that no session has touched and no session bus
// named, neither quillory-open nor alert starts a bus or any service: no
// process is left, dbus-launch's X11 autolaunch takes no selection, and no
// accessibility bus is published on the root window.
TEST_F(Notification, NoBusOrServiceStartedOnADisplayWithoutASessionBus)
{
    virtual_display untouched;
    ASSERT_FALSE(untouched.name.empty());
    const auto on_untouched = [&](std::vector<std::string> arguments) {
        program_options options;
        options.environment = {"DISPLAY=" + untouched.name};
        arguments.insert(arguments.begin(), {"/usr/bin/timeout", "20"});
        return run_program(arguments, options);
    };
    struct start_case {
        const char* description;
        bool alert;  // the dialog tool; otherwise quillory-open on a held run
        std::vector<std::string> environment;
        std::vector<std::string> unset;
    };
    const start_case cases[] = {
        {"quillory-open, no session bus", false, {}, {"DBUS_SESSION_BUS_ADDRESS"}},
        {"quillory-open, a bus to be launched", false, {"DBUS_SESSION_BUS_ADDRESS=autolaunch:"}, {}},
        {"alert, no session bus", true, {}, {"DBUS_SESSION_BUS_ADDRESS"}},
        {"alert, a bus to be launched", true, {"DBUS_SESSION_BUS_ADDRESS=autolaunch:"}, {}},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<int> before = child_processes(getpid());
        std::sort(before.begin(), before.end());
        unlink((logs / "stderr").c_str());
        int program = -1;
        std::string window_class = "quillory";
        if (c.alert) {
            program_options options;
            options.environment = {"DISPLAY=" + untouched.name,
                                   leak_suppressions(GUI_LIBRARY_SUPPRESSIONS)};
            options.environment.insert(options.environment.end(), c.environment.begin(),
                                       c.environment.end());
            options.unset = c.unset;
            options.error_file = logs / "stderr";
            program = start_program({ALERT_PATH, "--warning", "A warning."}, options);
            window_class = "alert";
        } else {
            project_at(files / "picture");
            opener_settings settings;
            settings.environment = c.environment;
            settings.environment.push_back("DISPLAY=" + untouched.name);
            settings.unset = c.unset;
            start_opener({files / "picture"}, settings);
            ASSERT_TRUE(one_run_held());
            program = opener;
        }
        const program_result found = on_untouched(
            {"xdotool", "search", "--sync", "--onlyvisible", "--classname", window_class});
        const std::string window = found.out.substr(0, found.out.find('\n'));
        ASSERT_FALSE(window.empty()) << "no window appeared";
        if (c.alert) {
            EXPECT_EQ(on_untouched({"xdotool", "windowfocus", window}).status, 0);
            EXPECT_EQ(on_untouched({"xdotool", "key", "Return"}).status, 0);
        } else {
            release_held_run();
        }
        EXPECT_EQ(wait_for_exit_within(program, 20), 0);
        if (!c.alert) {
            opener = -1;
            unlink((files / "picture.png").c_str());
            unlink((files / "picture").c_str());
        }
        EXPECT_EQ(read_text(logs / "stderr"), "");
        // xprop says "not found" or "no such atom on any window" where the root window has none.
        const std::string published = on_untouched({"xprop", "-root", "AT_SPI_BUS"}).out;
        EXPECT_EQ(published.find("AT_SPI_BUS(STRING)"), std::string::npos)
            << "an accessibility bus was published on the display: " << published;
        EXPECT_EQ(published.rfind("AT_SPI_BUS:", 0), 0u) << published;
        EXPECT_FALSE(autolaunch_selection_taken(untouched.name)) << "a session bus was autolaunched";
        std::vector<int> after = child_processes(getpid());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "a process was left behind";
        // What a failed case left goes, so that the next case starts as clean.
        std::vector<int> left;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(left));
        end_and_reap(left, before);
    }
}

// Services that a notification must be sent to as they are: one that reads
// the body as plain text gets the folder's name as written, and one that
// leaves the bus between the look at its capabilities and the call is
// started again by the bus for the call, as for any application's; a start
// that brings no service (the service file only leaves a mark) sends nothing.
TEST_F(Notification, TheServiceGetsTheBodyAsItReadsIt)
{
    struct service_case {
        const char* description;
        bool leaves_when_asked;
        std::vector<std::string> capabilities;
        std::string notified;  // FOLDER stands for the selection's folder
    };
    const service_case cases[] = {
        {"a service that does not read markup", false, {"body"},
         "Quillory|Converted 2 of 2 ArtPaint projects to PNG|In FOLDER/R&D <b>\n"},
        {"a service that leaves before the call", true, {"body", "body-markup"}, ""},
    };
    for (const service_case& c : cases) {
        SCOPED_TRACE(c.description);
        scratch_folder bus_place, services, service_logs, selection_folder;
        ASSERT_TRUE(write_bytes(services / "org.freedesktop.Notifications.service",
                                text_bytes("[D-BUS Service]\nName=org.freedesktop.Notifications\n"
                                           "Exec=/usr/bin/touch " + bus_place / "started\n")));
        session_bus own_bus(bus_place, services.path);
        ASSERT_FALSE(own_bus.address.empty());
        program_options on_bus;
        on_bus.environment = {"DBUS_SESSION_BUS_ADDRESS=" + own_bus.address};
        std::vector<std::string> command = {NOTIFICATION_SERVICE_SCRIPT};
        if (c.leaves_when_asked)
            command.push_back("--leave-when-asked");
        command.insert(command.end(), {service_logs / "notifications", service_logs / "ready"});
        command.insert(command.end(), c.capabilities.begin(), c.capabilities.end());
        const int service = start_program(command, on_bus);
        ASSERT_TRUE(wait_until([&] { return entry_exists(service_logs / "ready"); }, 20));

        const std::string folder = selection_folder / "R&D <b>";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        project_at(folder + "/a");
        project_at(folder + "/b");
        opener_settings settings;
        settings.with_display = false;
        settings.environment = {"DBUS_SESSION_BUS_ADDRESS=" + own_bus.address};
        EXPECT_EQ(run_opener({folder + "/a", folder + "/b"}, settings), 0);
        std::string notified = c.notified;
        const size_t folder_at = notified.find("FOLDER");
        if (folder_at != std::string::npos)
            notified.replace(folder_at, 6, selection_folder.path);
        EXPECT_EQ(read_text(service_logs / "notifications"), notified);
        EXPECT_EQ(entry_exists(bus_place / "started"), c.leaves_when_asked)
            << "the bus was asked to start the service only once it had left";
        kill(service, SIGTERM);
        wait_for_exit_within(service, 20);
    }
}

}  // namespace
