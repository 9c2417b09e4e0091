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

// Where each sample of a pixel word lies: the word of samples R, G, B and A
// is R << red | G << green | B << blue | A << alpha.
struct pixel_word_layout {
    uint8_t red, green, blue, alpha;
};

// The layout of the pixel words of images of 32 bits.
pixel_word_layout pixel_layout();

// The word of a pixel of these samples.
inline uint32_t pixel_word(const pixel_word_layout& layout, uint8_t red, uint8_t green,
                           uint8_t blue, uint8_t alpha)
{
    return (uint32_t)red << layout.red | (uint32_t)green << layout.green |
           (uint32_t)blue << layout.blue | (uint32_t)alpha << layout.alpha;
}

// The word of pixel number first, numbered row after row (pixel x of row y is
// pixel W x y + x). The rows lie one after another without a gap, so that a
// run of pixels that goes on into the next rows lies there as one run.
uint32_t* image_pixel_words(BITMAP* image, uint64_t first);

// Sets one pixel; a coordinate outside the image changes nothing.
void set_image_pixel(BITMAP* image, int x, int y, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha);

// Frees the image; null is accepted.
void destroy_image(BITMAP* image);

#endif
