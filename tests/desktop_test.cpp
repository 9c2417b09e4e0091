// The desktop integration end to end: quillory-open as a file manager starts
// it, and the installed type, desktop entry, context-menu items and make
// targets as the real desktop tools read them; install-deps beside another apt.
#include "tests/png_reading.h"
#include "tests/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <ftw.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The tests that ask GIO for a type compare with this name. The key-file expectations, the
// installed_files list, installed_type and the sed command of a later test spell the type out
// again, so a change of the type has to reach those places too.
const char project_type[] = "application/x-vnd.artpaint-project-file";

// Waits at most seconds for a child this process adopted as the subreaper;
// its exit status, -1 when it did not exit normally, -2 when none ended.
int wait_for_adopted_child(int seconds)
{
    // Each second is 200 looks of 5 ms, so 20 seconds are 4000 looks. The time that the calls
    // themselves take comes on top, so the limit is approximate.
    for (int tries = 0; tries < seconds * 200; tries++) {
        int status;
        // Any child will do, because the pid of an orphan is unknown here: another program started
        // it. The caller must therefore have no other child still to be reaped, or that child's
        // status would be returned in its place.
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An interrupted call is tried again. With no child at all the function gives up at once
        // instead of using up its time: an orphan is handed over as its parent exits, so after the
        // launcher has been reaped there is nothing left to wait for.
        if (ended < 0 && errno != EINTR)
            return -2;
        usleep(5000);
    }
    return -2;
}

std::string not_a_project_message(const std::string& path)
{
    // The text is compared byte for byte with the dialog's argument, so path has to be what the
    // converter was given: the absolute path of a link's target, not the name that the test passed
    // to quillory-open.
    return "The file:\n" + path +
           "\ndoes not appear to be a valid ArtPaint 2.0 project file.\nOnly ArtPaint 2.0 "
           "project files with one layer are officially supported; cannot convert this file!";
}

std::vector<std::string> warning(const std::string& text)
{
    // The converter's own complaints are recorded as two arguments with this option first, while
    // the dialogs of quillory-open itself come with "--stop". The first argument thus tells the
    // tests which of the two programs spoke.
    return {"--warning", text};
}

std::vector<uint8_t> not_a_project()
{
    project_layout layout;
    // The unchanged layout is the one project_at writes and the converter accepts. Changing this
    // single byte of the identification is enough to have the file refused, with the rest of it
    // still well formed.
    layout.identification[7] = 0x02;
    return build_project(layout);
}

// Dismisses any dialog of the recording stand-in still waiting, so that the
// runs of a test that failed half-way end too: the stand-in looks for the
// file every 5 ms, and the folder goes with the test.
void release_dialogs(const scratch_folder& logs)
{
    // Creating the empty file is the signal. A run waits for it when it was started with
    // ALERT_RELEASE naming this path, as the tests that hold a dialog open do.
    write_bytes(logs / "dismissed", {});
    usleep(50000);
}

// A scratch folder of files, and the dialog log of the runs started on them.
class QuilloryOpen : public ::testing::Test {
protected:
    // GoogleTest calls this even when an ASSERT has ended the test early, and before the fixture's
    // members are destroyed, so the log folder still exists when the release file is written into
    // it.
    void TearDown() override { release_dialogs(logs); }

    program_options options(const std::vector<std::string>& extra = {}) const
    {
        program_options options;
        // Relative paths are resolved from here, and a stray file that a run makes by a bare name
        // lands here, where the tests look for it.
        options.folder = folder.path;
        options.environment = {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log"};
        // The additions come after the defaults, because tests pass a PATH of their own here and
        // count on the later setting of a variable being the one that holds.
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        // No progress window and no notification on the desktop of whoever runs the tests.
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        return options;
    }

    // Inside the fixture this name hides the system call, which the tests therefore write as
    // ::open. The arguments are handed over as a vector, without a shell in between, so a name
    // needs no quoting. Passing another program runs a copy of quillory-open from a folder with
    // different neighbours.
    program_result open(const std::vector<std::string>& paths,
                        const std::string& program = QUILLORY_OPEN_PATH)
    {
        std::vector<std::string> command = {program};
        command.insert(command.end(), paths.begin(), paths.end());
        return run_program(command, options());
    }

    // The log grows over the runs of a test, one entry for each dialog in the order shown. Tests
    // that count the dialogs of a single case remove the log before that case.
    std::vector<alert_call> dialogs() const { return read_alert_log(logs / "alerts.log"); }

    void project_at(const std::string& path)
    {
        // A failing ASSERT returns from this helper alone: the test is marked as failed but goes
        // on after the call. ASSERT is allowed here because the helper returns nothing.
        ASSERT_TRUE(write_bytes(path, build_project(project_layout())));
    }

    // The logs are kept apart from the files, so that a listing of the files' folder shows just
    // what the test put there and what the runs made.
    scratch_folder folder, logs;
};

TEST_F(QuilloryOpen, ConvertsEveryFileInOrderInTheAddOnForm)
{
    // Files that are not projects, so that each run leaves its dialog in the log in turn.
    const std::vector<std::string> broken = {folder / "one", folder / "two", folder / "three"};
    for (const std::string& path : broken)
        ASSERT_TRUE(write_bytes(path, not_a_project()));
    // A dialog is the only trace that these runs leave, and all three inputs fail, so the log
    // shows the order. It also shows that a failed run does not keep the files after it from
    // getting theirs.
    const program_result result = open(broken);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::vector<alert_call> shown = dialogs();
    // The loop below indexes the list, so a wrong count has to end the test here.
    ASSERT_EQ(shown.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(shown[i].arguments, warning(not_a_project_message(broken[i])));
}

TEST_F(QuilloryOpen, NextRunStartsOnlyAfterThePreviousEnded)
{
    ASSERT_TRUE(write_bytes(folder / "first", not_a_project()));
    project_at(folder / "second");
    // The dialog of the first file stays up until the release file exists, which keeps the first
    // run alive for as long as the test wants. start_program returns without waiting, so that the
    // test can look meanwhile.
    const int opener = start_program({QUILLORY_OPEN_PATH, folder / "first", folder / "second"},
                                     options({"ALERT_RELEASE=" + logs / "dismissed"}));
    ASSERT_TRUE(wait_until([&] { return !dialogs().empty(); }, 20));
    // That something does not happen cannot be waited for. By now the first run is known to stand
    // at its dialog, and 200 ms give a second run started too early the time to write its picture
    // and be caught.
    usleep(200000);
    EXPECT_FALSE(entry_exists(folder / "second.png")) << "the second run did not wait";
    ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
    // The last file converts, yet the status is 1: the failure of the first run is remembered to
    // the end.
    EXPECT_EQ(wait_for_exit_within(opener, 20), 1);
    EXPECT_TRUE(decode_png(folder / "second.png").ok);
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(QuilloryOpen, LinksAndRelativePathsReachTheConverterAsTheTargetsAbsolutePath)
{
    ASSERT_EQ(mkdir((folder / "pictures").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "links").c_str(), 0755), 0);
    project_at(folder / "pictures/target");
    ASSERT_TRUE(write_bytes(folder / "pictures/broken", not_a_project()));
    // The link's text is relative to the folder of the link, not to the working folder: links/link
    // leads to pictures/target. The picture is expected beside the target, as pictures/target.png.
    ASSERT_EQ(symlink("../pictures/target", (folder / "links/link").c_str()), 0);
    ASSERT_EQ(symlink("../pictures/broken", (folder / "links/broken link").c_str()), 0);
    // Relative to the working folder, which is the scratch folder.
    EXPECT_EQ(open({"links/link", "links/../links/broken link"}).status, 1);
    EXPECT_TRUE(decode_png(folder / "pictures/target.png").ok);
    // Just the two links are left in their folder, so no picture was written beside a link or
    // under a link's name.
    EXPECT_EQ(folder_entries(folder / "links"),
              (std::vector<std::string>{"broken link", "link"}));
    const std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    // The argument was "links/../links/broken link"; the dialog names pictures/broken by its
    // absolute path, so both the ".." and the link were resolved before the converter started. The
    // comparison needs the scratch folder's own path to be free of links.
    EXPECT_EQ(shown[0].arguments, warning(not_a_project_message(folder / "pictures/broken")));
}

TEST_F(QuilloryOpen, PathsThatNameNoEntryAreSkippedSilently)
{
    project_at(folder / "real");
    ASSERT_EQ(symlink("nowhere", (folder / "dangling").c_str()), 0);
    // Four ways of naming nothing: an absent name, a link whose target is absent, the empty
    // string, and a path that goes on below a regular file. Having nothing to convert counts as
    // success, so the status is 0.
    const program_result result =
        open({folder / "missing", folder / "dangling", "", folder / "real/below a file"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    // A skipped path neither stops the ones after it nor spoils the status.
    EXPECT_EQ(open({folder / "missing", folder / "real"}).status, 0);
    EXPECT_TRUE(decode_png(folder / "real.png").ok);
    EXPECT_TRUE(dialogs().empty());
    // Taken after both runs, this also shows that nothing was created under the missing name or at
    // the dangling link's target.
    EXPECT_EQ(folder_entries(folder.path),
              (std::vector<std::string>{"dangling", "real", "real.png"}));
}

TEST_F(QuilloryOpen, ExitStatusSaysWhetherEveryRunConverted)
{
    struct status_case {
        std::vector<std::string> names;  // "bad" is not a project, "good" is one
        int status;
    };
    // A missing file counts neither as a conversion nor as a failure, so alone it gives 0, while
    // no argument at all is a wrong call and gives 1. A bad file is tried both first and last,
    // because the status must not be that of the last run alone.
    const status_case cases[] = {
        {{"good"}, 0},        {{"good", "good"}, 0}, {{"good", "bad"}, 1},
        {{"bad", "good"}, 1}, {{"missing"}, 0},      {{}, 1},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.names.size(); i++) {
            // The index makes the names distinct: {"good", "good"} becomes good0 and good1, two
            // files instead of one file given twice. A "missing" name gets a path too, but no
            // file.
            paths.push_back(folder / (c.names[i] + std::to_string(i)));
            if (c.names[i] == "good") {
                project_at(paths.back());
            } else if (c.names[i] == "bad") {
                ASSERT_TRUE(write_bytes(paths.back(), not_a_project()));
            }
        }
        const program_result result = open(paths);
        EXPECT_EQ(result.status, c.status);
        // The empty command line is the one case with text on standard error; a bad file is
        // reported by a dialog.
        EXPECT_EQ(result.err, c.names.empty() ? "usage: quillory-open FILE...\n" : "");
        // Names come back in later cases, good0 for instance. A good0.png left from an earlier
        // case would be in the way of the next, so the folder is emptied each time.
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
    // One command gets all ten names at once, so a name that was split or joined on the way would
    // also show up as a failure of its neighbours.
    EXPECT_EQ(open(paths).status, 0);
    // The picture's name is built from the name that the converter received, so finding it at path
    // + ".png" shows that the name arrived byte for byte, the line break and backslash included.
    for (const std::string& path : paths)
        EXPECT_TRUE(decode_png(path + ".png").ok) << path;
    EXPECT_FALSE(entry_exists(folder / "executed")) << "part of a name was run";
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(QuilloryOpen, StartsTheQuilloryBesideItselfWhateverThePath)
{
    // A Quillory first on the command search path that would leave a mark.
    scratch_folder impostor;
    ASSERT_TRUE(write_bytes(impostor / "Quillory",
                            {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 't', 'o', 'u', 'c',
                             'h', ' ', 'm', 'a', 'r', 'k', '\n'}));
    // Without the execute permission a search of PATH would pass the impostor over, and the test
    // would succeed even if quillory-open did search.
    ASSERT_EQ(chmod((impostor / "Quillory").c_str(), 0755), 0);
    // Started through a link in another folder, as a desktop may do.
    ASSERT_EQ(symlink(QUILLORY_OPEN_PATH, (impostor / "quillory-open").c_str()), 0);
    project_at(folder / "picture");
    const program_options impostor_first =
        options({"PATH=" + impostor.path + ":" + RECORDER_FOLDER + ":/usr/bin:/bin"});
    EXPECT_EQ(run_program({impostor / "quillory-open", folder / "picture"}, impostor_first).status,
              0);
    EXPECT_TRUE(decode_png(folder / "picture.png").ok);
    // The impostor would make "mark" in its working folder, which is this one, and end with status
    // 0. The status alone could therefore not give it away.
    EXPECT_FALSE(entry_exists(folder / "mark"));
}

TEST_F(QuilloryOpen, WithoutAConverterBesideItReportsOnceAndStops)
{
    scratch_folder alone;
    // This has to be a copy: a link would lead back to the build folder, where there is a Quillory
    // beside the program.
    ASSERT_TRUE(write_bytes(alone / "quillory-open", read_bytes(QUILLORY_OPEN_PATH)));
    ASSERT_EQ(chmod((alone / "quillory-open").c_str(), 0755), 0);
    project_at(folder / "one");
    project_at(folder / "two");
    const program_result result = open({folder / "one", folder / "two"}, alone / "quillory-open");
    EXPECT_EQ(result.status, 1);
    // The join operator / binds tighter than +, so the path of the absent converter is put
    // together first and the text is added around it. The same reading holds for the other
    // messages and settings built this way in these tests.
    const std::string text =
        "Cannot start the converter " + alone / "Quillory" + ": No such file or directory";
    EXPECT_EQ(result.err, "quillory-open: " + text + "\n");
    const std::vector<alert_call> shown = dialogs();
    // Two files were given but there is one dialog and one line: quillory-open stops at the first
    // failed start, since the next would fail the same way.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].arguments, (std::vector<std::string>{"--stop", text}));
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"one", "two"}));
}

// A copy of quillory-open in a folder of its own, with converter (when not
// empty) as the Quillory beside it; the copy's path.
std::string opener_beside(const scratch_folder& place, const std::vector<uint8_t>& converter)
{
    const std::string opener = place / "quillory-open";
    // EXPECT is used here because ASSERT cannot stand in a function that returns a value. A failed
    // copy marks the test as failed, and the path is returned all the same.
    EXPECT_TRUE(write_bytes(opener, read_bytes(QUILLORY_OPEN_PATH)));
    EXPECT_EQ(chmod(opener.c_str(), 0755), 0);
    // An empty vector leaves the folder without a converter, which is how a test asks for the case
    // where none can be started.
    if (!converter.empty()) {
        EXPECT_TRUE(write_bytes(place / "Quillory", converter));
        EXPECT_EQ(chmod((place / "Quillory").c_str(), 0755), 0);
    }
    // Other users may now enter the folder and run the copies, which the run as user 65534 in a
    // later test needs.
    EXPECT_EQ(chmod(place.path.c_str(), 0755), 0);
    return opener;
}

std::vector<uint8_t> text_bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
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
        // A folder for each case, since each has a converter script of its own that must be named
        // Quillory.
        scratch_folder place;
        // A converter that the signal ends at once, as a crash or the out-of-memory killer would.
        const std::string opener = opener_beside(
            place, text_bytes(std::string("#!/bin/sh\nulimit -c 0\nkill -") + c.signal + " $$\n"));
        // Each case expects exactly one dialog, so the entry of the case before must go. On the
        // first turn there is no log yet, and the failed unlink does not matter.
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
        // Standard error becomes a pipe whose reading end is already closed. A write to it raises
        // SIGPIPE, which by default ends the process. Like the other setups here, this one returns
        // 0 when it succeeded.
        closed_pipe.setup = [] {
            int ends[2];
            if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], 2) < 0)
                return 1;
            // Descriptor 2 keeps the pipe's writing end open, so the spare one can go; its closing
            // result, 0 on success, is the setup's result.
            return close(ends[1]);
        };
        std::vector<std::string> command = {opener};
        command.insert(command.end(), c.paths.begin(), c.paths.end());
        // Status 1 is the program's own exit after the lost line, where a death by SIGPIPE would
        // show as something else. The dialog count below shows that in the second case it also
        // went on to the dialog.
        EXPECT_EQ(run_program(command, closed_pipe).status, 1);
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
    // The real converter is copied this time, because the test is about runs that do take place
    // and report the failure themselves.
    const std::string opener = opener_beside(place, read_bytes(QUILLORY_PATH));
    ASSERT_TRUE(write_bytes(place / "alert", read_bytes(RECORDER_FOLDER "/alert")));
    ASSERT_EQ(chmod((place / "alert").c_str(), 0755), 0);
    const auto unprivileged_setup = [] {
        // A user other than root is already kept out by mode 0, so there is nothing to give up.
        if (getuid() != 0)
            return 0;
        // The order matters: once the user is changed, the process may no longer change its
        // groups. Clearing the extra groups and setting the group must both come before setuid.
        return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1;
    };
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(logs.path.c_str(), 0777), 0);
    // Giving up root cannot be undone, so the trial happens in a child. Being allowed into the
    // folders themselves is not enough: scratch folders below a home folder closed to others would
    // be out of reach, and the test would then say nothing about quillory-open.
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
    // This comes after the file is written, because an ordinary user could no longer create
    // anything in the folder afterwards. Without permission to search it, resolving the path of
    // the file in it fails.
    ASSERT_EQ(chmod((folder / "private").c_str(), 0), 0);
    // A path longer than PATH_MAX, through folders of the longest names, made
    // one level at a time and removed here: no call takes the whole path.
    const std::string long_name(255, 'd');
    // levels[i] is the open folder at depth i, with the scratch folder as levels[0]. The calls
    // below work relative to the last one, so no name given to the system is longer than 255
    // characters.
    std::vector<int> levels = {::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY)};
    std::string too_long = folder.path;
    // Each level adds 256 characters, the slash included. With a PATH_MAX of 4096 and a scratch
    // path of 20 characters, 15 levels give 3860 and the loop goes on; the 16th gives 4116 and
    // ends it.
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
    const unresolved_case cases[] = {
        {"a folder that may not be searched", folder / "private/picture",
         not_opened + folder / "private/picture"},
        {"longer than PATH_MAX", too_long, not_opened + too_long.substr(0, 2000)},
    };
    for (const unresolved_case& c : cases) {
        SCOPED_TRACE(c.description);
        unlink((logs / "alerts.log").c_str());
        program_options unprivileged = options({"PATH=" + place.path + ":/usr/bin:/bin"});
        unprivileged.folder.clear();
        unprivileged.setup = unprivileged_setup;
        const program_result result = run_program({opener, c.path}, unprivileged);
        EXPECT_EQ(result.status, 1);
        const std::vector<alert_call> shown = dialogs();
        // One dialog from the converter means that the unresolved path was handed on as it stood.
        // That sets these errors apart from a path that names nothing, which is skipped: here a
        // file may well exist, so the user has to hear about it.
        ASSERT_EQ(shown.size(), 1u) << "no run for the path";
        EXPECT_EQ(shown[0].arguments, warning(c.dialog));
    }
    EXPECT_FALSE(entry_exists(folder / "private/picture.png"));

    // The same file named relative to a working folder that deep: its run converts it.
    program_options deep_inside = options();
    deep_inside.folder.clear();
    const std::string top = folder.path;
    // levels[0] is the starting folder itself, so there is one step fewer than there are
    // descriptors.
    const size_t depth = levels.size() - 1;
    // The working folder has to be reached one level at a time, since a single chdir would be
    // refused for the length of its path. The captures are copies, so the setup depends on no
    // variable of the test.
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
    // The name "picture" is short, though the absolute path it stands for exceeds PATH_MAX. The
    // status and the picture together show that the converter got a name it could open.
    EXPECT_EQ(run_program({opener, "picture"}, deep_inside).status, 0);
    EXPECT_TRUE(dialogs().empty());
    // The check goes through the deepest folder's descriptor, as the picture's whole path is too
    // long for any call.
    EXPECT_EQ(faccessat(levels.back(), "picture.png", F_OK, 0), 0) << "the run did not convert";
    unlinkat(levels.back(), "picture.png", 0);
    unlinkat(levels.back(), "picture", 0);
    // The deepest folder goes first, because a folder can be removed just when it is empty.
    // levels[level - 1] is still open when it is used and is closed on the next turn; levels[0] is
    // left for the line after the loop.
    for (size_t level = levels.size() - 1; level > 0; level--) {
        close(levels[level]);
        unlinkat(levels[level - 1], long_name.c_str(), AT_REMOVEDIR);
    }
    close(levels[0]);
}

// Every regular file and link below path, relative to it.
std::vector<std::string> files_below(const std::string& path)
{
    // nftw hands its callback no pointer of the caller's, and a lambda passed as a plain function
    // cannot capture, so the result list and the length to cut off travel through statics. The
    // pointer is good during this call alone, and two calls must not overlap.
    static std::vector<std::string>* found;
    static size_t skip;
    std::vector<std::string> files;
    found = &files;
    // The extra character is the slash: with "/tmp/p" as path, 7 characters are cut from
    // "/tmp/p/bin/x", which leaves "bin/x". The path must therefore name a folder and have no
    // slash at its end.
    skip = path.size() + 1;
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int kind, struct FTW*) {
            // FTW_PHYS reports a link as a link and does not walk through it, so a linked folder
            // counts as one entry, as tests below expect for "share/man". Folders are left out,
            // which makes an empty result mean that at most empty folders remain.
            if (kind != FTW_D && kind != FTW_DP)
                found->push_back(std::string(entry).substr(skip));
            return 0;
        },
        16, FTW_PHYS);
    // nftw visits the entries in the order the file system gives them; sorting lets the tests
    // compare whole lists.
    std::sort(files.begin(), files.end());
    return files;
}

// Installs what the build folder built under prefix, staged below destdir
// when it is not empty.
program_result cmake_install(const std::string& prefix, const std::string& destdir = "")
{
    program_options options;
    // A DESTDIR in the environment of whoever runs the tests would send the install elsewhere.
    options.unset = {"DESTDIR"};
    if (!destdir.empty())
        options.environment = {"DESTDIR=" + destdir};
    return run_program({"/usr/bin/cmake", "--install", BUILD_FOLDER, "--prefix", prefix}, options);
}

// Installed into a temporary prefix, with the desktop's own folders of this
// user in temporary folders too, and the prefix the only place where the
// desktop looks: what is installed on the machine (an earlier Quillory under
// /usr or /usr/local among it) plays no part. The prefix's type database
// holds the freedesktop.org types beside the project's, as /usr/share's does.
class InstalledDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test gets an install of its own. When an ASSERT fails here, GoogleTest does not
        // run the test's body.
        const program_result installed = cmake_install(prefix.path);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        // The tests that ask for types build the type database themselves with
        // update-mime-database. This file has to lie beside the project's before that, or types
        // such as image/png would be unknown.
        ASSERT_TRUE(write_bytes(prefix / "share/mime/packages/freedesktop.org.xml",
                                read_bytes("/usr/share/mime/packages/freedesktop.org.xml")));
    }

    void TearDown() override { release_dialogs(logs); }

    program_options desktop(const std::vector<std::string>& extra = {}) const
    {
        program_options options;
        options.folder = files.path;
        // The three home folders and the one data folder decide between them which entries, types
        // and default programs GIO sees. GIO_USE_VFS=local keeps it to plain file access, with no
        // file system service on a session bus involved.
        options.environment = {
            "HOME=" + home.path,
            "XDG_DATA_HOME=" + home / "data",
            "XDG_CONFIG_HOME=" + home / "config",
            "XDG_CACHE_HOME=" + home / "cache",
            "XDG_DATA_DIRS=" + prefix / "share",
            // Not the prefix's bin: the entries name the programs by their path.
            std::string("PATH=") + RECORDER_FOLDER + ":/usr/bin:/bin",
            "ALERT_LOG=" + logs / "alerts.log",
            "GIO_USE_VFS=local",
        };
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        // With a current desktop set, GIO would also consult that desktop's own lists of default
        // programs, and the results would depend on where the tests run.
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                         "XDG_CURRENT_DESKTOP"};
        return options;
    }

    program_result run(const std::vector<std::string>& command) const
    {
        return run_program(command, desktop());
    }

    std::string content_type(const std::string& path) const
    {
        const program_result info =
            run({"/usr/bin/gio", "info", "-a", "standard::content-type", path});
        const std::string label = "standard::content-type: ";
        const size_t at = info.out.find(label);
        // The failure is returned as text in parentheses, which equals no type, so the caller's
        // comparison fails and shows the reason.
        if (info.status != 0 || at == std::string::npos)
            return "(gio info failed: " + info.err + ")";
        const size_t start = at + label.size();
        // From "standard::content-type: image/png" followed by a line break, this takes what
        // stands between the label and the end of the line: "image/png".
        return info.out.substr(start, info.out.find('\n', start) - start);
    }

    // The values of GROUP/KEY in an installed key file, as GLib reads it.
    std::string key_file_values(const std::string& path, const std::vector<std::string>& keys) const
    {
        // The helper program prints one line for each key asked for, in the form "GROUP/KEY=value"
        // and in the order asked. That is why the tests can compare its whole output with one
        // string.
        std::vector<std::string> command = {KEY_FILE_VALUES_PATH, path};
        command.insert(command.end(), keys.begin(), keys.end());
        const program_result read = run(command);
        EXPECT_EQ(read.status, 0) << read.err;
        return read.out;
    }

    std::vector<alert_call> dialogs() const { return read_alert_log(logs / "alerts.log"); }

    scratch_folder prefix, home, files, logs;
};

TEST_F(InstalledDesktop, TypeIsKnownByItsIdentificationBytes)
{
    ASSERT_EQ(run({"/usr/bin/update-mime-database", prefix / "share/mime"}).status, 0);
    ASSERT_TRUE(write_bytes(files / "sunset", read_bytes(EXAMPLE_PATH)));
    ASSERT_TRUE(write_bytes(files / "sunset.artpaint", read_bytes(EXAMPLE_PATH)));
    std::vector<uint8_t> seven_of_eight = read_bytes(EXAMPLE_PATH);
    // Only the last of the eight identification bytes differs, so a rule that compared fewer bytes
    // would still take this file for a project. It is expected to be plain unknown data.
    seven_of_eight[7] = 0x02;
    ASSERT_TRUE(write_bytes(files / "almost", seven_of_eight));
    ASSERT_EQ(run_program({QUILLORY_PATH, files / "sunset.artpaint"}).status, 0);
    // The picture is also stored without an ending, so that its type has to come from its contents
    // alone.
    ASSERT_TRUE(write_bytes(files / "converted", read_bytes(files / "sunset.artpaint.png")));

    struct type_case {
        const char* name;
        const char* type;
    };
    // The project is tried with and without its ending, and so is the picture.
    // "sunset.artpaint.png" also holds the project's ending in the middle of its name, where it
    // must not count.
    const type_case cases[] = {
        {"sunset", project_type},
        {"sunset.artpaint", project_type},
        {"almost", "application/octet-stream"},
        {"sunset.artpaint.png", "image/png"},
        {"converted", "image/png"},
    };
    for (const type_case& c : cases)
        EXPECT_EQ(content_type(files / c.name), c.type) << c.name;
}

TEST_F(InstalledDesktop, TypeIsKnownByTheNameAloneAsFileManagersLookFirst)
{
    ASSERT_EQ(run({"/usr/bin/update-mime-database", prefix / "share/mime"}).status, 0);
    // GIO's guess from a name and no data, as a file manager makes it before
    // it reads a file, if it reads it at all.
    const char guess[] = "import sys, gi\n"
                         "gi.require_version('Gio', '2.0')\n"
                         "from gi.repository import Gio\n"
                         "print(Gio.content_type_guess(sys.argv[1], None)[0])\n";
    struct name_case {
        const char* name;
        bool project;
    };
    // Capital letters must match as well. An ending after ".artpaint", be it ".png" or the "~" of
    // a backup copy, makes it another kind of file, and a bare name tells nothing.
    const name_case cases[] = {
        {"sunset.artpaint", true},     {"/far/away/Sunset Glow.artpaint", true},
        {"SUNSET.ARTPAINT", true},     {"sunset", false},
        {"sunset.artpaint.png", false}, {"sunset.artpaint~", false},
    };
    for (const name_case& c : cases) {
        const program_result guessed = run({"/usr/bin/python3", "-c", guess, c.name});
        ASSERT_EQ(guessed.status, 0) << guessed.err;
        // Both sides are truth values: the printed type, with the line break that print adds,
        // either is or is not the project's, and that must agree with the table.
        EXPECT_EQ(guessed.out == std::string(project_type) + "\n", c.project)
            << c.name << ": " << guessed.out;
    }
}

// The first of the icon names that gio info gives for path.
std::string first_icon(const program_result& info)
{
    const std::string label = "standard::icon: ";
    const size_t at = info.out.find(label);
    if (at == std::string::npos)
        return "(no icon in: " + info.out + info.err + ")";
    const size_t start = at + label.size();
    // The icon names are separated by commas, with the one that GIO would use first at the front.
    // The name ends at the first comma or, if it stands alone, at the end of the line.
    return info.out.substr(start, info.out.find_first_of(",\n", start) - start);
}

TEST_F(InstalledDesktop, TypeAndProgramShowIconsOfTheirOwnAtEverySize)
{
    ASSERT_EQ(run({"/usr/bin/update-mime-database", prefix / "share/mime"}).status, 0);
    ASSERT_TRUE(write_bytes(files / "sunset", read_bytes(EXAMPLE_PATH)));
    const std::string type_icon =
        first_icon(run({"/usr/bin/gio", "info", "-a", "standard::icon", files / "sunset"}));
    const std::string icon_key = "Desktop Entry/Icon=";
    std::string program_icon =
        key_file_values(prefix / "share/applications/quillory.desktop", {"Desktop Entry/Icon"});
    // The cut below counts on this beginning, so anything else has to end the test here.
    ASSERT_EQ(program_icon.rfind(icon_key, 0), 0u) << program_icon;
    // "Desktop Entry/Icon=quillory" and its line break are 28 characters. Cutting the 19 of the
    // key in front and the one line break behind leaves the 8 of "quillory".
    program_icon = program_icon.substr(icon_key.size(), program_icon.size() - icon_key.size() - 1);
    EXPECT_NE(type_icon, "image-x-generic") << "the type shows a generic icon";

    struct icon_case {
        std::string name;
        const char* context;
    };
    // The second value is the folder of the icon theme in which icons of that kind are looked up:
    // types and programs have separate ones.
    const icon_case icons[] = {{type_icon, "mimetypes"}, {program_icon, "apps"}};
    const std::string theme = prefix / "share/icons/hicolor/";
    for (const icon_case& icon : icons) {
        SCOPED_TRACE(icon.name);
        const std::string drawing = theme + "scalable/" + icon.context + "/" + icon.name + ".svg";
        const std::vector<uint8_t> svg = read_bytes(drawing);
        EXPECT_NE(std::string(svg.begin(), svg.end()).find("<svg"), std::string::npos) << drawing;
        for (uint32_t size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const std::string sized = std::to_string(size) + "x" + std::to_string(size);
            const decoded_png png = decode_png(theme + sized + "/" + icon.context + "/" +
                                               icon.name + ".png");
            EXPECT_TRUE(png.ok && png.width == size && png.height == size) << sized;
        }
        // At 16 pixels the large drawing blurs: that size has a drawing of its own.
        std::vector<uint8_t> rendered[2];
        // Index 0 is the drawing made for 16 pixels and index 1 the large one. Both are rendered
        // from the source folder here, to be compared with the picture that was installed.
        const std::string drawings[2] = {icon.name + "-16.svg", icon.name + ".svg"};
        for (int which = 0; which < 2; which++) {
            const std::string png = files / ("rendered-" + drawings[which] + ".png");
            const program_result rendering =
                run_program({RSVG_CONVERT_PATH, "--width", "16", "--height", "16", "--output",
                             png, SOURCE_FOLDER "/desktop/icons/" + drawings[which]});
            ASSERT_EQ(rendering.status, 0) << rendering.err;
            rendered[which] = decode_png(png).rgba;
        }
        // This guards the comparison after it: if both drawings rendered alike, an icon made from
        // the wrong one would pass unnoticed.
        ASSERT_NE(rendered[0], rendered[1]) << "the two drawings look the same at 16 pixels";
        EXPECT_EQ(decode_png(theme + "16x16/" + icon.context + "/" + icon.name + ".png").rgba,
                  rendered[0])
            << "the 16-pixel icon is not the 16-pixel drawing";
    }

    // The type's small sizes are drawn on their own pixel grids: the page's
    // outline covers whole pixels, so no pixel is partly transparent.
    for (uint32_t size : {22, 24}) {
        const std::string sized = std::to_string(size) + "x" + std::to_string(size);
        const decoded_png png = decode_png(theme + sized + "/mimetypes/" + type_icon + ".png");
        ASSERT_TRUE(png.ok) << sized;
        size_t partly_transparent = 0;
        for (size_t pixel = 0; pixel < png.rgba.size() / 4; pixel++) {
            // Four bytes make a pixel, red, green, blue and alpha; the fourth runs from 0 for
            // fully transparent to 255 for opaque.
            const uint8_t alpha = png.rgba[pixel * 4 + 3];
            partly_transparent += alpha != 0 && alpha != 255;
        }
        EXPECT_EQ(partly_transparent, 0u) << sized;
    }
}

TEST_F(InstalledDesktop, EntryIsValidAndTheApplicationForTheType)
{
    const std::string entry = prefix / "share/applications/quillory.desktop";
    const program_result validated = run({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(validated.status, 0);
    EXPECT_EQ(validated.out + validated.err, "");

    // This writes the cache that GIO reads to find the programs for a type. Without it the
    // installed entry would not be listed under its type.
    ASSERT_EQ(run({"/usr/bin/update-desktop-database", prefix / "share/applications"}).status, 0);
    const program_result applications = run({"/usr/bin/gio", "mime", project_type});
    EXPECT_EQ(applications.status, 0) << applications.err;
    // The line break and tab in the searched text tie the entry to the heading, so it has to be
    // the first registered application, not merely appear somewhere in the output.
    EXPECT_NE(applications.out.find("Registered applications:\n\tquillory.desktop\n"),
              std::string::npos)
        << applications.out;
}

TEST_F(InstalledDesktop, LaunchedEntryConvertsTheSelectionOneRunAfterAnother)
{
    // The bad file stands in the middle, so that its dialog separates a run that must be over from
    // one that must not have begun.
    const std::vector<std::string> selection = {files / "A", files / "BAD", files / "B"};
    ASSERT_TRUE(write_bytes(selection[0], read_bytes(EXAMPLE_PATH)));
    ASSERT_TRUE(write_bytes(selection[1], {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'j'}));
    ASSERT_TRUE(write_bytes(selection[2], read_bytes(EXAMPLE_PATH)));
    std::vector<std::string> launch = {"/usr/bin/gio", "launch",
                                       prefix / "share/applications/quillory.desktop"};
    launch.insert(launch.end(), selection.begin(), selection.end());
    // gio starts quillory-open and exits: the orphan becomes this process's child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const program_result launched =
        run_program(launch, desktop({"ALERT_RELEASE=" + logs / "dismissed"}));
    ASSERT_EQ(launched.status, 0) << launched.err;

    // The bad file's dialog stays up until released: A is done by then, B not begun.
    ASSERT_TRUE(wait_until([&] { return !dialogs().empty(); }, 20));
    EXPECT_TRUE(decode_png(files / "A.png").ok);
    // As nothing announces a run that does not start, the test allows 200 ms for one that wrongly
    // does.
    usleep(200000);
    EXPECT_FALSE(entry_exists(files / "B.png")) << "the run for B did not wait";
    ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
    // Status 1 comes from the bad file in the middle, though the run for B after it succeeded.
    EXPECT_EQ(wait_for_adopted_child(20), 1) << "quillory-open, after one run failed";
    // Switched off again, so that later tests in this process do not adopt orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(decode_png(files / "B.png").ok);
    const std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].arguments[0], "--warning");
    // rfind with position 0 tests for a beginning: the match can lie at the front or nowhere. The
    // end of the message is left to the tests that compare it whole.
    EXPECT_EQ(shown[0].arguments[1].rfind("The file:\n" + files / "BAD" + "\ndoes not appear", 0),
              0u);
    EXPECT_FALSE(entry_exists(files / "BAD.png"));
}

TEST_F(InstalledDesktop, ContextMenuItemsParseWithTheirKeys)
{
    const std::string service_menu = prefix / "share/kio/servicemenus/quillory-convert.desktop";
    // The whole output is compared, so a changed value, a lost key or a different order of the
    // keys all fail. The %F in the Exec lines stands for the whole selection in one command, which
    // is what lets quillory-open convert it file by file.
    EXPECT_EQ(key_file_values(service_menu,
                              {"Desktop Entry/Type", "Desktop Entry/MimeType",
                               "Desktop Entry/Actions", "Desktop Entry/X-KDE-Priority",
                               "Desktop Action convert/Name", "Desktop Action convert/Icon",
                               "Desktop Action convert/Exec"}),
              "Desktop Entry/Type=Service\n"
              "Desktop Entry/MimeType=application/x-vnd.artpaint-project-file;\n"
              "Desktop Entry/Actions=convert\n"
              "Desktop Entry/X-KDE-Priority=TopLevel\n"
              "Desktop Action convert/Name=Convert to PNG\n"
              "Desktop Action convert/Icon=quillory\n"
              "Desktop Action convert/Exec=" + prefix / "bin/quillory-open %F\n");
    struct stat status;
    ASSERT_EQ(stat(service_menu.c_str(), &status), 0);
    // All three execute bits are asked for, the owner's, the group's and the others', since the
    // user of an installed program is seldom the owner of its files.
    EXPECT_EQ(status.st_mode & 0111, 0111u) << "KIO runs only executable service menus";

    EXPECT_EQ(key_file_values(prefix / "share/nemo/actions/quillory-convert.nemo_action",
                              {"Nemo Action/Name", "Nemo Action/Icon-Name", "Nemo Action/Exec",
                               "Nemo Action/Selection", "Nemo Action/Mimetypes",
                               "Nemo Action/Dependencies"}),
              "Nemo Action/Name=Convert to PNG\n"
              "Nemo Action/Icon-Name=quillory\n"
              "Nemo Action/Exec=" + prefix / "bin/quillory-open %F\n"
              "Nemo Action/Selection=notnone\n"
              "Nemo Action/Mimetypes=application/x-vnd.artpaint-project-file;\n"
              "Nemo Action/Dependencies=" + prefix / "bin/quillory-open;\n");
}

// Each program that an installed entry names, as GLib reads the key file and
// splits its Exec line the way the desktop's launchers do: one line per key,
// "GROUP/KEY: word|word|...".
const char entry_programs[] =
    "import sys\n"
    "from gi.repository import GLib\n"
    "for path, group in zip(sys.argv[1::2], sys.argv[2::2]):\n"
    "    entry = GLib.KeyFile()\n"
    "    entry.load_from_file(path, GLib.KeyFileFlags.NONE)\n"
    "    for key in ('Exec', 'TryExec', 'Dependencies'):\n"
    "        if key not in entry.get_keys(group)[0]:\n"
    "            continue\n"
    "        if key == 'Exec':\n"
    "            words = GLib.shell_parse_argv(entry.get_string(group, key))[1]\n"
    "        elif key == 'Dependencies':\n"
    "            words = entry.get_string_list(group, key)\n"
    "        else:\n"
    "            words = [entry.get_string(group, key)]\n"
    "        print(group + '/' + key + ': ' + '|'.join(words))\n";

TEST_F(InstalledDesktop, EntriesNameTheProgramsByTheirInstalledPath)
{
    struct path_case {
        const char* description;
        std::string prefix;
        std::string destdir;  // empty: none
    };
    // Characters that the Exec lines' quoting rules reserve, and a staged
    // install, whose entries name the prefix without the staging folder.
    const path_case cases[] = {
        {"reserved characters", home / "it's a \"pre$fix\" (`x`) #&|*?~<>", ""},
        {"staged", "/opt/quillory test", home / "stage"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.description);
        const program_result installed = cmake_install(c.prefix, c.destdir);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        // The prefix begins with a slash, so the staging folder is simply put in front: "stage"
        // and "/opt/quillory test" give "stage/opt/quillory test/share/". The two program paths
        // below leave the staging folder out, as the entries must.
        const std::string share = c.destdir + c.prefix + "/share/";
        const std::string open = c.prefix + "/bin/quillory-open";
        const std::string thumbnailer = c.prefix + "/bin/quillory-thumbnailer";
        const program_result read =
            run({"/usr/bin/python3", "-c", entry_programs,
                 share + "applications/quillory.desktop", "Desktop Entry",
                 share + "kio/servicemenus/quillory-convert.desktop", "Desktop Action convert",
                 share + "nemo/actions/quillory-convert.nemo_action", "Nemo Action",
                 share + "thumbnailers/quillory.thumbnailer", "Thumbnailer Entry"});
        ASSERT_EQ(read.status, 0) << read.err;
        // Each word of an Exec line is set off by "|", so a prefix with spaces, quotes or dollar
        // signs has to come back as one word, exactly as given. TryExec and Dependencies are not
        // split like a command line, and hence need a different escaping in the files.
        EXPECT_EQ(read.out, "Desktop Entry/Exec: " + open + "|%F\n"
                            "Desktop Entry/TryExec: " + open + "\n"
                            "Desktop Action convert/Exec: " + open + "|%F\n"
                            "Nemo Action/Exec: " + open + "|%F\n"
                            "Nemo Action/Dependencies: " + open + "\n"
                            "Thumbnailer Entry/Exec: " + thumbnailer + "|-s|%s|%i|%o\n"
                            "Thumbnailer Entry/TryExec: " + thumbnailer + "\n");
        const program_result validated =
            run({"/usr/bin/desktop-file-validate", share + "applications/quillory.desktop"});
        EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
    }

    // Started by the desktop's own launcher from the prefix of reserved
    // characters, which is on no search path.
    const std::string entry = cases[0].prefix + "/share/applications/quillory.desktop";
    ASSERT_TRUE(write_bytes(files / "sunset", read_bytes(EXAMPLE_PATH)));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const program_result launched = run({"/usr/bin/gio", "launch", entry, files / "sunset"});
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(wait_for_adopted_child(20), 0) << "quillory-open";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(decode_png(files / "sunset.png").ok);
}

// make install needs a finished build: without one it says so, and neither
// configures nor builds (nor installs packages), so that `sudo make install`
// never writes into a user's build folder.
TEST(MakeInstallWithoutABuild, SaysToRunMakeFirstAndMakesNothing)
{
    scratch_folder build, prefix;
    const program_result installed =
        run_program({"/usr/bin/make", "--no-print-directory", "-C", SOURCE_FOLDER, "install",
                     "BUILD=" + build.path, "PREFIX=" + prefix.path});
    EXPECT_NE(installed.status, 0);
    EXPECT_EQ(installed.out, "");
    // Just the beginning is compared, because make adds a line of its own about the failed target.
    EXPECT_EQ(installed.err.rfind("install: nothing is built in " + build.path + "/: run make first\n", 0),
              0u)
        << installed.err;
    EXPECT_EQ(folder_entries(build.path), std::vector<std::string>{});
    EXPECT_EQ(folder_entries(prefix.path), std::vector<std::string>{});
}

TEST(BuildWithoutKio, SaysInOneLineThatDolphinPreviewsAreNotBuilt)
{
    // As on a machine without KIO's development files, KF6's or KF5's: CMake
    // finds no KIO to build against.
    scratch_folder build;
    // The two switches make CMake act as if neither package were there, whatever this machine has.
    // The tests are left out of the nested configuration, which is not meant to build or run them.
    const program_result configured =
        run_program({"/usr/bin/cmake", "-S", SOURCE_FOLDER, "-B", build.path,
                     "-DCMAKE_DISABLE_FIND_PACKAGE_KF6KIO=ON",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_KF5KIO=ON", "-DQUILLORY_TESTS=OFF"});
    EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
    // The message must be the whole of standard error: any further warning from the configuration
    // would fail the test. A missing KIO is no error, so the status above is 0.
    EXPECT_EQ(configured.err,
              "Dolphin previews are not built: KDE Frameworks' KIO development files are missing "
              "(install libkf6kio-dev, or libkf5kio-dev where there is no KF6, then build and "
              "install again)\n");
}

// Every entry below path, folders too, relative to it, each with its kind:
// "name/" for a folder, "name -> target" for a link, "name: contents" for a file.
std::vector<std::string> everything_below(const std::string& path)
{
    // Two equal results mean the same names, kinds, link targets and file contents. The tests take
    // one before and one after a command to show that it changed nothing; permissions and times
    // are not part of it.
    std::vector<std::string> found;
    for (const std::string& name : folder_entries(path)) {
        const std::string entry = path + "/" + name;
        struct stat status;
        // lstat looks at the entry itself, so a link to a folder is recorded as a link and not
        // walked into, which also keeps a link to a parent folder from causing endless recursion.
        if (lstat(entry.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            found.push_back(name + "/");
            for (const std::string& below : everything_below(entry))
                found.push_back(name + "/" + below);
        } else if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(entry.c_str(), target, sizeof target);
            // readlink puts no zero at the end, so the length it returned bounds the text. A
            // failed call gives -1, which becomes an empty target.
            found.push_back(name + " -> " + std::string(target, length > 0 ? length : 0));
        } else {
            const std::vector<uint8_t> bytes = read_bytes(entry);
            found.push_back(name + ": " + std::string(bytes.begin(), bytes.end()));
        }
    }
    return found;
}

// Writes text at path, making its folders first.
bool put(const std::string& path, const std::string& text)
{
    // The search starts after the leading slash of an absolute path: for "/a/b/c" it makes "/a"
    // and "/a/b". The results of mkdir are ignored because most of the folders exist already; if
    // one really could not be made, writing the file fails and put returns false.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    return write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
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
        // The overlay needs one folder for changed files and one for its own work, both on the
        // same file system, which holds for two folders made side by side.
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
        // The tests may themselves have been started by make, whose flags and level would pass on
        // to the make run here. An inherited DESTDIR or PREFIX would change where it installs.
        options.unset = {"MAKEFLAGS", "MAKELEVEL", "MFLAGS", "DESTDIR", "PREFIX"};
        options.environment = {"TMPDIR=" + temporary.path};
        // The real build folder is the lower layer and stays unchanged: what make writes there
        // lands in "upper", where the test can read it. Each command gets a new namespace, but the
        // upper layer lasts for the whole test, so an uninstall sees what the install before it
        // noted.
        const std::string layers = "lowerdir=" BUILD_FOLDER ",upperdir=" + overlay / "upper" +
                                   ",workdir=" + overlay / "work";
        const std::string live = usr_local.path;
        // The setup runs after this function has returned, so it holds copies of what it needs.
        options.setup = [layers, own_usr_local, live, also] {
            // The private namespace comes first: a mount made before it would be seen by the whole
            // machine and stay there after the command.
            if (enter_private_mounts() != 0 ||
                mount("overlay", BUILD_FOLDER, "overlay", 0, layers.c_str()) != 0)
                return 1;
            if (own_usr_local &&
                mount(live.c_str(), "/usr/local", nullptr, MS_BIND, nullptr) != 0)
                return 1;
            // also runs when the other mounts are in place, so it can change the view that make
            // gets, as the test with the read-only manual pages does.
            return also ? also() : 0;
        };
        return options;
    }

    // root takes the prefixes and staging folders of a test, overlay the layers over the build
    // folder, usr_local what stands in for /usr/local, and temporary the files under TMPDIR. Kept
    // apart, each can be checked for leftovers by itself.
    scratch_folder root, overlay, usr_local, temporary;
};

// These are checked for presence, so the list need not be complete: a new installed file missing
// here goes unnoticed at install. Its removal is still checked, since the uninstall test expects
// no file at all to be left.
const char* const installed_files[] = {
    "bin/Quillory",
    "bin/alert",
    "bin/quillory-open",
    "bin/quillory-thumbnailer",
    "share/applications/quillory.desktop",
    "share/icons/hicolor/16x16/apps/quillory.png",
    "share/icons/hicolor/256x256/mimetypes/application-x-vnd.artpaint-project-file.png",
    "share/icons/hicolor/scalable/apps/quillory.svg",
    "share/kio/servicemenus/quillory-convert.desktop",
    "share/man/man1/Quillory.1",
    "share/man/man1/alert.1",
    "share/man/man1/quillory-open.1",
    "share/mime/packages/quillory.xml",
    "share/nemo/actions/quillory-convert.nemo_action",
    "share/quillory/installed-files",
    "share/thumbnailers/quillory.thumbnailer",
};

// update-mime-database makes this file from the installed package file. It is not installed
// itself, so after an uninstall its absence shows that the database was brought up to date.
const char installed_type[] = "share/mime/application/x-vnd.artpaint-project-file.xml";

TEST_F(MakeInstall, InstallsUnderThePrefixAndUninstallLeavesOnlyFolders)
{
    struct install_case {
        const char* description;
        std::string destdir;  // empty: none
        std::string prefix;
        std::string installed_under;
        bool databases_refreshed;
    };
    // With the staged case the files land in stage/usr/local, while /usr/local itself is the
    // test's own folder with other programs' files in it. An install that forgot the staging
    // folder would show up there.
    const install_case cases[] = {
        {"in place", "", root / "prefix", root / "prefix", true},
        {"staged", root / "stage", "/usr/local", root / "stage/usr/local", false},
    };
    // Other programs' files in the live /usr/local, whose databases a staged
    // install and uninstall leave as they are, not yet made.
    const std::vector<uint8_t> icon = read_bytes(BUILD_FOLDER "/desktop/icons/16x16/quillory.png");
    ASSERT_TRUE(put(usr_local / "share/mime/packages/other.xml",
                    "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/"
                    "standards/shared-mime-info\"><mime-type type=\"application/x-other\">"
                    "<glob pattern=\"*.other\"/></mime-type></mime-info>\n"));
    ASSERT_TRUE(put(usr_local / "share/applications/other.desktop",
                    "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n"
                    "MimeType=application/x-other;\n"));
    ASSERT_TRUE(put(usr_local / "share/icons/hicolor/16x16/apps/other.png",
                    std::string(icon.begin(), icon.end())));
    const std::vector<std::string> live_before = everything_below(usr_local.path);

    for (const install_case& c : cases) {
        SCOPED_TRACE(c.description);
        const bool staged = !c.destdir.empty();
        const std::vector<std::string> settings = {"PREFIX=" + c.prefix, "DESTDIR=" + c.destdir};
        const program_result installed = make("install", settings, staged);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        const std::vector<std::string> files = files_below(c.installed_under);
        for (const char* file : installed_files)
            EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
        // These caches are made by refreshing the databases. A staged install must leave them out,
        // since the refresh belongs on the machine that finally gets the files.
        for (const char* database : {"share/mime/mime.cache", "share/applications/mimeinfo.cache",
                                     "share/icons/hicolor/icon-theme.cache"})
            EXPECT_EQ(entry_exists(c.installed_under + "/" + database), c.databases_refreshed)
                << database;
        EXPECT_EQ(everything_below(usr_local.path), live_before) << "after make install";

        const program_result uninstalled = make("uninstall", settings, staged);
        ASSERT_EQ(uninstalled.status, 0) << uninstalled.out << uninstalled.err;
        // The whole of root is searched, not just the install folder, so a file left anywhere in
        // the staging folder counts too. The caches must have gone with the rest.
        EXPECT_EQ(files_below(root.path), std::vector<std::string>{});
        EXPECT_EQ(everything_below(usr_local.path), live_before) << "after make uninstall";
        // The folders that the README says stay.
        for (const char* folder :
             {"bin", "share/applications", "share/icons/hicolor/16x16/apps",
              "share/icons/hicolor/scalable/mimetypes", "share/kio/servicemenus",
              "share/man/man1", "share/mime/packages", "share/nemo/actions", "share/quillory",
              "share/thumbnailers"}) {
            struct stat status;
            EXPECT_TRUE(lstat((c.installed_under + "/" + folder).c_str(), &status) == 0 &&
                        S_ISDIR(status.st_mode))
                << folder;
        }
    }
    // With the record gone there is nothing to go by, so a second uninstall has to fail instead of
    // reporting success.
    EXPECT_NE(make("uninstall", {"PREFIX=" + root / "prefix"}).status, 0)
        << "a second uninstall found something to remove";
}

TEST_F(MakeInstall, InstallRefusesWhatItDidNotInstallBeforeChangingAnything)
{
    struct in_the_way_case {
        const char* description;
        std::function<bool(const std::string& prefix)> place;
        const char* named;  // relative to the prefix
    };
    const in_the_way_case cases[] = {
        {"another program's alert",
         [](const std::string& prefix) { return put(prefix + "/bin/alert", "#!/bin/sh\n"); },
         "bin/alert"},
        {"another program's manual page",
         [](const std::string& prefix) {
             return put(prefix + "/share/man/man1/alert.1", ".TH ALERT 1\n");
         },
         "share/man/man1/alert.1"},
        {"a folder",
         [](const std::string& prefix) { return put(prefix + "/bin/Quillory/inside", "x"); },
         "bin/Quillory"},
        {"a link",
         [](const std::string& prefix) {
             // The file "keep" is there for the sake of its folder: put makes bin on the way, and
             // the link can then be created in it.
             return put(prefix + "/bin/keep", "") &&
                    symlink("/usr/bin/true", (prefix + "/bin/quillory-open").c_str()) == 0;
         },
         "bin/quillory-open"},
        {"a file where a folder is needed",
         [](const std::string& prefix) { return put(prefix + "/share/thumbnailers", "x"); },
         "share/thumbnailers"},
        {"a record that is none",
         [](const std::string& prefix) {
             return put(prefix + "/share/quillory/installed-files", "mine\n");
         },
         "share/quillory/installed-files"},
        // A sibling whose name starts with the prefix's is outside it too.
        {"a linked folder that leads outside the prefix",
         [](const std::string& prefix) {
             // A plain comparison of beginnings would take "/x/p-elsewhere" for something inside
             // "/x/p", because the one text starts with the other. The sibling's name is chosen to
             // catch that.
             return put(prefix + "-elsewhere/keep", "") && mkdir(prefix.c_str(), 0755) == 0 &&
                    mkdir((prefix + "/share").c_str(), 0755) == 0 &&
                    symlink((prefix + "-elsewhere").c_str(), (prefix + "/share/man").c_str()) == 0;
         },
         "share/man/man1/Quillory.1"},
        {"the record's folder a link that leads outside the prefix",
         [](const std::string& prefix) {
             return put(prefix + "-elsewhere/keep", "") && mkdir(prefix.c_str(), 0755) == 0 &&
                    mkdir((prefix + "/share").c_str(), 0755) == 0 &&
                    symlink((prefix + "-elsewhere").c_str(), (prefix + "/share/quillory").c_str()) == 0;
         },
         "share/quillory/installed-files"},
    };
    for (const in_the_way_case& c : cases) {
        SCOPED_TRACE(c.description);
        // Each case has a prefix of its own, named by its description, so the installs also meet
        // spaces and apostrophes in the path.
        const std::string prefix = root / c.description;
        ASSERT_TRUE(c.place(prefix));
        // The snapshot covers root and not just the prefix, because two cases have a sibling
        // folder that must stay unchanged as well.
        const std::vector<std::string> before = everything_below(root.path);
        const program_result refused = make("install", {"PREFIX=" + prefix});
        EXPECT_NE(refused.status, 0);
        EXPECT_TRUE(contains(refused.err, prefix + "/" + c.named)) << refused.err;
        // In the cases about the record itself, just the naming of the path is checked. In the
        // others the message must also offer the two ways out: removing the files or choosing
        // another prefix.
        if (std::string(c.named) != "share/quillory/installed-files") {
            EXPECT_TRUE(contains(refused.err, "Remove them")) << refused.err;
            EXPECT_TRUE(contains(refused.err, "PREFIX=")) << refused.err;
        }
        EXPECT_EQ(everything_below(root.path), before);
    }

    // What an earlier install put there is replaced; a file of it that was
    // changed since is in the way like any other.
    const std::vector<std::string> settings = {"PREFIX=" + root / "prefix"};
    ASSERT_EQ(make("install", settings).status, 0);
    const program_result again = make("install", settings);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string page = root / "prefix/share/man/man1/Quillory.1";
    // The page belongs to the install, but its contents no longer match the recorded checksum, so
    // replacing it would destroy somebody's change. The snapshot below is taken after this change
    // and before the refused install.
    ASSERT_EQ(system(("echo changed >>'" + page + "'").c_str()), 0);
    const std::vector<std::string> before = everything_below(root / "prefix");
    const program_result refused = make("install", settings);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(contains(refused.err, page)) << refused.err;
    EXPECT_EQ(everything_below(root / "prefix"), before);
}

// Adds an entry for path, with the checksum of the file real, to the record.
int add_to_record(const std::string& record, const std::string& path, const std::string& real)
{
    // The record is JSON, with a list of entries that each hold a path and the accepted checksums.
    // The checksum added is that of the real file, so the contents would pass, and the uninstall
    // can refuse the entry for its place alone.
    const char add[] =
        "import hashlib, json, sys\n"
        "record, path, real = sys.argv[1:]\n"
        "with open(record) as f: entries = json.load(f)\n"
        "digest = hashlib.sha256(open(real, 'rb').read()).hexdigest()\n"
        "entries['entries'].append({'path': path, 'contents': [digest]})\n"
        "with open(record, 'w') as f: json.dump(entries, f)\n";
    return run_program({"/usr/bin/python3", "-c", add, record, path, real}).status;
}

TEST_F(MakeInstall, UninstallRemovesOnlyWhatIsStillAsInstalled)
{
    // Several cases point the record at this file from outside the prefix in different ways. It
    // must survive all of them, which the end of the loop checks.
    const std::string outside = root / "outside";
    ASSERT_TRUE(put(outside, "the user's own\n"));
    struct tamper_case {
        const char* description;
        std::function<bool(const std::string& prefix)> tamper;
        std::vector<std::string> left;  // relative to the prefix, beside the record
        const char* reported;
        bool read_only_pages;
    };
    const tamper_case cases[] = {
        {"a file changed",
         [](const std::string& prefix) {
             return system(("echo more >>'" + prefix + "/bin/Quillory'").c_str()) == 0;
         },
         {"bin/Quillory"}, "bin/Quillory", false},
        {"a file replaced by a folder",
         [](const std::string& prefix) {
             // The file within the new folder is the user's, so neither it nor the folder may be
             // removed, though the record lists that path.
             return unlink((prefix + "/bin/alert").c_str()) == 0 &&
                    put(prefix + "/bin/alert/mine", "x");
         },
         {"bin/alert/mine"}, "bin/alert", false},
        {"a file replaced by a link to the same contents",
         [&](const std::string& prefix) {
             // The contents read through the link equal the installed ones, so a checksum alone
             // would accept it. What has changed is the kind of the entry.
             const std::string page = prefix + "/share/man/man1/alert.1";
             return system(("cp '" + page + "' '" + root / "page" + "'").c_str()) == 0 &&
                    unlink(page.c_str()) == 0 && symlink((root / "page").c_str(), page.c_str()) == 0;
         },
         {"share/man/man1/alert.1"}, "share/man/man1/alert.1", false},
        {"an entry outside the prefix",
         [&](const std::string& prefix) {
             return add_to_record(prefix + "/share/quillory/installed-files", outside, outside) == 0;
         },
         {}, "outside", false},
        {"an entry that leads out of the prefix",
         [&](const std::string& prefix) {
             // This path begins with the prefix and still leaves it by "..", so comparing the
             // beginning is not enough.
             return add_to_record(prefix + "/share/quillory/installed-files",
                                  prefix + "/../outside", outside) == 0;
         },
         {}, "/../outside", false},
        {"an entry below a linked folder that leads outside the prefix",
         [&](const std::string& prefix) {
             // Here the path contains no ".." at all: a folder link within the prefix leads out to
             // root, and the outside file is named through it.
             return symlink(root.path.c_str(), (prefix + "/share/elsewhere").c_str()) == 0 &&
                    add_to_record(prefix + "/share/quillory/installed-files",
                                  prefix + "/share/elsewhere/outside", outside) == 0;
         },
         {"share/elsewhere"}, "share/elsewhere/outside", false},
        {"files that cannot be removed",
         [](const std::string&) { return true; },
         {"share/man/man1/Quillory.1", "share/man/man1/alert.1", "share/man/man1/quillory-open.1",
          "share/man/man1/quillory-thumbnailer.1"},
         "Read-only file system", true},
    };
    for (const tamper_case& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string prefix = root / c.description;
        const std::vector<std::string> settings = {"PREFIX=" + prefix};
        ASSERT_EQ(make("install", settings).status, 0);
        ASSERT_TRUE(c.tamper(prefix));
        const std::string pages = prefix + "/share/man/man1";
        const program_result uninstalled =
            make("uninstall", settings, false, [pages, c] {
                // A bind mount ignores the read-only flag when it is first made, so the folder is
                // mounted onto itself and then remounted read-only. Removal then fails even for
                // root, which mere permissions would not achieve. The mounts end with the private
                // namespace.
                return !c.read_only_pages ||
                               (mount(pages.c_str(), pages.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                                mount(nullptr, pages.c_str(), nullptr,
                                      MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0)
                           ? 0
                           : 1;
            });
        EXPECT_NE(uninstalled.status, 0) << uninstalled.err;
        EXPECT_TRUE(contains(uninstalled.err, c.reported)) << uninstalled.err;
        std::vector<std::string> left = c.left;
        // The record must stay as long as something it lists is left, so that a later uninstall
        // still knows about it.
        left.push_back("share/quillory/installed-files");
        std::sort(left.begin(), left.end());
        // The comparison is exact: one obstacle does not keep the other files from being removed.
        EXPECT_EQ(files_below(prefix), left);
        const std::vector<uint8_t> record = read_bytes(prefix + "/share/quillory/installed-files");
        // The record lists "bin/alert", while the file left is "bin/alert/mine", so the end from
        // "/mine" on is cut off. For the other names rfind finds nothing, and the whole name is
        // looked for.
        for (const std::string& file : c.left)
            EXPECT_TRUE(contains(std::string(record.begin(), record.end()),
                                 file.substr(0, file.rfind("/mine"))))
                << "the record no longer lists " << file;
        // Part of the files went, so the databases must be refreshed although the uninstall as a
        // whole failed.
        EXPECT_FALSE(entry_exists(prefix + "/" + installed_type)) << "the databases were not refreshed";
        EXPECT_EQ(read_bytes(outside), (std::vector<uint8_t>{'t', 'h', 'e', ' ', 'u', 's', 'e', 'r',
                                                              '\'', 's', ' ', 'o', 'w', 'n', '\n'}));
    }
}

TEST_F(MakeInstall, UninstallTakesTheRecordedDestdirAndRefusesAnother)
{
    // The user's own alert in the live /usr/local, which the staged install did not put there.
    ASSERT_TRUE(put(usr_local / "bin/alert", "#!/bin/sh\n"));
    const std::string stage = root / "stage";
    // No PREFIX is given, so the install goes to the default, /usr/local, below the staging
    // folder. The test's own /usr/local is mounted as a precaution and to see what happens there.
    ASSERT_EQ(make("install", {"DESTDIR=" + stage}, true).status, 0);
    const std::vector<std::string> staged = everything_below(stage);

    // A staging folder other than the recorded one must be refused, with the right one named in
    // the message, and the staged files must all stay.
    const program_result wrong = make("uninstall", {"DESTDIR=" + root / "wrong"}, true);
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(contains(wrong.err, "nothing was removed")) << wrong.err;
    EXPECT_TRUE(contains(wrong.err, "DESTDIR=" + stage)) << wrong.err;
    EXPECT_EQ(everything_below(stage), staged);

    // With no DESTDIR given, the uninstall must find the staging folder from what the install
    // noted. Going by the prefix alone it would look at the live /usr/local, where the user's
    // alert lies at a path that was also installed.
    const program_result plain = make("uninstall", {}, true);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(files_below(stage), std::vector<std::string>{});
    EXPECT_EQ(everything_below(usr_local.path), (std::vector<std::string>{"bin/", "bin/alert: #!/bin/sh\n"}));
}

TEST_F(MakeInstall, UninstallRemovesNothingByARecordOfAnotherPlace)
{
    struct elsewhere_case {
        const char* description;
        std::function<bool(const std::string& prefix)> place;
        std::string reported;
    };
    const elsewhere_case cases[] = {
        {"a staged tree copied into place",
         [&](const std::string& prefix) {
             // The tree is staged first and then copied to its final place, so the record within
             // the copy still speaks of the staging folder. The prefix does not exist before,
             // which makes cp create it as the copy instead of putting the copy inside it.
             return make("install", {"PREFIX=" + prefix, "DESTDIR=" + root / "stage"}).status == 0 &&
                    system(("cp -a '" + root / "stage" + prefix + "' '" + prefix + "'").c_str()) == 0;
         },
         "DESTDIR=" + root / "stage"},
        {"a record whose folder a link leads outside the prefix",
         [&](const std::string& prefix) {
             const std::string records = prefix + "/share/quillory";
             // The record is genuine and its files are in place, but its folder now lies outside
             // the prefix and is reached by a link, so it may no longer be acted on.
             return make("install", {"PREFIX=" + prefix}).status == 0 &&
                    rename(records.c_str(), (root / "records").c_str()) == 0 &&
                    symlink((root / "records").c_str(), records.c_str()) == 0;
         },
         root / "records"},
    };
    for (const elsewhere_case& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string prefix = root / c.description;
        ASSERT_TRUE(c.place(prefix));
        const std::vector<std::string> before = everything_below(root.path);
        // DESTDIR is given as empty, which says outright that the files in place are meant, so the
        // staging folder noted by the last install is not filled in.
        const program_result refused = make("uninstall", {"PREFIX=" + prefix, "DESTDIR="});
        EXPECT_NE(refused.status, 0);
        EXPECT_TRUE(contains(refused.err, "nothing was removed")) << refused.err;
        EXPECT_TRUE(contains(refused.err, c.reported)) << refused.err;
        EXPECT_EQ(everything_below(root.path), before);
    }
}

TEST_F(MakeInstall, UninstallOfAnotherPrefixDoesNotTakeTheLastInstallsDestdir)
{
    const std::string first = root / "first";
    const std::string stage = root / "stage";
    ASSERT_EQ(make("install", {"PREFIX=" + first}).status, 0);
    ASSERT_EQ(make("install", {"PREFIX=" + root / "second", "DESTDIR=" + stage}).status, 0);
    // The note in the build folder describes the second install and its staging folder. Taking
    // DESTDIR from it here would look for the first prefix below the stage, where it is not.
    const program_result uninstalled = make("uninstall", {"PREFIX=" + first});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(first), std::vector<std::string>{});
    // The staging folder and the absolute prefix are joined by plain addition. The second install
    // must not have suffered from the uninstall of the first.
    EXPECT_TRUE(entry_exists(stage + root / "second/bin/quillory-open"));
}

TEST_F(MakeInstall, ALinkedFolderThatStaysInThePrefixIsInstalledThroughAndEmptied)
{
    const std::string prefix = root / "prefix";
    ASSERT_EQ(system(("mkdir -p '" + prefix + "/share' '" + prefix + "/manuals'").c_str()), 0);
    // The target is relative to share, so it leads to manuals within the same prefix. This is the
    // allowed counterpart of the links that lead outside and are refused.
    ASSERT_EQ(symlink("../manuals", (prefix + "/share/man").c_str()), 0);
    const program_result installed = make("install", {"PREFIX=" + prefix});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(entry_exists(prefix + "/manuals/man1/Quillory.1"));
    const program_result uninstalled = make("uninstall", {"PREFIX=" + prefix});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    // The link was there before the install and stays, listed as an entry because files_below does
    // not follow it. That nothing is listed below manuals shows that the pages were removed
    // through the link.
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{"share/man"});
}

// The processes below pid, its own first.
std::vector<pid_t> process_tree(pid_t pid)
{
    std::vector<pid_t> found = {pid};
    // The list grows while it is walked, which is why the loop goes by index: adding an entry may
    // move the vector's storage. Children are added behind their parents until no process has any
    // left.
    for (size_t at = 0; at < found.size(); at++) {
        const std::string task = std::to_string(found[at]);
        const std::vector<uint8_t> listed = read_bytes("/proc/" + task + "/task/" + task + "/children");
        const std::string children(listed.begin(), listed.end());
        // The kernel writes a space after each pid, the last one too, so "12 34 " gives 12 and 34,
        // and a text without a space gives nothing.
        for (size_t start = 0, end; (end = children.find(' ', start)) != std::string::npos;
             start = end + 1)
            found.push_back(std::stoi(children.substr(start, end - start)));
    }
    return found;
}

// The installer below make once the interpreter runs it, 0 before and after.
pid_t installer_below(pid_t make_process)
{
    // /proc shows the arguments separated by zero bytes, so these are added as characters; within
    // a literal the text would end at the first of them. A child that make has just forked, or a
    // shell in between, has another command line and does not match.
    const std::string running = std::string("/usr/bin/python3") + '\0' + "desktop/installation" + '\0';
    for (pid_t pid : process_tree(make_process)) {
        const std::vector<uint8_t> bytes = read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
        if (std::string(bytes.begin(), bytes.end()).rfind(running, 0) == 0)
            return pid;
    }
    return 0;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Interrupts at moments spread over a whole install, from the installer's
// first instant on: a terminal's Ctrl-C or hang-up reaches the whole process
// group, a kill the installer alone.
TEST_F(MakeInstall, AnInterruptAtAnyMomentLeavesNoStagingFolderAndSaysSoOnce)
{
    const std::vector<std::string> settings = {"PREFIX=" + root / "prefix"};
    // The length of a whole install is measured on this machine at this moment, so that the
    // interrupts below spread over it whether the machine is fast or slow.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(make("install", settings).status, 0);
    const long whole = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
    // The note in the build folder appears in the overlay's upper layer. Its presence tells the
    // loop below that an install came to its end.
    const std::string last_install = overlay / "upper/last-install";
    const std::string interrupted = "make install: interrupted; make install again to finish\n";
    struct interrupt_case {
        const char* description;
        int number;
        bool whole_group;
    };
    const interrupt_case cases[] = {
        {"Ctrl-C", SIGINT, true},
        {"a hang-up", SIGHUP, true},
        {"SIGTERM to the installer alone", SIGTERM, false},
    };
    const int moments = 12;
    for (const interrupt_case& c : cases) {
        for (int moment = 0; moment <= moments; moment++) {
            // With 12 as the divisor there are 13 moments, the first at 0 and the last after the
            // whole measured time. If an install took 1.2 s, they would lie 0.1 s apart.
            const long delay = whole * moment / moments;
            SCOPED_TRACE(std::string(c.description) + " " + std::to_string(delay) + " µs in");
            // The note of the install before must go, so that finding one later speaks for this
            // run. On a turn where none was written, there is nothing to remove.
            ASSERT_TRUE(unlink(last_install.c_str()) == 0 || errno == ENOENT);
            program_options options = over_build(false, nullptr);
            // In a session of its own make leads a process group, so the signal sent to the group
            // below does not reach the test program.
            options.new_session = true;
            options.error_file = root / "errors";
            const pid_t make_process = start_program(make_command("install", settings), options);
            ASSERT_GT(make_process, 0);
            pid_t installer = 0;
            // The installer's start is looked for every 100 microseconds or so, because the
            // moments count from its first instant. The tries add up to at least 10 s of waiting
            // before the test gives up.
            for (int tries = 0; tries < 100000 && !installer; tries++) {
                installer = installer_below(make_process);
                if (!installer)
                    usleep(100);
            }
            ASSERT_NE(installer, 0) << "the installer did not start";
            usleep(delay);
            // A negative pid addresses the whole process group, as a terminal does; a positive one
            // reaches the single process.
            kill(c.whole_group ? -make_process : installer, c.number);
            wait_for_exit_within(make_process, 60);

            const std::vector<uint8_t> bytes = read_bytes(root / "errors");
            const std::string errors(bytes.begin(), bytes.end());
            EXPECT_FALSE(contains(errors, "Traceback")) << errors;
            const size_t said = occurrences(errors, interrupted);
            // The installer may have been done before the signal came, so the message may be
            // absent, but then the note has to be there. Twice is wrong as well, for instance when
            // a second signal handler or process also reports.
            EXPECT_LE(said, 1u) << errors;
            EXPECT_TRUE(said == 1 || entry_exists(last_install))
                << "neither interrupted nor done:\n" << errors;
            // TMPDIR points to this folder, so a staging folder left behind would be found here.
            EXPECT_EQ(folder_entries(temporary.path), std::vector<std::string>{});
            // Just the record itself may lie here, at whatever moment the install was cut off: a
            // half-written or temporary record beside it would fail this.
            EXPECT_EQ(folder_entries(root / "prefix/share/quillory"),
                      std::vector<std::string>{"installed-files"});
            // From any interrupted state a plain install must succeed. It also gives the next turn
            // a complete install to start from.
            const program_result again = make("install", settings);
            ASSERT_EQ(again.status, 0) << errors << again.err;
        }
    }
    const program_result uninstalled = make("uninstall", settings);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(root / "prefix"), std::vector<std::string>{});
}

// A Ctrl-C as the desktop entries' database is refreshed, from a wrapper that
// sends it to make's process group, then runs the real tool.
TEST_F(MakeInstall, AnInterruptLetsTheRefreshOfTheDatabasesFinish)
{
    // The wrapper has the real tool's name and comes first on PATH. After sending the interrupt it
    // sleeps 0.2 s, so that the signal takes effect before the real tool runs. It gets as far as
    // exec only if the interrupt does not end it, which is what the test wants to see.
    ASSERT_TRUE(put(overlay / "hooks/update-desktop-database",
                    "#!/bin/sh\nkill -s INT -- -\"$INTERRUPT_GROUP\"\nsleep 0.2\n"
                    "exec /usr/bin/update-desktop-database \"$@\"\n"));
    ASSERT_EQ(chmod((overlay / "hooks/update-desktop-database").c_str(), 0755), 0);
    // The setup runs in the process that becomes make, so its own pid is make's. With a new
    // session that is also the number of the process group that the wrapper signals.
    program_options options = over_build(false, [] {
        return setenv("INTERRUPT_GROUP", std::to_string(getpid()).c_str(), 1);
    });
    options.new_session = true;
    options.environment.push_back("PATH=" + overlay / "hooks" + ":" + getenv("PATH"));
    const std::string prefix = root / "prefix";
    const program_result interrupted = run_program(make_command("install", {"PREFIX=" + prefix}), options);
    EXPECT_NE(interrupted.status, 0);
    EXPECT_EQ(occurrences(interrupted.err,
                          "make install: interrupted; make install again to finish\n"),
              1u)
        << interrupted.err;
    // The interrupt must be reported above and the cache must still be complete here: it came in
    // the midst of the refresh, which has to run to its end first.
    const std::vector<uint8_t> cache = read_bytes(prefix + "/share/applications/mimeinfo.cache");
    EXPECT_TRUE(contains(std::string(cache.begin(), cache.end()), "quillory.desktop"))
        << "the database was not refreshed";
    // Nothing but the entry and the finished cache may be here; a tool cut off in its work could
    // leave a temporary file.
    EXPECT_EQ(folder_entries(prefix + "/share/applications"),
              (std::vector<std::string>{"mimeinfo.cache", "quillory.desktop"}));
}

TEST_F(MakeInstall, TheRecordInThePrefixOutlivesTheBuildFolder)
{
    const std::vector<std::string> settings = {"PREFIX=" + root / "prefix"};
    ASSERT_EQ(make("install", settings).status, 0);
    // As after make clean: the build folder no longer knows where it installed.
    ASSERT_EQ(run_over_build({"/usr/bin/find", BUILD_FOLDER, "-maxdepth", "1", "-name",
                              "last-install", "-delete"})
                  .status,
              0);
    const program_result uninstalled = make("uninstall", settings);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(root / "prefix"), std::vector<std::string>{});
}

TEST_F(MakeInstall, UninstallIsNotMisledByOtherInstallsFromTheBuildFolder)
{
    const std::vector<std::string> settings = {"PREFIX=" + root / "by make"};
    ASSERT_EQ(make("install", settings).status, 0);
    // As the tests do, and anybody may: cmake rewrites its manifest at every install.
    ASSERT_EQ(run_over_build({"/usr/bin/cmake", "--install", BUILD_FOLDER, "--prefix",
                              root / "by cmake"})
                  .status,
              0);
    ASSERT_EQ(make("uninstall", settings).status, 0);
    EXPECT_EQ(files_below(root / "by make"), std::vector<std::string>{});
    EXPECT_TRUE(entry_exists(root / "by cmake/bin/quillory-open"));
}

TEST_F(MakeInstall, UninstallKeepsWhatOthersInstalledInTheDatabases)
{
    const std::string share = root / "prefix/share";
    const std::string folders =
        "mkdir -p '" + share + "/mime/packages' '" + share + "/applications'";
    ASSERT_EQ(system(folders.c_str()), 0);
    ASSERT_TRUE(write_bytes(share + "/mime/packages/other.xml",
                            read_bytes(SOURCE_FOLDER "/desktop/quillory.xml")));
    // Another program's type, under another name.
    ASSERT_EQ(system(("sed -i 's/x-vnd.artpaint-project-file/x-other/' '" + share +
                      "/mime/packages/other.xml'")
                         .c_str()),
              0);
    const std::string other_entry = "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n"
                                    "MimeType=application/x-other;\n";
    ASSERT_TRUE(write_bytes(share + "/applications/other.desktop",
                            std::vector<uint8_t>(other_entry.begin(), other_entry.end())));

    const std::vector<std::string> settings = {"PREFIX=" + root / "prefix"};
    ASSERT_EQ(make("install", settings).status, 0);
    ASSERT_EQ(make("uninstall", settings).status, 0);
    EXPECT_TRUE(entry_exists(share + "/mime/packages/other.xml"));
    // This file is generated, so its presence shows that the database was rebuilt from what
    // remains and not simply deleted along with the project's type.
    EXPECT_TRUE(entry_exists(share + "/mime/application/x-other.xml"));
    EXPECT_FALSE(entry_exists(share + "/mime/application/x-vnd.artpaint-project-file.xml"));
    const std::vector<uint8_t> cache = read_bytes(share + "/applications/mimeinfo.cache");
    // The whole cache is compared: the other program's entry is still registered, and no line for
    // the project's type remains.
    EXPECT_EQ(std::string(cache.begin(), cache.end()),
              "[MIME Cache]\napplication/x-other=other.desktop;\n");
}

// Takes an fcntl lock on both paths, as apt takes its locks, in a child that
// lets the first go after first_seconds and ends after all_seconds: its pid
// once both are held, -1 when one could not be.
pid_t hold_apt_locks(const std::string& first, const std::string& second, int first_seconds,
                     int all_seconds)
{
    // Over this pipe the child sends one byte, 1 when both locks are held and 0 when not, so the
    // caller does not go on before the locks are in place.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The remaining fields are zero, and a length of zero means up to the end of the file, so
        // the lock covers the whole of it even while it is empty.
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const int first_lock = open(first.c_str(), O_RDWR | O_CREAT, 0640);
        const int second_lock = open(second.c_str(), O_RDWR | O_CREAT, 0640);
        // Such locks belong to a process and do not stop the process that holds them, which is why
        // a child takes them. F_SETLK fails at once on a lock held elsewhere, so the child cannot
        // hang here.
        const char held = first_lock >= 0 && second_lock >= 0 &&
                          fcntl(first_lock, F_SETLK, &whole) == 0 &&
                          fcntl(second_lock, F_SETLK, &whole) == 0;
        if (write(ready[1], &held, 1) != 1 || !held)
            _exit(1);
        sleep(first_seconds);
        // Closing the file releases its lock. The second is released when the process ends: with 1
        // and 7 as the arguments, the first goes after 1 s and the second after 7 s in all.
        close(first_lock);
        sleep(all_seconds - first_seconds);
        // _exit leaves without the cleanup that the copied test program would otherwise do on its
        // way out.
        _exit(0);
    }
    // The parent must close its copy of the writing end: if the child died without a word, the
    // read below would otherwise wait forever instead of reporting the end.
    close(ready[1]);
    char held = 0;
    const bool told = child > 0 && read(ready[0], &held, 1) == 1;
    close(ready[0]);
    if (told && held)
        return child;
    // A child that failed to get a lock is ending by itself; killing it does no harm, and it is
    // reaped either way.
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
        const program_result run = run_program({SOURCE_FOLDER "/scripts/install-deps", "test"}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // The input separates packages by mere spaces. A version in parentheses and an alternative
        // after "|" belong to the package before them, so the seven gaps must yield just two
        // commas: after "(= 13)" and after libkf5kio-dev.
        const std::string missing = "debhelper-compat (= 13), libkf6kio-dev | libkf5kio-dev, pngcheck";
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
    ASSERT_TRUE(put(apt / "sources.list", ""));
    // The one package asked for is already installed according to this file, so apt has nothing to
    // fetch. It still has to take its locks, which is all that the test needs.
    ASSERT_TRUE(put(apt / "dpkg/status", "Package: cmake\nStatus: install ok installed\n"
                                         "Version: 1.0\nArchitecture: all\nMaintainer: nobody\n"
                                         "Description: the one package asked for\n\n"));
    // Each folder and file that apt would take from the machine is redirected. The lock for
    // installing lies beside the status file, which is why the test holds the one in dpkg.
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

    // The first second keeps the package lists locked while install-deps wants to update them. The
    // other lock lasts until the seventh, so that it is still held when the install begins after
    // the update.
    const pid_t holder =
        hold_apt_locks(apt / "state/lists/lock", apt / "dpkg/lock-frontend", 1, 7);
    ASSERT_GT(holder, 0);
    program_options options;
    options.environment = {"APT_CONFIG=" + apt / "apt.conf",
                           "PATH=" + apt / "stub" + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    const program_result installed =
        run_program({SOURCE_FOLDER "/scripts/install-deps"}, options);
    // If the holder has already ended, its pid remains its own until it is reaped below, so the
    // signal cannot hit another process.
    kill(holder, SIGKILL);
    wait_for_exit(holder);
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    // The two waits are announced by different programs: this line is the script's, and the one
    // about the cache lock is apt's own, naming the file that the test holds.
    EXPECT_TRUE(contains(installed.out,
                         "Waiting for another apt to finish updating the package lists...\n"))
        << installed.out;
    EXPECT_TRUE(contains(installed.out, "Waiting for cache lock: Could not get lock " + apt /
                                            "dpkg/lock-frontend"))
        << installed.out;
    EXPECT_TRUE(contains(installed.out, "0 newly installed")) << installed.out;
}

}  // namespace
