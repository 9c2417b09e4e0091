#include "image/image.h"

#include <allegro.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

int initialise_image_library()
{
    return install_allegro(SYSTEM_NONE, &errno, atexit);
}

void select_32_bit_depth()
{
    set_color_depth(32);
}

BITMAP* create_image(uint32_t width, uint32_t height)
{
    // Allegro sizes the store and its row table in int arithmetic.
    const uint64_t store_bytes = (uint64_t)width * height * 4;
    const uint64_t row_table_bytes = (uint64_t)height * sizeof(unsigned char*) + sizeof(BITMAP);
    if (width < 1 || height < 1 || store_bytes > INT_MAX || row_table_bytes > INT_MAX)
        return nullptr;
    return create_bitmap((int)width, (int)height);
}

void set_image_pixel(BITMAP* image, int x, int y, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha)
{
    const uint32_t word = (uint32_t)red << _rgb_r_shift_32 | (uint32_t)green << _rgb_g_shift_32 |
                          (uint32_t)blue << _rgb_b_shift_32 | (uint32_t)alpha << _rgb_a_shift_32;
    putpixel(image, x, y, (int)word);
}

void destroy_image(BITMAP* image)
{
    if (image)
        destroy_bitmap(image);
}
