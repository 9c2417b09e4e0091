// The zlib segments of a PNG's image data, and the IDAT chunks that join them into one stream.
#ifndef IMAGE_PNG_SEGMENTS_H
#define IMAGE_PNG_SEGMENTS_H

#include "image/png_filter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <png.h>
#include <zlib.h>

// The zlib level of the PNG's image data.
const int png_compression_level = 9;

enum : size_t {
    idat_size = 8192,
    dictionary_size = 32768,  // the filtered data before a segment that primes it
};

// What one thread deflates segments with, set up by the calling thread so
// that no other thread allocates.
struct deflater {
    z_stream stream;
    row_scratch scratch;
    uint8_t block[filter_block_size];
};

struct segment {
    uint64_t begin, end;  // in the filtered data
    chosen_rows chosen;   // the wide rows it and its dictionary reach
    unsigned char* output;  // the deflated bytes; the segment's own until written
    size_t capacity;        // of output: enough for any data of the segment's length
    size_t output_length;
    uLong adler;  // of the filtered bytes from begin to end
    bool failed;
};

// The zlib stream's bytes, cut into IDAT chunks of idat_size bytes as libpng cuts them.
struct idat_assembly {
    png_structp png;
    png_byte chunk[idat_size];
    size_t length;
    uLong adler;  // of the filtered data joined so far
};

// A deflater of the strategy, or null when memory runs out.
deflater* new_deflater(int strategy);
void free_deflater(deflater* d);

// The room that deflating length bytes of filtered data may take.
size_t segment_output_capacity(deflater* d, uint64_t length);

// Deflates the segment of picture's filtered data into its output, primed
// with the 32 KiB before it and ending on a byte boundary (the last one ends
// the stream). 0 on success, -1 when stopping is set meanwhile or zlib fails.
int deflate_segment(deflater* d, const filtered_image* picture, segment* part,
                    const std::atomic<bool>* stopping);

// Starts the image data of stream_size filtered bytes: the zlib header that
// libpng writes. libpng raises write errors from here and from the two below.
void start_image_data(idat_assembly* data, png_structp png, uint64_t stream_size);

// Adds the segment after those added.
void add_segment(idat_assembly* data, const segment* part);

// Ends the stream with its checksum and writes the last chunk.
void finish_image_data(idat_assembly* data);

#endif
