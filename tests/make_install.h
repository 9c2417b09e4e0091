// make install and make uninstall as the tests run them, in a private mount
// namespace over a build folder of the test's own, and what they leave.
#ifndef TESTS_MAKE_INSTALL_H
#define TESTS_MAKE_INSTALL_H

#include "tests/test_support.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ftw.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Every regular file and link below path, relative to it.
inline std::vector<std::string> files_below(const std::string& path)
{
    static std::vector<std::string>* found;
    static size_t skip;
    std::vector<std::string> files;
    found = &files;
    skip = path.size() + 1;
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int kind, struct FTW*) {
            if (kind != FTW_D && kind != FTW_DP)
                found->push_back(std::string(entry).substr(skip));
            return 0;
        },
        16, FTW_PHYS);
    std::sort(files.begin(), files.end());
    return files;
}

// Every entry below path, folders too, relative to it, each with its kind:
// "name/" for a folder, "name -> target" for a link, "name: contents" for a file.
inline std::vector<std::string> everything_below(const std::string& path)
{
    std::vector<std::string> found;
    for (const std::string& name : folder_entries(path)) {
        const std::string entry = path + "/" + name;
        struct stat status;
        if (lstat(entry.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            found.push_back(name + "/");
            for (const std::string& below : everything_below(entry))
                found.push_back(name + "/" + below);
        } else if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(entry.c_str(), target, sizeof target);
            found.push_back(name + " -> " + std::string(target, length > 0 ? length : 0));
        } else {
            const std::vector<uint8_t> bytes = read_bytes(entry);
            found.push_back(name + ": " + std::string(bytes.begin(), bytes.end()));
        }
    }
    return found;
}

// Writes text at path, making its folders first.
inline bool put(const std::string& path, const std::string& text)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    return write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// `make install` and `make uninstall` from the source folder with this build
// folder, each in a private mount namespace where the build folder lies under
// an overlay of this test's own: make install notes in the build folder where
// it installed, for make uninstall, and the tests run side by side.
class MakeInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_mounts_available())
            GTEST_SKIP() << "no private mount namespace for a build folder of this test's own";
        ASSERT_EQ(mkdir((overlay / "upper").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((overlay / "work").c_str(), 0755), 0);
    }

    // With own_usr_local, /usr/local is this test's folder usr_local, so that
    // a staged install gone wrong cannot touch the real one, and the test sees
    // what it did there. also, when given, runs last in the namespace.
    program_result make(const std::string& target, const std::vector<std::string>& settings,
                        bool own_usr_local = false, std::function<int()> also = nullptr)
    {
        return run_program(make_command(target, settings), over_build(own_usr_local, also));
    }

    static std::vector<std::string> make_command(const std::string& target,
                                                 const std::vector<std::string>& settings)
    {
        // The build folder is up to date: the tests run from it.
        std::vector<std::string> command = {"/usr/bin/make", "--no-print-directory", "-C",
                                            SOURCE_FOLDER, "-o", "build", target,
                                            std::string("BUILD=") + BUILD_FOLDER};
        command.insert(command.end(), settings.begin(), settings.end());
        return command;
    }

    program_result run_over_build(const std::vector<std::string>& command,
                                  bool own_usr_local = false, std::function<int()> also = nullptr)
    {
        return run_program(command, over_build(own_usr_local, also));
    }

    // Temporary files, the staging folder among them, go to this test's own folder.
    program_options over_build(bool own_usr_local, std::function<int()> also) const
    {
        program_options options;
        options.unset = {"MAKEFLAGS", "MAKELEVEL", "MFLAGS", "DESTDIR", "PREFIX"};
        options.environment = {"TMPDIR=" + temporary.path};
        const std::string layers = "lowerdir=" BUILD_FOLDER ",upperdir=" + overlay / "upper" +
                                   ",workdir=" + overlay / "work";
        const std::string live = usr_local.path;
        options.setup = [layers, own_usr_local, live, also] {
            if (enter_private_mounts() != 0 ||
                mount("overlay", BUILD_FOLDER, "overlay", 0, layers.c_str()) != 0)
                return 1;
            if (own_usr_local &&
                mount(live.c_str(), "/usr/local", nullptr, MS_BIND, nullptr) != 0)
                return 1;
            return also ? also() : 0;
        };
        return options;
    }

    // make in a session of its own, with the stand-ins in overlay/hooks first
    // on the search path; its process group in INTERRUPT_GROUP, for a
    // stand-in that sends the group a terminal's interrupt.
    program_options with_hooks() const
    {
        program_options options = over_build(false, [] {
            return setenv("INTERRUPT_GROUP", std::to_string(getpid()).c_str(), 1);
        });
        options.new_session = true;
        options.environment.push_back("PATH=" + overlay / "hooks" + ":" + getenv("PATH"));
        return options;
    }

    scratch_folder root, overlay, usr_local, temporary;
};

#endif
