// The converter where its folder answers an unnamed file with an error: where
// the answer says there are none, the output is made under its name at once;
// any other answer is the create failure, before the project is read.
#include "tests/png_reading.h"
#include "tests/quillory_runner.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UnnamedFiles, WhereTheFolderHasNoneTheOutputIsMadeUnderItsName)
{
    // vfat's answer, a kernel's without the flag, and a file system's that
    // takes the flag for a folder's.
    for (const char* error : {"EOPNOTSUPP", "EINVAL", "EISDIR"}) {
        SCOPED_TRACE(error);
        scratch_folder folder, logs;
        ASSERT_TRUE(write_bytes(folder / "in", read_bytes(EXAMPLE_PATH)));
        program_options options;
        options.environment =
            shim_preloaded(FAULT_SHIM_PATH, {std::string("NO_UNNAMED_FILES=") + error});
        const quillory_run run = run_quillory({folder / "in"}, logs, options);
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_TRUE(decode_png(folder / "in.png").ok);
        EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in", "in.png"}));
    }
}

// A refusal of the unnamed file is no sign that there are none: nothing is
// made under the name, and the failure comes before the project is read,
// whatever the project holds.
TEST(UnnamedFiles, ARefusedUnnamedFileIsTheCreateFailureBeforeTheProjectIsRead)
{
    const std::vector<uint8_t> not_a_project = {'n', 'o', 't', ' ', 'o', 'n', 'e'};
    for (const std::vector<uint8_t>& project : {read_bytes(EXAMPLE_PATH), not_a_project}) {
        SCOPED_TRACE(project.size());
        scratch_folder folder, logs;
        ASSERT_TRUE(write_bytes(folder / "in", project));
        program_options options;
        options.environment = shim_preloaded(FAULT_SHIM_PATH, {"NO_UNNAMED_FILES=EACCES"});
        const quillory_run run = run_quillory({folder / "in"}, logs, options);
        EXPECT_EQ(run.result.status, 1);
        const std::string said = "Couldn't create output file:\n" + folder / "in.png" + "\n";
        EXPECT_EQ(run.result.out.substr(0, said.size()), said) << run.result.out;
        EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"in"});
    }
}

}  // namespace
