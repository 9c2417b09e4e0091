// Where a PNG's filtered image data is cut into segments that are deflated apart.
#include "image/segment_plan.h"

static size_t plan_tail(uint64_t stream_size, size_t segment_size, size_t lengths[]);

// The tail is planned first, from the end; the body is what it leaves.
void plan_segments(uint64_t stream_size, size_t segment_size, bool with_tail, segment_plan* plan)
{
    plan->body_size = segment_size;
    plan->tail_count = 0;
    if (stream_size <= segment_size + segment_size / 4) {
        plan->body_count = 1;
        plan->tail_begin = stream_size;
        plan->count = 1;
        return;
    }
    size_t lengths[most_tail_segments];  // last first
    const size_t count = with_tail ? plan_tail(stream_size, segment_size, lengths) : 0;
    uint64_t after = 0;
    for (size_t i = 0; i < count; i++)
        after += lengths[i];
    // The body: segments of full length, the last with a rest of up to a
    // quarter; a rest alone before the tail joins the tail's first segment
    // when it is no longer than a quarter of it.
    uint64_t body = stream_size - after;
    const uint64_t whole = body / segment_size, rest = body % segment_size;
    if (whole == 0 && rest > 0 && count > 0 && rest <= lengths[count - 1] / 4) {
        lengths[count - 1] += (size_t)rest;
        body = 0;
    }
    plan->body_count = whole == 0 ? (body > 0) : whole + (rest > segment_size / 4);
    plan->tail_begin = body;
    uint64_t end = body;
    for (size_t i = count; i-- > 0;)
        plan->tail_end[plan->tail_count++] = end += lengths[i];
    plan->count = plan->body_count + plan->tail_count;
}

void segment_bounds(const segment_plan* plan, uint64_t index, uint64_t* begin, uint64_t* end)
{
    if (index < plan->body_count) {
        *begin = index * plan->body_size;
        *end = index + 1 < plan->body_count ? *begin + plan->body_size : plan->tail_begin;
        return;
    }
    const size_t in_tail = (size_t)(index - plan->body_count);
    *begin = in_tail == 0 ? plan->tail_begin : plan->tail_end[in_tail - 1];
    *end = plan->tail_end[in_tail];
}

uint64_t longest_segment(const segment_plan* plan)
{
    uint64_t longest = 0;
    for (uint64_t index = 0; index < plan->count; index++) {
        uint64_t begin, end;
        segment_bounds(plan, index, &begin, &end);
        if (end - begin > longest)
            longest = end - begin;
    }
    return longest;
}

// The tail's segment lengths into lengths, from the last segment back; their
// count. Each segment is a (tail_threads - 1)th of the data after it, but
// never shorter than a shortest_segment_share of segment_size: near the end,
// where the share is smaller, that minimum is the length. The tail ends where
// the share reaches segment_size, after most_tail_segments, or at the start
// of the data; a first piece under a quarter of its segment's length joins
// the segment after it.
static size_t plan_tail(uint64_t stream_size, size_t segment_size, size_t lengths[])
{
    const size_t shortest = segment_size / shortest_segment_share;
    size_t count = 0;
    uint64_t after = 0;
    while (after < stream_size && count < most_tail_segments) {
        const uint64_t share = after / (tail_threads - 1);
        if (share >= segment_size)
            break;
        const size_t length = share > shortest ? (size_t)share : shortest;
        const uint64_t left = stream_size - after;
        if (left < length / 4 && count > 0) {
            lengths[count - 1] += (size_t)left;
            break;
        }
        const size_t taken = left < length ? (size_t)left : length;
        lengths[count++] = taken;
        after += taken;
    }
    return count;
}
