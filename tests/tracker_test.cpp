// The Tracker add-on: every selected entry converted in a run of its own, in order.
#include "tests/expected_messages.h"
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// Runs a host program that is given the selected paths as arguments, with the program installed as
// an add-on in a private /boot, and judges it from outside. A test installs the program, writes
// projects into a scratch folder, calls select, then looks at the host's exit status, the PNG
// files beside the inputs and the recorded dialogs. The dialog log grows over the runs of one
// test, so a test with several cases must clear it or count for all of them. The last test needs
// no installation and reads the program's symbol table instead.
const char add_on_folder[] = "/boot/home/config/add-ons/Tracker";
const char not_installed[] =
    "Error! The Tracker add-on must be named 'Quillory' (case is important) and must reside in "
    "the /boot/home/config/add-ons/Tracker/ directory.";

// Each test runs in a private mount namespace with an empty tmpfs over /boot.
class TrackerAddOn : public ::testing::Test {
protected:
    // The skips come before anything is changed, and a skip or a failed assertion here keeps the
    // test body from running. The namespace must be entered before the mount, or the tmpfs would
    // cover the machine's own /boot. The folders are made last because the fresh tmpfs is empty.
    void SetUp() override
    {
        if (!private_mounts_available())
            GTEST_SKIP() << "no private mount namespace can be made here";
        struct stat status;
        if (stat("/boot", &status) != 0 || !S_ISDIR(status.st_mode))
            GTEST_SKIP() << "there is no /boot folder to mount over";
        ASSERT_EQ(enter_private_mounts(), 0);
        ASSERT_EQ(mount("none", "/boot", "tmpfs", 0, "size=64m"), 0);
        ASSERT_EQ(system("mkdir -p /boot/home/config/add-ons/Tracker"), 0);
    }

    // A failed assertion ends only this helper, not the test that called it. write_bytes refuses a
    // name that exists, so the same name can't be installed twice without clearing the folder.
    void install_as(const std::string& name)
    {
        const std::string installed = std::string(add_on_folder) + "/" + name;
        ASSERT_TRUE(write_bytes(installed, read_bytes(QUILLORY_PATH)));
        // write_bytes creates the file without execute permission, so the mode is set afterwards.
        ASSERT_EQ(chmod(installed.c_str(), 0755), 0);
    }

    // The host works in the scratch folder, which lets a test notice stray files made by relative
    // names. ALERT_LOG names the same file that dialogs() reads.
    program_options host_options(const std::vector<std::string>& extra = {}) const
    {
        program_options options;
        options.folder = folder.path;
        options.environment = {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log"};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        return options;
    }

    // Calls the add-on with these paths selected, in this order; under
    // memcheck when the suite runs there, which fails on any memory error or
    // leak and on any descriptor the add-on leaves open.
    program_result select(const std::vector<std::string>& paths)
    {
        return select(paths, host_options());
    }

    program_result select(const std::vector<std::string>& paths, const program_options& options)
    {
        const std::string memcheck_log = logs / "memcheck.log";
        // The order of the words matters: whatever memcheck_command gives, then the host, then the
        // paths in the caller's order, which is the order of selection.
        std::vector<std::string> command = memcheck_command(memcheck_log);
        command.push_back(TRACKER_HOST_PATH);
        command.insert(command.end(), paths.begin(), paths.end());
        program_result result = run_program(command, options);
        expect_memcheck_clean(result, memcheck_log);
        return result;
    }

    // Reads the log anew at each call, so it can be polled while a host still runs.
    std::vector<alert_call> dialogs() const { return read_alert_log(logs / "alerts.log"); }

    void project_at(const std::string& path)
    {
        ASSERT_TRUE(write_bytes(path, build_project(project_layout())));
    }

    // The logs have a folder of their own so that a listing of the first folder shows just inputs
    // and outputs.
    scratch_folder folder, logs;
};

TEST_F(TrackerAddOn, ConvertsEverySelectedFileInOrder)
{
    install_as("Quillory");
    // Broken projects, so that each run leaves a dialog in the log in its turn.
    std::vector<std::string> broken = {folder / "one", folder / "two", folder / "three"};
    for (const std::string& path : broken) {
        project_layout layout;
        // Sets the layer's width apart from the project's, which build_project would otherwise
        // copy; the dialog expected is the one for a corrupted project.
        layout.layer_width = 9;
        ASSERT_TRUE(write_bytes(path, build_project(layout)));
    }
    // The host ends with 0 although all three conversions fail, so the status alone says nothing
    // about a conversion.
    EXPECT_EQ(select(broken).status, 0);
    std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(shown[i].arguments, warning(expected_message(corrupted_project, broken[i])));

    std::vector<std::string> good = {folder / "a", folder / "b", folder / "c"};
    for (const std::string& path : good)
        project_at(path);
    EXPECT_EQ(select(good).status, 0);
    for (const std::string& path : good)
        EXPECT_TRUE(decode_png(path + ".png").ok) << path;
}

TEST_F(TrackerAddOn, NextRunStartsOnlyAfterThePreviousEnded)
{
    install_as("Quillory");
    project_layout broken;
    // The header claims three layers while build_project writes the data of one, so this run ends
    // in a dialog.
    broken.layer_count = 3;
    ASSERT_TRUE(write_bytes(folder / "first", build_project(broken)));
    project_at(folder / "second");

    // Started without the memcheck words, so the process id is the host's own and its sleep and
    // children can be looked up by it. The first dialog stays up until the file named by
    // ALERT_RELEASE exists.
    const int host = start_program({TRACKER_HOST_PATH, folder / "first", folder / "second"},
                                   host_options({"ALERT_RELEASE=" + logs / "dismissed"}));
    wait_until([&] { return !dialogs().empty(); }, 10);
    // Also catches a timeout of the wait above, whose result is not checked: the log would still
    // be empty.
    ASSERT_EQ(dialogs().size(), 1u);
    // The add-on at rest in its wait for the first run, whose dialog waits: a
    // second run started without waiting would be below it by now, or done.
    ASSERT_TRUE(wait_until([&] { return sleeps_in(host, "do_wait"); }, 20));
    EXPECT_FALSE(process_below_names(host, folder / "second")) << "the second run did not wait";
    EXPECT_FALSE(entry_exists(folder / "second.png")) << "the second run did not wait";
    // An empty file is enough to release the dialog; after that the second run can start and the
    // host can end.
    ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
    EXPECT_EQ(wait_for_exit_within(host, 20), 0);
    EXPECT_TRUE(decode_png(folder / "second.png").ok);
}

TEST_F(TrackerAddOn, ValidAndInvalidFile)
{
    install_as("Quillory");
    project_at(folder / "good");
    ASSERT_TRUE(write_bytes(folder / "bad", {'x'}));
    EXPECT_EQ(select({folder / "good", folder / "bad"}).status, 0);
    EXPECT_TRUE(decode_png(folder / "good.png").ok);
    EXPECT_FALSE(entry_exists(folder / "bad.png"));
    std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].arguments.size(), 2u);
    EXPECT_EQ(shown[0].arguments[0], "--warning");
    // rfind with position 0 matches only at the start, so this compares the beginning of the
    // message and leaves its remainder unchecked.
    EXPECT_EQ(shown[0].arguments[1].rfind("The file:\n" + folder / "bad" + "\ndoes not appear", 0),
              0u);
}

TEST_F(TrackerAddOn, LinkIsConvertedBesideItsTarget)
{
    install_as("Quillory");
    ASSERT_EQ(mkdir((folder / "pictures").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "links").c_str(), 0755), 0);
    project_at(folder / "pictures/target");
    // A relative target counts from the link's own folder, so it resolves to pictures/target
    // whatever the working folder is.
    ASSERT_EQ(symlink("../pictures/target", (folder / "links/link").c_str()), 0);
    EXPECT_EQ(select({folder / "links/link"}).status, 0);
    EXPECT_TRUE(decode_png(folder / "pictures/target.png").ok);
    // The link alone in its folder shows that no link.png was made beside it.
    EXPECT_EQ(folder_entries(folder / "links"), (std::vector<std::string>{"link"}));
    EXPECT_TRUE(dialogs().empty());
}

// In a child: a root folder of its own at root, in a mount namespace of its
// own, with every folder of the real root bound at its place, the real root's
// links copied, and a link named name to target directly under it.
int enter_root_with_link(const std::string& root, const std::string& name,
                         const std::string& target)
{
    // The mounts are made private before any new one, so that nothing mounted here spreads to the
    // namespace the child came from. The small tmpfs need hold only empty folders and links.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", root.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 1;
    for (const std::string& entry : folder_entries("/")) {
        const std::string real = "/" + entry, copy = root + "/" + entry;
        struct stat status;
        char link_target[PATH_MAX];
        // lstat sees a link as a link; stat would report a linked folder as a folder and it would
        // be bound instead of copied. Entries that are neither folders nor links are left out.
        if (lstat(real.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            if (mkdir(copy.c_str(), 0755) == 0)
                mount(real.c_str(), copy.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        } else if (S_ISLNK(status.st_mode)) {
            // readlink adds no terminating null, so the string is built from the length returned.
            const ssize_t length = readlink(real.c_str(), link_target, sizeof link_target - 1);
            if (length > 0 && symlink(std::string(link_target, length).c_str(), copy.c_str()) != 0)
                return 1;
        }
    }
    // chroot comes after the binds, which name folders of the real root. It leaves the working
    // folder where it was, hence the chdir into the new root.
    if (symlink(target.c_str(), (root + "/" + name).c_str()) != 0 || chroot(root.c_str()) != 0 ||
        chdir("/") != 0)
        return 1;
    return 0;
}

TEST_F(TrackerAddOn, LinkDirectlyUnderTheRootIsConvertedBesideItsTarget)
{
    install_as("Quillory");
    struct root_case {
        const char* selected;
        const char* working_folder;  // empty: the scratch folder
    };
    // An absolute path, a bare name seen from the root folder, and a path through another folder:
    // all three lead to /selected, whose parent is the root itself.
    const root_case cases[] = {{"/selected", ""}, {"selected", "/"}, {"/tmp/../selected", "/"}};
    project_at(folder / "target");
    for (const root_case& c : cases) {
        SCOPED_TRACE(c.selected);
        scratch_folder root;
        program_options options = host_options();
        if (*c.working_folder)
            options.folder = c.working_folder;
        const std::string target = folder / "target";
        // The references stay valid because root and target outlive the call to select. The
        // target's absolute path still works in the new root through the bound folders.
        options.setup = [&] { return enter_root_with_link(root.path, "selected", target); };
        EXPECT_EQ(select({c.selected}, options).status, 0);
        EXPECT_TRUE(decode_png(folder / "target.png").ok) << "the link was skipped";
        EXPECT_TRUE(dialogs().empty());
        EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"target", "target.png"}));
        // Without this the next case would meet an existing output and show a dialog.
        unlink((folder / "target.png").c_str());
    }
}

TEST_F(TrackerAddOn, NamesThatMeanSomethingToTheShell)
{
    install_as("Quillory");
    // The shell runs in the scratch folder: a command that escaped would leave "executed" there.
    const std::string names[] = {
        "with space", "double\"quote", "back\\slash", "dollar$HOME", "back`touch executed`quote",
        "line\nbreak", "$(touch executed)", "trailing backslash\\",
    };
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(folder / name);
        project_at(paths.back());
    }
    EXPECT_EQ(select(paths).status, 0);
    for (const std::string& path : paths)
        EXPECT_TRUE(decode_png(path + ".png").ok) << path;
    EXPECT_FALSE(entry_exists(folder / "executed")) << "part of a name was run";
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(TrackerAddOn, EntriesWithoutAPathAreSkippedSilently)
{
    install_as("Quillory");
    project_at(folder / "real");
    // The link itself exists but leads nowhere, unlike "missing", which has no entry at all.
    ASSERT_EQ(symlink("nowhere", (folder / "dangling").c_str()), 0);
    project_at(folder / "other");
    // An entry without a path between two real ones converts neither again:
    // that would show the output-exists dialog.
    EXPECT_EQ(select({folder / "missing", folder / "real", folder / "dangling", folder / "missing",
                      folder / "other"})
                  .status,
              0);
    EXPECT_TRUE(decode_png(folder / "real.png").ok);
    EXPECT_TRUE(decode_png(folder / "other.png").ok);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(folder_entries(folder.path),
              (std::vector<std::string>{"dangling", "other", "other.png", "real", "real.png"}));
}

TEST_F(TrackerAddOn, InstallationCheckComesFirst)
{
    // The order must match kind_names below, which is indexed by these values.
    enum entry_kind { nothing, program, folder_entry, fifo };
    struct installation_case {
        const char* name;
        entry_kind kind;
        bool with_selection;
    };
    // The cases without a selection expect the dialog too, so the check may not depend on there
    // being something to convert.
    const installation_case cases[] = {
        {"Quillory", nothing, false},      {"Quillory", nothing, true},
        {"quillory", program, false},      {"quillory", program, true},
        {"Quillory", folder_entry, false}, {"Quillory", folder_entry, true},
        {"Quillory", fifo, true},
    };
    const char* kind_names[] = {"nothing", "the program", "a folder", "a FIFO"};
    for (const installation_case& c : cases) {
        SCOPED_TRACE(std::string(kind_names[c.kind]) + " as " + c.name);
        // Both the installed entry and the log of the previous case must go, or the count of one
        // dialog below would include older ones.
        ASSERT_EQ(system("rm -rf /boot/home/config/add-ons/Tracker/*"), 0);
        unlink((logs / "alerts.log").c_str());
        const std::string installed = std::string(add_on_folder) + "/" + c.name;
        if (c.kind == program)
            install_as(c.name);
        if (c.kind == folder_entry) {
            ASSERT_EQ(mkdir(installed.c_str(), 0755), 0);
        }
        if (c.kind == fifo) {
            ASSERT_EQ(mkfifo(installed.c_str(), 0755), 0);
        }
        project_at(folder / "in");
        const program_result host = select(c.with_selection ? std::vector<std::string>{folder / "in"}
                                                            : std::vector<std::string>{});
        EXPECT_EQ(host.status, 0);
        EXPECT_EQ(host.err, "") << "the add-on went on after its dialog";
        std::vector<alert_call> shown = dialogs();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].arguments, (std::vector<std::string>{"--stop", not_installed}));
        EXPECT_FALSE(entry_exists(folder / "in.png"));
        // project_at fails on an existing file, so the input is removed before the next case
        // writes it again.
        unlink((folder / "in").c_str());
    }
}

TEST_F(TrackerAddOn, InstalledWithAnEmptySelectionDoesNothing)
{
    install_as("Quillory");
    EXPECT_EQ(select({}).status, 0);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(folder_entries(folder.path).empty());
}

TEST(TrackerEntryPoint, ExportedUnderItsPlainName)
{
    const program_result symbols = run_program({"/usr/bin/nm", "-D", "--defined-only", QUILLORY_PATH});
    ASSERT_EQ(symbols.status, 0);
    // The space before T and the line break after the name make the match exact: a C++ name such
    // as _Z12process_refs with its parameter letters would not pass.
    EXPECT_NE(symbols.out.find(" T process_refs\n"), std::string::npos);
}

}  // namespace
