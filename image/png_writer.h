// Writes a 32-bit image as an 8-bit RGBA PNG file.
#ifndef IMAGE_PNG_WRITER_H
#define IMAGE_PNG_WRITER_H

#include "platform/rising_count.h"

#include <cstddef>
#include <cstdint>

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

// Sets count pixels of an image from pixel number first on (pixel x of row y
// is pixel W x y + x), now, on the calling thread: 0, or -1 when it cannot.
typedef int pixel_setter(void* context, uint64_t first, size_t count);

// A PNG begun while its image's pixels are still being set.
struct png_start;

// Begins the PNG of image while its pixels are being set, with no file yet:
// set counts the pixels set from the first on, and each segment is deflated
// once the rows it reads are set, by up to threads_meanwhile threads until
// finish_png starts the others. set_now first sets the few pixels that
// tell how the data is cut. Null where the PNG is not begun so (set_now
// failed, or rows are too wide to be filtered in parts): save_png writes it
// once the pixels are set. Memory that the writer lacks is not reported
// here but by finish_png, where save_png would report it.
png_start* begin_png(BITMAP* image, rising_count* set, int threads_meanwhile,
                     pixel_setter* set_now, void* context);

// Writes the begun PNG at path once every pixel is set, as save_png would:
// the file is made here, and the results and failures are save_png's, at the
// same points. The begun PNG is ended either way.
int finish_png(png_start* begun, const char* path);

// Ends the begun PNG without a file: its threads ended, its memory given
// back. set has reached every pixel or has been abandoned.
void abandon_png(png_start* begun);

#endif
