// The programs on a session bus that takes the connection, completes the
// authentication and then answers nothing: each gives up on it within its
// limit, and the programs quillory-open starts get the session's bus as it was.
#include "tests/opener_beside.h"
#include "tests/png_reading.h"
#include "tests/test_support.h"
#include "tests/virtual_display.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers one line of a client's authentication; false once the client has
// begun sending messages.
bool answer_authentication(int client, const std::string& line)
{
    std::string answer;
    if (line.rfind("AUTH EXTERNAL", 0) == 0)
        answer = "OK 0123456789abcdef0123456789abcdef\r\n";
    else if (line.rfind("AUTH", 0) == 0)
        answer = "REJECTED EXTERNAL\r\n";
    else if (line == "NEGOTIATE_UNIX_FD\r")
        answer = "AGREE_UNIX_FD\r\n";
    else if (line == "BEGIN\r")
        return false;
    else
        answer = "ERROR\r\n";
    return write(client, answer.data(), answer.size()) == (ssize_t)answer.size();
}

// A session bus at a socket of its own, in a process of its own, that takes
// every connection through its authentication and then reads and answers
// nothing on it, as a bus stopped once it had let the client in. Each
// connection let in adds a line to the log. Stopped with the object.
class authenticated_silent_bus {
public:
    explicit authenticated_silent_bus(const scratch_folder& place) : log(place / "let-in")
    {
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un where = {};
        where.sun_family = AF_UNIX;
        const std::string path = place / "bus";
        if (listener < 0 || path.size() >= sizeof where.sun_path)
            return;
        path.copy(where.sun_path, path.size());
        if (bind(listener, (struct sockaddr*)&where, sizeof where) != 0 || listen(listener, 64) != 0) {
            close(listener);
            return;
        }
        std::fflush(nullptr);
        server = fork();
        if (server == 0)
            serve(listener);
        close(listener);
        if (server > 0)
            address = "unix:path=" + path;
    }
    ~authenticated_silent_bus()
    {
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
    }
    // How many connections have been let in.
    size_t let_in() const
    {
        const std::string lines = read_text(log);
        return (size_t)std::count(lines.begin(), lines.end(), '\n');
    }
    std::string address;  // empty when the bus could not be set up
    pid_t server = -1;

private:
    [[noreturn]] void serve(int listener)
    {
        std::vector<int> silent;  // kept open, never read again
        for (;;) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            // A client that stops half-way through keeps no other waiting.
            struct timeval patience = {5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            std::string line;
            char byte;
            bool authenticating = true;
            while (authenticating && read(client, &byte, 1) == 1) {
                if (byte == '\0' && line.empty())
                    continue;  // the credentials byte that starts a connection
                if (byte != '\n') {
                    line += byte;
                    continue;
                }
                authenticating = answer_authentication(client, line);
                line.clear();
            }
            if (authenticating) {
                close(client);
                continue;
            }
            silent.push_back(client);
            FILE* file = std::fopen(log.c_str(), "a");
            if (file) {
                std::fputs("let in\n", file);
                std::fclose(file);
            }
        }
    }
    std::string log;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A converter that records the session bus it was given ("unset" when none)
// in the file given, and converts nothing.
std::vector<uint8_t> bus_recorder(const std::string& record)
{
    const std::string script =
        "#!/bin/sh\necho \"${DBUS_SESSION_BUS_ADDRESS-unset}\" >>'" + record + "'\n";
    return std::vector<uint8_t>(script.begin(), script.end());
}

class SilentAfterAuthentication : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.address.empty()) << "the bus could not be set up"; }

    // The environment of a program on the bus, with the display when given
    // one, and the dialog tool's stand-in first on the search path.
    program_options on_bus(const std::string& display_name) const
    {
        program_options options;
        options.environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                               "PATH=" RECORDER_FOLDER ":/usr/bin:/bin",
                               "ALERT_LOG=" + logs / "alerts.log",
                               "XDG_RUNTIME_DIR=" + logs.path, "HOME=" + logs.path,
                               leak_suppressions(GUI_LIBRARY_SUPPRESSIONS)};
        options.unset = {"WAYLAND_DISPLAY"};
        if (display_name.empty())
            options.unset.push_back("DISPLAY");
        else
            options.environment.push_back("DISPLAY=" + display_name);
        options.new_session = true;
        return options;
    }

    scratch_folder place, logs;
    authenticated_silent_bus bus{place};
};

// GTK's start finds no bus within 2 s and shows the warning on standard error.
TEST_F(SilentAfterAuthentication, AlertWithoutADisplayGivesUpOnTheBusAfterTwoSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    const program_result shown = run_program({ALERT_PATH, "--warning", "hi"}, on_bus(""));
    const double seconds = seconds_since(start);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "Warning: hi\n");
    EXPECT_GE(bus.let_in(), 1u) << "alert never got past the authentication";
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 8.0) << "the bus was waited for past the 2 s limit";
}

// Two files: the progress window's start waits 2 s for the bus, the
// notification at the end 5 s more, and nothing else waits for it.
TEST_F(SilentAfterAuthentication, QuilloryOpenGivesUpOnTheBusWithinItsLimits)
{
    virtual_display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb is not installed or did not start";
    const std::vector<uint8_t> project = read_bytes(EXAMPLE_PATH);
    for (const std::string& display_name : {std::string(), display.name}) {
        SCOPED_TRACE(display_name.empty() ? "without a display" : "with a display");
        scratch_folder files;
        ASSERT_TRUE(write_bytes(files / "a", project));
        ASSERT_TRUE(write_bytes(files / "b", project));
        const size_t let_in_before = bus.let_in();
        const auto start = std::chrono::steady_clock::now();
        const program_result opened =
            run_program({QUILLORY_OPEN_PATH, files / "a", files / "b"}, on_bus(display_name));
        const double seconds = seconds_since(start);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_TRUE(decode_png(files / "a.png").ok);
        EXPECT_TRUE(decode_png(files / "b.png").ok);
        EXPECT_GE(bus.let_in(), let_in_before + 2) << "the window and the notification";
        EXPECT_LT(seconds, 15.0) << "the bus was waited for past the 2 s and 5 s limits";
    }
}

// Where start-up set the bus aside for GTK, the converter it starts still
// gets the session's own, or none where the session had none.
TEST_F(SilentAfterAuthentication, TheConverterGetsTheSessionsBusAsItWas)
{
    virtual_display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb is not installed or did not start";
    struct given_case {
        const char* description;
        bool with_bus;
        std::string display_name;
    };
    const given_case cases[] = {
        {"the silent bus, on a display", true, display.name},
        {"the silent bus, without a display", true, ""},
        {"no bus, on a display", false, display.name},
    };
    for (const given_case& c : cases) {
        SCOPED_TRACE(c.description);
        scratch_folder beside, files;
        const std::string opener = opener_beside(beside, bus_recorder(beside / "given"));
        ASSERT_TRUE(write_bytes(files / "a", {}));
        program_options options = on_bus(c.display_name);
        if (!c.with_bus) {
            options.environment.erase(options.environment.begin());
            options.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
        }
        const program_result opened = run_program({opener, files / "a"}, options);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(read_text(beside / "given"), (c.with_bus ? bus.address : "unset") + "\n");
    }
}

}  // namespace
