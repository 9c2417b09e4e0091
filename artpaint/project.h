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

typedef void artpaint_pixel_sink(void* context, uint32_t x, uint32_t y, artpaint_pixel pixel);

// Reads the pixels of an accepted project, last row first, one positioning
// and one read per row (a read per 65536 pixels of wider rows), and hands
// each pixel to sink. Returns 0 when every byte could be read.
int read_artpaint_pixels(FILE* file, const artpaint_project* project,
                         artpaint_pixel_sink* sink, void* context);

#endif
