// The streaming scaler of the previews: canvas rows in, preview pixels out.
#include "previews/preview_scaler.h"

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

// Turns a preview row's sums into pixels and clears them for the row two below.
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

// Adds the canvas rows of the band, each weighted by the height it covers,
// into the preview row, or splits a band of one row between the preview row
// and the one below it; the band is then empty. The sums are whole numbers,
// so adding rows together before they are weighted changes no result.
[[gnu::noinline]] static void add_band(preview_scaler* scaler, uint32_t row, uint64_t upper_height,
                                       uint64_t lower_height)
{
    pixel_sums* upper = scaler->rows[row & 1];
    pixel_sums* lower = scaler->rows[(row + 1) & 1];
    for (uint32_t column = 0; column < scaler->preview.width; column++) {
        pixel_sums band_sum = scaler->pixel_parts[column];
        add_weighted(&band_sum, scaler->whole_pixels[column], scaler->preview.width);
        scaler->pixel_parts[column] = pixel_sums();
        scaler->whole_pixels[column] = pixel_sums();
        add_weighted(&upper[column], band_sum, upper_height);
        if (lower_height > 0)
            add_weighted(&lower[column], band_sum, lower_height);
    }
    scaler->band_holds_pixels = false;
}

// Before canvas row next_y is added: every preview row above the one it
// begins in is finished, and a row that straddles two preview rows starts a
// band of its own.
static void start_canvas_row(preview_scaler* scaler)
{
    while (scaler->rows_finished_to < scaler->row_top)
        finish_row(scaler, scaler->rows_finished_to++);
    const uint64_t unit = scaler->canvas_height;  // a preview row's height
    if (scaler->band_holds_pixels && scaler->row_offset + scaler->preview.height > unit)
        add_band(scaler, scaler->row_top, scaler->preview.height, 0);
    scaler->column = 0;
    scaler->column_end = scaler->canvas_width;
    scaler->pixel_left = 0;
}

// Once canvas row next_y is added: a row that straddles two preview rows is
// split between them, and a band that reaches the foot of its preview row is
// added into it. Then the next row's place, without a division.
[[gnu::noinline]] static void end_canvas_row(preview_scaler* scaler)
{
    const uint64_t unit = scaler->canvas_height;
    const uint64_t height = scaler->preview.height;  // a canvas row's height
    scaler->band_holds_pixels = true;
    const uint64_t bottom = scaler->row_offset + height;
    if (bottom > unit)
        add_band(scaler, scaler->row_top, unit - scaler->row_offset, bottom - unit);
    else if (bottom == unit)
        add_band(scaler, scaler->row_top, height, 0);
    scaler->row_offset = bottom;
    if (scaler->row_offset >= unit) {
        scaler->row_offset -= unit;
        scaler->row_top++;
    }
    scaler->next_x = 0;
    scaler->next_y++;
}

static pixel_sums premultiplied(artpaint_pixel pixel)
{
    const uint64_t alpha = pixel.alpha;
    return {pixel.red * alpha, pixel.green * alpha, pixel.blue * alpha, alpha};
}

// A canvas pixel that straddles two preview columns: each gets its part.
// This and the row ends stay out of line, so that the loop over a row keeps
// its state in registers.
[[gnu::noinline]] static void add_straddling_pixel(preview_scaler* scaler, artpaint_pixel pixel,
                                                   uint32_t column, uint64_t border, uint64_t left,
                                                   uint64_t right)
{
    add_weighted(&scaler->pixel_parts[column], premultiplied(pixel), border - left);
    add_weighted(&scaler->pixel_parts[column + 1], premultiplied(pixel), right - border);
}

// Adds pixels of the current canvas row, from next_x on, up to its end at most;
// gives how many it took.
static size_t add_row_pixels(preview_scaler* scaler, const artpaint_pixel* pixels, size_t count)
{
    const uint32_t left_in_row = scaler->canvas_width - scaler->next_x;
    const size_t taken = count < left_in_row ? count : left_in_row;
    const uint64_t step = scaler->preview.width, column_width = scaler->canvas_width;
    pixel_sums* whole = scaler->whole_pixels;
    uint32_t column = scaler->column;
    uint64_t column_end = scaler->column_end;
    uint64_t left = scaler->pixel_left;
    for (size_t i = 0; i < taken; i++) {
        const uint64_t right = left + step;
        if (right <= column_end)
            add(&whole[column], premultiplied(pixels[i]));
        else
            add_straddling_pixel(scaler, pixels[i], column, column_end, left, right);
        if (right >= column_end) {
            column++;
            column_end += column_width;
        }
        left = right;
    }
    scaler->column = column;
    scaler->column_end = column_end;
    scaler->pixel_left = left;
    scaler->next_x += (uint32_t)taken;
    return taken;
}

// The runs come in the canvas's order, so the scaler keeps its own place in it.
void add_canvas_pixels(void* context, uint64_t, const artpaint_pixel* pixels, size_t count)
{
    preview_scaler* scaler = static_cast<preview_scaler*>(context);
    while (count > 0) {
        if (scaler->next_x == 0)
            start_canvas_row(scaler);
        const size_t taken = add_row_pixels(scaler, pixels, count);
        pixels += taken;
        count -= taken;
        if (scaler->next_x == scaler->canvas_width)
            end_canvas_row(scaler);
    }
}

void finish_preview(preview_scaler* scaler)
{
    while (scaler->rows_finished_to < scaler->preview.height)
        finish_row(scaler, scaler->rows_finished_to++);
}
