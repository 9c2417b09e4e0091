// make install and make uninstall with prefixes that the shell, the desktop's
// entries or the record could misread, and cut short in the middle of their work.
#include "tests/make_install.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A prefix as given to make, where $$ stands for one $, and where it lies.
struct prefix_case {
    const char* description;
    std::string given;
    std::string installed_at;
};

TEST_F(MakeInstall, APrefixOrDestdirReachesTheInstallerAsWritten)
{
    const std::string stage = root / "st$age `true` \"";
    const struct {
        prefix_case prefix;
        std::string destdir_given, destdir;  // none when empty
    } cases[] = {
        {{"a dollar", root / "p$$HOME", root / "p$HOME"}, "", ""},
        {{"a backtick", root / "p`true`", root / "p`true`"}, "", ""},
        {{"a double quote", root / "p\"q", root / "p\"q"}, "", ""},
        {{"a semicolon", root / "p;q", root / "p;q"}, "", ""},
        {{"a staging folder of all of them", "/opt/p$$q", "/opt/p$q"},
         root / "st$$age `true` \"", stage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.description);
        std::vector<std::string> settings = {"PREFIX=" + c.prefix.given};
        if (!c.destdir_given.empty())
            settings.push_back("DESTDIR=" + c.destdir_given);
        const std::string under = c.destdir + c.prefix.installed_at;
        const program_result installed = make("install", settings);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        EXPECT_TRUE(entry_exists(under + "/bin/quillory-open"));
        EXPECT_TRUE(entry_exists(under + "/share/quillory/installed-files"));
        const program_result validated =
            run_program({"/usr/bin/desktop-file-validate",
                         under + "/share/applications/quillory.desktop"});
        EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
        const std::vector<std::string> elsewhere = folder_entries(root.path);
        const program_result uninstalled = make("uninstall", settings);
        EXPECT_EQ(uninstalled.status, 0) << uninstalled.out << uninstalled.err;
        EXPECT_EQ(files_below(under), std::vector<std::string>{});
        EXPECT_EQ(folder_entries(root.path), elsewhere) << "something was made elsewhere";
    }
}

// Refused before anything changes, in one line that says why.
TEST_F(MakeInstall, APrefixThatTheEntriesOrTheRecordCannotHoldIsRefused)
{
    const struct {
        const char* description;
        std::string prefix;
        const char* said;
    } cases[] = {
        {"a field code's %", root / "50%off", "choose a prefix without %"},
        {"a byte that is not UTF-8", root / "p\xff", "is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const std::vector<std::string> before = everything_below(root.path);
        const program_result refused = make("install", {"PREFIX=" + c.prefix});
        EXPECT_NE(refused.status, 0);
        EXPECT_TRUE(contains(refused.err, c.said)) << refused.err;
        EXPECT_FALSE(contains(refused.err, "Traceback")) << refused.err;
        EXPECT_EQ(everything_below(root.path), before);
        EXPECT_EQ(folder_entries(temporary.path), std::vector<std::string>{});
    }
}

// The prefix named through a link to its folder: the folders that it holds
// are in the prefix, however it is named.
TEST_F(MakeInstall, APrefixReachedThroughALinkIsInstalledAndEmptied)
{
    ASSERT_EQ(mkdir((root / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (root / "link").c_str()), 0);
    const std::vector<std::string> settings = {"PREFIX=" + root / "link"};
    const program_result installed = make("install", settings);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(entry_exists(root / "real/bin/quillory-open"));
    const program_result uninstalled = make("uninstall", settings);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(root / "real"), std::vector<std::string>{});
}

// A record whose path holds a NUL, put among the others: refused in one line
// that names it, before anything is removed.
TEST_F(MakeInstall, UninstallRefusesARecordWithAPathThatNamesNoFile)
{
    const std::string prefix = root / "prefix";
    const std::vector<std::string> settings = {"PREFIX=" + prefix};
    ASSERT_EQ(make("install", settings).status, 0);
    const std::string record = prefix + "/share/quillory/installed-files";
    const char tamper[] =
        "import json, sys\n"
        "with open(sys.argv[1]) as f: record = json.load(f)\n"
        "entries = record['entries']\n"
        "entries.insert(len(entries) // 2, {'path': sys.argv[2] + '/bin/a\\0b', 'contents': ['0']})\n"
        "with open(sys.argv[1], 'w') as f: json.dump(record, f)\n";
    ASSERT_EQ(run_program({"/usr/bin/python3", "-c", tamper, record, prefix}).status, 0);
    const std::vector<std::string> before = everything_below(prefix);
    const program_result refused = make("uninstall", settings);
    EXPECT_NE(refused.status, 0);
    const std::string said = "make uninstall: " + record +
                             " is not a record of an install of Quillory: the path " + prefix +
                             "/bin/a\\0b holds a NUL\n";
    EXPECT_EQ(refused.err.substr(0, said.size()), said);
    EXPECT_FALSE(contains(refused.err, "Traceback")) << refused.err;
    EXPECT_EQ(everything_below(prefix), before);
}

// The paths that the record names, sorted, relative to the prefix.
std::vector<std::string> recorded_paths(const std::string& prefix)
{
    const char list[] =
        "import json, sys\n"
        "for entry in json.load(open(sys.argv[1]))['entries']:\n"
        "    print(entry['path'][len(sys.argv[2]) + 1:])\n";
    const program_result listed = run_program({"/usr/bin/python3", "-c", list,
                                               prefix + "/share/quillory/installed-files", prefix});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> paths;
    for (size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        paths.push_back(listed.out.substr(start, end - start));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Python's audit hook, loaded into the installer through the module search
// path, which sends the installer a Ctrl-C as it removes its third file.
const char interrupt_at_third_removal[] =
    "import os, signal, sys\n"
    "removed = 0\n"
    "def hook(event, arguments):\n"
    "    global removed\n"
    "    if event == 'os.remove':\n"
    "        removed += 1\n"
    "        if removed == 3:\n"
    "            os.kill(os.getpid(), signal.SIGINT)\n"
    "sys.addaudithook(hook)\n";

// The record after an uninstall that was stopped names exactly what is left,
// and the next uninstall removes it.
TEST_F(MakeInstall, AnUninstallCutShortLeavesARecordOfWhatIsLeft)
{
    const std::string prefix = root / "prefix";
    const std::vector<std::string> settings = {"PREFIX=" + prefix};
    ASSERT_EQ(make("install", settings).status, 0);
    const std::vector<std::string> installed = recorded_paths(prefix);
    ASSERT_TRUE(put(overlay / "hook/sitecustomize.py", interrupt_at_third_removal));
    program_options options = over_build(false, nullptr);
    options.environment.push_back("PYTHONPATH=" + overlay / "hook");
    const program_result interrupted = run_program(make_command("uninstall", settings), options);
    EXPECT_NE(interrupted.status, 0);
    EXPECT_TRUE(contains(interrupted.err, "make uninstall: interrupted")) << interrupted.err;
    std::vector<std::string> left;
    for (const std::string& path : installed) {
        if (entry_exists(prefix + "/" + path))
            left.push_back(path);
    }
    EXPECT_LT(left.size(), installed.size()) << "the uninstall was stopped before it began";
    EXPECT_EQ(recorded_paths(prefix), left) << "the record is not what is left";
    EXPECT_EQ(make("uninstall", settings).status, 0);
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{});
}

// cmake's install stopped half-way through a file by a Ctrl-C: the record
// keeps the half file as it is, so that make uninstall removes it too.
TEST_F(MakeInstall, AnInstallCutShortInTheMiddleOfAFileIsUninstalledWhole)
{
    const std::string prefix = root / "prefix";
    ASSERT_TRUE(put(overlay / "hooks/cmake",
                    "#!/bin/sh\n"
                    "[ -n \"$DESTDIR\" ] && exec /usr/bin/cmake \"$@\"\n"
                    "mkdir -p \"$4/bin\"\n"
                    "head -c 4096 \"$2/Quillory\" >\"$4/bin/Quillory\"\n"
                    "kill -s INT -- -\"$INTERRUPT_GROUP\"\n"
                    "sleep 10\n"));
    ASSERT_EQ(chmod((overlay / "hooks/cmake").c_str(), 0755), 0);
    const program_options options = with_hooks();
    const program_result interrupted =
        run_program(make_command("install", {"PREFIX=" + prefix}), options);
    EXPECT_NE(interrupted.status, 0);
    EXPECT_TRUE(contains(interrupted.err, "make install: interrupted")) << interrupted.err;
    ASSERT_EQ(read_text(prefix + "/bin/Quillory").size(), 4096u) << "no half file was left";
    const program_result uninstalled = make("uninstall", {"PREFIX=" + prefix});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{});
}

}  // namespace
