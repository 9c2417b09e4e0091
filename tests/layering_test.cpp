// The folders' layering check: the tree as it stands, and includes planted
// to run the wrong way.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

program_result check_layers(const std::string& source)
{
    return run_program({"/usr/bin/python3", CHECK_LAYERS_PATH, source});
}

TEST(Layering, EveryIncludeOfTheTreeRunsDownward)
{
    const program_result checked = check_layers(SOURCE_FOLDER);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
}

TEST(Layering, AnIncludeThatRunsUpIsNamedWithItsFileAndLine)
{
    struct planted {
        const char* file;
        const char* include;
        const char* fault;  // empty where the include is allowed
    };
    // The first four rows must be refused and the last three accepted, among them an include of a
    // generated .moc file, whose name has no folder in it.
    const planted cases[] = {
        {"artpaint/project.cpp", "convert/convert.h",
         "artpaint/project.cpp:2: artpaint/ may not include convert/convert.h"},
        {"message/message.cpp", "app/main.h", "message/message.cpp:2: message/ may not include app/main.h"},
        {"opener/quillory_open.cpp", "tests/test_support.h",
         "opener/quillory_open.cpp:2: opener/ may not include tests/test_support.h"},
        {"image/png_writer.cpp", "convert/convert.h",
         "image/png_writer.cpp:2: image/ may not include convert/convert.h"},
        {"convert/convert.cpp", "image/png_writer.h", ""},
        {"tests/any_test.cpp", "opener/run_waiting.h", ""},
        {"opener/quillory_open.cpp", "kio_thumbnail.moc", ""},
    };
    for (const planted& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " including " + c.include);
        scratch_folder source;
        const std::string file = source / c.file;
        // Cut at its last slash, the path of artpaint/project.cpp leaves the artpaint folder. The
        // scratch folder is new for every case, so mkdir cannot meet an older folder and the
        // planted file is the only one checked.
        ASSERT_EQ(mkdir(file.substr(0, file.rfind('/')).c_str(), 0755), 0);
        std::ofstream(file) << "// A planted file.\n#include \"" << c.include << "\"\n";
        const program_result checked = check_layers(source.path);
        if (*c.fault) {
            EXPECT_EQ(checked.status, 1);
            // The whole error text is compared, so a second fault or a stray line fails the case
            // too.
            EXPECT_EQ(checked.err, std::string(c.fault) + "\n");
        } else {
            EXPECT_EQ(checked.status, 0) << checked.err;
        }
    }
}

}  // namespace
