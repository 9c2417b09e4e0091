// Previews in Dolphin: KIO's PreviewJob, asked as Dolphin asks it, finds the
// thumbnail plugin in a temporary installation through Qt's plugin path and
// the type through the installation's MIME database, and runs it in KDE's
// own thumbnail worker, on a private session bus and without a display. The
// installation is the only data folder and holds the only thumbnail plugins,
// so that a Quillory installed on the machine plays no part.
#include "tests/png_reading.h"
#include "tests/preview_session.h"
#include "tools/project_builder.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char project_type[] = "application/x-vnd.artpaint-project-file";

// A colour of its own in each quarter (words A R G B), two of them partly
// transparent: on 300 x 150 the quarters' borders fall on pixel borders of a
// 256 preview, so its corners keep the colours exactly.
uint32_t four_quarters(uint32_t x, uint32_t y)
{
    if (y < 75)
        return x < 150 ? 0xFFFF0000u : 0x800000FFu;
    return x < 150 ? 0xFF00FF00u : 0x40FFFFFFu;
}

project_layout four_quarters_layout()
{
    project_layout layout;
    layout.width = 300;
    layout.height = 150;
    layout.pixels = pixel_bytes(300, 150, four_quarters);
    layout.opacity_bits = float_bits(1.0f);
    return layout;
}

class DolphinPreview : public ::testing::Test {
protected:
    void SetUp() override
    {
        const program_result install = start_preview_session(&desktop, CMAKE_COMMAND, BUILD_FOLDER);
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        struct stat status;
        hide_qt_plugins = stat(QT_OWN_THUMBNAIL_FOLDER, &status) == 0;
        if (hide_qt_plugins && !private_mounts_available() &&
            access(QT_OWN_THUMBNAIL_FOLDER "/quillorythumbnail.so", F_OK) == 0)
            GTEST_SKIP() << "an installed plugin in " QT_OWN_THUMBNAIL_FOLDER " would be tested, "
                            "and no private mount namespace can hide it";
    }

    // The session knows the prefix as a KDE user with another prefix sets it up.
    program_options session_options() const
    {
        program_options options = preview_session_options(desktop);
        options.environment.push_back("QT_PLUGIN_PATH=" + desktop.prefix / QT_PLUGIN_FOLDER);
        options.environment.push_back("QT_QPA_PLATFORM=offscreen");
        // An empty folder in place of Qt's own thumbnail plugins, where mounts allow.
        if (hide_qt_plugins && private_mounts_available()) {
            const std::string empty = no_plugins.path;
            options.setup = [empty] {
                return enter_private_mounts() == 0 &&
                               mount(empty.c_str(), QT_OWN_THUMBNAIL_FOLDER, nullptr, MS_BIND,
                                     nullptr) == 0
                           ? 0
                           : 1;
            };
        }
        return options;
    }

    // Asks for a size x size preview of the project at path, into output.
    program_result ask_for_preview(const std::string& path, int size, const std::string& output)
    {
        return run_program({"/usr/bin/timeout", "60", "/usr/bin/dbus-run-session", "--",
                            KIO_PREVIEW_PATH, std::to_string(size), path, output},
                           session_options());
    }

    preview_session desktop;
    const scratch_folder& session = desktop.folders;
    scratch_folder no_plugins;
    bool hide_qt_plugins = false;
};

TEST_F(DolphinPreview, ShowsTheThumbnailersPreviewOfAProject)
{
    // Copied off a BeOS disk: no extension, known by its bytes alone.
    const std::string project = session / "files/Mum's picture";
    ASSERT_TRUE(write_bytes(project, build_project(four_quarters_layout())));
    const std::string output = session / "preview.png";
    const program_result run = ask_for_preview(project, 256, output);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("content type ") + project_type + "\n"), std::string::npos)
        << run.out;

    const decoded_png preview = decode_png(output);
    ASSERT_TRUE(preview.ok);
    ASSERT_EQ(preview.width, 256u);
    ASSERT_EQ(preview.height, 128u);
    const auto pixel = [&](uint32_t x, uint32_t y) {
        const uint8_t* at = &preview.rgba[((size_t)y * preview.width + x) * 4];
        return std::vector<uint8_t>(at, at + 4);
    };
    EXPECT_EQ(pixel(0, 0), std::vector<uint8_t>({0xFF, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(pixel(255, 0), std::vector<uint8_t>({0x00, 0x00, 0xFF, 0x80}));
    EXPECT_EQ(pixel(0, 127), std::vector<uint8_t>({0x00, 0xFF, 0x00, 0xFF}));
    EXPECT_EQ(pixel(255, 127), std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0x40}));
    // The same preview as the one that the GTK file managers show.
    const std::string direct = session / "direct.png";
    const program_result thumbnailer = run_program({THUMBNAILER_PATH, "-s", "256", project, direct});
    ASSERT_EQ(thumbnailer.status, 0) << thumbnailer.err;
    EXPECT_EQ(preview.rgba, decode_png(direct).rgba);
}

// Projects of the type that the converter refuses: no preview, not a blank one.
TEST_F(DolphinPreview, GivesNoPreviewOfARefusedProject)
{
    struct refusal {
        const char* name;
        void (*change)(project_layout*);
    };
    const refusal refusals[] = {
        {"two layers", [](project_layout* layout) { layout->layer_count = 2; }},
        {"opacity above 1", [](project_layout* layout) { layout->opacity_bits = float_bits(1.5f); }},
        {"layer narrower than the canvas", [](project_layout* layout) { layout->layer_width = 299; }},
    };
    for (const refusal& each : refusals) {
        SCOPED_TRACE(each.name);
        project_layout layout = four_quarters_layout();
        each.change(&layout);
        const std::string project = session / ("files/" + std::string(each.name) + ".artpaint");
        ASSERT_TRUE(write_bytes(project, build_project(layout)));
        const std::string output = session / "refused.png";
        const program_result run = ask_for_preview(project, 256, output);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string("content type ") + project_type + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_FALSE(entry_exists(output));
    }
}

}  // namespace
