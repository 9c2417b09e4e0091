// quillory-open as a file manager starts it: every file in a run of its own,
// in order, whatever the names and paths, and a true word on every failure.
#include "tests/expected_messages.h"
#include "tests/opener_beside.h"
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts quillory-open as a separate process and judges it from outside, by its exit status, its
// standard error, the PNGs it leaves beside the projects and the dialogs recorded in a log. A test
// writes its inputs into one scratch folder, starts the program with options() and reads the log
// back with dialogs(); the log lies in a second folder, so that a listing of the first shows just
// inputs and results. A file that is not a project serves as a probe, because its run leaves a
// dialog naming the path that the converter was given. Where dialogs are counted start by start,
// the log is removed before each start.
std::vector<uint8_t> not_a_project_file()
{
    project_layout layout;
    // One changed byte of the identification is enough for the file to be refused as no project;
    // the rest of the layout keeps its defaults.
    layout.identification[7] = 0x02;
    return build_project(layout);
}

// A scratch folder of files, and the dialog log of the runs started on them.
class QuilloryOpen : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, when a run held back by ALERT_RELEASE may still have its
    // dialog waiting.
    void TearDown() override { release_dialogs(logs.path); }

    // The extra settings go after the fixed ones: callers pass a second PATH here and count on the
    // later one to hold.
    program_options options(const std::vector<std::string>& extra = {}) const
    {
        program_options options;
        options.folder = folder.path;
        options.environment = {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log"};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        // No progress window and no notification on the desktop of whoever runs the tests.
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        return options;
    }

    // Waits for the program to end. Inside the fixture this name hides the system call, which
    // therefore has to be written ::open.
    program_result open(const std::vector<std::string>& paths,
                        const std::string& program = QUILLORY_OPEN_PATH)
    {
        std::vector<std::string> command = {program};
        command.insert(command.end(), paths.begin(), paths.end());
        return run_program(command, options());
    }

    // Reads the log afresh at each call, so it can be polled while a program is still running.
    std::vector<alert_call> dialogs() const { return read_alert_log(logs / "alerts.log"); }

    // The ASSERT leaves this helper alone: after a failed write the calling test goes on, with the
    // failure recorded.
    void project_at(const std::string& path)
    {
        ASSERT_TRUE(write_bytes(path, build_project(project_layout())));
    }

    // Made anew for each test, as gtest builds a fixture object per test.
    scratch_folder folder, logs;
};

TEST_F(QuilloryOpen, ConvertsEveryFileInOrderInTheAddOnForm)
{
    // Files that are not projects, so that each run leaves its dialog in the log in turn.
    const std::vector<std::string> broken = {folder / "one", folder / "two", folder / "three"};
    for (const std::string& path : broken)
        ASSERT_TRUE(write_bytes(path, not_a_project_file()));
    const program_result result = open(broken);
    EXPECT_EQ(result.status, 1);
    // A run that failed by itself has already shown its dialog, so quillory-open adds no line of
    // its own.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::vector<alert_call> shown = dialogs();
    // Guards the loop below, which would read past the end if a dialog were lacking. Three dialogs
    // also show that a failed run does not end the series.
    ASSERT_EQ(shown.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(shown[i].arguments, warning(expected_message(not_a_project, broken[i])));
}

TEST_F(QuilloryOpen, NextRunStartsOnlyAfterThePreviousEnded)
{
    ASSERT_TRUE(write_bytes(folder / "first", not_a_project_file()));
    project_at(folder / "second");
    // ALERT_RELEASE names a file that does not exist yet; the first run's dialog stays open until
    // the test writes it, which gives the time to look for a second run.
    const int opener = start_program({QUILLORY_OPEN_PATH, folder / "first", folder / "second"},
                                     options({"ALERT_RELEASE=" + logs / "dismissed"}));
    ASSERT_TRUE(wait_until([&] { return !dialogs().empty(); }, 20));
    // quillory-open at rest in its main loop while the first run's dialog
    // waits: a second run started without waiting would be below it by now,
    // or done.
    ASSERT_TRUE(wait_until([&] { return sleeps_in(opener, "do_sys_poll"); }, 20));
    // Both looks are needed: a second run started too early could still be working, with its path
    // on a command line, or already be over, with its PNG written.
    EXPECT_FALSE(process_below_names(opener, folder / "second")) << "the second run did not wait";
    EXPECT_FALSE(entry_exists(folder / "second.png")) << "the second run did not wait";
    ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
    // The status is 1 for the first file, although the second one converts after it.
    EXPECT_EQ(wait_for_exit_within(opener, 20), 1);
    EXPECT_TRUE(decode_png(folder / "second.png").ok);
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(QuilloryOpen, LinksAndRelativePathsReachTheConverterAsTheTargetsAbsolutePath)
{
    ASSERT_EQ(mkdir((folder / "pictures").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "links").c_str(), 0755), 0);
    project_at(folder / "pictures/target");
    ASSERT_TRUE(write_bytes(folder / "pictures/broken", not_a_project_file()));
    // A relative link target counts from the folder that holds the link, so "../pictures/target"
    // leads from links to pictures.
    ASSERT_EQ(symlink("../pictures/target", (folder / "links/link").c_str()), 0);
    ASSERT_EQ(symlink("../pictures/broken", (folder / "links/broken link").c_str()), 0);
    // Relative to the working folder, which is the scratch folder.
    EXPECT_EQ(open({"links/link", "links/../links/broken link"}).status, 1);
    EXPECT_TRUE(decode_png(folder / "pictures/target.png").ok);
    // A converter given the link's own path would have left "link.png" here.
    EXPECT_EQ(folder_entries(folder / "links"),
              (std::vector<std::string>{"broken link", "link"}));
    const std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    // The argument "links/../links/broken link" has to arrive as pictures/broken under the scratch
    // folder, with neither the ".." nor the link's name left in it.
    EXPECT_EQ(shown[0].arguments, warning(expected_message(not_a_project, folder / "pictures/broken")));
}

TEST_F(QuilloryOpen, PathsThatNameNoEntryAreSkippedSilently)
{
    project_at(folder / "real");
    ASSERT_EQ(symlink("nowhere", (folder / "dangling").c_str()), 0);
    // Four ways to name no entry: an absent name, a link to an absent target, an empty string, and
    // a path that goes through a regular file. No run is started for them, so none can fail and
    // the status is 0.
    const program_result result =
        open({folder / "missing", folder / "dangling", "", folder / "real/below a file"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    // A skipped path does not keep the next one from its run.
    EXPECT_EQ(open({folder / "missing", folder / "real"}).status, 0);
    EXPECT_TRUE(decode_png(folder / "real.png").ok);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(folder_entries(folder.path),
              (std::vector<std::string>{"dangling", "real", "real.png"}));
}

TEST_F(QuilloryOpen, ExitStatusSaysWhetherEveryRunConverted)
{
    struct status_case {
        std::vector<std::string> names;  // "bad" is not a project, "good" is one
        int status;
    };
    // Good then bad and bad then good both give 1, so the status cannot be that of the last run
    // alone. A missing file counts as no failure, while an empty command line is a usage error.
    const status_case cases[] = {
        {{"good"}, 0},        {{"good", "good"}, 0}, {{"good", "bad"}, 1},
        {{"bad", "good"}, 1}, {{"missing"}, 0},      {{}, 1},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.names.size(); i++) {
            // The index keeps equal names apart: two "good" become good0 and good1. For "missing"
            // a path is passed but no file is made.
            paths.push_back(folder / (c.names[i] + std::to_string(i)));
            if (c.names[i] == "good") {
                project_at(paths.back());
            } else if (c.names[i] == "bad") {
                ASSERT_TRUE(write_bytes(paths.back(), not_a_project_file()));
            }
        }
        const program_result result = open(paths);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.names.empty() ? "usage: quillory-open FILE...\n" : "");
        // Names such as good0 come back in later cases, so the projects and PNGs of this one have
        // to go.
        for (const std::string& name : folder_entries(folder.path))
            unlink((folder / name).c_str());
    }
}

TEST_F(QuilloryOpen, NamesThatMeanSomethingToTheShellArePassedUnchanged)
{
    // The working folder is the scratch folder: a command that escaped would leave "executed".
    const std::string names[] = {
        "with space", "double\"quote", "single'quote", "back\\slash", "dollar$HOME",
        "back`touch executed`quote", "line\nbreak", "$(touch executed)", "-starts with a dash",
        "semicolon; touch executed",
    };
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(folder / name);
        project_at(paths.back());
    }
    EXPECT_EQ(open(paths).status, 0);
    // A name that was split, expanded or unquoted on its way would leave no PNG at exactly this
    // path.
    for (const std::string& path : paths)
        EXPECT_TRUE(decode_png(path + ".png").ok) << path;
    EXPECT_FALSE(entry_exists(folder / "executed")) << "part of a name was run";
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(QuilloryOpen, StartsTheQuilloryBesideItselfWhateverThePath)
{
    // A Quillory first on the command search path that would leave a mark.
    scratch_folder impostor;
    // The script runs "touch mark" in the working folder, which is the scratch folder, so the mark
    // is looked for there and not beside the script.
    ASSERT_TRUE(write_bytes(impostor / "Quillory",
                            {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 't', 'o', 'u', 'c',
                             'h', ' ', 'm', 'a', 'r', 'k', '\n'}));
    ASSERT_EQ(chmod((impostor / "Quillory").c_str(), 0755), 0);
    // Started through a link in another folder, as a desktop may do.
    ASSERT_EQ(symlink(QUILLORY_OPEN_PATH, (impostor / "quillory-open").c_str()), 0);
    project_at(folder / "picture");
    const program_options impostor_first =
        options({"PATH=" + impostor.path + ":" + RECORDER_FOLDER + ":/usr/bin:/bin"});
    // The link lies in the same folder as the false Quillory. Both a search along PATH and a look
    // beside the link would start the script; the real converter is found only beside the link's
    // target.
    EXPECT_EQ(run_program({impostor / "quillory-open", folder / "picture"}, impostor_first).status,
              0);
    EXPECT_TRUE(decode_png(folder / "picture.png").ok);
    EXPECT_FALSE(entry_exists(folder / "mark"));
}

TEST_F(QuilloryOpen, WithoutAConverterBesideItReportsOnceAndStops)
{
    scratch_folder alone;
    ASSERT_TRUE(write_bytes(alone / "quillory-open", read_bytes(QUILLORY_OPEN_PATH)));
    ASSERT_EQ(chmod((alone / "quillory-open").c_str(), 0755), 0);
    project_at(folder / "one");
    project_at(folder / "two");
    const program_result result = open({folder / "one", folder / "two"}, alone / "quillory-open");
    EXPECT_EQ(result.status, 1);
    const std::string text =
        "Cannot start the converter " + alone / "Quillory" + ": No such file or directory";
    EXPECT_EQ(result.err, "quillory-open: " + text + "\n");
    // Two files but one dialog: a converter that is not there would fail the second file in the
    // same way.
    const std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].arguments, (std::vector<std::string>{"--stop", text}));
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"one", "two"}));
}

TEST_F(QuilloryOpen, RunEndedByASignalIsReportedAsAFailure)
{
    struct signal_case {
        const char* signal;
        const char* shown;
    };
    const signal_case cases[] = {
        {"SEGV", "SIGSEGV (Segmentation fault)"},
        {"KILL", "SIGKILL (Killed)"},
        {"XFSZ", "SIGXFSZ (File size limit exceeded)"},
    };
    project_at(folder / "picture");
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.signal);
        // The script signals its own process ($$), so that the process started as the converter is
        // ended by the signal instead of exiting with a status. "ulimit -c 0" keeps SEGV and XFSZ
        // from leaving core files.
        scratch_folder place;
        // A converter that the signal ends at once, as a crash or the out-of-memory killer would.
        const std::string opener = opener_beside(
            place, text_bytes(std::string("#!/bin/sh\nulimit -c 0\nkill -") + c.signal + " $$\n"));
        // The log outlives a case, so without this the second case would count two dialogs.
        unlink((logs / "alerts.log").c_str());
        const program_result result = open({folder / "picture"}, opener);
        EXPECT_EQ(result.status, 1);
        const std::string text = "The conversion of the file:\n" + folder / "picture" +
                                 "\nwas ended by the signal " + c.shown + ".";
        EXPECT_EQ(result.err, "quillory-open: " + text + "\n");
        const std::vector<alert_call> shown = dialogs();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].arguments, (std::vector<std::string>{"--stop", text}));
    }
}

TEST_F(QuilloryOpen, StandardErrorWithoutAReaderEndsNothing)
{
    scratch_folder place;
    // An empty converter means that no Quillory is put beside the copy, so a run cannot start.
    const std::string opener = opener_beside(place, {});
    project_at(folder / "picture");
    struct reader_case {
        std::vector<std::string> paths;
        size_t dialogs;
    };
    const reader_case cases[] = {
        {{}, 0},                       // the usage line
        {{folder / "picture"}, 1},     // no converter beside it: a line and a stop dialog
    };
    for (const reader_case& c : cases) {
        SCOPED_TRACE(c.paths.size());
        unlink((logs / "alerts.log").c_str());
        program_options closed_pipe = options();
        // With the read end closed, writing to standard error raises SIGPIPE, or fails with EPIPE
        // where that signal is ignored. A program ended by it would not give the status 1 expected
        // below.
        closed_pipe.setup = [] {
            int ends[2];
            if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], 2) < 0)
                return 1;
            return close(ends[1]);
        };
        std::vector<std::string> command = {opener};
        command.insert(command.end(), c.paths.begin(), c.paths.end());
        EXPECT_EQ(run_program(command, closed_pipe).status, 1);
        // The line that nobody can read must not cost the user the stop dialog.
        EXPECT_EQ(dialogs().size(), c.dialogs);
    }
}

TEST_F(QuilloryOpen, PathsThatCannotBeResolvedStillGetARun)
{
    // A folder of mode 0 keeps out everyone but root: under root, quillory-open
    // runs as an unprivileged user, from copies that it may run (the build
    // folder may lie where that user cannot reach), the dialog tool's stand-in
    // among them.
    scratch_folder place;
    const std::string opener = opener_beside(place, read_bytes(QUILLORY_PATH));
    ASSERT_TRUE(write_bytes(place / "alert", read_bytes(RECORDER_FOLDER "/alert")));
    ASSERT_EQ(chmod((place / "alert").c_str(), 0755), 0);
    const auto unprivileged_setup = [] {
        // Any other user is already kept out by mode 0 and has no rights to give up.
        if (getuid() != 0)
            return 0;
        // The user changes last: once root is given up, the process may no longer change its
        // groups.
        return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1;
    };
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    // The unprivileged user has to create the log here, while the folder of inputs stays closed to
    // its writes.
    ASSERT_EQ(chmod(logs.path.c_str(), 0777), 0);
    // Tried in a child, because the test process could not become root again afterwards.
    const int reachable = run_in_child([&] {
        if (unprivileged_setup() != 0)
            return 1;
        return access(opener.c_str(), X_OK) == 0 && access((place / "alert").c_str(), X_OK) == 0 &&
                       access(logs.path.c_str(), X_OK) == 0 && access(folder.path.c_str(), X_OK) == 0
                   ? 0
                   : 1;
    });
    if (reachable != 0)
        GTEST_SKIP() << "the unprivileged user cannot reach the scratch folders under " << place.path;
    ASSERT_EQ(mkdir((folder / "private").c_str(), 0700), 0);
    project_at(folder / "private/picture");
    // Closed only after the project is inside, since a test run by an ordinary user could not
    // create it later.
    ASSERT_EQ(chmod((folder / "private").c_str(), 0), 0);
    // A path longer than PATH_MAX, through folders of the longest names, made
    // one level at a time and removed here: no call takes the whole path.
    const std::string long_name(255, 'd');
    // One open descriptor per level: the first is the scratch folder, the last the deepest folder.
    // They stand in for paths that grow too long to use.
    std::vector<int> levels = {::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY)};
    std::string too_long = folder.path;
    // Each step adds 256 characters, a slash and 255 of name. With a PATH_MAX of 4096 and a
    // scratch path of 20 characters, 15 steps reach 3860 and the 16th reaches 4116, which ends the
    // loop.
    while (too_long.size() <= PATH_MAX) {
        ASSERT_EQ(mkdirat(levels.back(), long_name.c_str(), 0755), 0);
        levels.push_back(openat(levels.back(), long_name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(levels.back(), 0);
        too_long += "/" + long_name;
    }
    const std::vector<uint8_t> project = build_project(project_layout());
    const int deepest = openat(levels.back(), "picture", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_EQ(write(deepest, project.data(), project.size()), (ssize_t)project.size());
    close(deepest);
    too_long += "/picture";

    const std::string not_opened = "Couldn't open the file:\n";
    struct unresolved_case {
        const char* description;
        std::string path;
        std::string dialog;
    };
    // The dialog for the long path shows its first 2000 characters.
    const unresolved_case cases[] = {
        {"a folder that may not be searched", folder / "private/picture",
         not_opened + folder / "private/picture"},
        {"longer than PATH_MAX", too_long, not_opened + too_long.substr(0, 2000)},
    };
    for (const unresolved_case& c : cases) {
        SCOPED_TRACE(c.description);
        unlink((logs / "alerts.log").c_str());
        // The recorder is found as the copy in place, which the unprivileged user was shown to
        // reach.
        program_options unprivileged = options({"PATH=" + place.path + ":/usr/bin:/bin"});
        unprivileged.folder.clear();
        unprivileged.setup = unprivileged_setup;
        const program_result result = run_program({opener, c.path}, unprivileged);
        EXPECT_EQ(result.status, 1);
        const std::vector<alert_call> shown = dialogs();
        ASSERT_EQ(shown.size(), 1u) << "no run for the path";
        EXPECT_EQ(shown[0].arguments, warning(c.dialog));
    }
    EXPECT_FALSE(entry_exists(folder / "private/picture.png"));

    // The same file named relative to a working folder that deep: its run converts it.
    program_options deep_inside = options();
    deep_inside.folder.clear();
    const std::string top = folder.path;
    // The scratch folder itself is not a step down: 17 descriptors mean 16 changes of folder.
    const size_t depth = levels.size() - 1;
    // Goes down one name at a time, as a single chdir with the whole path would fail for its
    // length.
    deep_inside.setup = [top, long_name, depth] {
        if (chdir(top.c_str()) != 0)
            return 1;
        for (size_t level = 0; level < depth; level++) {
            if (chdir(long_name.c_str()) != 0)
                return 1;
        }
        return 0;
    };
    unlink((logs / "alerts.log").c_str());
    EXPECT_EQ(run_program({opener, "picture"}, deep_inside).status, 0);
    EXPECT_TRUE(dialogs().empty());
    // Asked through the deepest folder's descriptor, because the PNG's full path is too long as
    // well.
    EXPECT_EQ(faccessat(levels.back(), "picture.png", F_OK, 0), 0) << "the run did not convert";
    unlinkat(levels.back(), "picture.png", 0);
    unlinkat(levels.back(), "picture", 0);
    // From the bottom up, as a folder must be empty to be removed, each through its parent's
    // descriptor. The loop stops before level 0, the scratch folder, which is merely closed.
    for (size_t level = levels.size() - 1; level > 0; level--) {
        close(levels[level]);
        unlinkat(levels[level - 1], long_name.c_str(), AT_REMOVEDIR);
    }
    close(levels[0]);
}

}  // namespace
