// Decoding a project's pixels into its image: the calling thread reads the
// pixel data forward into a few rooms, one band of rows at a time, and
// threads take the bands read to decode them and set their pixels, so that
// the image's memory is first touched, and its pixels set, on every core.
#include "convert/pixel_decoding.h"

#include "image/image.h"
#include "platform/worker_threads.h"

#include <cstdlib>
#include <pthread.h>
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
    bool set;  // its pixels are in the image, and its room is free
};

struct decoding {
    BITMAP* image;
    artpaint_pixel_reader reader;
    band bands[most_rooms];  // band k in bands[k % room_count]
    int room_count;
    size_t room_pixels;

    // Shared with the threads, under lock.
    pthread_mutex_t lock;
    pthread_cond_t band_read;  // a band waits to be set, or none will come
    pthread_cond_t band_set;
    uint64_t bands_read;   // changed by the calling thread alone
    uint64_t bands_taken;
    bool reading_ended;

    pthread_t threads[most_threads];
    int thread_count;
};

// Decodes the band's pixels and sets them, a row's part at a time.
static void set_band_pixels(decoding* work, band* part)
{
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

// Under the lock: takes the next band read, sets its pixels without the lock
// and frees its room.
static void set_next_band(decoding* work)
{
    band* part = &work->bands[work->bands_taken++ % (uint64_t)work->room_count];
    pthread_mutex_unlock(&work->lock);
    set_band_pixels(work, part);
    pthread_mutex_lock(&work->lock);
    part->set = true;
    pthread_cond_broadcast(&work->band_set);
}

static void* set_bands(void* context)
{
    decoding* work = static_cast<decoding*>(context);
    pthread_mutex_lock(&work->lock);
    for (;;) {
        if (work->bands_taken < work->bands_read)
            set_next_band(work);
        else if (work->reading_ended)
            break;
        else
            pthread_cond_wait(&work->band_read, &work->lock);
    }
    pthread_mutex_unlock(&work->lock);
    return nullptr;
}

// Waits until the band's room is free, setting bands meanwhile when no
// thread has taken them.
static void wait_for_room(decoding* work, band* part)
{
    pthread_mutex_lock(&work->lock);
    while (!part->set) {
        if (work->bands_taken < work->bands_read)
            set_next_band(work);
        else
            pthread_cond_wait(&work->band_set, &work->lock);
    }
    pthread_mutex_unlock(&work->lock);
}

// Reads band after band into the rooms in turn; 0 once every pixel is read.
static int read_bands(decoding* work)
{
    for (uint64_t index = 0;; index++) {
        band* part = &work->bands[index % (uint64_t)work->room_count];
        wait_for_room(work, part);
        uint64_t first;
        const int64_t count = read_next_pixels(&work->reader, part->pixels, work->room_pixels,
                                               &first);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        pthread_mutex_lock(&work->lock);
        part->first = first;
        part->count = (size_t)count;
        part->set = false;
        work->bands_read++;
        pthread_cond_signal(&work->band_read);
        pthread_mutex_unlock(&work->lock);
    }
}

// Sets what is left, then waits for the threads to end.
static void finish_bands(decoding* work)
{
    pthread_mutex_lock(&work->lock);
    work->reading_ended = true;
    pthread_cond_broadcast(&work->band_read);
    while (work->bands_taken < work->bands_read)
        set_next_band(work);
    pthread_mutex_unlock(&work->lock);
    for (int i = 0; i < work->thread_count; i++)
        pthread_join(work->threads[i], nullptr);
}

// Rooms for the threads that started: one each, one being read and one read
// ahead; as many as can be had.
static int take_rooms(decoding* work)
{
    const int wanted = work->thread_count + 2 < most_rooms ? work->thread_count + 2
                                                           : (int)most_rooms;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    int rooms = 0;
    while (rooms < wanted) {
        void* room = nullptr;
        if (posix_memalign(&room, page, work->room_pixels * sizeof(artpaint_pixel)) != 0)
            break;
        work->bands[rooms].pixels = static_cast<artpaint_pixel*>(room);
        work->bands[rooms++].set = true;
    }
    return rooms;
}

int decode_project_pixels(FILE* input, const artpaint_project* project, BITMAP* image)
{
    decoding work = {};
    work.image = image;
    if (start_reading_pixels(input, project, &work.reader) != 0)
        return -1;
    pthread_mutex_init(&work.lock, nullptr);
    pthread_cond_init(&work.band_read, nullptr);
    pthread_cond_init(&work.band_set, nullptr);

    work.room_pixels = band_pixels;
    const int cores = available_cores();
    const int wanted = work.reader.pixel_count <= largest_unshared_image ? 0
                       : cores - 1 < most_threads                        ? cores - 1
                                                                         : (int)most_threads;
    work.thread_count = start_worker_threads(work.threads, wanted, set_bands, &work);
    work.room_count = work.thread_count > 0 ? take_rooms(&work) : 0;
    artpaint_pixel stack_band[stack_band_pixels];
    if (work.room_count == 0) {
        work.room_pixels = stack_band_pixels;
        work.bands[0].pixels = stack_band;
        work.bands[0].set = true;
        work.room_count = 1;
    }

    const int status = read_bands(&work);
    finish_bands(&work);
    if (work.bands[0].pixels != stack_band) {
        for (int i = 0; i < work.room_count; i++)
            free(work.bands[i].pixels);
    }
    pthread_cond_destroy(&work.band_set);
    pthread_cond_destroy(&work.band_read);
    pthread_mutex_destroy(&work.lock);
    return status;
}
