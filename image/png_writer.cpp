// Writes a 32-bit image as an 8-bit RGBA PNG, its image data deflated on every core.
#include "image/png_writer.h"

#include "image/png_filter.h"
#include "image/png_segments.h"
#include "image/segment_plan.h"
#include "platform/output_file.h"
#include "platform/progress_report.h"
#include "platform/work_ring.h"
#include "platform/worker_threads.h"

#include <allegro.h>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <png.h>
#include <unistd.h>

// The image data is written as libpng writes it: each row filtered by the type
// that libpng's adaptive choice picks for it, the rows deflated as one zlib
// stream, cut into IDAT chunks of 8192 bytes. The filtered data is made and
// deflated in segments, joined in order into that one stream. Worker threads,
// one for each core, deflate them; the calling thread hands them out and
// writes them in order, and deflates them itself only on one core or where no
// thread could be started, so that the output never waits for a segment of
// its own. Every byte of memory that the threads use is allocated by the
// calling thread, so that memory that cannot be had means fewer threads or
// fewer segments in flight, never a failed write, as long as the calling
// thread alone has enough. The threads may start while the image's pixels
// are still being set, before the file exists: each segment then waits for
// the rows it reads, and the calling thread writes once every pixel is set.

enum : size_t {
    // Rows longer than this have their filter chosen once, by the calling
    // thread, rather than by every segment they reach into.
    wide_row_size = png_segment_size / 4,
    segments_in_flight_per_thread = 2,  // handed out and not yet written, in full-length bytes
    // The file's buffer: libpng writes chunks of 8 KiB, each a system call
    // of its own through a smaller one.
    output_buffer_size = 1 << 20,
};

struct segment_writer {
    filtered_image picture;
    int strategy;
    segment_plan plan;
    // The threads that deflate, no more than there are cores or segments:
    // workers, or the calling thread alone where there is one.
    int threads_wanted;
    size_t ring_size;    // segments handed out and not yet written, at most
    segment* segments;   // segment k in segments[k % ring_size]
    uint8_t* busy;       // the work ring's marks, ring_size of them
    uint64_t bytes_in_flight;  // filtered bytes of the segments handed out and not yet written
    uint64_t flight_budget;    // beyond the segment to be written next
    // The output of the segment to be written when no other memory can be
    // had; the calling thread's own, allocated before any thread's.
    unsigned char* reserve;
    size_t reserve_capacity;

    work_ring ring;
    bool ring_open;
    bool deflaters_made;  // for every thread wanted; some may start later
    // The pixels set from the first on, while the image is being set; null
    // when it was set before the writer began.
    rising_count* pixels_set;
    // deflaters[0] is the calling thread's; deflaters[n] that of the thread
    // that claimed number n from the ring, in the order the threads took its
    // lock. deflater_count of them are set up.
    deflater* deflaters[most_worker_threads + 1];
    int deflater_count;

    // The calling thread's own.
    row_scratch scratch;
    chosen_rows recent;  // the wide rows chosen last
    idat_assembly data;
};

struct png_start {
    png_structp png;
    png_infop info;
    segment_writer* writer;  // null when it, or the structures before it, could not be had
    bool calling_thread_ready;
};

static segment_writer* new_segment_writer(BITMAP* image);
static bool set_up_calling_thread(segment_writer* writer);
static void start_threads(segment_writer* writer, int at_most);
static void end_starting_threads(segment_writer* writer);
static void hand_out_segments(segment_writer* writer, uint64_t writing);
static int write_png(output_file* file, png_structp png, png_infop info, segment_writer* writer,
                     bool calling_thread_ready, BITMAP* image);
static char* buffer_output(FILE* stream);
static void write_image_data(png_structp png, segment_writer* writer, output_file* file);
static void release_segment_writer(segment_writer* writer);
static void write_to_file(png_structp png, png_bytep data, png_size_t length);
static void flush_file(png_structp png);

int save_png(const char* path, BITMAP* image)
{
    output_file file;
    const int opened = open_output_file(path, &file);
    if (opened != 0)
        return opened;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    segment_writer* writer = info ? new_segment_writer(image) : nullptr;
    if (!writer) {
        png_destroy_write_struct(&png, &info);
        abandon_output_file(&file);
        return -1;
    }
    return write_png(&file, png, info, writer, set_up_calling_thread(writer), image);
}

// The structures and the writer as save_png makes them once the file is
// open, made here before it; what could not be had is kept for finish_png.
png_start* begin_png(BITMAP* image, rising_count* set, int threads_meanwhile,
                     pixel_setter* set_now, void* context)
{
    const filtered_image picture = filtered_view(image);
    if (picture.stream_row > wide_row_size)
        return nullptr;
    uint64_t first[near_zero_pixel_runs];
    size_t count[near_zero_pixel_runs];
    const size_t runs = pixels_read_for_near_zero(&picture, first, count);
    for (size_t i = 0; i < runs; i++) {
        if (set_now(context, first[i], count[i]) != 0)
            return nullptr;
    }
    png_start* begun = new (std::nothrow) png_start();
    if (!begun)
        return nullptr;
    begun->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    begun->info = begun->png ? png_create_info_struct(begun->png) : nullptr;
    begun->writer = begun->info ? new_segment_writer(image) : nullptr;
    if (!begun->writer)
        return begun;
    begun->calling_thread_ready = set_up_calling_thread(begun->writer);
    if (begun->calling_thread_ready) {
        begun->writer->pixels_set = set;
        start_threads(begun->writer, threads_meanwhile);
        hand_out_segments(begun->writer, 0);
    }
    return begun;
}

int finish_png(png_start* begun, const char* path)
{
    output_file file;
    const int opened = open_output_file(path, &file);
    // The file's stream may lack the memory that the writer took before it:
    // with that memory given back, it is made again as save_png makes it.
    if (opened == -1 && begun->writer) {
        BITMAP* image = begun->writer->picture.image;
        abandon_png(begun);
        return save_png(path, image);
    }
    if (opened != 0) {
        abandon_png(begun);
        return opened;
    }
    png_structp png = begun->png;
    png_infop info = begun->info;
    segment_writer* writer = begun->writer;
    const bool calling_thread_ready = begun->calling_thread_ready;
    BITMAP* image = writer ? writer->picture.image : nullptr;
    delete begun;
    if (!writer) {
        png_destroy_write_struct(&png, &info);
        abandon_output_file(&file);
        return -1;
    }
    return write_png(&file, png, info, writer, calling_thread_ready, image);
}

void abandon_png(png_start* begun)
{
    if (begun->writer)
        release_segment_writer(begun->writer);
    png_destroy_write_struct(&begun->png, &begun->info);
    delete begun;
}

// Writes the PNG into the open file and ends the writer, the structures and
// the file, which is named on success and left as nothing otherwise. The
// lack of the calling thread's memory is reported as libpng reports a lack.
static int write_png(output_file* file, png_structp png, png_infop info, segment_writer* writer,
                     bool calling_thread_ready, BITMAP* image)
{
    char* volatile buffer = nullptr;  // set after setjmp, read after the jump
    if (setjmp(png_jmpbuf(png))) {
        release_segment_writer(writer);
        png_destroy_write_struct(&png, &info);
        abandon_output_file(file);
        free(buffer);
        return -1;
    }

    if (!calling_thread_ready)
        png_error(png, "insufficient memory");
    buffer = buffer_output(file->stream);
    png_set_write_fn(png, file->stream, write_to_file, flush_file);
    // Any size the image can hold is a valid PNG: lift libpng's default cap.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, (png_uint_32)image->w, (png_uint_32)image->h, 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    write_image_data(png, writer, file);
    png_write_chunk(png, (png_const_bytep) "IEND", nullptr, 0);
    // The buffer's last bytes, written here rather than at the close, so
    // that their failure is reported as any other write's.
    flush_file(png);
    release_segment_writer(writer);
    png_destroy_write_struct(&png, &info);
    const int finished = finish_output_file(file);
    free(buffer);
    return finished;
}

// The file's buffer, taken after the calling thread's own memory: where it
// cannot be had, the file is written unbuffered. Null then.
static char* buffer_output(FILE* stream)
{
    void* room = nullptr;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char* buffer = posix_memalign(&room, page, output_buffer_size) == 0 ? (char*)room : nullptr;
    if (!buffer || setvbuf(stream, buffer, _IOFBF, output_buffer_size) != 0) {
        free(buffer);
        setvbuf(stream, nullptr, _IONBF, 0);
        return nullptr;
    }
    return buffer;
}

static void write_to_file(png_structp png, png_bytep data, png_size_t length)
{
    FILE* file = (FILE*)png_get_io_ptr(png);
    if (fwrite(data, 1, length, file) != length)
        png_error(png, "write error (loadpng calling pack_fwrite)");
}

static void flush_file(png_structp png)
{
    if (fflush((FILE*)png_get_io_ptr(png)) != 0)
        png_error(png, "write error (loadpng calling pack_fwrite)");
}

// The writer of image's data, its threads not started yet; null when memory
// runs out.
static segment_writer* new_segment_writer(BITMAP* image)
{
    segment_writer* writer = new (std::nothrow) segment_writer();
    if (!writer)
        return nullptr;
    filtered_image* picture = &writer->picture;
    *picture = filtered_view(image);
    // libpng deflates filtered data with zlib's strategy for it, and keeps
    // zlib's default where no row can be filtered (a 1 x 1 image).
    writer->strategy = picture->candidates == 1u << filter_none ? Z_DEFAULT_STRATEGY : Z_FILTERED;

    // Data that filters to near 0 keeps its longer segments to the end: there
    // the joints of a shorter tail would cost more than 1 % of the file.
    const bool near_zero =
        picture->stream_size > png_segment_size && filters_to_near_zero(picture, &writer->scratch);
    const size_t segment_size = near_zero ? 2 * png_segment_size : png_segment_size;
    plan_segments(picture->stream_size, segment_size, !near_zero, &writer->plan);
    const int cores = available_cores();
    writer->threads_wanted = writer->plan.count < (uint64_t)cores ? (int)writer->plan.count : cores;
    if (writer->threads_wanted > most_worker_threads)
        writer->threads_wanted = most_worker_threads;
    return writer;
}

// The segments in order, joined into one zlib stream. libpng raises any write
// error from here, and the lack of the memory that the calling thread needs
// alone.
static void write_image_data(png_structp png, segment_writer* writer, output_file* file)
{
    start_threads(writer, most_worker_threads);
    end_starting_threads(writer);
    start_image_data(&writer->data, png, writer->picture.stream_size);
    for (uint64_t index = 0; index < writer->plan.count; index++) {
        hand_out_segments(writer, index);
        segment* part = &writer->segments[index % writer->ring_size];
        wait_for_job(&writer->ring, index);
        if (part->failed)
            png_error(png, "compression error");
        add_segment(&writer->data, part);
        start_write_back(file);
        report_progress(part->end, writer->picture.stream_size);
        writer->bytes_in_flight -= part->end - part->begin;
        if (part->output != writer->reserve)
            free(part->output);
        part->output = nullptr;
    }
    finish_image_data(&writer->data);
}

static void deflate_job(void* context, uint64_t job, int worker);
static bool take_ring(segment_writer* writer);

// The calling thread's deflater and the reserve, allocated before any other
// thread's memory, then the work ring; false when they cannot be had. The
// ring grows with the threads, so it comes after what the calling thread
// needs alone, and is made for fewer threads where the one for all of them
// cannot be had: a limit that one core writes under is one that every core
// writes under.
static bool set_up_calling_thread(segment_writer* writer)
{
    writer->deflaters[0] = new_deflater(writer->strategy);
    if (writer->deflaters[0]) {
        writer->deflater_count = 1;
        writer->reserve_capacity =
            segment_output_capacity(writer->deflaters[0], longest_segment(&writer->plan));
        writer->reserve = (unsigned char*)malloc(writer->reserve_capacity);
    }
    if (!writer->reserve || !take_ring(writer))
        return false;
    open_work_ring(&writer->ring, writer->busy, writer->ring_size, false, deflate_job, writer);
    writer->ring_open = true;
    return true;
}

// The ring's segments and marks: beside the segment to be written, as many
// bytes in flight as two segments of full length for each thread, in
// segments as short as the plan has; for fewer threads where the ring of that
// many cannot be had. False when not even one thread's can be had.
static bool take_ring(segment_writer* writer)
{
    for (;;) {
        const size_t slots = 1 + (size_t)segments_in_flight_per_thread * writer->threads_wanted *
                                     shortest_segment_share;
        writer->segments = (segment*)calloc(slots, sizeof(segment));
        writer->busy = (uint8_t*)malloc(slots);
        if (writer->segments && writer->busy) {
            writer->ring_size = slots;
            break;
        }
        free(writer->segments);
        free(writer->busy);
        writer->segments = nullptr;
        writer->busy = nullptr;
        if (writer->threads_wanted == 1)
            return false;
        writer->threads_wanted /= 2;
    }
    writer->flight_budget = (uint64_t)segments_in_flight_per_thread * writer->threads_wanted *
                            writer->plan.body_size;
    return true;
}

// Starts up to at_most more of the threads that deflate, as many as there
// are deflaters for: a thread whose deflater cannot be had is not started.
// The deflaters of all of them are made at the first call, before any thread
// starts. The calling thread hands out and writes; it deflates only where no
// thread started.
static void start_threads(segment_writer* writer, int at_most)
{
    if (!writer->deflaters_made) {
        const int workers = writer->threads_wanted > 1 ? writer->threads_wanted : 0;
        while (writer->deflater_count < 1 + workers &&
               (writer->deflaters[writer->deflater_count] = new_deflater(writer->strategy)))
            writer->deflater_count++;
        writer->deflaters_made = true;
    }
    // The threads' buffers are in their deflaters, off their small stacks.
    const int unstarted = writer->deflater_count - 1 - writer->ring.threads.count;
    add_ring_threads(&writer->ring, unstarted < at_most ? unstarted : at_most);
}

// No more threads start: the deflaters of those that did not are freed.
static void end_starting_threads(segment_writer* writer)
{
    while (writer->deflater_count > writer->ring.threads.count + 1)
        free_deflater(writer->deflaters[--writer->deflater_count]);
}

// Waits, where the image is still being set, until the rows that the
// segment reads are: those from its dictionary's to its last, each with the
// row above it. False when they never will be.
static bool wait_for_rows(segment_writer* writer, const segment* part)
{
    if (!writer->pixels_set)
        return true;
    const filtered_image* picture = &writer->picture;
    const uint64_t rows = (part->end - 1) / picture->stream_row + 1;
    return wait_for_count(writer->pixels_set, rows * (uint64_t)picture->image->w);
}

static void deflate_job(void* context, uint64_t job, int worker)
{
    segment_writer* writer = static_cast<segment_writer*>(context);
    segment* part = &writer->segments[job % writer->ring_size];
    if (!wait_for_rows(writer, part)) {
        part->failed = true;
        return;
    }
    part->failed = deflate_segment(writer->deflaters[worker], &writer->picture, part,
                                   &writer->ring.stopping) != 0;
}

static void choose_wide_rows(segment_writer* writer, segment* part);

// Hands out the segments from the one to be written on, as far as the budget
// of bytes in flight and the memory for their output allow. The segment to be
// written is always handed out: when nothing else is in flight and no memory
// can be had, its output is the reserve.
static void hand_out_segments(segment_writer* writer, uint64_t writing)
{
    while (writer->ring.handed_out < writer->plan.count &&
           writer->ring.handed_out < writing + writer->ring_size) {
        const uint64_t index = writer->ring.handed_out;
        segment* part = &writer->segments[index % writer->ring_size];
        segment_bounds(&writer->plan, index, &part->begin, &part->end);
        const uint64_t length = part->end - part->begin;
        if (index > writing && writer->bytes_in_flight + length > writer->flight_budget)
            return;
        part->capacity = segment_output_capacity(writer->deflaters[0], length);
        part->output = (unsigned char*)malloc(part->capacity);
        if (!part->output && index > writing)
            return;
        if (!part->output) {
            part->output = writer->reserve;
            part->capacity = writer->reserve_capacity;
        }
        part->failed = false;
        choose_wide_rows(writer, part);
        writer->bytes_in_flight += length;
        hand_out_job(&writer->ring);
    }
}

// Chooses the filter types of the wide rows that the segment and its
// dictionary reach, reusing those chosen for the segment before.
static void choose_wide_rows(segment_writer* writer, segment* part)
{
    part->chosen.count = 0;
    const filtered_image* picture = &writer->picture;
    if (picture->stream_row <= wide_row_size)
        return;
    const uint64_t from = part->begin < dictionary_size ? 0 : part->begin - dictionary_size;
    const int first = (int)(from / picture->stream_row);
    const int last = (int)((part->end - 1) / picture->stream_row);
    chosen_rows* recent = &writer->recent;
    for (int y = first; y <= last && part->chosen.count < chosen_rows_kept; y++) {
        int type = -1;
        for (size_t i = 0; i < recent->count && type < 0; i++) {
            if (recent->row[i] == y)
                type = recent->type[i];
        }
        if (type < 0)
            type = choose_filter(picture, y, &writer->scratch);
        part->chosen.row[part->chosen.count] = y;
        part->chosen.type[part->chosen.count++] = (uint8_t)type;
    }
    writer->recent = part->chosen;
}

// Ends the threads, abandoning any segment that they deflate, and frees
// everything the writer holds.
static void release_segment_writer(segment_writer* writer)
{
    if (writer->ring_open)
        close_work_ring(&writer->ring, true);
    for (int i = 0; i < writer->deflater_count; i++)
        free_deflater(writer->deflaters[i]);
    for (size_t i = 0; i < writer->ring_size; i++) {
        if (writer->segments[i].output != writer->reserve)
            free(writer->segments[i].output);
    }
    free(writer->reserve);
    free(writer->busy);
    free(writer->segments);
    delete writer;
}
