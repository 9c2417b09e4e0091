// Decoding a project's pixels into its image: the pixel data is cut into
// bands of rows of 512 KiB, handed out in order, and each thread, the calling
// one among them, reads the band it takes at its place in the file into a
// room of its own, decodes it and sets its pixels, so that the reading, the
// first touch of the image's memory and the setting of its pixels are on
// every core.
#include "convert/pixel_decoding.h"

#include "image/image.h"
#include "platform/work_ring.h"
#include "platform/worker_threads.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

enum {
    band_pixels = 1 << 17,  // 512 KiB of pixel data: the rows that fit
    most_threads = 7,       // beside the calling thread
    bands_in_flight = 8,    // handed out and not yet set, at most
    // Up to this many pixels, threads would take longer to start than they
    // save: the calling thread sets them alone.
    largest_unshared_image = (most_threads + 1) * band_pixels,
    // The calling thread alone reads into this much of its stack, 64 KiB,
    // which the cache still holds when the band is set.
    stack_band_pixels = 1 << 14,
};

struct decoding {
    BITMAP* image;
    artpaint_pixel_reader reader;
    size_t band_size;  // pixels, at most
    // rooms[n] is the room of the thread that runs the ring's jobs as worker n.
    artpaint_pixel* rooms[most_threads + 1];
    int room_count;
    std::atomic<bool> failed;  // a band could not be read: the rest are left
    work_ring ring;            // job k reads and sets band k
    uint8_t busy[bands_in_flight];
};

static int take_rooms(decoding* work, int wanted);
static void hand_out_bands(decoding* work);
static void set_band_job(void* context, uint64_t job, int worker);

int decode_project_pixels(FILE* input, const artpaint_project* project, BITMAP* image)
{
    decoding work = {};
    work.image = image;
    if (start_reading_pixels(input, project, &work.reader) != 0)
        return -1;
    advise_reading_every_pixel(&work.reader);

    // A room for each thread and one for the calling thread, as many as can
    // be had; a thread for each room beyond the calling thread's.
    const int cores = available_cores();
    const int wanted = work.reader.pixel_count <= largest_unshared_image ? 0
                       : cores - 1 < most_threads                        ? cores - 1
                                                                         : (int)most_threads;
    work.band_size = band_pixels;
    work.room_count = wanted > 0 ? take_rooms(&work, wanted + 1) : 0;
    artpaint_pixel stack_band[stack_band_pixels];
    const bool on_the_stack = work.room_count == 0;
    if (on_the_stack) {
        work.band_size = stack_band_pixels;
        work.rooms[0] = stack_band;
        work.room_count = 1;
    }
    open_work_ring(&work.ring, work.busy, bands_in_flight, true, set_band_job, &work);
    start_ring_threads(&work.ring, work.room_count - 1);

    hand_out_bands(&work);
    close_work_ring(&work.ring, false);
    if (!on_the_stack) {
        for (int i = 0; i < work.room_count; i++)
            free(work.rooms[i]);
    }
    return work.failed.load() ? -1 : 0;
}

// Rooms of band_size pixels, up to wanted of them; how many could be had.
static int take_rooms(decoding* work, int wanted)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    int rooms = 0;
    while (rooms < wanted) {
        void* room = nullptr;
        if (posix_memalign(&room, page, work->band_size * sizeof(artpaint_pixel)) != 0)
            break;
        work->rooms[rooms++] = static_cast<artpaint_pixel*>(room);
    }
    return rooms;
}

// Hands out the bands in order, first to last, as long as none has failed;
// the calling thread sets bands meanwhile.
static void hand_out_bands(decoding* work)
{
    uint64_t first;
    size_t count;
    for (uint64_t band = 0; pixel_band(&work->reader, work->band_size, band, &first, &count);
         band++) {
        if (band >= bands_in_flight)
            wait_for_job(&work->ring, band - bands_in_flight);
        if (work->failed.load())
            return;
        hand_out_job(&work->ring);
    }
}

// Reads the band into the worker's room, decodes its pixels and sets them, a
// row's part at a time.
static void set_band_job(void* context, uint64_t job, int worker)
{
    decoding* work = static_cast<decoding*>(context);
    uint64_t first;
    size_t count;
    if (work->failed.load() || !pixel_band(&work->reader, work->band_size, job, &first, &count))
        return;
    artpaint_pixel* room = work->rooms[worker];
    if (read_pixels_at(&work->reader, first, count, room) != 0) {
        work->failed.store(true);
        return;
    }
    const unsigned char* stored = reinterpret_cast<const unsigned char*>(room);
    const uint32_t width = work->reader.width;
    uint32_t x = (uint32_t)(first % width), y = (uint32_t)(first / width);
    for (size_t left = count; left > 0; x = 0, y++) {
        const uint32_t in_row = left < width - x ? (uint32_t)left : width - x;
        for (uint32_t end = x + in_row; x < end; x++, stored += 4) {
            const artpaint_pixel pixel = decoded_pixel(&work->reader, stored);
            set_image_pixel(work->image, (int)x, (int)y, pixel.red, pixel.green, pixel.blue,
                            pixel.alpha);
        }
        left -= in_row;
    }
}
