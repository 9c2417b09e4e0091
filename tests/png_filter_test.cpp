// The filter choice's sums: the build chosen for the machine (AVX2 where it
// has it) and the baseline that every machine can run give libpng's measure.
#include "image/png_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// libpng's measure of a filtered byte: its distance from 0, read as signed.
unsigned measure(int value)
{
    const unsigned byte = (unsigned)value & 0xFF;
    return byte < 128 ? byte : 256 - byte;
}

int paeth(int left, int above, int above_left)
{
    const int estimate = left + above - above_left;
    const int to_left = abs(estimate - left), to_above = abs(estimate - above),
              to_corner = abs(estimate - above_left);
    if (to_left <= to_above && to_left <= to_corner)
        return left;
    return to_above <= to_corner ? above : above_left;
}

// The sums of samples from to to, one sample at a time as the format defines
// them: the pixel to the left is 4 samples back, 0 before the row starts.
void reference_sums(const std::vector<uint8_t>& row, const std::vector<uint8_t>& above,
                    size_t from, size_t to, uint64_t sums[5])
{
    for (size_t i = from; i < to; i++) {
        const int sample = row[i], upper = above[i];
        const int left = i >= 4 ? row[i - 4] : 0, upper_left = i >= 4 ? above[i - 4] : 0;
        sums[filter_none] += measure(sample);
        sums[filter_sub] += measure(sample - left);
        sums[filter_up] += measure(sample - upper);
        sums[filter_average] += measure(sample - (left + upper) / 2);
        sums[filter_paeth] += measure(sample - paeth(left, upper, upper_left));
    }
}

uint8_t sample_at(size_t i, uint32_t seed, bool smooth)
{
    uint32_t state = (uint32_t)i * 0x9E3779B1u ^ seed * 0x85EBCA77u;
    state ^= state >> 15;
    state *= 0x2C1B3C6Du;
    state ^= state >> 12;
    return smooth ? (uint8_t)(i / 7 + (state & 3)) : (uint8_t)state;
}

TEST(FilterSums, TheMachinesBuildAndTheBaselineGiveLibpngsMeasure)
{
    struct span {
        std::string name;
        size_t length, from, to;
        bool smooth;
    };
    const span spans[] = {
        {"one sample", 1, 0, 1, false},
        {"the first pixel alone", 4, 0, 4, false},
        {"a short row", 37, 0, 37, false},
        {"from inside a row", 300, 8, 300, false},
        {"smooth samples", 4099, 0, 4099, true},
        {"a block of noise", 65536, 0, 65536, false},
        {"lengths that fill no vector", 1000, 12, 1000 - 3, false},
        // Past the run whose sums are kept in 32 bits.
        {"more than one run", (3 << 20) + 5, 4, (3 << 20) + 5, false},
    };
    for (const span& s : spans) {
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> row(s.length), above(s.length);
        for (size_t i = 0; i < s.length; i++) {
            row[i] = sample_at(i, 1, s.smooth);
            above[i] = sample_at(i, 2, s.smooth);
        }
        // As the writer gives them: from the pixel before from on.
        const size_t first = s.from >= 4 ? s.from - 4 : 0;
        uint64_t expected[5] = {}, machine[5] = {}, baseline[5] = {};
        reference_sums(row, above, s.from, s.to, expected);
        add_filter_sums(row.data() + first, above.data() + first, first, s.from, s.to, machine);
        add_filter_sums_baseline(row.data() + first, above.data() + first, first, s.from, s.to,
                                 baseline);
        for (int type = filter_none; type <= filter_paeth; type++) {
            EXPECT_EQ(machine[type], expected[type]) << "filter type " << type;
            EXPECT_EQ(baseline[type], expected[type]) << "filter type " << type;
        }
    }
}

}  // namespace
