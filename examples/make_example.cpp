// Writes the bundled example project: a round sunset badge, 320 x 240, with a
// feathered transparent edge and a layer opacity of 0.85.
//   make-example OUTPUT
#include "tools/project_builder.h"

#include <cmath>
#include <cstdio>

// Draws a picture from formulas and saves it as a project: main hands sunset to pixel_bytes, fills
// a project_layout with the result and writes what build_project makes of it. sunset works in
// doubles and leaves rounding and clamping to channel.
enum { example_width = 320, example_height = 240 };

static uint32_t channel(double value)
{
    return value <= 0 ? 0 : value >= 255 ? 255 : (uint32_t)std::lround(value);
}

static uint32_t sunset(uint32_t x, uint32_t y)
{
    // Samples at the pixel's centre, so the picture is symmetric about its middle.
    const double u = x + 0.5, v = y + 0.5;
    const double horizon = example_height * 0.62;
    double red, green, blue;
    if (v < horizon) {
        const double t = v / horizon;
        red = 40 + 215 * t;
        green = 30 + 120 * t * t;
        blue = 110 - 60 * t;
    } else {
        const double t = (v - horizon) / (example_height - horizon);
        // Stays within 0 to 1; the inner sine bends the bands along x.
        const double ripple = 0.5 + 0.5 * std::sin(v * 0.9 + std::sin(u * 0.05) * 3);
        red = 30 + 60 * (1 - t) + 30 * ripple;
        green = 40 + 40 * (1 - t) + 20 * ripple;
        blue = 90 + 50 * t + 30 * ripple;
    }
    // Distance in sun radii from a centre 8 pixels above the horizon, which cuts off the disc's
    // lower part.
    const double sun = std::hypot(u - example_width * 0.5, v - horizon + 8) / 34.0;
    if (sun < 1 && v < horizon) {
        red = 255;
        green = 200 + 40 * (1 - sun);
        blue = 90 + 60 * (1 - sun);
    }
    // A disc that fades out over its last 16 pixels.
    const double radius = example_height * 0.48;
    const double edge = std::hypot(u - example_width * 0.5, v - example_height * 0.5);
    // Radius is 115.2: at distance 107.2 this gives 127.5, stored as 128; up to 99.2 channel
    // clamps to 255, beyond 115.2 to 0.
    const double alpha = (radius - edge) / 16.0 * 255;
    return channel(blue) | channel(green) << 8 | channel(red) << 16 | channel(alpha) << 24;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-example OUTPUT\n");
        return 2;
    }
    project_layout layout;
    layout.width = example_width;
    layout.height = example_height;
    layout.pixels = pixel_bytes(example_width, example_height, sunset);
    layout.opacity_bits = float_bits(0.85f);
    layout.filler = 0;
    if (!write_bytes(argv[1], build_project(layout))) {
        std::fprintf(stderr, "make-example: cannot create %s\n", argv[1]);
        return 1;
    }
    return 0;
}
