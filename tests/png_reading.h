// Reads PNG files back for the tests, through libpng's own decoder.
#ifndef TESTS_PNG_READING_H
#define TESTS_PNG_READING_H

#include <cstdint>
#include <string>
#include <vector>

struct decoded_png {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom, R G B A per pixel
};

decoded_png decode_png(const std::string& path);

struct png_chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// The chunks after the signature; empty when the signature is wrong or a
// chunk is cut short.
std::vector<png_chunk> png_chunks(const std::vector<uint8_t>& file);

#endif
