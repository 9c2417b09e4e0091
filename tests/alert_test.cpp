// The dialog tool in a terminal, without one and on a display, and its installed files.
#include "tests/desktop_session.h"
#include "tests/expected_messages.h"
#include "tests/test_support.h"
#include "tests/window_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the built dialog tool as a child process and checks what a user would meet: its exit status
// and messages without a terminal, its prompt on a pseudo-terminal, and its window on a virtual X
// display. The window tests share a fixture that owns the display and drives it with command-line
// X tools, and they leave screenshots behind. They follow one order: start the program, find its
// window, check that the program still waits, then send a key and wait for the exit. A last test
// installs the build into a scratch folder and renders the manual pages.
const char usage[] = "usage: alert [--warning | --stop] TEXT\n";

// No display and no controlling terminal: the text goes to standard error.
program_options detached()
{
    program_options options;
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.new_session = true;
    return options;
}

// One command line without the program name, with the exit status and the complete standard error
// expected of it.
struct argument_case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
};

TEST(AlertArguments, KindsAndUsageErrors)
{
    // A kind option counts in first place alone: in "--warning --stop" the second word is the
    // text. A kind without a text, an unknown option and a second text are usage errors with
    // status 2.
    const argument_case cases[] = {
        {{"plain text"}, 0, "plain text\n"},
        {{"--warning", "careful"}, 0, "Warning: careful\n"},
        {{"--stop", "broken"}, 0, "Stop: broken\n"},
        {{"--warning", "--stop"}, 0, "Warning: --stop\n"},
        {{}, 2, usage},
        {{"--warning"}, 2, usage},
        {{"--stop"}, 2, usage},
        {{"--info", "text"}, 2, usage},
        {{"--bogus"}, 2, usage},
        {{"one", "two"}, 2, usage},
        {{"--warning", "one", "two"}, 2, usage},
    };
    for (const argument_case& c : cases) {
        std::vector<std::string> command = {ALERT_PATH};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        program_result result = run_program(command, detached());
        // Names the case in a failure message, as in [--warning][careful]; the brackets keep an
        // argument with spaces apart from two arguments.
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += "[" + argument + "]";
        EXPECT_EQ(result.status, c.status) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
}

TEST(AlertWithoutTerminal, ControlCharactersHidden)
{
    // A control character becomes one question mark even when it takes two bytes, as \xc2\x9b
    // does. \xe2\x80\x99 is one printable character and stays whole, although its last two bytes
    // alone would be C1 controls. Tab and newline pass. The literal is split before "1m" because a
    // hex escape would take the 1 as another digit.
    program_result result = run_program(
        {ALERT_PATH, "--stop",
         "a\x1b[2Jb\tc\nd\x7f\xc2\x9b\xe2\x80\x99 \x9b" "1m \x85\xff \xc2\x9f\xc2\xa0 \x9f\xa0"},
        detached());
    EXPECT_EQ(result.status, 0);
    // The C1 controls end at U+009F (and the raw byte 0x9F); U+00A0 and 0xA0 are shown.
    EXPECT_EQ(result.err, "Stop: a?[2Jb\tc\nd??\xe2\x80\x99 ?1m ?\xff ?\xc2\xa0 ?\xa0\n");
}

// Reads what the terminal shows until it holds expected or 10 s pass.
std::string read_until(int master, const std::string& expected)
{
    std::string shown;
    // The whole text is searched again after each read, since the expected words may arrive in two
    // pieces.
    while (shown.find(expected) == std::string::npos) {
        struct pollfd ready = {master, POLLIN, 0};
        // The 10 s limit one wait for more output and start afresh after each read.
        if (poll(&ready, 1, 10000) <= 0)
            break;
        char buffer[4096];
        ssize_t count = read(master, buffer, sizeof buffer);
        // Reading the master fails once the program has closed the terminal; what came before that
        // is still returned.
        if (count <= 0)
            break;
        shown.append(buffer, count);
    }
    return shown;
}

TEST(AlertInTerminal, WaitsForEnter)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);

    program_options options = detached();
    // Opened after setsid, the terminal becomes the controlling one.
    const int child = start_program({"/bin/sh", "-c", "exec \"$0\" --warning \"$1\" < \"$2\"",
                                     ALERT_PATH, "name\x1b]0;title\x07 here \x9b" "2J", terminal},
                                    options);
    const std::string shown = read_until(master, "[Press Enter to continue]");
    EXPECT_NE(shown.find("Warning: name?]0;title? here ?2J"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x9b'), std::string::npos);
    // Asleep in its read of the terminal, which has no input: only Enter ends it.
    EXPECT_TRUE(wait_until([&] { return sleeps_in(child, "wait_woken"); }, 20));
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "returned before Enter";
    ASSERT_EQ(write(master, "\n", 1), 1);
    EXPECT_EQ(wait_for_exit_within(child, 20), 0);
    close(master);
}

// Dialogs on the desktop session, read back as a screen reader reads them.
class AlertWindow : public DesktopSession {
protected:
    // "TITLE|BUTTONS\n" and each label's text followed by a NUL, as the
    // accessibility bus shows the dialog, or "none\n".
    std::string dialog_read() const
    {
        program_options on_bus;
        on_bus.environment = session_environment();
        return run_program({ALERT_DIALOG_SCRIPT}, on_bus).out;
    }

    bool dialog_shows(const std::string& expected, std::string* last_read) const
    {
        return wait_until([&] { return (*last_read = dialog_read()) == expected; }, 20);
    }

    // Starts program on the display, reads the dialog's title, button and text
    // back, checks its window and that the program waits while it is up (the
    // program sleeps in waits_in), saves a screenshot, then dismisses the
    // window with key.
    void show_and_dismiss(const std::vector<std::string>& program, const std::string& text,
                          const std::string& screenshot, const std::string& key = "Return",
                          const std::vector<std::string>& environment = {},
                          const char* waits_in = "do_sys_poll")
    {
        program_options options;
        options.environment = session_environment();
        // Under the leak checker, what the desktop libraries keep is not the dialog's leak.
        options.environment.push_back(leak_suppressions(GUI_LIBRARY_SUPPRESSIONS));
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        scratch_folder logs;
        options.error_file = logs / "stderr";
        const int child = start_program(program, options);
        // The only window on this display: the dialog tool's, whoever started it.
        program_result found =
            x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "alert"});
        const std::string window = found.out.substr(0, found.out.find('\n'));
        ASSERT_FALSE(window.empty()) << "no window appeared: " << found.err;

        const bool warning = std::count(program.begin(), program.end(), "--warning") > 0;
        const bool stop = std::count(program.begin(), program.end(), "--stop") > 0;
        const std::string title = warning ? "Warning" : stop ? "Error" : "Information";
        std::string read;
        EXPECT_TRUE(dialog_shows(title + "|OK\n" + text + '\0', &read))
            << "the dialog reads:\n" << read;
        EXPECT_EQ(x_tool({"xdotool", "getwindowname", window}).out, title + "\n");

        // Shown, and at rest in its wait for an answer, it can only be dismissed.
        EXPECT_TRUE(wait_until([&] { return sleeps_in(child, waits_in); }, 20));
        int status;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "returned while the window was up";

        program_result geometry = x_tool({"xdotool", "getwindowgeometry", "--shell", window});
        const size_t width_at = geometry.out.find("WIDTH=");
        ASSERT_NE(width_at, std::string::npos);
        EXPECT_LE(std::stoi(geometry.out.substr(width_at + 6)), 800) << "wider than the screen";
        const size_t height_at = geometry.out.find("HEIGHT=");
        EXPECT_LE(std::stoi(geometry.out.substr(height_at + 7)), 600) << "taller than the screen";

        save_screenshot(screenshot);
        // Keys reach the window that has the focus; there is no window manager to give it.
        EXPECT_EQ(x_tool({"xdotool", "windowfocus", window}).status, 0);
        EXPECT_EQ(x_tool({"xdotool", "key", key}).status, 0);
        EXPECT_EQ(wait_for_exit_within(child, 20), 0) << "not dismissed by " << key;
        EXPECT_EQ(read_text(logs / "stderr"), "") << "the dialog tool complained";
    }

};

TEST_F(AlertWindow, EachKindUntilDismissed)
{
    show_and_dismiss({ALERT_PATH, "An information dialog."}, "An information dialog.",
                     "alert-information");
    show_and_dismiss({ALERT_PATH, "--warning", "A warning dialog."}, "A warning dialog.",
                     "alert-warning");
    show_and_dismiss({ALERT_PATH, "--stop", "An error dialog."}, "An error dialog.", "alert-stop",
                     "Escape");
}

TEST_F(AlertWindow, TextShownAsItStands)
{
    const std::string long_lines = std::string(2000, 'x') + "\n" + std::string(255, 'n') + ".png";
    const std::string text = "Markup stays text: <b>bold</b> &amp; & %s %n \\n \\\\ $HOME `id`\n"
                             "Not UTF-8: \xff\xfe end\n" + long_lines;
    // Each byte that is not UTF-8 shows as U+FFFD; the rest stands as given.
    const std::string shown = "Markup stays text: <b>bold</b> &amp; & %s %n \\n \\\\ $HOME `id`\n"
                              "Not UTF-8: \xef\xbf\xbd\xef\xbf\xbd end\n" + long_lines;
    show_and_dismiss({ALERT_PATH, "--warning", text}, shown, "alert-plain-text");
}

TEST_F(AlertWindow, InformationDialogOfTheConverter)
{
    // The converter waits for its dialog tool.
    const char* path = std::getenv("PATH");
    show_and_dismiss({QUILLORY_PATH}, converter_information, "quillory-information", "Return",
                     {std::string("PATH=") + ALERT_FOLDER + ":" + (path ? path : "/usr/bin:/bin")},
                     "do_wait");
}

// A program started for a test, ended with SIGTERM when the test ends.
struct started_program {
    explicit started_program(int started) : pid(started) {}
    ~started_program()
    {
        // An id of 0 or less means that nothing is left to end; kill would take such a number as a
        // process group or as all processes.
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait_for_exit(pid);
        }
    }
    // Two holders of one id would signal and wait for it twice.
    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;
    int pid;
};

// The window ids that xprop lists for a property of windows, in its order.
std::vector<unsigned long> listed_windows(const std::string& xprop_output)
{
    // For "window id # 0x1400003, 0x1600004" this gives two numbers: stoul accepts the 0x prefix
    // and stops at the comma, and the search goes on behind the prefix just found.
    std::vector<unsigned long> windows;
    for (size_t at = xprop_output.find("0x"); at != std::string::npos;
         at = xprop_output.find("0x", at + 2))
        windows.push_back(std::stoul(xprop_output.substr(at), nullptr, 16));
    return windows;
}

// With a window manager that follows the desktop's conventions (openbox
// here), a warning that waits for its answer stays above another program's
// window after that window is clicked to the front, and asks for attention.
TEST_F(AlertWindow, WarningStaysAboveAClickedWindowAndAsksForAttention)
{
    for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xmessage"}) {
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps test installs it)";
    }
    program_options options;
    options.environment = session_environment();
    options.environment.push_back(leak_suppressions(GUI_LIBRARY_SUPPRESSIONS));
    const window_manager openbox({"DISPLAY=" + display.name});
    ASSERT_GT(openbox.pid, 0) << openbox.failure;

    scratch_folder logs;
    program_options dialog_options = options;
    dialog_options.error_file = logs / "stderr";
    started_program dialog(
        start_program({ALERT_PATH, "--warning", "A warning that waits."}, dialog_options));
    const program_result found =
        x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "alert"});
    ASSERT_EQ(found.status, 0) << "no dialog appeared; the dialog tool printed: "
                               << read_text(logs / "stderr");
    const unsigned long warning = std::stoul(found.out);

    // Another program's window over the whole screen, clicked where the warning is not.
    started_program other(start_program(
        {"/usr/bin/xmessage", "-geometry", "800x600+0+0", "Another program's window"}, options));
    const program_result other_found =
        x_tool({"xdotool", "search", "--sync", "--onlyvisible", "--classname", "xmessage"});
    ASSERT_EQ(other_found.status, 0) << "the other window did not appear";
    const unsigned long clicked = std::stoul(other_found.out);
    EXPECT_EQ(x_tool({"xdotool", "mousemove", "--sync", "20", "100", "click", "1"}).status, 0);
    ASSERT_TRUE(wait_until(
        [&] {
            return listed_windows(x_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out) ==
                   std::vector<unsigned long>{clicked};
        },
        20))
        << "the click did not bring the other window to the front";

    // Bottom to top: the warning last, above the window just clicked.
    const std::vector<unsigned long> stacking =
        listed_windows(x_tool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out);
    ASSERT_FALSE(stacking.empty());
    EXPECT_EQ(stacking.back(), warning) << "the clicked window covers the warning";
    EXPECT_NE(std::find(stacking.begin(), stacking.end(), clicked), stacking.end());
    const std::string id = std::to_string(warning);
    EXPECT_NE(x_tool({"xprop", "-id", id, "_NET_WM_STATE"}).out.find("_NET_WM_STATE_ABOVE"),
              std::string::npos);
    EXPECT_NE(x_tool({"xprop", "-id", id, "WM_HINTS"}).out.find("The urgency hint bit is set"),
              std::string::npos);
    save_screenshot("alert-above-a-clicked-window");

    EXPECT_EQ(x_tool({"xdotool", "windowactivate", "--sync", id}).status, 0);
    EXPECT_EQ(x_tool({"xdotool", "key", "Return"}).status, 0);
    EXPECT_EQ(wait_for_exit_within(dialog.pid, 20), 0) << "not dismissed by Return";
    dialog.pid = -1;
    const std::vector<uint8_t> errors = read_bytes(logs / "stderr");
    EXPECT_EQ(std::string(errors.begin(), errors.end()), "") << "the dialog tool complained";
}

TEST(Install, ProgramsAndManualPages)
{
    // Installing into a scratch prefix tests the install rules and leaves the system's own folders
    // alone. The programs have to be built already.
    scratch_folder prefix;
    program_result install =
        run_program({"/usr/bin/cmake", "--install", BUILD_FOLDER, "--prefix", prefix.path});
    ASSERT_EQ(install.status, 0) << install.err;
    for (const char* program : {"bin/Quillory", "bin/alert"})
        EXPECT_EQ(access((prefix / program).c_str(), X_OK), 0) << program;
    for (const char* page : {"share/man/man1/Quillory.1", "share/man/man1/alert.1"}) {
        program_options options;
        // A fixed width keeps the rendering independent of the terminal that the tests run in.
        options.environment = {"MANWIDTH=80"};
        program_result rendered =
            run_program({"/usr/bin/man", "--warnings", "-l", prefix / page}, options);
        EXPECT_EQ(rendered.status, 0) << page;
        // --warnings makes man report formatting problems on standard error, so an empty one means
        // that the page has none.
        EXPECT_EQ(rendered.err, "") << page;
        EXPECT_NE(rendered.out.find("EXIT STATUS"), std::string::npos) << page;
    }
}

}  // namespace
