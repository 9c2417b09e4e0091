// install-deps: what it names as missing as another user, and beside another
// apt that holds its locks: it waits, says so, and gives up after its ten
// minutes of tries, whatever the user's language.
#include "tests/make_install.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Another apt at work, in a child that takes an fcntl lock on both paths, as
// apt takes its locks, and lets one go for each byte written to it, the
// first path's first; it ends when told to go or when the test does.
class apt_locks {
public:
    apt_locks(const std::string& first, const std::string& second)
    {
        int ready[2], told[2];
        if (pipe(ready) != 0)
            return;
        if (pipe(told) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        std::fflush(nullptr);
        holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(told[1]);
            struct flock whole = {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            const int locks[] = {open(first.c_str(), O_RDWR | O_CREAT, 0640),
                                 open(second.c_str(), O_RDWR | O_CREAT, 0640)};
            const char held = locks[0] >= 0 && locks[1] >= 0 &&
                              fcntl(locks[0], F_SETLK, &whole) == 0 &&
                              fcntl(locks[1], F_SETLK, &whole) == 0;
            if (write(ready[1], &held, 1) != 1 || !held)
                _exit(1);
            char byte;
            for (int lock : locks) {
                if (read(told[0], &byte, 1) != 1)
                    _exit(0);
                close(lock);
            }
            _exit(0);
        }
        close(ready[1]);
        close(told[0]);
        release_pipe = told[1];
        char held = 0;
        if (holder > 0 && read(ready[0], &held, 1) == 1 && held)
            holding = true;
        close(ready[0]);
    }
    ~apt_locks()
    {
        if (release_pipe >= 0)
            close(release_pipe);
        if (holder > 0)
            wait_for_exit(holder);
    }
    // Lets the next lock go.
    bool release() const { return write(release_pipe, "x", 1) == 1; }
    bool holding = false;  // both locks are held

private:
    pid_t holder = -1;
    int release_pipe = -1;
};

// An apt with a configuration, lists, status and cache of the test's own and
// no sources, so that it can reach no package; dpkg-checkbuilddeps's stand-in
// says that one of the build's dependencies, installed in that status, is
// unmet. install-deps runs on it as root, its output and errors together in a
// log.
class InstallDeps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "install-deps calls apt-get only as root";
        for (const char* folder : {"state/lists/partial", "dpkg", "cache/archives/partial",
                                   "sources.list.d", "parts"})
            ASSERT_EQ(system(("mkdir -p '" + apt / folder + "'").c_str()), 0);
        ASSERT_TRUE(put(apt / "sources.list", ""));
        ASSERT_TRUE(put(apt / "dpkg/status", "Package: cmake\nStatus: install ok installed\n"
                                             "Version: 1.0\nArchitecture: all\nMaintainer: nobody\n"
                                             "Description: the one package asked for\n\n"));
        ASSERT_TRUE(put(apt / "apt.conf", "Dir::Etc::parts \"" + apt / "parts" + "\";\n"
                                          "Dir::Etc::sourcelist \"" + apt / "sources.list" + "\";\n"
                                          "Dir::Etc::sourceparts \"" + apt / "sources.list.d" + "\";\n"
                                          "Dir::State \"" + apt / "state" + "\";\n"
                                          "Dir::State::Lists \"" + apt / "state/lists" + "\";\n"
                                          "Dir::State::status \"" + apt / "dpkg/status" + "\";\n"
                                          "Dir::Cache \"" + apt / "cache" + "\";\n"));
        ASSERT_TRUE(put(apt / "stub/dpkg-checkbuilddeps",
                        "#!/bin/sh\ncase \" $* \" in *\" -d \"*) exit 0 ;; esac\n"
                        "echo 'dpkg-checkbuilddeps: error: Unmet build dependencies: cmake' >&2\n"
                        "exit 1\n"));
        ASSERT_EQ(chmod((apt / "stub/dpkg-checkbuilddeps").c_str(), 0755), 0);
    }

    // Starts install-deps with these settings added; stand-ins in the folders
    // given come first on the search path.
    pid_t start(const std::vector<std::string>& settings, const std::string& stand_ins = "")
    {
        program_options options;
        options.environment = {"APT_CONFIG=" + apt / "apt.conf",
                               "PATH=" + stand_ins + apt / "stub" + ":/usr/sbin:/usr/bin:/sbin:/bin"};
        options.environment.insert(options.environment.end(), settings.begin(), settings.end());
        options.unset = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
        options.error_file = log;
        options.setup = [] { return dup2(2, 1) == 1 ? 0 : 1; };
        unlink(log.c_str());
        return start_program({SOURCE_FOLDER "/scripts/install-deps"}, options);
    }

    bool says(const std::string& part) const
    {
        return wait_until([&] { return contains(read_text(log), part); }, 60);
    }

    scratch_folder apt, logs;
    const std::string log = logs / "install-deps";
};

// The package lists' lock held as install-deps updates them, dpkg's as it
// installs: each let go once install-deps has said that it waits for it.
// apt speaks the user's language; install-deps reads its lock message in
// its own, the C locale's.
TEST_F(InstallDeps, WaitsWhileAnotherAptHoldsItsLocksAndSaysSo)
{
    const struct {
        const char* description;
        std::vector<std::string> settings;
        const char* nothing_installed;
    } cases[] = {
        {"the C locale", {}, "0 newly installed"},
        {"in German", {session_locale, "LANGUAGE=de"}, "0 neu installiert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        apt_locks held(apt / "state/lists/lock", apt / "dpkg/lock-frontend");
        ASSERT_TRUE(held.holding);
        const pid_t installer = start(c.settings);
        ASSERT_GT(installer, 0);
        EXPECT_TRUE(says("Waiting for another apt to finish updating the package lists...\n"))
            << read_text(log);
        ASSERT_TRUE(held.release());
        // apt-get install names the lock it waits for, in any language.
        EXPECT_TRUE(says(apt / "dpkg/lock-frontend")) << read_text(log);
        ASSERT_TRUE(held.release());
        EXPECT_EQ(wait_for_exit_within(installer, 120), 0) << read_text(log);
        EXPECT_TRUE(contains(read_text(log), c.nothing_installed)) << read_text(log);
    }
}

// With a sleep that returns at once, install-deps tries again each of its
// 5 s steps for ten minutes of them, then stops with apt's own error.
TEST_F(InstallDeps, GivesUpOnTheListsLockAfterTenMinutesOfTries)
{
    apt_locks held(apt / "state/lists/lock", apt / "dpkg/lock-frontend");
    ASSERT_TRUE(held.holding);
    ASSERT_TRUE(put(logs / "instant/sleep", "#!/bin/sh\necho \"$@\" >>'" + logs / "slept" + "'\n"));
    ASSERT_EQ(chmod((logs / "instant/sleep").c_str(), 0755), 0);
    const pid_t installer = start({}, logs / "instant:");
    ASSERT_GT(installer, 0);
    EXPECT_EQ(wait_for_exit_within(installer, 120), 1) << read_text(log);
    const std::string said = read_text(log);
    EXPECT_TRUE(contains(said, "Could not get lock " + apt / "state/lists/lock")) << said;
    EXPECT_FALSE(contains(said, "newly installed")) << said;
    std::string steps;
    for (int step = 0; step < 600 / 5; step++)
        steps += "5\n";
    EXPECT_EQ(read_text(logs / "slept"), steps);
}

// As a user other than root, install-deps names what dpkg finds unmet as one
// list that apt reads, alternatives and versions kept, and the command that
// installs it, and installs nothing: from dpkg 1.21's words (Debian 12) and
// 1.22's (Debian 13). dpkg-checkbuilddeps's stand-in finds the build's own
// dependencies unmet, the tests' tools met; id's says the user is not root.
TEST(InstallDepsWithoutRoot, NamesWhatIsMissingAsOneListForApt)
{
    for (const char* unmet : {"Unmet", "unmet"}) {
        SCOPED_TRACE(unmet);
        scratch_folder stub;
        ASSERT_TRUE(put(stub / "dpkg-checkbuilddeps",
                        std::string("#!/bin/sh\ncase \" $* \" in *\" -d \"*) exit 0 ;; esac\n"
                                    "echo 'dpkg-checkbuilddeps: error: ") +
                            unmet +
                            " build dependencies: debhelper-compat (= 13) libkf6kio-dev | "
                            "libkf5kio-dev pngcheck' >&2\nexit 1\n"));
        ASSERT_TRUE(put(stub / "id", "#!/bin/sh\necho 1000\n"));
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

}  // namespace
