#include "tests/test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

scratch_folder::scratch_folder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillory-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    chmod(path, 0700);
    return remove(path);
}

scratch_folder::~scratch_folder()
{
    chmod(path.c_str(), 0700);
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    unsigned char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + count);
    std::fclose(file);
    return bytes;
}

bool entry_exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> folder_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return names;
    while (struct dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

int run_in_child(const std::function<int()>& body)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        _exit(body());
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int write_text(const char* path, const std::string& text)
{
    int descriptor = open(path, O_WRONLY);
    if (descriptor < 0)
        return -1;
    bool written = write(descriptor, text.data(), text.size()) == (ssize_t)text.size();
    close(descriptor);
    return written ? 0 : -1;
}

int enter_private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            write_text("/proc/self/setgroups", "deny") != 0 ||
            write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") != 0 ||
            write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") != 0)
            return -1;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

bool private_mounts_available()
{
    static scratch_folder probe;
    static const int available = run_in_child([] {
        return enter_private_mounts() == 0 &&
                       mount("none", probe.path.c_str(), "tmpfs", 0, "size=4k") == 0
                   ? 0
                   : 1;
    });
    return available == 0;
}
