// Builds ArtPaint 2.0 project files field by field. Every field can be set on
// its own, so a broken file is one change away from a good one. The defaults
// are the worked 2 x 1 layout with opacity 0.5.
#ifndef TOOLS_PROJECT_BUILDER_H
#define TOOLS_PROJECT_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct project_layout {
    uint8_t identification[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x01};
    uint32_t width = 2;
    uint32_t height = 1;
    std::optional<uint32_t> body_length;  // default: the file's length minus 60
    uint16_t layer_count = 1;
    uint16_t after_layer_count = 0;
    std::optional<uint32_t> layer_width;   // default: width
    std::optional<uint32_t> layer_height;  // default: height
    std::optional<uint32_t> data_size;     // default: the size of pixels
    std::vector<uint8_t> pixels = {0x10, 0x20, 0x30, 0xFF, 0x00, 0x00, 0xFF, 0x80};  // B G R A
    uint32_t opacity_bits = 0x3F000000;  // 0.5
    std::vector<uint8_t> trailer;        // bytes after the opacity
    std::optional<size_t> cut_to;        // keep only this many bytes
    uint8_t filler = 0xA5;               // the fields that are not interpreted
};

uint32_t float_bits(float value);

// Stored pixels of width x height, 4 bytes each, from a function of (x, y).
std::vector<uint8_t> pixel_bytes(uint32_t width, uint32_t height,
                                 uint32_t (*bgra)(uint32_t x, uint32_t y));

// A pixel of noise: samples that deflate to nearly their own length.
uint32_t noise_pixel(uint32_t x, uint32_t y);

std::vector<uint8_t> build_project(const project_layout& layout);

// Writes bytes to a new file at path; false when that fails.
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Writes a project of width x height whose pixel data is a hole in a sparse
// file: every rule passes without the data taking up disk or memory (unless
// the file is too long for its 32-bit body length, which then wraps).
bool write_sparse_project(const std::string& path, uint32_t width, uint32_t height);

#endif
