// Fuzzes the project-file reader from memory: the acceptance rules, then the
// pixel decoding of whatever they accept.
#include "artpaint/project.h"

#include <cstdint>
#include <cstdio>

namespace {

struct decoding {
    const artpaint_project* project;
    uint64_t pixels;
};

void count_pixel(void* context, uint32_t x, uint32_t y, artpaint_pixel)
{
    decoding* seen = static_cast<decoding*>(context);
    if (x >= seen->project->width || y >= seen->project->height)
        __builtin_trap();
    seen->pixels++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;  // fmemopen needs at least one byte
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file)
        return 0;
    artpaint_project project;
    if (check_artpaint_project(file, &project) == artpaint_accepted) {
        decoding seen = {&project, 0};
        // An accepted project holds all of its pixels: every one is read.
        if (read_artpaint_pixels(file, &project, count_pixel, &seen) != 0 ||
            seen.pixels != (uint64_t)project.width * project.height)
            __builtin_trap();
    }
    fclose(file);
    return 0;
}
