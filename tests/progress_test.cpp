// quillory-open's progress window, read through the accessibility bus as a
// screen reader reads it, and its notification at the end of long work, sent
// to a notification service of the tests' own on a private session bus.
#include "tests/png_reading.h"
#include "tests/project_builder.h"
#include "tests/quillory_runner.h"
#include "tests/virtual_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_text(const std::string& path)
{
    const std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> text_bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A session bus of the test's own, with services that it may start (on
// request) described in service_folder; stopped with the object.
class session_bus {
public:
    session_bus(const scratch_folder& place, const std::string& service_folder)
    {
        const std::string config = place / "session.conf";
        const std::string text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
            place.path + "</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" + service_folder +
            "</servicedir>\n  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
            "</busconfig>\n";
        if (!write_bytes(config, text_bytes(text)))
            return;
        int address_pipe[2];
        if (pipe(address_pipe) != 0)
            return;
        std::fflush(nullptr);
        daemon = fork();
        if (daemon == 0) {
            close(address_pipe[0]);
            // Its complaints (a file limit it may not raise) are not the test's.
            const int null_output = open("/dev/null", O_WRONLY);
            dup2(null_output, 2);
            const std::string print = "--print-address=" + std::to_string(address_pipe[1]);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + config).c_str(),
                  print.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(address_pipe[1]);
        char byte;
        while (address.size() < 4096 && read(address_pipe[0], &byte, 1) == 1 && byte != '\n')
            address += byte;
        close(address_pipe[0]);
    }
    ~session_bus()
    {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            wait_for_exit(daemon);
        }
    }
    std::string address;  // empty when the bus did not start
    int daemon = -1;
};

// The processes whose parent is this one: with this process as the
// subreaper, whatever was left running below the programs it started.
std::vector<int> children_of_this_process()
{
    std::vector<int> children;
    DIR* processes = opendir("/proc");
    if (!processes)
        return children;
    while (struct dirent* entry = readdir(processes)) {
        const std::string stat = read_text(std::string("/proc/") + entry->d_name + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        int parent = 0;
        if (sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) == 1 && parent == getpid())
            children.push_back(std::atoi(entry->d_name));
    }
    closedir(processes);
    return children;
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

// Ends the programs this process started and takes back whatever they left,
// all but the ones kept.
void end_and_reap(const std::vector<int>& programs, const std::vector<int>& kept)
{
    for (int program : programs) {
        if (program > 0)
            kill(program, SIGTERM);
    }
    for (int program : programs) {
        if (program > 0)
            wait_for_exit_within(program, 10);
    }
    wait_until([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        for (int child : children_of_this_process()) {
            if (std::find(kept.begin(), kept.end(), child) == kept.end())
                return false;
        }
        return true;
    }, 10);
}

// How quillory-open is started on a selection.
struct opener_settings {
    bool with_display = true;
    bool held = true;                      // each run held in its write until released
    std::vector<std::string> environment;  // added, or set over the session's
    std::vector<std::string> unset;
};

// A private session bus with the accessibility bus and a notification
// service of the tests' own on it, a virtual display, and the selection's
// files; each run of the converter is held in its write until released.
class ProgressWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        if (display.name.empty())
            GTEST_SKIP() << "Xvfb is not installed or did not start";
        ASSERT_FALSE(bus.address.empty()) << "the session bus did not start";
        ASSERT_EQ(mkdir((logs / "held").c_str(), 0755), 0);
        mkdir(SCREENSHOT_FOLDER, 0755);
        program_options on_bus;
        on_bus.environment = desktop_environment();
        accessibility = start_program({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                      on_bus);
        ASSERT_TRUE(wait_until([&] { return name_has_owner("org.a11y.Bus"); }, 20));
        notifications = start_program(
            {NOTIFICATION_SERVICE_SCRIPT, logs / "notifications", logs / "ready", "body", "body-markup"}, on_bus);
        ASSERT_TRUE(wait_until([&] { return entry_exists(logs / "ready"); }, 20));
    }

    void TearDown() override
    {
        write_bytes(logs / "dismissed", {});
        for (const std::string& run : folder_entries(logs / "held"))
            unlink((logs / "held/" + run).c_str());
        if (opener > 0)
            wait_for_exit_within(opener, 20);
        // The accessibility registry ends with the session bus.
        end_and_reap({notifications, accessibility, bus.daemon}, {display.server});
        bus.daemon = -1;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::vector<std::string> desktop_environment() const
    {
        return {"DISPLAY=" + display.name, "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                "XDG_RUNTIME_DIR=" + runtime.path, "HOME=" + runtime.path};
    }

    bool name_has_owner(const std::string& name) const
    {
        program_options on_bus;
        on_bus.environment = desktop_environment();
        return run_program({"/usr/bin/gdbus", "call", "--session", "--dest",
                            "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                            "--method", "org.freedesktop.DBus.NameHasOwner", name},
                           on_bus)
                   .out == "(true,)\n";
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
        for (const std::string& setting : desktop_environment()) {
            const std::string name = setting.substr(0, setting.find('='));
            if (std::find(options.unset.begin(), options.unset.end(), name) == options.unset.end())
                options.environment.push_back(setting);
        }
        options.environment.insert(
            options.environment.end(),
            {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log",
             "ALERT_RELEASE=" + logs / "dismissed", "LD_PRELOAD=" FAULT_SHIM_PATH,
             "ASAN_OPTIONS=verify_asan_link_order=0",
             "LSAN_OPTIONS=print_suppressions=0:suppressions=" GUI_LIBRARY_SUPPRESSIONS});
        if (settings.held)
            options.environment.push_back("HOLD_IN_WRITE=" + logs / "held");
        options.environment.insert(options.environment.end(), settings.environment.begin(),
                                   settings.environment.end());
        options.error_file = logs / "stderr";
        std::vector<std::string> command = {QUILLORY_OPEN_PATH};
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
        on_bus.environment = desktop_environment();
        const program_result read = run_program({PROGRESS_WINDOW_SCRIPT, "state"}, on_bus);
        return read.out.substr(0, read.out.find('\n'));
    }

    // Each look at the window starts a reader, so the wait is counted in time, not tries.
    bool window_shows(const std::string& expected) const
    {
        const time_t deadline = time(nullptr) + 20;
        while (window_state() != expected) {
            if (time(nullptr) > deadline)
                return false;
            usleep(20000);
        }
        return true;
    }

    int press_cancel() const
    {
        program_options on_bus;
        on_bus.environment = desktop_environment();
        return run_program({PROGRESS_WINDOW_SCRIPT, "cancel"}, on_bus).status;
    }

    void save_screenshot(const std::string& name) const
    {
        program_options on_display;
        on_display.environment = {"DISPLAY=" + display.name};
        const std::string path = std::string(SCREENSHOT_FOLDER) + "/" + name + ".png";
        EXPECT_EQ(run_program({"/usr/bin/import", "-window", "root", path}, on_display).status, 0);
    }

    void project_at(const std::string& path) { ASSERT_TRUE(write_bytes(path, project)); }

    std::vector<alert_call> dialogs() const { return read_alert_log(logs / "alerts.log"); }

    const std::vector<uint8_t> project = read_bytes(EXAMPLE_PATH);
    virtual_display display;
    scratch_folder place, runtime, logs, files;
    session_bus bus{place, place.path};
    int accessibility = -1, notifications = -1, opener = -1;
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

TEST_F(ProgressWindow, CancelEndsTheRunAndItsDialogAndStartsNoOther)
{
    struct cancel_case {
        const char* moment;
        bool in_dialog;  // the run shows a warning that waits; otherwise it is held in its write
        bool by_signal;  // SIGTERM to quillory-open in place of Cancel, as at a logout
    };
    const cancel_case cases[] = {
        {"in the write", false, false},
        {"in the run's dialog", true, false},
        {"SIGTERM in the write", false, true},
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
        start_opener({first, second});
        if (c.in_dialog) {
            ASSERT_TRUE(wait_until([&] { return !dialogs().empty(); }, 20));
        } else {
            ASSERT_TRUE(one_run_held());
        }
        ASSERT_TRUE(window_shows("Converting first (1 of 2)|0.000|Cancel")) << window_state();
        if (c.by_signal) {
            EXPECT_EQ(kill(opener, SIGTERM), 0);
        } else {
            EXPECT_EQ(press_cancel(), 0);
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
         "Quillory|Converted 0 of 2 ArtPaint projects to PNG|\n"},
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

TEST_F(Notification, NoneAndNothingLeftWithoutAServiceOrABus)
{
    // A bus that would start a notification service on request, which leaves a mark.
    scratch_folder other_place, services;
    ASSERT_TRUE(write_bytes(services / "org.freedesktop.Notifications.service",
                            text_bytes("[D-BUS Service]\nName=org.freedesktop.Notifications\n"
                                       "Exec=/usr/bin/touch " + other_place / "started\n")));
    session_bus without_service(other_place, services.path);
    ASSERT_FALSE(without_service.address.empty());

    struct missing_case {
        const char* description;
        std::vector<std::string> environment;
        std::vector<std::string> unset;
    };
    const missing_case cases[] = {
        {"no session bus", {}, {"DBUS_SESSION_BUS_ADDRESS"}},
        {"a bus to be launched", {"DBUS_SESSION_BUS_ADDRESS=autolaunch:"}, {}},
        {"a bus without the service", {"DBUS_SESSION_BUS_ADDRESS=" + without_service.address}, {}},
    };
    for (const missing_case& c : cases) {
        SCOPED_TRACE(c.description);
        scratch_folder selection_folder;
        project_at(selection_folder / "a");
        project_at(selection_folder / "b");
        std::vector<int> before = children_of_this_process();
        std::sort(before.begin(), before.end());
        opener_settings settings;
        settings.environment = c.environment;
        // The window's accessibility would complain of a bus without its own service.
        settings.environment.push_back("NO_AT_BRIDGE=1");
        settings.unset = c.unset;
        EXPECT_EQ(run_opener({selection_folder / "a", selection_folder / "b"}, settings), 0);
        EXPECT_TRUE(decode_png(selection_folder / "b.png").ok);
        EXPECT_EQ(read_text(logs / "stderr"), "");
        std::vector<int> after = children_of_this_process();
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "a process was left behind";
    }
    EXPECT_FALSE(entry_exists(other_place / "started")) << "the service was started on request";
    EXPECT_EQ(read_text(logs / "notifications"), "");
}

}  // namespace
