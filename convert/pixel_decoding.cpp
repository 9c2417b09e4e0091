// Decoding a project's pixels into its image: the pixel data is cut into
// bands of rows of 512 KiB, handed out in order, and each thread, the calling
// one among them, reads the band it takes at its place in the file straight
// into the image's memory and decodes it there, so that the reading, the
// first touch of the image's memory and the setting of its pixels are on
// every core, and no memory beyond the image is needed.
#include "convert/pixel_decoding.h"

#include "image/image.h"
#include "platform/work_ring.h"
#include "platform/worker_threads.h"

#include <atomic>
#include <pthread.h>

enum {
    band_pixels = 1 << 17,  // 512 KiB of pixel data: the rows that fit
    most_threads = 7,       // beside the calling thread
    bands_in_flight = 8,    // handed out and not yet set, at most
    // Up to this many pixels, threads would take longer to start than they
    // save: the calling thread sets them alone.
    largest_unshared_image = (most_threads + 1) * band_pixels,
    // The calling thread alone sets 64 KiB at a time, which the cache still
    // holds from the read when it is decoded.
    unshared_band_pixels = 1 << 14,
};

struct decoding {
    project_pixels* pixels;
    size_t band_size;          // pixels, at most
    std::atomic<bool> failed;  // a band could not be read: the rest are left
    work_ring ring;            // job k reads and sets band k
    uint8_t busy[bands_in_flight];

    // The bands set from the first on, told to set where it is given.
    rising_count* set;
    pthread_mutex_t progress_lock;
    uint64_t bands_set;  // bands 0 to bands_set - 1 are all set
    // Band k + 1 for band k set while one before it is not yet: a band is
    // handed out only once the one bands_in_flight before it has been set,
    // and with it every band before that, so that its place is free.
    uint64_t set_ahead[bands_in_flight];
};

static void hand_out_bands(decoding* work);
static void set_band_job(void* context, uint64_t job, int worker);

int start_decoding_pixels(FILE* input, const artpaint_project* project, BITMAP* image,
                          project_pixels* pixels)
{
    pixels->image = image;
    if (start_reading_pixels(input, project, &pixels->reader) != 0)
        return -1;
    advise_reading_every_pixel(&pixels->reader);
    return 0;
}

int set_pixels_now(void* context, uint64_t first, size_t count)
{
    project_pixels* pixels = static_cast<project_pixels*>(context);
    uint32_t* words = image_pixel_words(pixels->image, first);
    // The stored pixels have the size of the image's words: each is read
    // into the word it becomes and replaced there by it.
    if (read_pixels_at(&pixels->reader, first, count, reinterpret_cast<artpaint_pixel*>(words)) != 0)
        return -1;
    const pixel_word_layout layout = pixel_layout();
    const unsigned char* stored = reinterpret_cast<const unsigned char*>(words);
    for (size_t i = 0; i < count; i++, stored += 4) {
        const artpaint_pixel pixel = decoded_pixel(&pixels->reader, stored);
        words[i] = pixel_word(layout, pixel.red, pixel.green, pixel.blue, pixel.alpha);
    }
    return 0;
}

int decoding_threads(const project_pixels* pixels)
{
    const int cores = available_cores();
    return pixels->reader.pixel_count <= largest_unshared_image ? 1
           : cores - 1 < most_threads                          ? cores
                                                               : (int)most_threads + 1;
}

int decode_project_pixels(project_pixels* pixels, rising_count* set)
{
    decoding work = {};
    work.pixels = pixels;
    work.set = set;
    pthread_mutex_init(&work.progress_lock, nullptr);

    const int wanted = decoding_threads(pixels) - 1;
    work.band_size = wanted > 0 ? band_pixels : unshared_band_pixels;
    open_work_ring(&work.ring, work.busy, bands_in_flight, true, set_band_job, &work);
    start_ring_threads(&work.ring, wanted);

    hand_out_bands(&work);
    close_work_ring(&work.ring, false);
    pthread_mutex_destroy(&work.progress_lock);
    const bool failed = work.failed.load();
    if (set && failed)
        abandon_count(set);
    return failed ? -1 : 0;
}

// Hands out the bands in order, first to last, as long as none has failed;
// the calling thread sets bands meanwhile.
static void hand_out_bands(decoding* work)
{
    uint64_t first;
    size_t count;
    for (uint64_t band = 0;
         pixel_band(&work->pixels->reader, work->band_size, band, &first, &count); band++) {
        if (band >= bands_in_flight)
            wait_for_job(&work->ring, band - bands_in_flight);
        if (work->failed.load())
            return;
        hand_out_job(&work->ring);
    }
}

// Counts band as set, and with it those after it that were set before it;
// tells the count of pixels set from the first on.
static void note_band_set(decoding* work, uint64_t band)
{
    pthread_mutex_lock(&work->progress_lock);
    work->set_ahead[band % bands_in_flight] = band + 1;
    uint64_t& next = work->bands_set;
    while (work->set_ahead[next % bands_in_flight] == next + 1)
        work->set_ahead[next++ % bands_in_flight] = 0;
    const uint64_t bands = next;
    pthread_mutex_unlock(&work->progress_lock);
    uint64_t first;
    size_t count;
    const artpaint_pixel_reader* reader = &work->pixels->reader;
    raise_count(work->set,
                pixel_band(reader, work->band_size, bands, &first, &count) ? first
                                                                           : reader->pixel_count);
}

static void set_band_job(void* context, uint64_t job, int)
{
    decoding* work = static_cast<decoding*>(context);
    uint64_t first;
    size_t count;
    if (work->failed.load() ||
        !pixel_band(&work->pixels->reader, work->band_size, job, &first, &count))
        return;
    if (set_pixels_now(work->pixels, first, count) != 0) {
        work->failed.store(true);
        return;
    }
    if (work->set)
        note_band_set(work, job);
}
