// The floor of the converter's job: reads the project's pixels in one read,
// applies the same alpha rule and writes the PNG with libpng at the same
// settings (rows top to bottom, level 9, default filters, no other chunk).
//   bench-floor [--sync] PROJECT OUTPUT
// With --sync it flushes the file's data to the disk (fdatasync) before it
// closes it, as a file that must survive a crash is flushed before it is named.
// It trusts its input: the benchmark's own projects only.
#include "artpaint/project.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <unistd.h>
#include <vector>

static uint32_t field(const std::vector<unsigned char>& file, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, &file[offset], 4);
    return value;
}

int main(int argc, char** argv)
{
    const bool sync = argc == 4 && std::strcmp(argv[1], "--sync") == 0;
    if (argc != 3 + sync)
        return 2;
    argv += sync;
    FILE* input = fopen(argv[1], "rb");
    if (!input)
        return 1;
    fseek(input, 0, SEEK_END);
    std::vector<unsigned char> file((size_t)ftell(input));
    fseek(input, 0, SEEK_SET);
    if (fread(file.data(), 1, file.size(), input) != file.size())
        return 1;
    fclose(input);

    const uint32_t width = field(file, 28), height = field(file, 32), data_size = field(file, 84);
    float opacity;
    std::memcpy(&opacity, &file[104 + data_size], 4);
    unsigned char alpha[256];
    for (int a = 0; a < 256; a++)
        alpha[a] = scaled_alpha(opacity, (uint8_t)a);
    unsigned char* pixels = &file[92];
    for (size_t i = 0; i < data_size; i += 4) {
        const unsigned char blue = pixels[i];
        pixels[i] = pixels[i + 2];
        pixels[i + 2] = blue;
        pixels[i + 3] = alpha[pixels[i + 3]];
    }

    FILE* output = fopen(argv[2], "wbx");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!output || !info || setjmp(png_jmpbuf(png)))
        return 1;
    png_init_io(png, output);
    // Any size a project can hold is a valid PNG: lift libpng's default cap, as the converter does.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++)
        png_write_row(png, pixels + (size_t)y * width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (sync && (fflush(output) != 0 || fdatasync(fileno(output)) != 0))
        return 1;
    return fclose(output) == 0 ? 0 : 1;
}
