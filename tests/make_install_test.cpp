// `make install` and `make uninstall`: what they put where, what they refuse,
// what they remove and keep, and interrupts at any moment.
#include "tests/make_install.h"
#include "tests/test_support.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ftw.h>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// make install needs a finished build: without one it says so, and neither
// configures nor builds (nor installs packages), so that `sudo make install`
// never writes into a user's build folder.
TEST(MakeInstallWithoutABuild, SaysToRunMakeFirstAndMakesNothing)
{
    // Both folders start empty, so whatever is found in them afterwards was made by this run.
    // BUILD points away from the real build folder, which is why this test can do without the
    // fixture's mount namespace.
    scratch_folder build, prefix;
    const program_result installed =
        run_program({"/usr/bin/make", "--no-print-directory", "-C", SOURCE_FOLDER, "install",
                     "BUILD=" + build.path, "PREFIX=" + prefix.path});
    EXPECT_NE(installed.status, 0);
    EXPECT_EQ(installed.out, "");
    // Looking for the message backwards from position 0 finds it only at the very start. The rest
    // of the error text is left open, because make adds a line of its own when a recipe fails.
    EXPECT_EQ(installed.err.rfind(
                  "install: nothing is built in " + build.path + "/: run make first\n", 0),
              0u)
        << installed.err;
    EXPECT_EQ(folder_entries(build.path), std::vector<std::string>{});
    EXPECT_EQ(folder_entries(prefix.path), std::vector<std::string>{});
}

// Paths relative to the prefix. The install test looks each of them up and does not mind further
// files, so a newly installed file is checked only once it is added here.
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

// This file is not installed itself: update-mime-database makes it from
// share/mime/packages/quillory.xml. That it is gone after an uninstall therefore shows that the
// database was refreshed, not just that files were deleted.
const char installed_type[] = "share/mime/application/x-vnd.artpaint-project-file.xml";

TEST_F(MakeInstall, InstallsUnderThePrefixAndUninstallLeavesOnlyFolders)
{
    // installed_under is where the files really land, DESTDIR followed by PREFIX: root/stage and
    // /usr/local give root/stage/usr/local. Without a DESTDIR it is the prefix itself.
    struct install_case {
        const char* description;
        std::string destdir;  // empty: none
        std::string prefix;
        std::string installed_under;
        bool databases_refreshed;
    };
    const install_case cases[] = {
        {"in place", "", root / "prefix", root / "prefix", true},
        {"staged", root / "stage", "/usr/local", root / "stage/usr/local", false},
    };
    // Other programs' files in the live /usr/local, whose databases a staged
    // install and uninstall leave as they are, not yet made.
    const std::vector<uint8_t> icon = read_bytes(BUILD_FOLDER "/desktop/icons/16x16/quillory.png");
    // Each of the three databases gets something to be built from, here and in the next two files.
    // A refresh that strayed into the live folder would then write new files there and differ from
    // live_before.
    ASSERT_TRUE(write_text(usr_local / "share/mime/packages/other.xml",
                    "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/"
                    "standards/shared-mime-info\"><mime-type type=\"application/x-other\">"
                    "<glob pattern=\"*.other\"/></mime-type></mime-info>\n"));
    ASSERT_TRUE(write_text(usr_local / "share/applications/other.desktop",
                    "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n"
                    "MimeType=application/x-other;\n"));
    ASSERT_TRUE(write_text(usr_local / "share/icons/hicolor/16x16/apps/other.png",
                    std::string(icon.begin(), icon.end())));
    const std::vector<std::string> live_before = everything_below(usr_local.path);

    for (const install_case& c : cases) {
        SCOPED_TRACE(c.description);
        // Only the staged case has /usr/local as its prefix, so only there is usr_local mounted
        // over the real folder. The other case installs below root and needs no such cover.
        const bool staged = !c.destdir.empty();
        const std::vector<std::string> settings = {"PREFIX=" + c.prefix, "DESTDIR=" + c.destdir};
        const program_result installed = make("install", settings, staged);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        const std::vector<std::string> files = files_below(c.installed_under);
        for (const char* file : installed_files)
            EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
        // The check works both ways: in place a missing cache fails, and staged a cache that was
        // made fails.
        for (const char* database : {"share/mime/mime.cache", "share/applications/mimeinfo.cache",
                                     "share/icons/hicolor/icon-theme.cache"})
            EXPECT_EQ(entry_exists(c.installed_under + "/" + database), c.databases_refreshed)
                << database;
        EXPECT_EQ(everything_below(usr_local.path), live_before) << "after make install";

        const program_result uninstalled = make("uninstall", settings, staged);
        ASSERT_EQ(uninstalled.status, 0) << uninstalled.out << uninstalled.err;
        // Looks through the whole of root rather than installed_under, so a file put beside the
        // expected place is found as well. The refreshed caches have to be gone too, not only the
        // installed files.
        EXPECT_EQ(files_below(root.path), std::vector<std::string>{});
        EXPECT_EQ(everything_below(usr_local.path), live_before) << "after make uninstall";
        // The folders that the README says stay.
        for (const char* folder :
             {"bin", "share/applications", "share/icons/hicolor/16x16/apps",
              "share/icons/hicolor/scalable/mimetypes", "share/kio/servicemenus",
              "share/man/man1", "share/mime/packages", "share/nemo/actions", "share/quillory",
              "share/thumbnailers"}) {
            // lstat does not follow links, so a link to a folder would not pass for the folder.
            struct stat status;
            EXPECT_TRUE(lstat((c.installed_under + "/" + folder).c_str(), &status) == 0 &&
                        S_ISDIR(status.st_mode))
                << folder;
        }
    }
    // The first case has already emptied this prefix, its record included, so this uninstall has
    // nothing to go by and must fail rather than report success.
    EXPECT_NE(make("uninstall", {"PREFIX=" + root / "prefix"}).status, 0)
        << "a second uninstall found something to remove";
}

TEST_F(MakeInstall, InstallRefusesWhatItDidNotInstallBeforeChangingAnything)
{
    // place runs before the prefix exists and has to make it along with the obstacle. named is the
    // path that the refusal must mention, which for a linked folder is the file to be installed
    // through it, not the link.
    struct in_the_way_case {
        const char* description;
        std::function<bool(const std::string& prefix)> place;
        const char* named;  // relative to the prefix
    };
    const in_the_way_case cases[] = {
        {"another program's alert",
         [](const std::string& prefix) { return write_text(prefix + "/bin/alert", "#!/bin/sh\n"); },
         "bin/alert"},
        {"another program's manual page",
         [](const std::string& prefix) {
             return write_text(prefix + "/share/man/man1/alert.1", ".TH ALERT 1\n");
         },
         "share/man/man1/alert.1"},
        {"a folder",
         [](const std::string& prefix) { return write_text(prefix + "/bin/Quillory/inside", "x"); },
         "bin/Quillory"},
        {"a link",
         [](const std::string& prefix) {
             // The file keep is there only to bring the bin folder into being, as symlink makes no
             // folders. Its own name is in nobody's way.
             return write_text(prefix + "/bin/keep", "") &&
                    symlink("/usr/bin/true", (prefix + "/bin/quillory-open").c_str()) == 0;
         },
         "bin/quillory-open"},
        {"a file where a folder is needed",
         [](const std::string& prefix) { return write_text(prefix + "/share/thumbnailers", "x"); },
         "share/thumbnailers"},
        {"a record that is none",
         [](const std::string& prefix) {
             // The text is no JSON, so it cannot be read as a record and must be left as it is
             // instead of being overwritten.
             return write_text(prefix + "/share/quillory/installed-files", "mine\n");
         },
         "share/quillory/installed-files"},
        // A sibling whose name starts with the prefix's is outside it too.
        {"a linked folder that leads outside the prefix",
         [](const std::string& prefix) {
             // The file written first lies in the sibling folder, so the prefix and its share
             // folder have to be made one after the other before the link can be placed. For a
             // prefix /a/b the sibling is /a/b-elsewhere, which a bare comparison of the first
             // characters would take to be inside.
             return write_text(prefix + "-elsewhere/keep", "") && mkdir(prefix.c_str(), 0755) == 0 &&
                    mkdir((prefix + "/share").c_str(), 0755) == 0 &&
                    symlink((prefix + "-elsewhere").c_str(), (prefix + "/share/man").c_str()) == 0;
         },
         "share/man/man1/Quillory.1"},
        {"the record's folder a link that leads outside the prefix",
         [](const std::string& prefix) {
             return write_text(prefix + "-elsewhere/keep", "") && mkdir(prefix.c_str(), 0755) == 0 &&
                    mkdir((prefix + "/share").c_str(), 0755) == 0 &&
                    symlink((prefix + "-elsewhere").c_str(), (prefix + "/share/quillory").c_str()) == 0;
         },
         "share/quillory/installed-files"},
    };
    for (const in_the_way_case& c : cases) {
        SCOPED_TRACE(c.description);
        // The description serves as the folder's name, so every prefix here has spaces in it and
        // some have an apostrophe. The install has to cope with both on their way through make.
        const std::string prefix = root / c.description;
        ASSERT_TRUE(c.place(prefix));
        // The snapshot takes in all of root, because two of the cases lead into a folder beside
        // the prefix, where a stray write would otherwise go unseen. It holds the contents of
        // files too, so an overwritten file shows.
        const std::vector<std::string> before = everything_below(root.path);
        const program_result refused = make("install", {"PREFIX=" + prefix});
        EXPECT_NE(refused.status, 0);
        EXPECT_TRUE(contains(refused.err, prefix + "/" + c.named)) << refused.err;
        // The advice to remove the files or choose another PREFIX is looked for only where an
        // ordinary path is in the way, not in the two cases that name the record.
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
    // Nothing has changed since the first install, so every file is still as recorded and may be
    // replaced.
    const program_result again = make("install", settings);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string page = root / "prefix/share/man/man1/Quillory.1";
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
    // The record is JSON with a list named entries, each with a path and the SHA-256 digests of
    // its contents. As the digest is taken from the real file, a comparison of contents would
    // accept the planted entry, and only its path can give uninstall a reason to refuse it.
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
    // The file lies beside the prefixes, one level up from each, so that a planted path such as
    // prefix/../outside leads to it.
    const std::string outside = root / "outside";
    ASSERT_TRUE(write_text(outside, "the user's own\n"));
    // tamper runs between install and uninstall, and left lists what must remain because of it.
    // reported is a part of the error text, and read_only_pages has the manual pages mounted
    // read-only for the uninstall.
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
             // The name alert stays but is a folder now, with a file of the user's in it.
             // Uninstall must remove neither.
             return unlink((prefix + "/bin/alert").c_str()) == 0 &&
                    write_text(prefix + "/bin/alert/mine", "x");
         },
         {"bin/alert/mine"}, "bin/alert", false},
        {"a file replaced by a link to the same contents",
         [&](const std::string& prefix) {
             const std::string page = prefix + "/share/man/man1/alert.1";
             // Read through the link, the page still has its recorded contents. Only a look at the
             // entry itself tells that it is no longer the installed file.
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
             // As text this path begins with the prefix, yet it resolves to root/outside, so
             // comparing the beginnings alone would let the user's file be deleted.
             return add_to_record(prefix + "/share/quillory/installed-files",
                                  prefix + "/../outside", outside) == 0;
         },
         {}, "/../outside", false},
        {"an entry below a linked folder that leads outside the prefix",
         [&](const std::string& prefix) {
             // The link leads to root, so share/elsewhere/outside is the user's file again, this
             // time without any dots in the path. The link itself is not in the record's entries
             // and has to stay, which is why it is listed as left.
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
        // The description names the folder here as well. The tampering commands put the path
        // between single quotes for the shell, so a description in this table must not contain an
        // apostrophe.
        const std::string prefix = root / c.description;
        const std::vector<std::string> settings = {"PREFIX=" + prefix};
        ASSERT_EQ(make("install", settings).status, 0);
        ASSERT_TRUE(c.tamper(prefix));
        const std::string pages = prefix + "/share/man/man1";
        const program_result uninstalled =
            make("uninstall", settings, false, [pages, c] {
                // This runs last in the uninstall's own namespace, so the read-only mount touches
                // neither the install before it nor the clean-up after it. Two mounts are needed:
                // Linux ignores MS_RDONLY when a bind mount is first made, and takes it only when
                // that mount is remounted. Without read_only_pages the result is 0 at once and
                // nothing is mounted.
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
        // The record must outlive an uninstall that could not finish, since a later one needs it.
        // files_below gives its list sorted, so the expected one is sorted after the record is
        // added.
        left.push_back("share/quillory/installed-files");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(files_below(prefix), left);
        const std::vector<uint8_t> record = read_bytes(prefix + "/share/quillory/installed-files");
        // The record lists the installed path, not what the user put below it: bin/alert/mine is
        // cut to bin/alert. For names without /mine, rfind gives npos and the whole name is looked
        // for.
        for (const std::string& file : c.left)
            EXPECT_TRUE(contains(std::string(record.begin(), record.end()),
                                 file.substr(0, file.rfind("/mine"))))
                << "the record no longer lists " << file;
        // Even an uninstall that ends with an error has to refresh the databases for the files it
        // did remove.
        EXPECT_FALSE(entry_exists(prefix + "/" + installed_type)) << "the databases were not refreshed";
        EXPECT_EQ(read_bytes(outside), (std::vector<uint8_t>{'t', 'h', 'e', ' ', 'u', 's', 'e', 'r',
                                                              '\'', 's', ' ', 'o', 'w', 'n', '\n'}));
    }
}

TEST_F(MakeInstall, UninstallTakesTheRecordedDestdirAndRefusesAnother)
{
    // The user's own alert in the live /usr/local, which the staged install did not put there.
    ASSERT_TRUE(write_text(usr_local / "bin/alert", "#!/bin/sh\n"));
    const std::string stage = root / "stage";
    // The third argument puts usr_local in place of /usr/local, for the install and for both
    // uninstalls below. What make notes in the build folder lasts from one call to the next,
    // because each namespace mounts the same upper folder of the overlay.
    ASSERT_EQ(make("install", {"DESTDIR=" + stage}, true).status, 0);
    const std::vector<std::string> staged = everything_below(stage);

    // Nothing was installed under this DESTDIR. The refusal must name the one that was recorded,
    // so that the user can give it, and must leave the stage as it was.
    const program_result wrong = make("uninstall", {"DESTDIR=" + root / "wrong"}, true);
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(contains(wrong.err, "nothing was removed")) << wrong.err;
    EXPECT_TRUE(contains(wrong.err, "DESTDIR=" + stage)) << wrong.err;
    EXPECT_EQ(everything_below(stage), staged);

    // Without a DESTDIR the recorded one is taken. An uninstall that went to /usr/local instead
    // would come upon the user's bin/alert, which the last check expects unchanged.
    const program_result plain = make("uninstall", {}, true);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(files_below(stage), std::vector<std::string>{});
    EXPECT_EQ(everything_below(usr_local.path), (std::vector<std::string>{"bin/", "bin/alert: #!/bin/sh\n"}));
}

TEST_F(MakeInstall, UninstallRemovesNothingByARecordOfAnotherPlace)
{
    // place has to leave a record below the prefix that does not belong to that place, and
    // reported is the place that the refusal must name.
    struct elsewhere_case {
        const char* description;
        std::function<bool(const std::string& prefix)> place;
        std::string reported;
    };
    const elsewhere_case cases[] = {
        {"a staged tree copied into place",
         [&](const std::string& prefix) {
             // The prefix is an absolute path, so the staged tree lies at root/stage followed by
             // all of it. It must not exist yet: cp would then copy the tree into it instead of
             // making it. The copied record still names the DESTDIR it was installed with.
             return make("install", {"PREFIX=" + prefix, "DESTDIR=" + root / "stage"}).status == 0 &&
                    system(("cp -a '" + root / "stage" + prefix + "' '" + prefix + "'").c_str()) == 0;
         },
         "DESTDIR=" + root / "stage"},
        {"a record whose folder a link leads outside the prefix",
         [&](const std::string& prefix) {
             // The record itself is unchanged and only its folder has moved, with a link in the
             // old place. Uninstall can still read it there, and must notice that it really lies
             // outside the prefix.
             const std::string records = prefix + "/share/quillory";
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
        // DESTDIR is given as empty, not left out: left out, the one recorded by the last install
        // could be taken, and the uninstall would go to the stage instead of the prefix under
        // test.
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
    // The build folder now remembers this second install with its DESTDIR. The uninstall below
    // names only the first prefix and would find nothing if that DESTDIR were put before it.
    ASSERT_EQ(make("install", {"PREFIX=" + root / "second", "DESTDIR=" + stage}).status, 0);
    const program_result uninstalled = make("uninstall", {"PREFIX=" + first});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(first), std::vector<std::string>{});
    // The stage is followed by the whole absolute path of the second prefix. Its files must still
    // be there.
    EXPECT_TRUE(entry_exists(stage + root / "second/bin/quillory-open"));
}

TEST_F(MakeInstall, ALinkedFolderThatStaysInThePrefixIsInstalledThroughAndEmptied)
{
    const std::string prefix = root / "prefix";
    ASSERT_EQ(system(("mkdir -p '" + prefix + "/share' '" + prefix + "/manuals'").c_str()), 0);
    // The target is relative to the folder the link is in, so ../manuals seen from share is the
    // manuals folder of the prefix. The link thus never leaves the prefix, unlike those that
    // install refuses.
    ASSERT_EQ(symlink("../manuals", (prefix + "/share/man").c_str()), 0);
    const program_result installed = make("install", {"PREFIX=" + prefix});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(entry_exists(prefix + "/manuals/man1/Quillory.1"));
    const program_result uninstalled = make("uninstall", {"PREFIX=" + prefix});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    // Only the user's link is left. files_below lists it as an entry without following it, and the
    // pages below manuals have to be gone.
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{"share/man"});
}

// The installer below make once the interpreter runs it, 0 before and after.
pid_t installer_below(pid_t make_process)
{
    // In /proc the arguments of a command line each end in a zero byte. The zeros are added as
    // characters because a string literal would be cut off at the first one, and the last zero
    // keeps a longer script name from matching. Until the new process has become the interpreter,
    // it shows another command line and is passed over.
    const std::string running = std::string("/usr/bin/python3") + '\0' + "tools/installation" + '\0';
    for (int pid : processes_below(make_process)) {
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
    // This install is left in peace and has two uses: its time is the span over which the
    // interrupts are spread, and it gives the prefix a record that every later round must keep.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(make("install", settings).status, 0);
    const long whole = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
    // What make writes to the build folder inside the namespace lands in the overlay's upper
    // folder, where the test can see and delete it from outside.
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
            // The 13 moments run from 0 to the whole time: with an install of 600000 µs, moment 3
            // gives 150000 µs. Multiplying before dividing keeps the steps even. The time measured
            // includes the start of make, so the last moments may come after the installer is
            // done.
            const long delay = whole * moment / moments;
            SCOPED_TRACE(std::string(c.description) + " " + std::to_string(delay) + " µs in");
            // With the note gone, finding it after a round proves that this very round finished.
            // That it is missing already is no error, since an interrupted round may have left
            // none.
            ASSERT_TRUE(unlink(last_install.c_str()) == 0 || errno == ENOENT);
            program_options options = over_build(false, nullptr);
            // In a session of its own make leads its process group, whose number is then its
            // process number. The signal to the group reaches make and its children but not this
            // test.
            options.new_session = true;
            options.error_file = root / "errors";
            const pid_t make_process = start_program(make_command("install", settings), options);
            ASSERT_GT(make_process, 0);
            pid_t installer = 0;
            // Up to 100000 looks with 100 µs between them, so at least ten seconds for the
            // installer to appear. The delay is counted from the moment it is found, not from the
            // start of make.
            for (int tries = 0; tries < 100000 && !installer; tries++) {
                installer = installer_below(make_process);
                if (!installer)
                    usleep(100);
            }
            ASSERT_NE(installer, 0) << "the installer did not start";
            usleep(delay);
            // A negative number makes kill address the process group. The installer alone gets the
            // signal in the third case, and make then only sees its command end.
            kill(c.whole_group ? -make_process : installer, c.number);
            wait_for_exit_within(make_process, 60);

            const std::vector<uint8_t> bytes = read_bytes(root / "errors");
            const std::string errors(bytes.begin(), bytes.end());
            EXPECT_FALSE(contains(errors, "Traceback")) << errors;
            const size_t said = occurrences(errors, interrupted);
            // A signal to the group arrives at several processes, yet the message may appear only
            // once. It may also be missing, if the signal came too late, but then the note must
            // show a finished install.
            EXPECT_LE(said, 1u) << errors;
            EXPECT_TRUE(said == 1 || entry_exists(last_install))
                << "neither interrupted nor done:\n" << errors;
            // TMPDIR leads to this folder, so a staging folder left behind by the interrupted run
            // would show here.
            EXPECT_EQ(folder_entries(temporary.path), std::vector<std::string>{});
            // The record is there from the first install on, and no half-written copy may lie
            // beside it.
            EXPECT_EQ(folder_entries(root / "prefix/share/quillory"),
                      std::vector<std::string>{"installed-files"});
            // The message promises that another install finishes the work. Files that the
            // interrupted run had already replaced must therefore not count as somebody else's.
            const program_result again = make("install", settings);
            ASSERT_EQ(again.status, 0) << errors << again.err;
        }
    }
    // After all the rounds the record must still account for every file, or something would be
    // left in the prefix.
    const program_result uninstalled = make("uninstall", settings);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(files_below(root / "prefix"), std::vector<std::string>{});
}

// A Ctrl-C as the desktop entries' database is refreshed, from a wrapper that
// sends it to make's process group, then runs the real tool.
TEST_F(MakeInstall, AnInterruptLetsTheRefreshOfTheDatabasesFinish)
{
    // INTERRUPT_GROUP comes from with_hooks and holds make's process group. The pause gives the
    // signal time to arrive before the real tool starts. If the signal ended the wrapper as well,
    // the tool would never run and the cache checked below would be missing.
    ASSERT_TRUE(write_text(overlay / "hooks/update-desktop-database",
                    "#!/bin/sh\nkill -s INT -- -\"$INTERRUPT_GROUP\"\nsleep 0.2\n"
                    "exec /usr/bin/update-desktop-database \"$@\"\n"));
    ASSERT_EQ(chmod((overlay / "hooks/update-desktop-database").c_str(), 0755), 0);
    const program_options options = with_hooks();
    const std::string prefix = root / "prefix";
    const program_result interrupted = run_program(make_command("install", {"PREFIX=" + prefix}), options);
    EXPECT_NE(interrupted.status, 0);
    EXPECT_EQ(occurrences(interrupted.err,
                          "make install: interrupted; make install again to finish\n"),
              1u)
        << interrupted.err;
    // The entry's name in the cache shows that the real tool ran to its end after the interrupt,
    // although the install as a whole reports failure.
    const std::vector<uint8_t> cache = read_bytes(prefix + "/share/applications/mimeinfo.cache");
    EXPECT_TRUE(contains(std::string(cache.begin(), cache.end()), "quillory.desktop"))
        << "the database was not refreshed";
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
    // The other package starts as a copy of this program's own description, and sed then changes
    // the type's name. It is valid input for the database and differs in the one thing that the
    // checks look for.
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
    // The packages file is the other program's source, while this one is generated from it. Both
    // have to be there, so uninstall must build the database anew without this program's type and
    // not simply delete it.
    EXPECT_TRUE(entry_exists(share + "/mime/application/x-other.xml"));
    EXPECT_FALSE(entry_exists(share + "/mime/application/x-vnd.artpaint-project-file.xml"));
    const std::vector<uint8_t> cache = read_bytes(share + "/applications/mimeinfo.cache");
    // The cache is compared as a whole: a line for this program's own type left over from the
    // install would fail, as would a cache that lost the other program's entry.
    EXPECT_EQ(std::string(cache.begin(), cache.end()),
              "[MIME Cache]\napplication/x-other=other.desktop;\n");
}

// An interrupt that comes while Python runs a finaliser (Popen's, as a
// finished command's object goes) cannot end the run there: it is kept,
// without a traceback, and ends the run at the next point that looks.
TEST(Installer, AnInterruptLostInAFinaliserEndsTheRunAtTheNextLook)
{
    // The installer has no .py ending, so a source loader is named for it outright. The object
    // made by Finalised() has no other reference and goes at once, so its interrupt is raised
    // inside the finaliser, where Python hands it to unraisablehook instead of passing it on.
    // take_pending_interrupt must then raise it again, which prints "ended"; were it forgotten,
    // "lost" would be printed.
    const char* script =
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.SourceFileLoader('installation', sys.argv[1])\n"
        "spec = importlib.util.spec_from_loader('installation', loader)\n"
        "installation = importlib.util.module_from_spec(spec)\n"
        "loader.exec_module(installation)\n"
        "sys.unraisablehook = installation.keep_lost_interrupt\n"
        "installation.Interrupts.held = 0\n"
        "class Finalised:\n"
        "    def __del__(self):\n"
        "        raise KeyboardInterrupt\n"
        "Finalised()\n"
        "try:\n"
        "    installation.take_pending_interrupt()\n"
        "    print('lost')\n"
        "except KeyboardInterrupt:\n"
        "    print('ended')\n";
    const program_result run =
        run_program({"/usr/bin/python3", "-c", script, SOURCE_FOLDER "/tools/installation"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ended\n");
    // Python's default hook would write the ignored exception here, so the empty text shows that
    // the installer's hook kept it silently.
    EXPECT_EQ(run.err, "");
}

}  // namespace
