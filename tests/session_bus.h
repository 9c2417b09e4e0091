// A private session bus, and the accessibility bus on it, for the tests
// whose programs draw windows.
#ifndef TESTS_SESSION_BUS_H
#define TESTS_SESSION_BUS_H

#include "tests/test_support.h"

#include <string>
#include <vector>

// A session bus of the test's own, with services that it may start (on
// request) described in service_folder; stopped with the object.
class session_bus {
public:
    session_bus(const scratch_folder& place, const std::string& service_folder);
    ~session_bus();
    session_bus(const session_bus&) = delete;
    session_bus& operator=(const session_bus&) = delete;
    std::string address;  // empty when the bus did not start
    int daemon = -1;
};

// Whether name has an owner on the session bus that environment names
// (DBUS_SESSION_BUS_ADDRESS=...).
bool bus_name_has_owner(const std::vector<std::string>& environment, const std::string& name);

// Starts the accessibility bus of the session that environment names, as a
// desktop session does, so that windows can be read as a screen reader reads
// them: the launcher's process id once the bus is there, -1 otherwise.
int start_accessibility_bus(const std::vector<std::string>& environment);

#endif
