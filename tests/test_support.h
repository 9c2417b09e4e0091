// Helpers shared by the tests: scratch folders, files, child processes and
// private mount namespaces.
#ifndef TESTS_TEST_SUPPORT_H
#define TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh folder, removed with everything in it when the object goes.
struct scratch_folder {
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::vector<uint8_t> read_bytes(const std::string& path);
bool entry_exists(const std::string& path);  // without following a link
std::vector<std::string> folder_entries(const std::string& path);  // sorted

// Runs body in a forked child and returns its exit status, or -1 when the
// child did not exit normally.
int run_in_child(const std::function<int()>& body);

// Whether this process may make a private mount namespace.
bool private_mounts_available();

// In a child: a private mount namespace (as root, or mapped to root in a new
// user namespace). 0 on success.
int enter_private_mounts();

#endif
