// The 32-bit memory image, held as an Allegro bitmap.
#ifndef IMAGE_IMAGE_H
#define IMAGE_IMAGE_H

#include <cstdint>

struct BITMAP;

// Starts the image library with its display-less system driver; 0 on success.
// The library's shutdown is registered with atexit.
int initialise_image_library();

// Images created afterwards have 32 bits per pixel.
void select_32_bit_depth();

// Whether a pixel word lies in memory as its R, G, B and A bytes in that
// order: red in the lowest byte and alpha in the highest, on a little-endian
// machine. A row of such words is a row of RGBA samples as it stands.
bool pixel_words_are_rgba_bytes();

// A new image of width x height pixels, or null when either is below 1 or the
// pixel store cannot be addressed or allocated.
BITMAP* create_image(uint32_t width, uint32_t height);

// Sets one pixel; a coordinate outside the image changes nothing.
void set_image_pixel(BITMAP* image, int x, int y, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha);

// Frees the image; null is accepted.
void destroy_image(BITMAP* image);

#endif
