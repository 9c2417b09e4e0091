// Where the writer cuts the filtered image data into segments: the plan
// pinned by its lengths, whatever the number of cores.
#include "image/segment_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const uint64_t mib = 1 << 20, quarter = mib / 4;

// Lengths as runs: length, then how many segments in a row have it.
struct run {
    uint64_t length, times;
};

std::vector<uint64_t> lengths_of(const std::vector<run>& runs)
{
    std::vector<uint64_t> lengths;
    for (const run& r : runs)
        lengths.insert(lengths.end(), r.times, r.length);
    return lengths;
}

// The tail of data long enough to have all of it, first to last: each
// segment a fifteenth of what follows it (279,620 = 16 quarters / 15, and
// so on up) until that share reaches a full segment, and the last sixteen a
// quarter segment, where the quarter is more than the share.
const std::vector<run> whole_tail = {
    {1016582, 1}, {953046, 1}, {893480, 1}, {837638, 1}, {785285, 1}, {736205, 1}, {690192, 1},
    {647055, 1},  {606614, 1}, {568701, 1}, {533157, 1}, {499835, 1}, {468595, 1}, {439308, 1},
    {411851, 1},  {386110, 1}, {361979, 1}, {339355, 1}, {318145, 1}, {298261, 1}, {279620, 1},
    {quarter, 16},
};
const uint64_t whole_tail_length = 16265318;

std::vector<run> then(std::vector<run> first, const std::vector<run>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

TEST(SegmentPlan, CutsWhereItsRulesSay)
{
    struct plan_case {
        std::string name;
        uint64_t stream_size;
        uint64_t segment_size;
        bool with_tail;
        std::vector<run> lengths;  // first to last
        uint64_t body_count;
    };
    const plan_case cases[] = {
        {"a segment and a quarter is one segment", mib + quarter, mib, true, {{mib + quarter, 1}}, 1},
        {"a byte more is all tail, the byte in its first segment", mib + quarter + 1, mib, true,
         {{quarter + 1, 1}, {quarter, 4}}, 0},
        {"short data: quarters, where the quarter beats a fifteenth", 2 * mib, mib, true,
         {{quarter, 8}}, 0},
        {"a first piece of a quarter of a quarter or less joins the segment after it",
         2 * mib + quarter / 4 - 1, mib, true, {{quarter + quarter / 4 - 1, 1}, {quarter, 7}}, 0},
        {"a first piece of more than that is a segment of its own", 2 * mib + quarter / 4 + 1, mib,
         true, {{quarter / 4 + 1, 1}, {quarter, 8}}, 0},
        {"the whole tail with nothing before it", whole_tail_length, mib, true, whole_tail, 0},
        {"a rest before the tail up to a quarter of its first segment joins it",
         whole_tail_length + 1016582 / 4, mib, true,
         then({{1016582 + 1016582 / 4, 1}}, {whole_tail.begin() + 1, whole_tail.end()}), 0},
        {"a longer rest before the tail is a body segment", whole_tail_length + 1016582 / 4 + 1,
         mib, true, then({{1016582 / 4 + 1, 1}}, whole_tail), 1},
        {"full segments, then the tail", 24 * mib + whole_tail_length, mib, true,
         then({{mib, 24}}, whole_tail), 24},
        {"a rest of up to a quarter stays in the last full segment",
         24 * mib + quarter + whole_tail_length, mib, true,
         then({{mib, 23}, {mib + quarter, 1}}, whole_tail), 24},
        {"a longer rest is a segment of its own", 24 * mib + quarter + 1 + whole_tail_length, mib,
         true, then({{mib, 24}, {quarter + 1, 1}}, whole_tail), 25},
        {"without a tail, a rest of up to a quarter stays in the last segment", 4 * mib + mib / 2,
         2 * mib, false, {{2 * mib, 1}, {2 * mib + mib / 2, 1}}, 2},
        {"without a tail, a longer rest is a segment of its own", 4 * mib + mib / 2 + 1, 2 * mib,
         false, {{2 * mib, 2}, {mib / 2 + 1, 1}}, 3},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        segment_plan plan;
        plan_segments(c.stream_size, (size_t)c.segment_size, c.with_tail, &plan);
        std::vector<uint64_t> lengths;
        uint64_t at = 0, longest = 0;
        for (uint64_t index = 0; index < plan.count; index++) {
            uint64_t begin, end;
            segment_bounds(&plan, index, &begin, &end);
            EXPECT_EQ(begin, at) << "segment " << index << " does not begin where the one before ends";
            lengths.push_back(end - begin);
            longest = end - begin > longest ? end - begin : longest;
            at = end;
        }
        EXPECT_EQ(at, c.stream_size);
        EXPECT_EQ(lengths, lengths_of(c.lengths));
        EXPECT_EQ(plan.body_count, c.body_count);
        EXPECT_EQ(longest_segment(&plan), longest);
    }
}

}  // namespace
