// The installed type, desktop entry, icons and context-menu items as the
// desktop's own tools read them, and the entry launched as a desktop does.
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char project_type[] = "application/x-vnd.artpaint-project-file";

// Waits at most seconds for a child this process adopted as the subreaper;
// its exit status, -1 when it did not exit normally, -2 when none ended.
int wait_for_adopted_child(int seconds)
{
    for (int tries = 0; tries < seconds * 200; tries++) {
        int status;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR)
            return -2;
        usleep(5000);
    }
    return -2;
}

// Installs what the build folder built under prefix, staged below destdir
// when it is not empty.
program_result cmake_install(const std::string& prefix, const std::string& destdir = "")
{
    program_options options;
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
        const program_result installed = cmake_install(prefix.path);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        ASSERT_TRUE(write_bytes(prefix / "share/mime/packages/freedesktop.org.xml",
                                read_bytes("/usr/share/mime/packages/freedesktop.org.xml")));
    }

    void TearDown() override { release_dialogs(logs.path); }

    program_options desktop(const std::vector<std::string>& extra = {}) const
    {
        program_options options;
        options.folder = files.path;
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
        if (info.status != 0 || at == std::string::npos)
            return "(gio info failed: " + info.err + ")";
        const size_t start = at + label.size();
        return info.out.substr(start, info.out.find('\n', start) - start);
    }

    // The values of GROUP/KEY in an installed key file, as GLib reads it.
    std::string key_file_values(const std::string& path, const std::vector<std::string>& keys) const
    {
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
    seven_of_eight[7] = 0x02;
    ASSERT_TRUE(write_bytes(files / "almost", seven_of_eight));
    ASSERT_EQ(run_program({QUILLORY_PATH, files / "sunset.artpaint"}).status, 0);
    ASSERT_TRUE(write_bytes(files / "converted", read_bytes(files / "sunset.artpaint.png")));

    struct type_case {
        const char* name;
        const char* type;
    };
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
    const name_case cases[] = {
        {"sunset.artpaint", true},     {"/far/away/Sunset Glow.artpaint", true},
        {"SUNSET.ARTPAINT", true},     {"sunset", false},
        {"sunset.artpaint.png", false}, {"sunset.artpaint~", false},
    };
    for (const name_case& c : cases) {
        const program_result guessed = run({"/usr/bin/python3", "-c", guess, c.name});
        ASSERT_EQ(guessed.status, 0) << guessed.err;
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
    ASSERT_EQ(program_icon.rfind(icon_key, 0), 0u) << program_icon;
    program_icon = program_icon.substr(icon_key.size(), program_icon.size() - icon_key.size() - 1);
    EXPECT_NE(type_icon, "image-x-generic") << "the type shows a generic icon";

    struct icon_case {
        std::string name;
        const char* context;
    };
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
        const std::string drawings[2] = {icon.name + "-16.svg", icon.name + ".svg"};
        for (int which = 0; which < 2; which++) {
            const std::string png = files / ("rendered-" + drawings[which] + ".png");
            const program_result rendering =
                run_program({RSVG_CONVERT_PATH, "--width", "16", "--height", "16", "--output",
                             png, SOURCE_FOLDER "/desktop/icons/" + drawings[which]});
            ASSERT_EQ(rendering.status, 0) << rendering.err;
            rendered[which] = decode_png(png).rgba;
        }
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

    ASSERT_EQ(run({"/usr/bin/update-desktop-database", prefix / "share/applications"}).status, 0);
    const program_result applications = run({"/usr/bin/gio", "mime", project_type});
    EXPECT_EQ(applications.status, 0) << applications.err;
    EXPECT_NE(applications.out.find("Registered applications:\n\tquillory.desktop\n"),
              std::string::npos)
        << applications.out;
}

TEST_F(InstalledDesktop, LaunchedEntryConvertsTheSelectionOneRunAfterAnother)
{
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
    // quillory-open, adopted, at rest in its main loop meanwhile: a run for B
    // started without waiting would be below it by now, or done.
    int opener = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            for (int child : child_processes(getpid())) {
                if (command_line(child).rfind(prefix / "bin/quillory-open ", 0) == 0)
                    opener = child;
            }
            return opener > 0 && sleeps_in(opener, "do_sys_poll");
        },
        20));
    EXPECT_FALSE(process_below_names(opener, files / "B ")) << "the run for B did not wait";
    EXPECT_FALSE(entry_exists(files / "B.png")) << "the run for B did not wait";
    ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
    EXPECT_EQ(wait_for_adopted_child(20), 1) << "quillory-open, after one run failed";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(decode_png(files / "B.png").ok);
    const std::vector<alert_call> shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].arguments[0], "--warning");
    EXPECT_EQ(shown[0].arguments[1].rfind("The file:\n" + files / "BAD" + "\ndoes not appear", 0),
              0u);
    EXPECT_FALSE(entry_exists(files / "BAD.png"));
}

TEST_F(InstalledDesktop, ContextMenuItemsParseWithTheirKeys)
{
    const std::string service_menu = prefix / "share/kio/servicemenus/quillory-convert.desktop";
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
        {"reserved characters", home / "it's a \"pre$fix\" (`x`) #&|*?~<>;", ""},
        {"staged", "/opt/quillory test", home / "stage"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.description);
        const program_result installed = cmake_install(c.prefix, c.destdir);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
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

}  // namespace
