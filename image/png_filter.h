// A PNG's filtered image data, each row filtered by the type that libpng's adaptive choice picks.
#ifndef IMAGE_PNG_FILTER_H
#define IMAGE_PNG_FILTER_H

#include <cstddef>
#include <cstdint>

struct BITMAP;

enum filter_type { filter_none, filter_sub, filter_up, filter_average, filter_paeth };

enum : size_t {
    filter_block_size = 65536,                  // filtered bytes made at a time, at most
    filter_span_size = filter_block_size + 16,  // a row's samples for one block, with the pixel before it
    chosen_rows_kept = 12,  // the wide rows that one segment and its dictionary reach
    near_zero_sample_rows = 32,  // rows that tell how well the data compresses
    // Runs of pixels that telling it reads: a part of each such row and of the row above it.
    near_zero_pixel_runs = 2 * near_zero_sample_rows,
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
    uint8_t row[filter_span_size];
    uint8_t above[filter_span_size];
};

// Filter types of rows already chosen (wide rows, whose choice is made once
// rather than by every segment that reaches into them).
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

// The filtered view of image: its sizes and the filter types libpng tries for it.
filtered_image filtered_view(BITMAP* image);

// The filter type libpng's adaptive choice picks for row y.
int choose_filter(const filtered_image* picture, int y, row_scratch* scratch);

// Whether rows spread over the image filter to values below 1 on average.
bool filters_to_near_zero(const filtered_image* picture, row_scratch* scratch);

// The pixels that filters_to_near_zero reads, as runs of pixels numbered row
// after row (pixel x of row y is pixel W x y + x), first to last: the start
// of each row it samples and of the row above it. Their count.
size_t pixels_read_for_near_zero(const filtered_image* picture,
                                 uint64_t first[near_zero_pixel_runs],
                                 size_t count[near_zero_pixel_runs]);

// Writes the filtered data from from to to (at most filter_block_size bytes) into out.
void make_filtered_data(stream_cursor* cursor, uint64_t from, uint64_t to, uint8_t* out);

// The sums of libpng's measure for each filter type of samples from to to of
// a row, added to sums: row and above hold the samples from first on (the
// pixel before from included, where there is one). The loop chosen at run
// time for the machine; add_filter_sums_baseline is the one every machine runs.
void add_filter_sums(const uint8_t* row, const uint8_t* above, size_t first, size_t from,
                     size_t to, uint64_t sums[5]);
void add_filter_sums_baseline(const uint8_t* row, const uint8_t* above, size_t first,
                              size_t from, size_t to, uint64_t sums[5]);

#endif
