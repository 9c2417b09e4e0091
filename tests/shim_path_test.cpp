// The tests' shim preloaded from a folder whose path holds a space, as in a
// clone under such a path: it still takes effect.
#include "tests/quillory_runner.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(FaultShim, TakesEffectFromAFolderWithASpaceInItsPath)
{
    scratch_folder place, folder, logs;
    const std::string shim_folder = place / "with a space";
    ASSERT_EQ(mkdir(shim_folder.c_str(), 0755), 0);
    const std::string shim = shim_folder + "/libfault_shim.so";
    ASSERT_TRUE(write_bytes(shim, read_bytes(FAULT_SHIM_PATH)));
    ASSERT_TRUE(write_bytes(folder / "in", read_bytes(EXAMPLE_PATH)));
    program_options options;
    // Refused unnamed files are the create failure, which only the shim brings about.
    options.environment = shim_preloaded(shim, {"NO_UNNAMED_FILES=EACCES"});
    const quillory_run run = run_quillory({folder / "in"}, logs, options);
    EXPECT_EQ(run.result.status, 1) << run.result.err;
    EXPECT_EQ(run.result.out.rfind("Couldn't create output file:\n", 0), 0u) << run.result.out;
    EXPECT_EQ(run.result.err, "");
}

}  // namespace
