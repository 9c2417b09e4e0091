// Decoding a project's pixels into its image: the calling thread reads the
// pixel data forward into a few rooms, one band of rows at a time, and
// threads take the bands read to decode them and set their pixels, so that
// the image's memory is first touched, and its pixels set, on every core.
#include "convert/pixel_decoding.h"

#include "image/image.h"
#include "image/work_ring.h"
#include "image/worker_threads.h"

#include <cstdlib>
#include <unistd.h>

enum {
    band_pixels = 1 << 17,  // 512 KiB of pixel data: the rows that fit
    most_rooms = 8,
    most_threads = most_rooms - 1,
    // Up to this many pixels, threads would take longer to start than they
    // save: the calling thread sets them alone.
    largest_unshared_image = most_rooms * band_pixels,
    // The calling thread alone reads into this much of its stack, 64 KiB,
    // which the cache still holds when the band is set.
    stack_band_pixels = 1 << 14,
};

struct band {
    artpaint_pixel* pixels;  // as stored
    uint64_t first;
    size_t count;
};

struct decoding {
    BITMAP* image;
    artpaint_pixel_reader reader;
    band bands[most_rooms];  // band k in bands[k % room_count]
    int room_count;
    size_t room_pixels;
    work_ring ring;  // job k sets band k
    uint8_t busy[most_rooms];
};

static int take_rooms(decoding* work, int wanted);
static int read_bands(decoding* work);
static void set_band_job(void* context, uint64_t job, int worker);

int decode_project_pixels(FILE* input, const artpaint_project* project, BITMAP* image)
{
    decoding work = {};
    work.image = image;
    if (start_reading_pixels(input, project, &work.reader) != 0)
        return -1;

    // Rooms for the threads: one each, one being read and one read ahead, as
    // many as can be had; a thread for each room beyond the one being read.
    const int cores = available_cores();
    const int wanted = work.reader.pixel_count <= largest_unshared_image ? 0
                       : cores - 1 < most_threads                        ? cores - 1
                                                                         : (int)most_threads;
    work.room_pixels = band_pixels;
    work.room_count = wanted > 0 ? take_rooms(&work, wanted + 2 < most_rooms ? wanted + 2 : most_rooms) : 0;
    artpaint_pixel stack_band[stack_band_pixels];
    const bool on_the_stack = work.room_count == 0;
    if (on_the_stack) {
        work.room_pixels = stack_band_pixels;
        work.bands[0].pixels = stack_band;
        work.room_count = 1;
    }
    open_work_ring(&work.ring, work.busy, most_rooms, true, set_band_job, &work);
    start_ring_threads(&work.ring, work.room_count - 1 < wanted ? work.room_count - 1 : wanted);

    const int status = read_bands(&work);
    close_work_ring(&work.ring, false);
    if (!on_the_stack) {
        for (int i = 0; i < work.room_count; i++)
            free(work.bands[i].pixels);
    }
    return status;
}

// Rooms of room_pixels, up to wanted of them; how many could be had.
static int take_rooms(decoding* work, int wanted)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    int rooms = 0;
    while (rooms < wanted) {
        void* room = nullptr;
        if (posix_memalign(&room, page, work->room_pixels * sizeof(artpaint_pixel)) != 0)
            break;
        work->bands[rooms++].pixels = static_cast<artpaint_pixel*>(room);
    }
    return rooms;
}

// Reads band after band into the rooms in turn, each once the band that was
// in it has been set; 0 once every pixel is read.
static int read_bands(decoding* work)
{
    for (uint64_t index = 0;; index++) {
        band* part = &work->bands[index % (uint64_t)work->room_count];
        if (index >= (uint64_t)work->room_count)
            wait_for_job(&work->ring, index - (uint64_t)work->room_count);
        uint64_t first;
        const int64_t count = read_next_pixels(&work->reader, part->pixels, work->room_pixels,
                                               &first);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        part->first = first;
        part->count = (size_t)count;
        hand_out_job(&work->ring);
    }
}

// Decodes the band's pixels and sets them, a row's part at a time.
static void set_band_job(void* context, uint64_t job, int)
{
    decoding* work = static_cast<decoding*>(context);
    const band* part = &work->bands[job % (uint64_t)work->room_count];
    const unsigned char* stored = reinterpret_cast<const unsigned char*>(part->pixels);
    const uint32_t width = work->reader.width;
    uint32_t x = (uint32_t)(part->first % width), y = (uint32_t)(part->first / width);
    for (size_t left = part->count; left > 0; x = 0, y++) {
        const uint32_t in_row = left < width - x ? (uint32_t)left : width - x;
        for (uint32_t end = x + in_row; x < end; x++, stored += 4) {
            const artpaint_pixel pixel = decoded_pixel(&work->reader, stored);
            set_image_pixel(work->image, (int)x, (int)y, pixel.red, pixel.green, pixel.blue,
                            pixel.alpha);
        }
        left -= in_row;
    }
}
