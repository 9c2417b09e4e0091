// The tests' own session bus, and the accessibility bus started on it.
#include "tests/session_bus.h"

#include "tools/project_builder.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Starts a dbus-daemon as a child process for a test, and can start the accessibility launcher on
// such a bus. The constructor writes a configuration into the scratch folder, forks the daemon and
// reads the address it prints from a pipe. The two functions below reach a bus through the
// environment their caller passes. When setup returns early, address stays empty and daemon stays
// -1, and the destructor then has nothing to stop.
session_bus::session_bus(const scratch_folder& place, const std::string& service_folder)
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
        // Reached only when execl fails: the exit closes the child's pipe end, so the parent reads
        // end of file and address stays empty.
        _exit(127);
    }
    // While the parent held this write end open, the loop below would never see end of file from a
    // daemon that died without printing.
    close(address_pipe[1]);
    char byte;
    while (address.size() < 4096 && read(address_pipe[0], &byte, 1) == 1 && byte != '\n')
        address += byte;
    close(address_pipe[0]);
}

session_bus::~session_bus()
{
    if (daemon > 0) {
        kill(daemon, SIGTERM);
        wait_for_exit(daemon);
    }
}

bool bus_name_has_owner(const std::vector<std::string>& environment, const std::string& name)
{
    program_options on_bus;
    on_bus.environment = environment;
    // Other output, such as that of a failed call, counts as no owner.
    return run_program({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", name},
                       on_bus)
               .out == "(true,)\n";
}

int start_accessibility_bus(const std::vector<std::string>& environment)
{
    program_options on_bus;
    on_bus.environment = environment;
    const int launcher =
        start_program({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, on_bus);
    // A started launcher is not yet a usable bus, so its name is polled for up to 20 s.
    if (launcher > 0 && wait_until([&] { return bus_name_has_owner(environment, "org.a11y.Bus"); }, 20))
        return launcher;
    if (launcher > 0) {
        kill(launcher, SIGTERM);
        wait_for_exit(launcher);
    }
    return -1;
}
