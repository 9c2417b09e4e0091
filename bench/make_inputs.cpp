// Writes the benchmark's ArtPaint 2.0 projects, the same bytes on every run:
//   make-bench-inputs FOLDER SIZE...
// For each size S it writes FOLDER/photo-S, drawing-S and noise-S, S x S pixels:
// photo-like (smooth gradients with noise, opaque), drawing-like (flat shapes
// over a gradient with a feathered alpha mask, opacity 0.8) and noise. A size
// 1xN writes FOLDER/skinny-N alone: a photo-like canvas 1 pixel wide, N high;
// sparse-1xN writes FOLDER/sparse-N, as wide and high, whose pixel data is a
// hole in a sparse file (for the previews: it reads as zeros).
#include "tools/project_builder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t width, height;  // of the picture being made

// A small deterministic generator (xorshift), seeded per pixel so that every
// picture is the same whatever order it is made in.
uint32_t hash(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t state = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    state ^= state >> 15;
    state *= 0x2C1B3C6Du;
    state ^= state >> 12;
    state *= 0x297A2D39u;
    return state ^ state >> 15;
}

uint32_t clamp(double value)
{
    return value <= 0 ? 0 : value >= 255 ? 255 : (uint32_t)value;
}

uint32_t bgra(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha)
{
    return blue | green << 8 | red << 16 | alpha << 24;
}

uint32_t photo(uint32_t x, uint32_t y)
{
    const double u = (double)x / width, v = (double)y / height;
    const int grain = (int)(hash(x, y, 1) % 17) - 8;
    return bgra(clamp(60 + 150 * u + 30 * std::sin(9 * v) + grain),
                clamp(90 + 100 * v + 25 * std::cos(7 * u + 3 * v) + grain),
                clamp(140 - 80 * u * v + 20 * std::sin(13 * u) + grain), 255);
}

uint32_t drawing(uint32_t x, uint32_t y)
{
    const double u = (double)x / width, v = (double)y / height;
    uint32_t red = clamp(200 - 120 * v), green = clamp(220 - 60 * v), blue = 240;
    if (std::hypot(u - 0.35, v - 0.4) < 0.22) {
        red = 230;
        green = 80;
        blue = 60;
    } else if (u > 0.55 && u < 0.9 && v > 0.5 && v < 0.85) {
        red = 40;
        green = 160;
        blue = 90;
    }
    // Opaque inside, fading out over the outer tenth of the picture.
    const double edge = std::fmin(std::fmin(u, 1 - u), std::fmin(v, 1 - v));
    return bgra(red, green, blue, clamp(edge * 10 * 255));
}

uint32_t noise(uint32_t x, uint32_t y)
{
    return hash(x, y, 3);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make-bench-inputs FOLDER SIZE...\n");
        return 2;
    }
    struct kind {
        const char* name;
        uint32_t (*pixel)(uint32_t, uint32_t);
        float opacity;
    };
    const kind kinds[] = {{"photo", photo, 1.0f}, {"drawing", drawing, 0.8f}, {"noise", noise, 1.0f}};
    const kind skinny[] = {{"skinny", photo, 1.0f}};
    for (int i = 2; i < argc; i++) {
        if (std::strncmp(argv[i], "sparse-1x", 9) == 0) {
            const std::string path = std::string(argv[1]) + "/sparse-" + (argv[i] + 9);
            if (!write_sparse_project(path, 1, (uint32_t)std::strtoul(argv[i] + 9, nullptr, 10))) {
                std::fprintf(stderr, "make-bench-inputs: cannot create %s\n", path.c_str());
                return 1;
            }
            continue;
        }
        const bool is_skinny = std::strncmp(argv[i], "1x", 2) == 0;
        width = is_skinny ? 1 : (uint32_t)std::strtoul(argv[i], nullptr, 10);
        height = (uint32_t)std::strtoul(argv[i] + (is_skinny ? 2 : 0), nullptr, 10);
        for (const kind& k : is_skinny ? std::vector<kind>(skinny, skinny + 1)
                                       : std::vector<kind>(kinds, kinds + 3)) {
            const std::string path = std::string(argv[1]) + "/" + k.name + "-" +
                                     std::to_string(height);
            project_layout layout;
            layout.width = width;
            layout.height = height;
            layout.pixels = pixel_bytes(width, height, k.pixel);
            layout.opacity_bits = float_bits(k.opacity);
            if (!write_bytes(path, build_project(layout))) {
                std::fprintf(stderr, "make-bench-inputs: cannot create %s\n", path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
