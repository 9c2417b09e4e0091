// Decoding a project's pixels into its image, on every core the process may use.
#ifndef CONVERT_PIXEL_DECODING_H
#define CONVERT_PIXEL_DECODING_H

#include "artpaint/project.h"
#include "platform/rising_count.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct BITMAP;

// An accepted project's pixels on their way into its image.
struct project_pixels {
    artpaint_pixel_reader reader;
    BITMAP* image;
};

// Positions input at the project's first pixel and asks the system to read
// them all ahead. 0, or -1 when the file cannot be positioned.
int start_decoding_pixels(FILE* input, const artpaint_project* project, BITMAP* image,
                          project_pixels* pixels);

// Sets count pixels from pixel number first on, now, on the calling thread:
// read at their place in the file and decoded where they lie in the image.
// pixels is a project_pixels. 0, or -1 when the file ends early or a read fails.
int set_pixels_now(void* pixels, uint64_t first, size_t count);

// The threads that decode_project_pixels would set the pixels on, the
// calling one among them: one for each core, up to a few, where the image is
// large enough to be worth sharing.
int decoding_threads(const project_pixels* pixels);

// Reads the pixels band by band, first to last, on every thread, each band
// read at its place in the file straight into the image and decoded there
// by the thread that read it; the threads have ended when it returns. Where
// set is given, it is raised to the number of pixels set from the first on
// as the bands are set, and abandoned when they cannot all be. 0 when every
// pixel was set, -1 when the file ended early or a read failed.
int decode_project_pixels(project_pixels* pixels, rising_count* set);

#endif
