// Decoding a project's pixels into its image, on every core the process may use.
#ifndef CONVERT_PIXEL_DECODING_H
#define CONVERT_PIXEL_DECODING_H

#include "artpaint/project.h"

#include <cstdio>

struct BITMAP;

// Reads the pixels of an accepted project band by band, first to last, on
// every thread, each band read at its place in the file and its pixels set
// by the thread that read it; the threads have ended when it returns. 0 when every pixel was set, -1 when the file ended
// early or a read failed.
int decode_project_pixels(FILE* input, const artpaint_project* project, BITMAP* image);

#endif
