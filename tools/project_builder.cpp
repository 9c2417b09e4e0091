// Builds ArtPaint 2.0 project files field by field.
#include "tools/project_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Builds a project with one layer in memory by writing little-endian fields at fixed offsets, and
// puts such bytes on disk. build_project must size its buffer before the field writers run, as
// they write in place and don't extend it. write_sparse_project reuses its header for large images
// without storing their pixels.
static void put_32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[offset + i] = (uint8_t)(value >> (8 * i));
}

static void put_16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = (uint8_t)value;
    bytes[offset + 1] = (uint8_t)(value >> 8);
}

uint32_t float_bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Depends on the coordinates alone, so a test can compute the expected pixel again; (0, 0) gives
// 0.
uint32_t noise_pixel(uint32_t x, uint32_t y)
{
    uint32_t state = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
    state ^= state >> 15;
    state *= 0x2C1B3C6Du;
    state ^= state >> 12;
    return state;
}

std::vector<uint8_t> pixel_bytes(uint32_t width, uint32_t height,
                                 uint32_t (*bgra)(uint32_t x, uint32_t y))
{
    std::vector<uint8_t> bytes((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            put_32(bytes, ((size_t)y * width + x) * 4, bgra(x, y));
    return bytes;
}

std::vector<uint8_t> build_project(const project_layout& layout)
{
    const size_t opacity_offset = 92 + layout.pixels.size() + 12;
    // Bytes that no field sets keep the filler. With 400 bytes of pixels the opacity lies at 92 +
    // 400 + 12 = 504, and the trailer starts at 508.
    std::vector<uint8_t> bytes(opacity_offset + 4, layout.filler);
    bytes.insert(bytes.end(), layout.trailer.begin(), layout.trailer.end());

    std::memcpy(bytes.data(), layout.identification, sizeof layout.identification);
    put_32(bytes, 28, layout.width);
    put_32(bytes, 32, layout.height);
    put_32(bytes, 48, layout.body_length.value_or((uint32_t)(bytes.size() - 60)));
    put_16(bytes, 56, layout.layer_count);
    put_16(bytes, 58, layout.after_layer_count);
    put_32(bytes, 68, layout.layer_width.value_or(layout.width));
    put_32(bytes, 72, layout.layer_height.value_or(layout.height));
    put_32(bytes, 84, layout.data_size.value_or((uint32_t)layout.pixels.size()));
    std::copy(layout.pixels.begin(), layout.pixels.end(), bytes.begin() + 92);
    put_32(bytes, opacity_offset, layout.opacity_bits);

    // Cut last, so the lengths in the header still describe the whole file.
    if (layout.cut_to && *layout.cut_to < bytes.size())
        bytes.resize(*layout.cut_to);
    return bytes;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The x makes fopen fail on an existing file, so nothing is overwritten.
    FILE* file = std::fopen(path.c_str(), "wbx");
    if (!file)
        return false;
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

bool write_sparse_project(const std::string& path, uint32_t width, uint32_t height)
{
    project_layout layout;
    layout.width = width;
    layout.height = height;
    layout.pixels.clear();
    const uint64_t data_size = (uint64_t)width * height * 4;
    layout.data_size = (uint32_t)data_size;
    layout.body_length = (uint32_t)(92 + data_size + 16 - 60);
    layout.opacity_bits = float_bits(1.0f);
    const std::vector<uint8_t> header = build_project(layout);  // opacity last, no pixels

    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (descriptor < 0)
        return false;
    // In the header built without pixels the opacity is at 104; in the file it moves on by
    // data_size. The unwritten gap reads as zeros.
    const off_t opacity_offset = (off_t)(104 + data_size);
    bool written = pwrite(descriptor, header.data(), 92, 0) == 92 &&
                   pwrite(descriptor, &header[104], 4, opacity_offset) == 4;
    return close(descriptor) == 0 && written;
}
