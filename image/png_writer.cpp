#include "image/png_writer.h"

#include "image/image.h"
#include "image/output_file.h"

#include <allegro.h>
#include <cstdio>
#include <cstdlib>
#include <png.h>

static void write_to_file(png_structp png, png_bytep data, png_size_t length)
{
    FILE* file = (FILE*)png_get_io_ptr(png);
    if (fwrite(data, 1, length, file) != length)
        png_error(png, "write error (loadpng calling pack_fwrite)");
}

static void flush_nothing(png_structp)
{
}

// Unpacks the row's words, read straight from the memory bitmap as getpixel would.
static png_const_bytep unpack_row(BITMAP* image, int y, bool rgba_bytes, png_bytep row)
{
    if (rgba_bytes)
        return image->line[y];
    const uint32_t* words = reinterpret_cast<const uint32_t*>(image->line[y]);
    for (int x = 0; x < image->w; x++) {
        const uint32_t word = words[x];
        row[4 * x + 0] = (png_byte)(word >> _rgb_r_shift_32);
        row[4 * x + 1] = (png_byte)(word >> _rgb_g_shift_32);
        row[4 * x + 2] = (png_byte)(word >> _rgb_b_shift_32);
        row[4 * x + 3] = (png_byte)(word >> _rgb_a_shift_32);
    }
    return row;
}

int save_png(const char* path, BITMAP* image)
{
    output_file file;
    const int opened = open_output_file(path, &file);
    if (opened != 0)
        return opened;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        abandon_output_file(&file);
        return -1;
    }

    // Assigned after setjmp, so volatile to be seen intact after a longjmp.
    png_bytep volatile row = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        free(row);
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
    png_set_compression_level(png, png_compression_level);
    png_write_info(png, info);

    row = (png_bytep)malloc((size_t)image->w * 4);
    if (!row) {
        png_destroy_write_struct(&png, &info);
        abandon_output_file(&file);
        return -1;
    }
    const bool rgba_bytes = pixel_words_are_rgba_bytes();
    for (int y = 0; y < image->h; y++)
        png_write_row(png, unpack_row(image, y, rgba_bytes, row));
    free(row);
    row = nullptr;
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return finish_output_file(&file);
}
