// A PNG's filtered image data, each row filtered by the type that libpng's adaptive choice picks.
#include "image/png_filter.h"

#include "image/image.h"

#include <allegro.h>
#include <cstdlib>

enum : size_t {
    run_size = 1 << 20,  // samples whose measures are summed in 32 bits
};

static const uint8_t* row_span(const filtered_image* picture, int y, size_t first, size_t last,
                               uint8_t* room);
static int best_filter(const filtered_image* picture, const uint64_t sums[5]);
static void add_row_sums(const filtered_image* picture, int y, size_t to, row_scratch* scratch,
                         uint64_t sums[5]);
static int filter_of_row(stream_cursor* cursor, int y);
static void filter_samples(int type, const uint8_t* row, const uint8_t* above, size_t first,
                           size_t from, size_t to, uint8_t* out);

// On amd64, a build for AVX2 beside the baseline, the C library choosing
// between them for the machine as the program is loaded. Not under
// ThreadSanitizer, whose instrumented chooser would run before it has started.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZED 1
#endif
#if defined(__x86_64__) && !defined(THREAD_SANITIZED)
#define FOR_THE_MACHINE __attribute__((target_clones("avx2", "default")))
#else
#define FOR_THE_MACHINE
#endif

filtered_image filtered_view(BITMAP* image)
{
    filtered_image picture;
    picture.image = image;
    picture.rgba_bytes = pixel_words_are_rgba_bytes();
    picture.row_bytes = (size_t)image->w * 4;
    picture.stream_row = picture.row_bytes + 1;
    picture.stream_size = (uint64_t)image->h * picture.stream_row;
    // libpng leaves out the types that look at a row above a single row or
    // at a pixel to the left of a single column.
    picture.candidates = 0x1F;
    if (image->h == 1)
        picture.candidates &= ~(1u << filter_up | 1u << filter_average | 1u << filter_paeth);
    if (image->w == 1)
        picture.candidates &= ~(1u << filter_sub | 1u << filter_average | 1u << filter_paeth);
    return picture;
}

int choose_filter(const filtered_image* picture, int y, row_scratch* scratch)
{
    if (picture->candidates == 1u << filter_none)
        return filter_none;
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    add_row_sums(picture, y, picture->row_bytes, scratch, sums);
    return best_filter(picture, sums);
}

// The rows that filters_to_near_zero samples, spread over the image, and
// the samples of each that it reads from the start.
static int sampled_rows(const filtered_image* picture)
{
    const int rows = picture->image->h;
    return rows < (int)near_zero_sample_rows ? rows : (int)near_zero_sample_rows;
}

static int sampled_row(const filtered_image* picture, int i)
{
    const int rows = picture->image->h;
    return (int)((2 * (int64_t)i + 1) * rows / (2 * sampled_rows(picture)));
}

static size_t samples_read(const filtered_image* picture)
{
    return picture->row_bytes < filter_block_size ? picture->row_bytes : filter_block_size;
}

// By the first block of each of rows spread over the image: data that
// deflates hundreds of times smaller, where the few bytes of each joint
// between segments would count.
bool filters_to_near_zero(const filtered_image* picture, row_scratch* scratch)
{
    const int sampled = sampled_rows(picture);
    const size_t to = samples_read(picture);
    uint64_t measure = 0;
    for (int i = 0; i < sampled; i++) {
        const int y = sampled_row(picture, i);
        uint64_t sums[5] = {0, 0, 0, 0, 0};
        add_row_sums(picture, y, to, scratch, sums);
        measure += sums[best_filter(picture, sums)];
    }
    return measure < (uint64_t)sampled * to;
}

// A row's run and the one above it are one run where the rows are read whole.
size_t pixels_read_for_near_zero(const filtered_image* picture,
                                 uint64_t first[near_zero_pixel_runs],
                                 size_t count[near_zero_pixel_runs])
{
    const uint64_t width = (uint64_t)picture->image->w;
    const size_t pixels = samples_read(picture) / 4;
    size_t runs = 0;
    for (int i = 0; i < sampled_rows(picture); i++) {
        const uint64_t y = (uint64_t)sampled_row(picture, i);
        if (y > 0 && pixels < width) {
            first[runs] = (y - 1) * width;
            count[runs++] = pixels;
        }
        first[runs] = y > 0 && pixels == width ? (y - 1) * width : y * width;
        count[runs] = (size_t)(y * width + pixels - first[runs]);
        runs++;
    }
    return runs;
}

void make_filtered_data(stream_cursor* cursor, uint64_t from, uint64_t to, uint8_t* out)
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

// The type of row y: one chosen already, the one found last, or chosen now.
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

// Adds the measures of row y's samples from 0 to to under each filter type.
static void add_row_sums(const filtered_image* picture, int y, size_t to, row_scratch* scratch,
                         uint64_t sums[5])
{
    for (size_t from = 0; from < to; from += filter_block_size) {
        const size_t end = from + filter_block_size < to ? from + filter_block_size : to;
        const size_t first = from >= 4 ? from - 4 : 0;
        const uint8_t* row = row_span(picture, y, first, end, scratch->row);
        const uint8_t* above = row_span(picture, y - 1, first, end, scratch->above);
        add_filter_sums(row, above, first, from, end, sums);
    }
}

// The row above the first row.
static const uint8_t zero_row[filter_span_size] = {};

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

// The loop of add_filter_sums, inlined into each build of it.
static inline __attribute__((always_inline)) void sum_filters(const uint8_t* row,
                                                              const uint8_t* above, size_t first,
                                                              size_t from, size_t to,
                                                              uint64_t sums[5])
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

void add_filter_sums_baseline(const uint8_t* row, const uint8_t* above, size_t first,
                              size_t from, size_t to, uint64_t sums[5])
{
    sum_filters(row, above, first, from, to, sums);
}

// The builds chosen between are this file's own: a caller elsewhere sees a
// plain function, whichever compiler built the two.
static FOR_THE_MACHINE void sums_for_the_machine(const uint8_t* row, const uint8_t* above,
                                                 size_t first, size_t from, size_t to,
                                                 uint64_t sums[5])
{
    sum_filters(row, above, first, from, to, sums);
}

void add_filter_sums(const uint8_t* row, const uint8_t* above, size_t first, size_t from,
                     size_t to, uint64_t sums[5])
{
    sums_for_the_machine(row, above, first, from, to, sums);
}
