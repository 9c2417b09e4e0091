// ArtPaint 2.0 project files: the acceptance rules and the pixel decoding.
#ifndef ARTPAINT_PROJECT_H
#define ARTPAINT_PROJECT_H

#include <cstdint>
#include <cstdio>

enum artpaint_verdict {
    artpaint_accepted = 0,
    artpaint_not_a_project,
    artpaint_corrupted,
    artpaint_too_many_layers,
};

struct artpaint_project {
    uint32_t width;
    uint32_t height;
    uint32_t body_length;
    uint16_t layer_count;
    uint32_t layer_width;
    uint32_t layer_height;
    uint32_t data_size;
    float opacity;
};

struct artpaint_pixel {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t alpha;
};

// Opens a project file for binary reading. A FIFO or a device is opened
// without waiting for a writer, then read as any file. Null when it cannot
// be opened, with errno set.
FILE* open_artpaint_file(const char* path);

// Applies the acceptance rules in their order to an open file; the first
// that fails gives the verdict. Fills project with what was read.
artpaint_verdict check_artpaint_project(FILE* file, artpaint_project* project);

// The stored alpha scaled by the layer opacity, truncated; 0 for a NaN opacity.
uint8_t scaled_alpha(float opacity, uint8_t alpha);

// The pixel data of an accepted project, read forward from its first pixel
// in the order it lies: pixel x of row y is pixel W x y + x.
struct artpaint_pixel_reader {
    FILE* file;
    uint32_t width;
    uint64_t pixel_count;         // W x H
    uint64_t next_pixel;          // the next one to be read
    int64_t advised_to;           // the file's offset up to which reading ahead was asked for
    uint8_t scaled_alphas[256];   // each stored alpha under the layer opacity
};

// Positions the file at the first pixel; 0, or -1 when that fails.
int start_reading_pixels(FILE* file, const artpaint_project* project,
                         artpaint_pixel_reader* reader);

// Reads the next pixels as stored into pixels, at most capacity of them:
// whole rows when a row fits in capacity, otherwise as much of the current row
// as fits. Gives how many were read, with the first one's number in *first;
// 0 once every pixel has been read, -1 when the file ends early or a read fails.
int64_t read_next_pixels(artpaint_pixel_reader* reader, artpaint_pixel* pixels, size_t capacity,
                         uint64_t* first);

// Where band number band lies when the pixel data is cut into bands of at
// most capacity pixels as read_next_pixels cuts it: whole rows where a row
// fits in capacity, otherwise parts of a row. False past the last band.
bool pixel_band(const artpaint_pixel_reader* reader, size_t capacity, uint64_t band,
                uint64_t* first, size_t* count);

// Reads count pixels as stored, from pixel number first on, at their place in
// the file, from any thread: the stream's position is neither used nor moved.
// 0, or -1 when the file ends early or a read fails.
int read_pixels_at(const artpaint_pixel_reader* reader, uint64_t first, size_t count,
                   artpaint_pixel* pixels);

// Asks the system, once, to read all of the pixel data ahead of such reads.
void advise_reading_every_pixel(const artpaint_pixel_reader* reader);

// A pixel read as stored (its blue, green, red and alpha bytes): its colours
// and the alpha under the layer opacity.
artpaint_pixel decoded_pixel(const artpaint_pixel_reader* reader, const unsigned char* stored);

// Decodes pixels read as stored, in place.
void decode_pixels(const artpaint_pixel_reader* reader, artpaint_pixel* pixels, size_t count);

// Takes count decoded pixels, the first of them pixel number first.
typedef void artpaint_pixel_run_sink(void* context, uint64_t first, const artpaint_pixel* pixels,
                                     size_t count);

// Reads and decodes every pixel of an accepted project, first to last, and
// hands them to sink in runs of whole rows (parts of rows wider than
// artpaint_run_pixels). Returns 0 when every byte could be read.
enum { artpaint_run_pixels = 16384 };
int read_artpaint_pixels(FILE* file, const artpaint_project* project,
                         artpaint_pixel_run_sink* sink, void* context);

#endif
