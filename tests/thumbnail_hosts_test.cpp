// The thumbnailer run by the real thumbnail services, installed in a
// temporary prefix with a desktop session's folders of its own, the prefix
// the only data folder, so that nothing installed on the machine plays a
// part: Thunar's tumbler on a private session bus, and GNOME's thumbnail
// factory, which runs thumbnailers in a sandbox that sees only /usr.
#include "tests/png_reading.h"
#include "tests/preview_session.h"
#include "tools/project_builder.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char python[] = "/usr/bin/python3";
const char tumblerd[] = "/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd";
const char project_type[] = "application/x-vnd.artpaint-project-file";

bool is_executable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Left half opaque red, right half half-transparent blue (words A R G B): on
// 300 x 150 the halves' border falls on a pixel border at 128 and at 256.
uint32_t two_halves(uint32_t x, uint32_t)
{
    return x < 150 ? 0xFFFF0000u : 0x800000FFu;
}

class ThumbnailHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        const program_result install = start_preview_session(&desktop, CMAKE_COMMAND, BUILD_FOLDER);
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        // Copied off a BeOS disk: no extension, known by its bytes alone; a
        // name as people write them, which the services pass on unharmed.
        project = session / "files/Mum's picture";
        project_layout layout;
        layout.width = 300;
        layout.height = 150;
        layout.pixels = pixel_bytes(300, 150, two_halves);
        layout.opacity_bits = float_bits(1.0f);
        ASSERT_TRUE(write_bytes(project, build_project(layout)));
        uri = file_uri(project);
    }

    static std::string file_uri(const std::string& path)
    {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string text = uri ? uri : "";
        g_free(uri);
        return text;
    }

    // Where the freedesktop.org cache keeps the preview of uri in this flavour.
    std::string cached_preview(const std::string& flavour) const
    {
        gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
        const std::string path = session / ("cache/thumbnails/" + flavour + "/" + digest + ".png");
        g_free(digest);
        return path;
    }

    program_options session_options() const
    {
        program_options options = preview_session_options(desktop);
        // The thumbnailer entry names the program by its path.
        options.environment.push_back("PATH=/usr/bin:/bin");
        return options;
    }

    // The cached preview must be the thumbnailer's own, pixel for pixel.
    void expect_preview_of_size(const std::string& cached, uint32_t size, uint32_t width,
                                uint32_t height)
    {
        const decoded_png preview = decode_png(cached);
        ASSERT_TRUE(preview.ok) << cached;
        EXPECT_EQ(preview.width, width);
        EXPECT_EQ(preview.height, height);
        const std::string direct = session / "direct.png";
        const program_result run =
            run_program({THUMBNAILER_PATH, "-s", std::to_string(size), project, direct});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(preview.rgba, decode_png(direct).rgba);
        // The thumbnail cache's record of which file the preview is of.
        bool names_the_file = false;
        for (const png_chunk& chunk : png_chunks(read_bytes(cached))) {
            if (chunk.type == "tEXt" && text_of(chunk.data) == "Thumb::URI" + std::string(1, '\0') + uri)
                names_the_file = true;
        }
        EXPECT_TRUE(names_the_file);
    }

    preview_session desktop;
    const scratch_folder& session = desktop.folders;
    scratch_folder stage;
    std::string project, uri;
};

TEST_F(ThumbnailHosts, TumblerCachesANormalPreview)
{
    ASSERT_TRUE(is_executable(tumblerd)) << "tumbler is not installed (scripts/install-deps)";
    const program_result run =
        run_program({"/usr/bin/timeout", "60", "/usr/bin/dbus-run-session", "--", python,
                     TUMBLER_QUEUE_SCRIPT, tumblerd, project, "normal"},
                    session_options());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("content type ") + project_type + "\n"), std::string::npos)
        << run.out;
    expect_preview_of_size(cached_preview("normal"), 128, 128, 64);
}

TEST_F(ThumbnailHosts, GnomeFactoryMakesALargePreviewInItsSandbox)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "no private mount namespace can be made here";
    struct stat status;
    if (stat("/usr/local", &status) != 0 || !S_ISDIR(status.st_mode))
        GTEST_SKIP() << "there is no /usr/local folder to mount the prefix over";

    // Installed for /usr/local, staged in a folder that takes its place.
    const program_result install =
        install_with_type_database(CMAKE_COMMAND, BUILD_FOLDER, "/usr/local", stage.path);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string usr_local = stage / "usr/local";
    program_options options = session_options();
    options.environment.push_back("XDG_DATA_DIRS=/usr/local/share");
    // The factory's settings are described by the desktop's own schemas.
    options.environment.push_back("GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas");
#ifdef QUILLORY_SANITIZED
    // The sandbox's system call filter refuses the tracing that the leak
    // checker needs at exit; the other sanitizer checks stay on.
    options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    const std::string log = session / "factory.log";
    // The sandbox sees /usr alone: the staged prefix takes the place of /usr/local there.
    const int exit_status = run_in_child([&] {
        if (enter_private_mounts() != 0 ||
            mount(usr_local.c_str(), "/usr/local", nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return 125;
        const program_result run = run_program(
            {"/usr/bin/timeout", "60", python, GNOME_THUMBNAIL_SCRIPT, project}, options);
        const std::string text = run.out + run.err;
        write_bytes(log, std::vector<uint8_t>(text.begin(), text.end()));
        return run.status;
    });
    const std::string output = text_of(read_bytes(log));
    ASSERT_EQ(exit_status, 0) << output;
    EXPECT_NE(output.find(std::string("content type ") + project_type + "\n"), std::string::npos)
        << output;
    expect_preview_of_size(cached_preview("large"), 256, 256, 128);
}

}  // namespace
