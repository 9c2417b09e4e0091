// A copy of quillory-open beside a converter of the test's choosing.
#ifndef TESTS_OPENER_BESIDE_H
#define TESTS_OPENER_BESIDE_H

#include "tests/test_support.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

// A copy of quillory-open in a folder of its own, with converter (when not
// empty) as the Quillory beside it; the copy's path.
inline std::string opener_beside(const scratch_folder& place, const std::vector<uint8_t>& converter)
{
    const std::string opener = place / "quillory-open";
    EXPECT_TRUE(write_bytes(opener, read_bytes(QUILLORY_OPEN_PATH)));
    EXPECT_EQ(chmod(opener.c_str(), 0755), 0);
    if (!converter.empty()) {
        EXPECT_TRUE(write_bytes(place / "Quillory", converter));
        EXPECT_EQ(chmod((place / "Quillory").c_str(), 0755), 0);
    }
    EXPECT_EQ(chmod(place.path.c_str(), 0755), 0);
    return opener;
}

#endif
