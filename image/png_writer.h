// Writes a 32-bit image as an 8-bit RGBA PNG file.
#ifndef IMAGE_PNG_WRITER_H
#define IMAGE_PNG_WRITER_H

struct BITMAP;

// The zlib level of the PNG's image data.
const int png_compression_level = 9;

// Writes image as a PNG file at path, which appears there only once it is
// whole and never over an existing entry. Returns 0 on success,
// output_name_taken (image/output_file.h) when an entry appeared at path
// meanwhile, and -1 on any other failure; a failure leaves nothing under path.
int save_png(const char* path, BITMAP* image);

#endif
