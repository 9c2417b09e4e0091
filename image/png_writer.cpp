// Writes a 32-bit image as an 8-bit RGBA PNG, its image data deflated on every core.
#include "image/png_writer.h"

#include "image/image.h"
#include "platform/output_file.h"
#include "platform/worker_threads.h"
#include "platform/progress_report.h"

#include <allegro.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <png.h>
#include <pthread.h>
#include <sched.h>
#include <zlib.h>

// The image data is written as libpng writes it: each row filtered by the type
// that libpng's adaptive choice picks for it, the rows deflated as one zlib
// stream, cut into IDAT chunks of 8192 bytes. The filtered data is made and
// deflated in segments; segment k is primed with the 32 KiB of filtered data
// before it and ends on a byte boundary, so the segments joined in order are
// the one deflate stream. Threads only take segments to deflate: the calling
// thread hands them out, deflates them too, and writes them in order. Every
// byte of memory that the threads use is allocated by the calling thread, so
// that memory that cannot be had means fewer threads or fewer segments in
// flight, never a failed write, as long as the calling thread alone has enough.

enum filter_type { filter_none, filter_sub, filter_up, filter_average, filter_paeth };

enum : size_t {
    dictionary_size = 32768,
    block_size = 65536,           // filtered bytes made and deflated at a time
    span_size = block_size + 16,  // a row's samples for one block, with the pixel before it
    idat_size = 8192,
    small_stream_size = 16384,    // libpng's header names a smaller window for data up to this size
    flush_margin = 16,            // beyond deflateBound, for the flush that ends a segment
    memory_level = 8,
    largest_window_bits = 15,
    // Rows longer than this have their filter chosen once, by the calling
    // thread, rather than by every segment they reach into.
    wide_row_size = png_segment_size / 4,
    chosen_rows_kept = 12,        // the wide rows that one segment and its dictionary reach
    sample_rows = 32,             // rows that tell how well the data compresses
    run_size = 1 << 20,           // samples whose measures are summed in 32 bits
    most_threads = CPU_SETSIZE,
    // The tail of the plan gives each of its segments at least this many
    // threads' worth of work after it, less one, so that threads that finish
    // early find work until near the end.
    tail_threads = 16,
    shortest_segment_share = 4,   // the shortest segment is this part of the longest
    most_tail_segments = 64,
    segments_in_flight_per_thread = 2,  // handed out and not yet written, in full-length bytes
};

// The image seen as its filtered data: height rows, each one filter-type byte
// and the row's samples.
struct filtered_image {
    BITMAP* image;
    bool rgba_bytes;       // the pixel words are the samples as they lie
    size_t row_bytes;      // samples of a row: 4 x width
    size_t stream_row;     // 1 + row_bytes
    uint64_t stream_size;  // height x stream_row
    unsigned candidates;   // the filter types libpng tries, one bit each
};

// Where the samples of a row and of the row above it are unpacked when the
// pixel words are not the samples as they lie.
struct row_scratch {
    uint8_t row[span_size];
    uint8_t above[span_size];
};

// The filter types of rows already chosen: wide rows, chosen by the calling thread.
struct chosen_rows {
    int row[chosen_rows_kept];
    uint8_t type[chosen_rows_kept];
    size_t count;
};

// Makes the filtered data of an image, in order, from any offset.
struct stream_cursor {
    const filtered_image* picture;
    const chosen_rows* chosen;
    row_scratch* scratch;
    int last_row;  // the row whose type was found last, or -1
    uint8_t last_type;
};

struct segment {
    uint64_t begin, end;  // in the filtered data
    chosen_rows chosen;
    unsigned char* output;  // the deflated bytes; the segment's own until written
    size_t capacity;        // of output: enough for any data of the segment's length
    size_t output_length;
    uLong adler;  // of the filtered bytes from begin to end
    bool done;
    bool failed;
};

// Where the filtered data is cut: segments of body_size from the start, the
// last of them with a rest of up to a quarter, then a tail of segments that
// grow shorter towards the end, so that the last of them to start are short.
// The plan depends on the image alone: the file is the same on any number of
// cores.
struct segment_plan {
    size_t body_size;
    uint64_t body_count;
    uint64_t tail_begin;  // the end of the body
    size_t tail_count;
    uint64_t tail_end[most_tail_segments];  // where each tail segment ends, first to last
    uint64_t count;
};

struct segment_room {
    row_scratch scratch;
    uint8_t block[block_size];
};

// What one thread deflates segments with, set up by the calling thread.
struct deflater {
    z_stream stream;
    segment_room room;
};

struct segment_writer {
    filtered_image picture;
    int strategy;
    segment_plan plan;
    int threads_wanted;  // the calling thread included: no more than there are cores or segments
    size_t ring_size;    // segments handed out and not yet written, at most
    segment* ring;       // segment k in ring[k % ring_size]
    uint64_t bytes_in_flight;  // filtered bytes of the segments handed out and not yet written
    uint64_t flight_budget;    // beyond the segment to be written next
    // The output of the segment to be written when no other memory can be
    // had; the calling thread's own, allocated before any thread's.
    unsigned char* reserve;
    size_t reserve_capacity;

    // Shared with the threads, under lock.
    pthread_mutex_t lock;
    pthread_cond_t work_ready;
    pthread_cond_t work_done;
    uint64_t handed_out;  // changed by the calling thread alone
    uint64_t taken;
    std::atomic<bool> stopping;
    int deflaters_claimed;

    // deflaters[0] is the calling thread's, deflaters[1 + i] that of threads[i].
    deflater* deflaters[most_threads];
    pthread_t threads[most_threads];
    int thread_count;

    // The calling thread's own.
    row_scratch scratch;
    chosen_rows recent;  // the wide rows chosen last
    png_byte idat[idat_size];
    size_t idat_length;
};

// The row above the first row.
static const uint8_t zero_row[span_size] = {};

// Samples first to last of row y (both at pixel bounds): p[i - first] is sample i.
static const uint8_t* row_span(const filtered_image* picture, int y, size_t first, size_t last,
                               uint8_t* room)
{
    if (y < 0)
        return zero_row;
    const unsigned char* line = picture->image->line[y];
    if (picture->rgba_bytes)
        return line + first;
    const uint32_t* words = reinterpret_cast<const uint32_t*>(line) + first / 4;
    for (size_t x = 0; x < (last - first) / 4; x++) {
        const uint32_t word = words[x];
        room[4 * x + 0] = (uint8_t)(word >> _rgb_r_shift_32);
        room[4 * x + 1] = (uint8_t)(word >> _rgb_g_shift_32);
        room[4 * x + 2] = (uint8_t)(word >> _rgb_b_shift_32);
        room[4 * x + 3] = (uint8_t)(word >> _rgb_a_shift_32);
    }
    return room;
}

static inline int paeth_predictor(int left, int above, int above_left)
{
    const int to_left = above - above_left, to_above = left - above_left;
    const int distance_left = abs(to_left), distance_above = abs(to_above),
              distance_corner = abs(to_left + to_above);
    if (distance_left <= distance_above && distance_left <= distance_corner)
        return left;
    return distance_above <= distance_corner ? above : above_left;
}

template <int type>
static inline int predicted(int left, int above, int above_left)
{
    switch (type) {
    case filter_sub:
        return left;
    case filter_up:
        return above;
    case filter_average:
        return (left + above) / 2;
    case filter_paeth:
        return paeth_predictor(left, above, above_left);
    default:
        return 0;
    }
}

// Samples from to to of a row filtered by type into out; row and above hold
// the samples from first on (the pixel before from included, where there is one).
template <int type>
static void filter_samples_as(const uint8_t* row, const uint8_t* above, size_t first, size_t from,
                              size_t to, uint8_t* out)
{
    size_t i = from;
    for (; i < to && i < 4; i++)
        out[i - from] = (uint8_t)(row[i - first] - predicted<type>(0, above[i - first], 0));
    for (; i < to; i++) {
        const size_t at = i - first;
        out[i - from] =
            (uint8_t)(row[at] - predicted<type>(row[at - 4], above[at], above[at - 4]));
    }
}

static void filter_samples(int type, const uint8_t* row, const uint8_t* above, size_t first,
                           size_t from, size_t to, uint8_t* out)
{
    switch (type) {
    case filter_sub:
        return filter_samples_as<filter_sub>(row, above, first, from, to, out);
    case filter_up:
        return filter_samples_as<filter_up>(row, above, first, from, to, out);
    case filter_average:
        return filter_samples_as<filter_average>(row, above, first, from, to, out);
    case filter_paeth:
        return filter_samples_as<filter_paeth>(row, above, first, from, to, out);
    default:
        return filter_samples_as<filter_none>(row, above, first, from, to, out);
    }
}

// libpng's measure of a filtered byte: its distance from 0, read as signed.
static inline unsigned magnitude(int value)
{
    const unsigned byte = (unsigned)value & 0xFF;
    return byte < 128 ? byte : 256 - byte;
}

// Adds, for each filter type, the measure of samples from to to filtered by it.
static void add_filter_sums(const uint8_t* row, const uint8_t* above, size_t first, size_t from,
                            size_t to, uint64_t sums[5])
{
    size_t i = from;
    for (; i < to && i < 4; i++) {
        const int sample = row[i - first], upper = above[i - first];
        sums[filter_none] += magnitude(sample);
        sums[filter_sub] += magnitude(sample);
        sums[filter_up] += magnitude(sample - upper);
        sums[filter_average] += magnitude(sample - upper / 2);
        sums[filter_paeth] += magnitude(sample - upper);
    }
    // In runs short enough that no sum of a run can pass 32 bits.
    while (i < to) {
        const size_t count = to - i < run_size ? to - i : run_size;
        const uint8_t* samples = row + (i - first);
        const uint8_t* uppers = above + (i - first);
        const uint8_t* lefts = samples - 4;
        const uint8_t* upper_lefts = uppers - 4;
        unsigned none = 0, sub = 0, up = 0, average = 0, paeth = 0;
        for (size_t k = 0; k < count; k++) {
            const int sample = samples[k], upper = uppers[k];
            const int left = lefts[k], upper_left = upper_lefts[k];
            none += magnitude(sample);
            sub += magnitude(sample - left);
            up += magnitude(sample - upper);
            average += magnitude(sample - (left + upper) / 2);
            paeth += magnitude(sample - paeth_predictor(left, upper, upper_left));
        }
        sums[filter_none] += none;
        sums[filter_sub] += sub;
        sums[filter_up] += up;
        sums[filter_average] += average;
        sums[filter_paeth] += paeth;
        i += count;
    }
}

// Adds the measures of row y's samples from 0 to to under each filter type.
static void add_row_sums(const filtered_image* picture, int y, size_t to, row_scratch* scratch,
                         uint64_t sums[5])
{
    for (size_t from = 0; from < to; from += block_size) {
        const size_t end = from + block_size < to ? from + block_size : to;
        const size_t first = from >= 4 ? from - 4 : 0;
        const uint8_t* row = row_span(picture, y, first, end, scratch->row);
        const uint8_t* above = row_span(picture, y - 1, first, end, scratch->above);
        add_filter_sums(row, above, first, from, end, sums);
    }
}

// libpng's adaptive choice: the type with the smallest sum of measures, the
// first in the order none, sub, up, average, Paeth on a tie.
static int best_filter(const filtered_image* picture, const uint64_t sums[5])
{
    int best = filter_none;
    for (int type = filter_sub; type <= filter_paeth; type++) {
        if ((picture->candidates & 1u << type) && sums[type] < sums[best])
            best = type;
    }
    return best;
}

static int choose_filter(const filtered_image* picture, int y, row_scratch* scratch)
{
    if (picture->candidates == 1u << filter_none)
        return filter_none;
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    add_row_sums(picture, y, picture->row_bytes, scratch, sums);
    return best_filter(picture, sums);
}

// Whether rows spread over the image filter, by the first block of each, to
// values below 1 on average: data that deflates hundreds of times smaller,
// where the few bytes of each joint between segments would count.
static bool filters_to_near_zero(const filtered_image* picture, row_scratch* scratch)
{
    const int rows = picture->image->h;
    const int sampled = rows < (int)sample_rows ? rows : (int)sample_rows;
    const size_t to = picture->row_bytes < block_size ? picture->row_bytes : block_size;
    uint64_t measure = 0;
    for (int i = 0; i < sampled; i++) {
        const int y = (int)((2 * (int64_t)i + 1) * rows / (2 * sampled));
        uint64_t sums[5] = {0, 0, 0, 0, 0};
        add_row_sums(picture, y, to, scratch, sums);
        measure += sums[best_filter(picture, sums)];
    }
    return measure < (uint64_t)sampled * to;
}

static int filter_of_row(stream_cursor* cursor, int y)
{
    if (y == cursor->last_row)
        return cursor->last_type;
    int type = -1;
    for (size_t i = 0; i < cursor->chosen->count && type < 0; i++) {
        if (cursor->chosen->row[i] == y)
            type = cursor->chosen->type[i];
    }
    if (type < 0)
        type = choose_filter(cursor->picture, y, cursor->scratch);
    cursor->last_row = y;
    cursor->last_type = (uint8_t)type;
    return type;
}

// Writes the filtered data from from to to (at most block_size bytes) into out.
static void make_filtered_data(stream_cursor* cursor, uint64_t from, uint64_t to, uint8_t* out)
{
    const filtered_image* picture = cursor->picture;
    while (from < to) {
        const int y = (int)(from / picture->stream_row);
        const uint64_t row_start = (uint64_t)y * picture->stream_row;
        size_t at = (size_t)(from - row_start);
        const size_t end = to - row_start < picture->stream_row ? (size_t)(to - row_start)
                                                                : picture->stream_row;
        const int type = filter_of_row(cursor, y);
        if (at == 0) {
            *out++ = (uint8_t)type;
            at = 1;
        }
        if (at < end) {
            const size_t sample_from = at - 1, sample_to = end - 1;
            const size_t first = (sample_from & ~(size_t)3) - (sample_from >= 4 ? 4 : 0);
            const size_t last = (sample_to + 3) & ~(size_t)3;
            const uint8_t* row = row_span(picture, y, first, last, cursor->scratch->row);
            const uint8_t* above = row_span(picture, y - 1, first, last, cursor->scratch->above);
            filter_samples(type, row, above, first, sample_from, sample_to, out);
            out += sample_to - sample_from;
        }
        from = row_start + end;
    }
}

// A deflater for segments, or null when memory runs out.
static deflater* new_deflater(int strategy)
{
    deflater* d = (deflater*)malloc(sizeof(deflater));
    if (!d)
        return nullptr;
    std::memset(&d->stream, 0, sizeof d->stream);
    if (deflateInit2(&d->stream, png_compression_level, Z_DEFLATED, -(int)largest_window_bits,
                     memory_level, strategy) != Z_OK) {
        free(d);
        return nullptr;
    }
    return d;
}

static void free_deflater(deflater* d)
{
    if (!d)
        return;
    deflateEnd(&d->stream);
    free(d);
}

// Deflates one segment into its output; 0 on success, -1 when the write is
// stopped or zlib fails.
static int deflate_segment(segment_writer* writer, deflater* d, segment* part)
{
    const filtered_image* picture = &writer->picture;
    z_stream* stream = &d->stream;
    segment_room* room = &d->room;
    if (deflateReset(stream) != Z_OK)
        return -1;
    stream_cursor cursor = {picture, &part->chosen, &room->scratch, -1, 0};
    if (part->begin > 0) {
        const size_t primed = part->begin < dictionary_size ? (size_t)part->begin : dictionary_size;
        make_filtered_data(&cursor, part->begin - primed, part->begin, room->block);
        if (deflateSetDictionary(stream, room->block, (uInt)primed) != Z_OK)
            return -1;
    }
    const bool last = part->end == picture->stream_size;
    uLong adler = adler32(0, nullptr, 0);
    stream->next_out = part->output;
    stream->avail_out = (uInt)part->capacity;
    for (uint64_t at = part->begin; at < part->end;) {
        if (writer->stopping.load(std::memory_order_relaxed))
            return -1;
        const size_t count = part->end - at < block_size ? (size_t)(part->end - at) : block_size;
        make_filtered_data(&cursor, at, at + count, room->block);
        adler = adler32(adler, room->block, (uInt)count);
        at += count;
        stream->next_in = room->block;
        stream->avail_in = (uInt)count;
        const int flush = at < part->end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        const int result = deflate(stream, flush);
        if (stream->avail_in != 0 || (flush == Z_FINISH ? result != Z_STREAM_END : result != Z_OK))
            return -1;
    }
    part->output_length = stream->total_out;
    part->adler = adler;
    return 0;
}

// Under the lock: takes the next segment handed out, deflates it without the
// lock and marks it done.
static void deflate_next_segment(segment_writer* writer, deflater* d)
{
    segment* part = &writer->ring[writer->taken++ % writer->ring_size];
    pthread_mutex_unlock(&writer->lock);
    const int status = deflate_segment(writer, d, part);
    pthread_mutex_lock(&writer->lock);
    part->failed = status != 0;
    part->done = true;
    pthread_cond_broadcast(&writer->work_done);
}

static void* deflate_segments(void* context)
{
    segment_writer* writer = static_cast<segment_writer*>(context);
    pthread_mutex_lock(&writer->lock);
    deflater* own = writer->deflaters[++writer->deflaters_claimed];
    while (!writer->stopping.load()) {
        if (writer->taken < writer->handed_out)
            deflate_next_segment(writer, own);
        else
            pthread_cond_wait(&writer->work_ready, &writer->lock);
    }
    pthread_mutex_unlock(&writer->lock);
    return nullptr;
}

// The plan of an image whose filtered data is stream_size bytes, cut into
// segments of segment_size, with a tail of shorter ones where with_tail is
// set. The tail is built from the end: each of its segments is at most a
// (tail_threads - 1)th of what follows it, and no shorter than a
// shortest_segment_share of segment_size; it ends where a segment would be of
// full length. A first piece under a quarter of its length joins the segment
// after it.
static void plan_segments(uint64_t stream_size, size_t segment_size, bool with_tail,
                          segment_plan* plan)
{
    plan->body_size = segment_size;
    plan->tail_count = 0;
    if (stream_size <= segment_size + segment_size / 4) {
        plan->body_count = 1;
        plan->tail_begin = stream_size;
        plan->count = 1;
        return;
    }
    const size_t shortest = segment_size / shortest_segment_share;
    size_t lengths[most_tail_segments];  // last first
    size_t count = 0;
    uint64_t after = 0;
    while (with_tail && after < stream_size && count < most_tail_segments) {
        const uint64_t share = after / (tail_threads - 1);
        if (share >= segment_size)
            break;
        const size_t length = share > shortest ? (size_t)share : shortest;
        const uint64_t left = stream_size - after;
        if (left < length / 4 && count > 0) {
            lengths[count - 1] += (size_t)left;
            after = stream_size;
            break;
        }
        const size_t taken = left < length ? (size_t)left : length;
        lengths[count++] = taken;
        after += taken;
    }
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

static void segment_bounds(const segment_plan* plan, uint64_t index, uint64_t* begin, uint64_t* end)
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

static uint64_t longest_segment(const segment_plan* plan)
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

// Chooses the filter types of the wide rows that the segment and its
// dictionary reach, reusing those chosen for the segment before.
static void choose_wide_rows(segment_writer* writer, segment* part)
{
    part->chosen.count = 0;
    const filtered_image* picture = &writer->picture;
    if (picture->stream_row <= wide_row_size)
        return;
    const uint64_t from = part->begin < dictionary_size ? 0 : part->begin - dictionary_size;
    const int first = (int)(from / picture->stream_row);
    const int last = (int)((part->end - 1) / picture->stream_row);
    chosen_rows* recent = &writer->recent;
    for (int y = first; y <= last && part->chosen.count < chosen_rows_kept; y++) {
        int type = -1;
        for (size_t i = 0; i < recent->count && type < 0; i++) {
            if (recent->row[i] == y)
                type = recent->type[i];
        }
        if (type < 0)
            type = choose_filter(picture, y, &writer->scratch);
        part->chosen.row[part->chosen.count] = y;
        part->chosen.type[part->chosen.count++] = (uint8_t)type;
    }
    writer->recent = part->chosen;
}

// The room that deflating length bytes of filtered data may take.
static size_t output_capacity(segment_writer* writer, uint64_t length)
{
    return deflateBound(&writer->deflaters[0]->stream, (uLong)length) + flush_margin;
}

// Hands out the segments from the one to be written on, as far as the budget
// of bytes in flight and the memory for their output allow. The segment to be
// written is always handed out: when nothing else is in flight and no memory
// can be had, its output is the reserve.
static void hand_out_segments(segment_writer* writer, uint64_t writing)
{
    while (writer->handed_out < writer->plan.count &&
           writer->handed_out < writing + writer->ring_size) {
        const uint64_t index = writer->handed_out;
        segment* part = &writer->ring[index % writer->ring_size];
        segment_bounds(&writer->plan, index, &part->begin, &part->end);
        const uint64_t length = part->end - part->begin;
        if (index > writing && writer->bytes_in_flight + length > writer->flight_budget)
            return;
        part->capacity = output_capacity(writer, length);
        part->output = (unsigned char*)malloc(part->capacity);
        if (!part->output && index > writing)
            return;
        if (!part->output) {
            part->output = writer->reserve;
            part->capacity = writer->reserve_capacity;
        }
        part->done = false;
        part->failed = false;
        choose_wide_rows(writer, part);
        writer->bytes_in_flight += length;
        pthread_mutex_lock(&writer->lock);
        writer->handed_out++;
        pthread_cond_signal(&writer->work_ready);
        pthread_mutex_unlock(&writer->lock);
    }
}

// Waits for the segment to be deflated, deflating segments meanwhile when no
// thread has taken them.
static void wait_for_segment(segment_writer* writer, segment* part)
{
    pthread_mutex_lock(&writer->lock);
    while (!part->done) {
        if (writer->taken < writer->handed_out)
            deflate_next_segment(writer, writer->deflaters[0]);
        else
            pthread_cond_wait(&writer->work_done, &writer->lock);
    }
    pthread_mutex_unlock(&writer->lock);
}

// Cuts the zlib stream into IDAT chunks of idat_size bytes, as libpng does.
static void add_stream_bytes(png_structp png, segment_writer* writer, const png_byte* bytes,
                             size_t count)
{
    while (count > 0) {
        const size_t room = idat_size - writer->idat_length;
        const size_t taken = count < room ? count : room;
        std::memcpy(writer->idat + writer->idat_length, bytes, taken);
        writer->idat_length += taken;
        bytes += taken;
        count -= taken;
        if (writer->idat_length == idat_size) {
            png_write_chunk(png, (png_const_bytep) "IDAT", writer->idat, idat_size);
            writer->idat_length = 0;
        }
    }
}

// The zlib header that libpng writes: for image data of 16 KiB or less the
// window it names is the smallest that holds the data (at least 256 bytes);
// deflate itself needs no narrower window, since no match can reach further
// back than the data goes. Then the level bits of the compression level.
static void add_stream_header(png_structp png, segment_writer* writer)
{
    unsigned window_info = largest_window_bits - 8;
    const uint64_t size = writer->picture.stream_size;
    if (size <= small_stream_size) {
        unsigned half_window = 1u << (window_info + 7);
        while (window_info > 0 && size <= half_window) {
            half_window >>= 1;
            --window_info;
        }
    }
    const unsigned level = png_compression_level;
    const unsigned level_bits = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    png_byte header[2];
    header[0] = (png_byte)(Z_DEFLATED | window_info << 4);
    const unsigned flags = level_bits << 6;
    header[1] = (png_byte)(flags + 31 - ((unsigned)header[0] << 8 | flags) % 31);
    add_stream_bytes(png, writer, header, sizeof header);
}

// Starts the threads beside the calling one, as many as there are deflaters
// for: a thread whose deflater cannot be had is not started.
static void start_threads(segment_writer* writer)
{
    int ready = 0;
    while (ready < writer->threads_wanted - 1 &&
           (writer->deflaters[ready + 1] = new_deflater(writer->strategy)))
        ready++;
    // The threads' buffers are in their deflaters, off their small stacks.
    writer->thread_count = start_worker_threads(writer->threads, ready, deflate_segments, writer);
    for (int i = writer->thread_count; i < ready; i++) {
        free_deflater(writer->deflaters[i + 1]);
        writer->deflaters[i + 1] = nullptr;
    }
}

// Writes the image data as IDAT chunks: the segments in order, joined into
// one zlib stream. libpng raises any write error from here, and the lack of
// the memory that the calling thread needs alone: its deflater and the
// reserve, allocated before any other thread's memory.
static void write_image_data(png_structp png, segment_writer* writer, output_file* file)
{
    writer->deflaters[0] = new_deflater(writer->strategy);
    if (writer->deflaters[0]) {
        writer->reserve_capacity = output_capacity(writer, longest_segment(&writer->plan));
        writer->reserve = (unsigned char*)malloc(writer->reserve_capacity);
    }
    if (!writer->reserve)
        png_error(png, "insufficient memory");
    start_threads(writer);
    add_stream_header(png, writer);
    uLong adler = adler32(0, nullptr, 0);
    for (uint64_t index = 0; index < writer->plan.count; index++) {
        hand_out_segments(writer, index);
        segment* part = &writer->ring[index % writer->ring_size];
        wait_for_segment(writer, part);
        if (part->failed)
            png_error(png, "compression error");
        add_stream_bytes(png, writer, part->output, part->output_length);
        start_write_back(file);
        report_progress(part->end, writer->picture.stream_size);
        adler = adler32_combine(adler, part->adler, (z_off_t)(part->end - part->begin));
        writer->bytes_in_flight -= part->end - part->begin;
        if (part->output != writer->reserve)
            free(part->output);
        part->output = nullptr;
    }
    const png_byte trailer[4] = {(png_byte)(adler >> 24), (png_byte)(adler >> 16),
                                 (png_byte)(adler >> 8), (png_byte)adler};
    add_stream_bytes(png, writer, trailer, sizeof trailer);
    if (writer->idat_length > 0)
        png_write_chunk(png, (png_const_bytep) "IDAT", writer->idat, writer->idat_length);
    writer->idat_length = 0;
}

// Ends the threads, abandoning any segment that they deflate, and frees
// everything the writer holds.
static void release_segment_writer(segment_writer* writer)
{
    pthread_mutex_lock(&writer->lock);
    writer->stopping.store(true);
    pthread_cond_broadcast(&writer->work_ready);
    pthread_mutex_unlock(&writer->lock);
    for (int i = 0; i < writer->thread_count; i++)
        pthread_join(writer->threads[i], nullptr);
    for (int i = 0; i <= writer->thread_count; i++)
        free_deflater(writer->deflaters[i]);
    for (size_t i = 0; i < writer->ring_size; i++) {
        if (writer->ring[i].output != writer->reserve)
            free(writer->ring[i].output);
    }
    free(writer->reserve);
    free(writer->ring);
    pthread_cond_destroy(&writer->work_done);
    pthread_cond_destroy(&writer->work_ready);
    pthread_mutex_destroy(&writer->lock);
    delete writer;
}

// The writer of image's data, its threads not started yet; null when memory
// runs out.
static segment_writer* new_segment_writer(BITMAP* image)
{
    segment_writer* writer = new (std::nothrow) segment_writer();
    if (!writer)
        return nullptr;
    filtered_image* picture = &writer->picture;
    picture->image = image;
    picture->rgba_bytes = pixel_words_are_rgba_bytes();
    picture->row_bytes = (size_t)image->w * 4;
    picture->stream_row = picture->row_bytes + 1;
    picture->stream_size = (uint64_t)image->h * picture->stream_row;
    // libpng leaves out the types that look at a row above a single row or
    // at a pixel to the left of a single column.
    picture->candidates = 0x1F;
    if (image->h == 1)
        picture->candidates &= ~(1u << filter_up | 1u << filter_average | 1u << filter_paeth);
    if (image->w == 1)
        picture->candidates &= ~(1u << filter_sub | 1u << filter_average | 1u << filter_paeth);

    // libpng deflates filtered data with zlib's strategy for it, and keeps
    // zlib's default where no row can be filtered (a 1 x 1 image).
    writer->strategy = picture->candidates == 1u << filter_none ? Z_DEFAULT_STRATEGY : Z_FILTERED;

    // Data that filters to near 0 keeps its longer segments to the end: there
    // the joints of a shorter tail would cost more than 1 % of the file.
    const bool near_zero =
        picture->stream_size > png_segment_size && filters_to_near_zero(picture, &writer->scratch);
    const size_t segment_size = near_zero ? 2 * png_segment_size : png_segment_size;
    plan_segments(picture->stream_size, segment_size, !near_zero, &writer->plan);
    const int cores = available_cores();
    writer->threads_wanted = writer->plan.count < (uint64_t)cores ? (int)writer->plan.count : cores;
    // Beside the segment to be written, as many bytes in flight as two
    // segments of full length for each thread, in segments as short as the plan has.
    writer->flight_budget = (uint64_t)segments_in_flight_per_thread * writer->threads_wanted * segment_size;
    writer->ring_size =
        1 + (size_t)segments_in_flight_per_thread * writer->threads_wanted * shortest_segment_share;
    writer->ring = (segment*)calloc(writer->ring_size, sizeof(segment));
    if (!writer->ring) {
        delete writer;
        return nullptr;
    }
    pthread_mutex_init(&writer->lock, nullptr);
    pthread_cond_init(&writer->work_ready, nullptr);
    pthread_cond_init(&writer->work_done, nullptr);
    return writer;
}

static void write_to_file(png_structp png, png_bytep data, png_size_t length)
{
    FILE* file = (FILE*)png_get_io_ptr(png);
    if (fwrite(data, 1, length, file) != length)
        png_error(png, "write error (loadpng calling pack_fwrite)");
}

static void flush_nothing(png_structp)
{
}

int save_png(const char* path, BITMAP* image)
{
    output_file file;
    const int opened = open_output_file(path, &file);
    if (opened != 0)
        return opened;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    segment_writer* writer = info ? new_segment_writer(image) : nullptr;
    if (!writer) {
        png_destroy_write_struct(&png, &info);
        abandon_output_file(&file);
        return -1;
    }
    if (setjmp(png_jmpbuf(png))) {
        release_segment_writer(writer);
        png_destroy_write_struct(&png, &info);
        abandon_output_file(&file);
        return -1;
    }

    png_set_write_fn(png, file.stream, write_to_file, flush_nothing);
    // Any size the image can hold is a valid PNG: lift libpng's default cap.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, (png_uint_32)image->w, (png_uint_32)image->h, 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    write_image_data(png, writer, &file);
    png_write_chunk(png, (png_const_bytep) "IEND", nullptr, 0);
    release_segment_writer(writer);
    png_destroy_write_struct(&png, &info);
    return finish_output_file(&file);
}
