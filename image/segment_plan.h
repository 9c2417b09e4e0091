// Where a PNG's filtered image data is cut into segments that are deflated apart.
#ifndef IMAGE_SEGMENT_PLAN_H
#define IMAGE_SEGMENT_PLAN_H

#include <cstddef>
#include <cstdint>

enum : size_t {
    // The tail gives each of its segments at least this many threads' worth
    // of work after it, less one, so that threads that finish early find
    // work until near the end.
    tail_threads = 16,
    shortest_segment_share = 4,  // the shortest segment is this part of the longest
    most_tail_segments = 64,
};

// Segments of body_size from the start, the last of them with a rest of up
// to a quarter, then a tail of segments that grow shorter towards the end, so
// that the last of them to start are short. The plan depends on the image
// alone: the file is the same on any number of cores.
struct segment_plan {
    size_t body_size;
    uint64_t body_count;
    uint64_t tail_begin;  // the end of the body
    size_t tail_count;
    uint64_t tail_end[most_tail_segments];  // where each tail segment ends, first to last
    uint64_t count;
};

// The plan of stream_size bytes of filtered data cut into segments of
// segment_size, with a tail of shorter ones where with_tail is set. Data of
// up to a segment and a quarter is one segment.
void plan_segments(uint64_t stream_size, size_t segment_size, bool with_tail, segment_plan* plan);

// Where segment index begins and ends in the filtered data.
void segment_bounds(const segment_plan* plan, uint64_t index, uint64_t* begin, uint64_t* end);

// The length of the plan's longest segment.
uint64_t longest_segment(const segment_plan* plan);

#endif
