// The 32-bit memory image, held as an Allegro bitmap.
#include "image/image.h"

#include <allegro.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Standard output and error, kept while they lead nowhere: a copy of each,
// or -1 for one that was closed.
struct diverted_output {
    bool diverted;
    int kept[2];
};

static diverted_output divert_output()
{
    diverted_output output = {false, {-1, -1}};
    std::fflush(stdout);
    std::fflush(stderr);
    bool keepable = true;
    for (int stream = 1; stream <= 2; stream++) {
        output.kept[stream - 1] = fcntl(stream, F_DUPFD_CLOEXEC, 3);
        keepable = keepable && (output.kept[stream - 1] >= 0 || errno == EBADF);
    }
    const int nowhere = keepable ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (nowhere < 0)
        return output;
    dup2(nowhere, 1);
    dup2(nowhere, 2);
    if (nowhere != 1 && nowhere != 2)
        close(nowhere);
    output.diverted = true;
    return output;
}

// Puts each stream back as it was, a closed one closed again.
static void restore_output(const diverted_output& output)
{
    for (int stream = 1; stream <= 2; stream++) {
        const int kept = output.kept[stream - 1];
        if (output.diverted && kept >= 0)
            dup2(kept, stream);
        else if (output.diverted)
            close(stream);
        if (kept >= 0)
            close(kept);
    }
}

// Allegro looks up the executable's name as it starts, and without /proc it
// asks `ps` through the shell, which then prints complaints of its own: they
// go nowhere.
int initialise_image_library()
{
    const diverted_output output = divert_output();
    const int result = install_allegro(SYSTEM_NONE, &errno, atexit);
    restore_output(output);
    return result;
}

// The library's component positions, copied once images of 32 bits are
// chosen: nothing changes them, and copies of a type that a pixel store cannot
// alias stay in registers while a row is set.
static uint8_t red_shift, green_shift, blue_shift, alpha_shift;

void select_32_bit_depth()
{
    set_color_depth(32);
    red_shift = (uint8_t)_rgb_r_shift_32;
    green_shift = (uint8_t)_rgb_g_shift_32;
    blue_shift = (uint8_t)_rgb_b_shift_32;
    alpha_shift = (uint8_t)_rgb_a_shift_32;
}

pixel_word_layout pixel_layout()
{
    return {red_shift, green_shift, blue_shift, alpha_shift};
}

bool pixel_words_are_rgba_bytes()
{
    const uint32_t probe = 1;
    return _rgb_r_shift_32 == 0 && _rgb_g_shift_32 == 8 && _rgb_b_shift_32 == 16 &&
           _rgb_a_shift_32 == 24 && *reinterpret_cast<const unsigned char*>(&probe) == 1;
}

// Measured on drawings, where the first touch shows most: huge pages make a
// 4096² or 8192² canvas (up to 256 MiB) 13-16 % faster, a 16384² one (1 GiB)
// slower and uneven, the kernel compacting memory to find them (a median of
// 0.86 s, 0.50-1.91, against 0.59 s, 0.53-1.30).
enum : size_t { largest_store_in_huge_pages = (size_t)256 << 20 };

// A large pixel store is first touched row by row as the pixels are set:
// in huge pages, where the system allows them, it takes one fault for each
// 2 MiB rather than for each 4 KiB; up to the size where that was measured to
// help. Only whole pages inside the store are advised; the advice is a hint,
// and its result does not matter.
static void ask_for_huge_pages(void* store, size_t size)
{
    if (size > largest_store_in_huge_pages)
        return;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t start = ((uintptr_t)store + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)store + size) & ~(page - 1);
    if (end > start)
        madvise((void*)start, end - start, MADV_HUGEPAGE);
}

BITMAP* create_image(uint32_t width, uint32_t height)
{
    // Allegro sizes the pixel store in int arithmetic: W x 4 x H must not pass
    // INT_MAX, checked by division so that the product is never formed.
    if (width < 1 || height < 1 || (uint64_t)width * 4 > INT_MAX / height)
        return nullptr;
    BITMAP* image = create_bitmap((int)width, (int)height);
    if (image)
        ask_for_huge_pages(image->line[0], (size_t)width * 4 * height);
    return image;
}

// A memory bitmap's store is one block, its rows one after another.
uint32_t* image_pixel_words(BITMAP* image, uint64_t first)
{
    return reinterpret_cast<uint32_t*>(image->line[0]) + first;
}

void set_image_pixel(BITMAP* image, int x, int y, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha)
{
    if (x < 0 || x >= image->w || y < 0 || y >= image->h)
        return;
    const uint32_t word = pixel_word(pixel_layout(), red, green, blue, alpha);
    // A memory bitmap's rows are plain memory: the word is stored as a solid
    // putpixel would store it, without its call through the driver table.
    reinterpret_cast<uint32_t*>(image->line[y])[x] = word;
}

void destroy_image(BITMAP* image)
{
    if (image)
        destroy_bitmap(image);
}
