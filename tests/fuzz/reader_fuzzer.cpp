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

// Runs come in order, each within the canvas.
void count_pixels(void* context, uint64_t first, const artpaint_pixel*, size_t count)
{
    decoding* seen = static_cast<decoding*>(context);
    if (first != seen->pixels ||
        first + count > (uint64_t)seen->project->width * seen->project->height)
        __builtin_trap();
    seen->pixels += count;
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
        if (read_artpaint_pixels(file, &project, count_pixels, &seen) != 0 ||
            seen.pixels != (uint64_t)project.width * project.height)
            __builtin_trap();
    }
    fclose(file);
    return 0;
}
