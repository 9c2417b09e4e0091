#include "desktop/preview_scaler.h"

#include <cstdlib>
#include <cstring>

// Lengths are measured in units that make every edge a whole number: across,
// a canvas pixel is preview.width units wide and a preview pixel canvas_width
// units; down, likewise with the heights. As the preview is never larger than
// the canvas, a canvas pixel overlaps at most two preview columns and two
// preview rows, and every overlap is a whole number of units. A preview pixel
// covers canvas_width x canvas_height square units, at most 2^30 (the pixel
// data's size fits in 32 bits), so a sum of colour x alpha x area stays below
// 2^46 and fits in 64 bits.

static uint32_t nearest(uint64_t numerator, uint64_t denominator)
{
    return (uint32_t)((2 * numerator + denominator) / (2 * denominator));
}

preview_size fit_preview(uint32_t canvas_width, uint32_t canvas_height, uint32_t size)
{
    const uint32_t longer = canvas_width > canvas_height ? canvas_width : canvas_height;
    if (longer <= size)
        return {canvas_width, canvas_height};
    auto scaled = [&](uint32_t side) {
        const uint32_t length = nearest((uint64_t)side * size, longer);
        return length > 0 ? length : 1;
    };
    return {scaled(canvas_width), scaled(canvas_height)};
}

int start_preview_scaler(preview_scaler* scaler, uint32_t canvas_width, uint32_t canvas_height,
                         preview_size preview)
{
    std::memset(scaler, 0, sizeof *scaler);
    scaler->canvas_width = canvas_width;
    scaler->canvas_height = canvas_height;
    scaler->preview = preview;
    scaler->rows_finished_from = preview.height;
    scaler->whole_pixels = (pixel_sums*)calloc(preview.width, sizeof(pixel_sums));
    scaler->pixel_parts = (pixel_sums*)calloc(preview.width, sizeof(pixel_sums));
    scaler->rows[0] = (pixel_sums*)calloc(preview.width, sizeof(pixel_sums));
    scaler->rows[1] = (pixel_sums*)calloc(preview.width, sizeof(pixel_sums));
    scaler->rgba = (uint8_t*)malloc((size_t)preview.width * preview.height * 4);
    return scaler->whole_pixels && scaler->pixel_parts && scaler->rows[0] && scaler->rows[1] &&
                   scaler->rgba
               ? 0
               : -1;
}

void release_preview_scaler(preview_scaler* scaler)
{
    free(scaler->whole_pixels);
    free(scaler->pixel_parts);
    free(scaler->rows[0]);
    free(scaler->rows[1]);
    free(scaler->rgba);
    std::memset(scaler, 0, sizeof *scaler);
}

static void add(pixel_sums* sums, const pixel_sums& pixel)
{
    sums->red += pixel.red;
    sums->green += pixel.green;
    sums->blue += pixel.blue;
    sums->alpha += pixel.alpha;
}

static void add_weighted(pixel_sums* sums, const pixel_sums& pixel, uint64_t weight)
{
    sums->red += pixel.red * weight;
    sums->green += pixel.green * weight;
    sums->blue += pixel.blue * weight;
    sums->alpha += pixel.alpha * weight;
}

// Turns a preview row's sums into pixels and clears them for the row two above.
static void finish_row(preview_scaler* scaler, uint32_t row)
{
    pixel_sums* sums = scaler->rows[row & 1];
    const uint64_t area = (uint64_t)scaler->canvas_width * scaler->canvas_height;
    uint8_t* out = scaler->rgba + (size_t)row * scaler->preview.width * 4;
    for (uint32_t column = 0; column < scaler->preview.width; column++, out += 4) {
        const pixel_sums& sum = sums[column];
        out[3] = (uint8_t)nearest(sum.alpha, area);
        // The colour a fully transparent pixel would have is undefined: black.
        out[0] = sum.alpha ? (uint8_t)nearest(sum.red, sum.alpha) : 0;
        out[1] = sum.alpha ? (uint8_t)nearest(sum.green, sum.alpha) : 0;
        out[2] = sum.alpha ? (uint8_t)nearest(sum.blue, sum.alpha) : 0;
    }
    std::memset(sums, 0, (size_t)scaler->preview.width * sizeof *sums);
}

// Adds the finished canvas row y into the one or two preview rows it overlaps.
[[gnu::noinline]] static void add_source_row(preview_scaler* scaler, uint32_t y)
{
    const uint64_t unit = scaler->canvas_height;  // a preview row's height
    const uint64_t top = (uint64_t)y * scaler->preview.height;
    const uint64_t bottom = top + scaler->preview.height;
    const uint32_t top_row = (uint32_t)(top / unit);
    const uint32_t bottom_row = (uint32_t)((bottom - 1) / unit);

    // Rows arrive bottom first: every preview row below this one is complete.
    while (scaler->rows_finished_from > bottom_row + 1)
        finish_row(scaler, --scaler->rows_finished_from);

    const uint64_t split = (uint64_t)bottom_row * unit;
    pixel_sums* upper = scaler->rows[top_row & 1];
    pixel_sums* lower = scaler->rows[bottom_row & 1];
    for (uint32_t column = 0; column < scaler->preview.width; column++) {
        pixel_sums row_sum = scaler->pixel_parts[column];
        add_weighted(&row_sum, scaler->whole_pixels[column], scaler->preview.width);
        scaler->pixel_parts[column] = pixel_sums();
        scaler->whole_pixels[column] = pixel_sums();
        if (top_row == bottom_row) {
            add_weighted(&upper[column], row_sum, scaler->preview.height);
        } else {
            add_weighted(&upper[column], row_sum, split - top);
            add_weighted(&lower[column], row_sum, bottom - split);
        }
    }
}

static pixel_sums premultiplied(artpaint_pixel pixel)
{
    const uint64_t alpha = pixel.alpha;
    return {pixel.red * alpha, pixel.green * alpha, pixel.blue * alpha, alpha};
}

// A canvas pixel that straddles two preview columns: each gets its part.
// This and add_source_row stay out of line: inlined, they would make every
// pixel's call save and restore registers.
[[gnu::noinline]] static void add_straddling_pixel(preview_scaler* scaler, artpaint_pixel pixel,
                                                   uint64_t left, uint64_t right)
{
    const uint32_t column = scaler->column;
    const uint64_t border = scaler->column_end;
    add_weighted(&scaler->pixel_parts[column], premultiplied(pixel), border - left);
    add_weighted(&scaler->pixel_parts[column + 1], premultiplied(pixel), right - border);
}

void add_canvas_pixel(void* context, uint32_t x, uint32_t y, artpaint_pixel pixel)
{
    preview_scaler* scaler = static_cast<preview_scaler*>(context);
    if (x == 0) {
        scaler->column = 0;
        scaler->column_end = scaler->canvas_width;
        scaler->pixel_left = 0;
    }
    // Copied out, as the sums written below might otherwise alias them.
    const uint32_t column = scaler->column;
    const uint64_t column_end = scaler->column_end;
    const uint64_t left = scaler->pixel_left;
    const uint64_t right = left + scaler->preview.width;
    scaler->pixel_left = right;
    if (right <= column_end)
        add(&scaler->whole_pixels[column], premultiplied(pixel));
    else
        add_straddling_pixel(scaler, pixel, left, right);
    if (right >= column_end) {
        scaler->column = column + 1;
        scaler->column_end = column_end + scaler->canvas_width;
    }
    if (x + 1 == scaler->canvas_width)
        add_source_row(scaler, y);
}

void finish_preview(preview_scaler* scaler)
{
    while (scaler->rows_finished_from > 0)
        finish_row(scaler, --scaler->rows_finished_from);
}
