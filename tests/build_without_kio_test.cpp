// The build on a machine without KDE Frameworks' KIO: one line says what is left out.
#include "tests/test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildWithoutKio, SaysInOneLineThatDolphinPreviewsAreNotBuilt)
{
    // As on a machine without KIO's development files, KF6's or KF5's: CMake
    // finds no KIO to build against.
    scratch_folder build;
    const program_result configured =
        run_program({"/usr/bin/cmake", "-S", SOURCE_FOLDER, "-B", build.path,
                     "-DCMAKE_DISABLE_FIND_PACKAGE_KF6KIO=ON",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_KF5KIO=ON", "-DQUILLORY_TESTS=OFF"});
    EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
    EXPECT_EQ(configured.err,
              "Dolphin previews are not built: KDE Frameworks' KIO development files are missing "
              "(install libkf6kio-dev, or libkf5kio-dev where there is no KF6, then build and "
              "install again)\n");
}

}  // namespace
