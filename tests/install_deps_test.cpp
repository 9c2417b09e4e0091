// install-deps: what it names as missing, and beside another apt it waits for
// the other's locks and says so.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes an fcntl lock on both paths, as apt takes its locks, in a child that
// lets the first go after first_seconds and ends after all_seconds: its pid
// once both are held, -1 when one could not be.
pid_t hold_apt_locks(const std::string& first, const std::string& second, int first_seconds,
                     int all_seconds)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const int first_lock = open(first.c_str(), O_RDWR | O_CREAT, 0640);
        const int second_lock = open(second.c_str(), O_RDWR | O_CREAT, 0640);
        const char held = first_lock >= 0 && second_lock >= 0 &&
                          fcntl(first_lock, F_SETLK, &whole) == 0 &&
                          fcntl(second_lock, F_SETLK, &whole) == 0;
        if (write(ready[1], &held, 1) != 1 || !held)
            _exit(1);
        sleep(first_seconds);
        close(first_lock);
        sleep(all_seconds - first_seconds);
        _exit(0);
    }
    close(ready[1]);
    char held = 0;
    const bool told = child > 0 && read(ready[0], &held, 1) == 1;
    close(ready[0]);
    if (told && held)
        return child;
    if (child > 0) {
        kill(child, SIGKILL);
        wait_for_exit(child);
    }
    return -1;
}

// As a user other than root, install-deps names what dpkg finds unmet as one
// list that apt reads, alternatives and versions kept, and the command that
// installs it, and installs nothing: from dpkg 1.21's words (Debian 12) and
// 1.22's (Debian 13). dpkg-checkbuilddeps's stand-in finds the build's own
// dependencies unmet, the tests' tools met; id's says the user is not root.
TEST(InstallDeps, AsAnotherUserNamesWhatIsMissingAsOneListForApt)
{
    for (const char* unmet : {"Unmet", "unmet"}) {
        SCOPED_TRACE(unmet);
        scratch_folder stub;
        ASSERT_TRUE(write_text(stub / "dpkg-checkbuilddeps",
                               std::string("#!/bin/sh\ncase \" $* \" in *\" -d \"*) exit 0 ;; esac\n"
                                           "echo 'dpkg-checkbuilddeps: error: ") +
                                   unmet +
                                   " build dependencies: debhelper-compat (= 13) libkf6kio-dev | "
                                   "libkf5kio-dev pngcheck' >&2\nexit 1\n"));
        ASSERT_TRUE(write_text(stub / "id", "#!/bin/sh\necho 1000\n"));
        for (const char* tool : {"dpkg-checkbuilddeps", "id"})
            ASSERT_EQ(chmod((stub / tool).c_str(), 0755), 0);
        program_options options;
        options.environment = {"PATH=" + stub.path + ":/usr/sbin:/usr/bin:/sbin:/bin"};
        const program_result run =
            run_program({SOURCE_FOLDER "/scripts/install-deps", "test"}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::string missing =
            "debhelper-compat (= 13), libkf6kio-dev | libkf5kio-dev, pngcheck";
        EXPECT_EQ(run.err, "These packages are missing: " + missing + "\nInstall them with:\n"
                               "    sudo apt-get satisfy '" + missing + "'\n");
    }
}

// Another apt at work: the package lists' lock held as install-deps updates
// them, dpkg's as it installs. apt runs with a configuration, lists, status
// and cache of the test's own and no sources, so that it can reach no
// package; dpkg-checkbuilddeps's stand-in says that one of the build's
// dependencies, installed in that status, is unmet.
TEST(InstallDeps, WaitsWhileAnotherAptHoldsItsLocksAndSaysSo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "install-deps calls apt-get only as root";
    scratch_folder apt;
    for (const char* folder : {"state/lists/partial", "dpkg", "cache/archives/partial",
                               "sources.list.d", "parts"})
        ASSERT_EQ(system(("mkdir -p '" + apt / folder + "'").c_str()), 0);
    ASSERT_TRUE(write_text(apt / "sources.list", ""));
    ASSERT_TRUE(write_text(apt / "dpkg/status", "Package: cmake\nStatus: install ok installed\n"
                                         "Version: 1.0\nArchitecture: all\nMaintainer: nobody\n"
                                         "Description: the one package asked for\n\n"));
    ASSERT_TRUE(write_text(apt / "apt.conf", "Dir::Etc::parts \"" + apt / "parts" + "\";\n"
                                      "Dir::Etc::sourcelist \"" + apt / "sources.list" + "\";\n"
                                      "Dir::Etc::sourceparts \"" + apt / "sources.list.d" + "\";\n"
                                      "Dir::State \"" + apt / "state" + "\";\n"
                                      "Dir::State::Lists \"" + apt / "state/lists" + "\";\n"
                                      "Dir::State::status \"" + apt / "dpkg/status" + "\";\n"
                                      "Dir::Cache \"" + apt / "cache" + "\";\n"));
    ASSERT_TRUE(write_text(apt / "stub/dpkg-checkbuilddeps",
                           "#!/bin/sh\ncase \" $* \" in *\" -d \"*) exit 0 ;; esac\n"
                           "echo 'dpkg-checkbuilddeps: error: Unmet build dependencies: cmake' >&2\n"
                           "exit 1\n"));
    ASSERT_EQ(chmod((apt / "stub/dpkg-checkbuilddeps").c_str(), 0755), 0);

    const pid_t holder =
        hold_apt_locks(apt / "state/lists/lock", apt / "dpkg/lock-frontend", 1, 7);
    ASSERT_GT(holder, 0);
    program_options options;
    options.environment = {"APT_CONFIG=" + apt / "apt.conf",
                           "PATH=" + apt / "stub" + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    const program_result installed =
        run_program({SOURCE_FOLDER "/scripts/install-deps"}, options);
    kill(holder, SIGKILL);
    wait_for_exit(holder);
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_TRUE(contains(installed.out,
                         "Waiting for another apt to finish updating the package lists...\n"))
        << installed.out;
    EXPECT_TRUE(contains(installed.out, "Waiting for cache lock: Could not get lock " + apt /
                                            "dpkg/lock-frontend"))
        << installed.out;
    EXPECT_TRUE(contains(installed.out, "0 newly installed")) << installed.out;
}

}  // namespace
