// Writes a 32-bit image as an 8-bit RGBA PNG file.
#ifndef IMAGE_PNG_WRITER_H
#define IMAGE_PNG_WRITER_H

#include <cstddef>

struct BITMAP;

// The filtered image data is deflated in segments of this many bytes, each on
// whichever of the process's cores is free, and joined into one zlib stream;
// in segments twice as long where rows filter to values near 0, since such
// data deflates so small that the few bytes of each joint would count. A rest
// of up to a quarter segment stays in the segment before it, and the last
// 15 MiB or so of other data are cut into shorter segments (each a fifteenth
// of the data after it, but at least a quarter segment), so that the threads
// run out of work at nearly the same time (image/segment_plan.h). An image whose filtered
// data fits in one segment and a quarter is one plain deflate run.
const size_t png_segment_size = 1 << 20;

// Writes image as a PNG file at path, which appears there only once it is
// whole and never over an existing entry. Returns 0 on success,
// output_name_taken (platform/output_file.h) when an entry appeared at path
// meanwhile, and -1 on any other failure; a failure leaves nothing under path.
int save_png(const char* path, BITMAP* image);

#endif
