// Scales a canvas down to a preview while its pixels stream past, first row
// first: each preview pixel is the average, in premultiplied alpha, of exactly
// the canvas area it covers. Memory grows with the preview, not the canvas.
#ifndef PREVIEWS_PREVIEW_SCALER_H
#define PREVIEWS_PREVIEW_SCALER_H

#include "artpaint/project.h"

#include <cstdint>

struct preview_size {
    uint32_t width;
    uint32_t height;
};

// The largest size within size x size with the canvas's aspect ratio, never
// larger than the canvas: the longer side becomes size, the shorter one is
// rounded to the nearest whole pixel (halves up), and at least 1.
preview_size fit_preview(uint32_t canvas_width, uint32_t canvas_height, uint32_t size);

// Weighted sums for one preview pixel: premultiplied colour and alpha.
struct pixel_sums {
    uint64_t red;
    uint64_t green;
    uint64_t blue;
    uint64_t alpha;
};

struct preview_scaler {
    uint32_t canvas_width;
    uint32_t canvas_height;
    preview_size preview;
    // The canvas rows added since the last band was summed into a preview
    // row, per preview column: the pixels that lie wholly in the column
    // (unweighted), and the parts of those that straddle two.
    pixel_sums* whole_pixels;
    pixel_sums* pixel_parts;
    bool band_holds_pixels;
    pixel_sums* rows[2];      // the preview rows being summed, by parity
    uint8_t* rgba;            // the finished preview, rows top to bottom
    uint32_t column;          // the preview column of the next canvas pixel
    uint64_t column_end;      // its right edge
    uint64_t pixel_left;      // the next canvas pixel's left edge
    uint32_t next_x;          // where the next canvas pixel lies
    uint32_t next_y;
    uint32_t row_top;         // the preview row that canvas row next_y begins in
    uint64_t row_offset;      // and how far into it
    uint32_t rows_finished_to;  // preview rows above this one are finished
};

// 0 when the buffers could be had; release_preview_scaler frees them either way.
int start_preview_scaler(preview_scaler* scaler, uint32_t canvas_width, uint32_t canvas_height,
                         preview_size preview);

// An artpaint_pixel_run_sink: the context is the scaler, and the pixels come
// in the canvas's order.
void add_canvas_pixels(void* scaler, uint64_t first, const artpaint_pixel* pixels, size_t count);

// Finishes the bottom rows once every canvas pixel has been added.
void finish_preview(preview_scaler* scaler);

void release_preview_scaler(preview_scaler* scaler);

#endif
