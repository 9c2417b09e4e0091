// Writes a 32-bit image as an 8-bit RGBA PNG file.
#ifndef IMAGE_PNG_WRITER_H
#define IMAGE_PNG_WRITER_H

struct BITMAP;

// The zlib level of the PNG's image data.
const int png_compression_level = 9;

// Creates path (never over an existing entry) and writes image into it.
// Returns 0 on success and -1 on any failure; a file created before the
// failure is left as it stands.
int save_png(const char* path, BITMAP* image);

#endif
