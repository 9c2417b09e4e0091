// Decoding a project's pixels into its image, on every core the process may use.
#ifndef CONVERT_PIXEL_DECODING_H
#define CONVERT_PIXEL_DECODING_H

#include "artpaint/project.h"

#include <cstdio>

struct BITMAP;

// Reads the pixels of an accepted project forward, as one stream, while
// threads set the pixels of the bands of rows already read; the threads have
// ended when it returns. 0 when every pixel was set, -1 when the file ended
// early or a read failed.
int decode_project_pixels(FILE* input, const artpaint_project* project, BITMAP* image);

#endif
