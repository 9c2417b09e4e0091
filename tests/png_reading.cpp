// Reads PNG files back for the tests, through libpng's own decoder.
#include "tests/png_reading.h"

#include <cstdio>
#include <cstring>
#include <png.h>

// Gives two views of a PNG: its pixels through libpng, and its raw chunks, split by hand with no
// CRC check. decode_png owns the file and the libpng structures, while read_rows makes the reading
// calls and sets ok last, so an early return or an error leaves it false.
static void read_rows(png_structp png, png_infop info, decoded_png* result)
{
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA ||
        png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        return;
    result->width = png_get_image_width(png, info);
    result->height = png_get_image_height(png, info);
    const size_t row_bytes = (size_t)result->width * 4;
    result->rgba.resize(row_bytes * result->height);
    for (uint32_t y = 0; y < result->height; y++)
        png_read_row(png, &result->rgba[row_bytes * y], nullptr);
    png_read_end(png, nullptr);
    result->ok = true;
}

decoded_png decode_png(const std::string& path)
{
    decoded_png result;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return result;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back here, which leads to the else branch. The jump skips
    // destructors, so read_rows must hold no local objects that need them.
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        read_rows(png, info, &result);
    } else {
        result.ok = false;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return result;
}

static uint32_t big_endian_32(const uint8_t* bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

std::vector<png_chunk> png_chunks(const std::vector<uint8_t>& file)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<png_chunk> chunks;
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0)
        return chunks;
    size_t at = 8;
    while (at < file.size()) {
        // Length, type and CRC take 4 bytes each, 12 around the data.
        if (file.size() - at < 12)
            return {};
        const uint32_t length = big_endian_32(&file[at]);
        // Subtracting cannot wrap after the check above. A 13-byte IHDR at 8 needs 25 bytes and
        // moves at to 33.
        if (file.size() - at - 12 < length)
            return {};
        png_chunk chunk;
        chunk.type.assign(file.begin() + at + 4, file.begin() + at + 8);
        chunk.data.assign(file.begin() + at + 8, file.begin() + at + 8 + length);
        chunks.push_back(chunk);
        at += 12 + length;
    }
    return chunks;
}
