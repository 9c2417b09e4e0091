// ArtPaint 2.0 project files: the acceptance rules, and the pixels read forward and decoded.
#include "artpaint/project.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

enum {
    header_fields_offset = 28,
    header_fields_end = 88,
    project_header_size = 60,
    pixel_data_offset = 92,
    opacity_after_pixels = 12,
    // How far ahead of the reads the system is asked to bring the file in, so
    // that a file not in the page cache arrives while its pixels are decoded.
    read_ahead_bytes = 16 << 20,
};

FILE* open_artpaint_file(const char* path)
{
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    const int flags = fcntl(descriptor, F_GETFL);
    FILE* file = flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0
                     ? nullptr
                     : fdopen(descriptor, "rb");
    if (!file) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
}

static uint32_t little_endian_32(const unsigned char* bytes)
{
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

static uint16_t little_endian_16(const unsigned char* bytes)
{
    return (uint16_t)(bytes[0] | bytes[1] << 8);
}

static int identification_matches(FILE* file)
{
    static const unsigned char identification[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x01, 0x01};
    if (fseeko(file, 0, SEEK_SET) != 0)
        return 0;
    for (unsigned char expected : identification) {
        if (getc(file) != expected)
            return 0;
    }
    return 1;
}

// Reads offsets 28 to 87 in one sequence; 0 when the file ends before 88.
static int read_header_fields(FILE* file, artpaint_project* project)
{
    unsigned char fields[header_fields_end - header_fields_offset];
    if (fseeko(file, header_fields_offset, SEEK_SET) != 0 ||
        fread(fields, 1, sizeof fields, file) != sizeof fields)
        return 0;
    // Each field by its offset in the file.
    auto at = [&fields](int offset) { return fields + (offset - header_fields_offset); };
    project->width = little_endian_32(at(28));
    project->height = little_endian_32(at(32));
    project->body_length = little_endian_32(at(48));
    project->layer_count = little_endian_16(at(56));
    project->layer_width = little_endian_32(at(68));
    project->layer_height = little_endian_32(at(72));
    project->data_size = little_endian_32(at(84));
    return 1;
}

// The file's length, or -1 when it cannot be had.
static int64_t file_length(FILE* file)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    return ftello(file);
}

// Whether D equals W x H x 4, formed so that it cannot wrap: a row of W
// pixels takes at most 2^34 bytes, and H rows of it must fit in 32 bits.
static bool data_size_matches(const artpaint_project* project)
{
    const uint64_t row_bytes = (uint64_t)project->width * 4;
    if (project->height != 0 && row_bytes > UINT32_MAX / project->height)
        return false;
    return project->data_size == row_bytes * project->height;
}

static int read_opacity(FILE* file, uint32_t data_size, float* opacity)
{
    unsigned char bytes[4];
    off_t offset = (off_t)pixel_data_offset + opacity_after_pixels + data_size;
    if (fseeko(file, offset, SEEK_SET) != 0 || fread(bytes, 1, sizeof bytes, file) != sizeof bytes)
        return 0;
    uint32_t bits = little_endian_32(bytes);
    std::memcpy(opacity, &bits, sizeof *opacity);
    return 1;
}

artpaint_verdict check_artpaint_project(FILE* file, artpaint_project* project)
{
    std::memset(project, 0, sizeof *project);
    if (!identification_matches(file) || !read_header_fields(file, project))
        return artpaint_not_a_project;

    int64_t length = file_length(file);
    if (project->layer_width != project->width || project->layer_height != project->height ||
        !data_size_matches(project))
        return artpaint_corrupted;
    if (project->layer_count != 1)
        return artpaint_too_many_layers;
    if ((int64_t)project->body_length + project_header_size != length)
        return artpaint_corrupted;
    if (!read_opacity(file, project->data_size, &project->opacity))
        return artpaint_corrupted;
    if (project->opacity > 1.0f || project->opacity < 0.0f)
        return artpaint_corrupted;
    return artpaint_accepted;
}

uint8_t scaled_alpha(float opacity, uint8_t alpha)
{
    if (std::isnan(opacity))
        return 0;
    // Exact in double: a 24-bit significand times an 8-bit integer.
    return (uint8_t)((double)opacity * alpha);
}

int start_reading_pixels(FILE* file, const artpaint_project* project,
                         artpaint_pixel_reader* reader)
{
    reader->file = file;
    reader->width = project->width;
    reader->pixel_count = (uint64_t)project->width * project->height;
    reader->next_pixel = 0;
    reader->advised_to = pixel_data_offset;
    for (int alpha = 0; alpha < 256; alpha++)
        reader->scaled_alphas[alpha] = scaled_alpha(project->opacity, (uint8_t)alpha);
    // One stream in order: the system may read ahead further than it would.
    // Both are hints; a stream without a descriptor has neither.
    const int descriptor = fileno(file);
    if (descriptor >= 0)
        posix_fadvise(descriptor, pixel_data_offset, (off_t)reader->pixel_count * 4,
                      POSIX_FADV_SEQUENTIAL);
    return fseeko(file, pixel_data_offset, SEEK_SET) == 0 ? 0 : -1;
}

// Asks for the file up to read_ahead_bytes beyond end to be brought in, in
// steps of half of that, so that the hint costs a call per 8 MiB.
static void read_ahead(artpaint_pixel_reader* reader, int64_t end)
{
    const int64_t data_end = pixel_data_offset + (int64_t)reader->pixel_count * 4;
    if (reader->advised_to >= data_end || end + read_ahead_bytes / 2 < reader->advised_to)
        return;
    const int64_t to = end + read_ahead_bytes < data_end ? end + read_ahead_bytes : data_end;
    const int descriptor = fileno(reader->file);
    if (descriptor >= 0)
        posix_fadvise(descriptor, reader->advised_to, to - reader->advised_to,
                      POSIX_FADV_WILLNEED);
    reader->advised_to = to;
}

int64_t read_next_pixels(artpaint_pixel_reader* reader, artpaint_pixel* pixels, size_t capacity,
                         uint64_t* first)
{
    const uint64_t left = reader->pixel_count - reader->next_pixel;
    if (left == 0)
        return 0;
    const uint64_t width = reader->width;
    const uint64_t left_in_row = width - reader->next_pixel % width;
    uint64_t count;
    if (left_in_row == width && width <= capacity)
        count = capacity / width * width < left ? capacity / width * width : left;
    else
        count = left_in_row < capacity ? left_in_row : capacity;
    const int64_t end = pixel_data_offset + (int64_t)(reader->next_pixel + count) * 4;
    read_ahead(reader, end);
    // Short when the file ends early or the read fails.
    if (fread(pixels, 4, (size_t)count, reader->file) != count)
        return -1;
    *first = reader->next_pixel;
    reader->next_pixel += count;
    return (int64_t)count;
}

bool pixel_band(const artpaint_pixel_reader* reader, size_t capacity, uint64_t band,
                uint64_t* first, size_t* count)
{
    const uint64_t width = reader->width;
    if (width <= capacity) {
        const uint64_t band_pixels = capacity / width * width;
        if (band >= (reader->pixel_count + band_pixels - 1) / band_pixels)
            return false;
        *first = band * band_pixels;
        const uint64_t left = reader->pixel_count - *first;
        *count = (size_t)(left < band_pixels ? left : band_pixels);
        return true;
    }
    const uint64_t parts = (width + capacity - 1) / capacity;
    const uint64_t row = band / parts, from = band % parts * capacity;
    if (row >= reader->pixel_count / width)
        return false;
    *first = row * width + from;
    *count = (size_t)(width - from < capacity ? width - from : capacity);
    return true;
}

int read_pixels_at(const artpaint_pixel_reader* reader, uint64_t first, size_t count,
                   artpaint_pixel* pixels)
{
    const int descriptor = fileno(reader->file);
    unsigned char* into = reinterpret_cast<unsigned char*>(pixels);
    size_t left = count * 4;
    off_t at = (off_t)(pixel_data_offset + first * 4);
    while (left > 0) {
        const ssize_t got = pread(descriptor, into, left, at);
        if (got < 0 && errno == EINTR)
            continue;
        // None at all: the file ends early.
        if (got <= 0)
            return -1;
        into += got;
        left -= (size_t)got;
        at += got;
    }
    return 0;
}

void advise_reading_every_pixel(const artpaint_pixel_reader* reader)
{
    posix_fadvise(fileno(reader->file), pixel_data_offset, (off_t)reader->pixel_count * 4,
                  POSIX_FADV_WILLNEED);
}

artpaint_pixel decoded_pixel(const artpaint_pixel_reader* reader, const unsigned char* stored)
{
    return {stored[2], stored[1], stored[0], reader->scaled_alphas[stored[3]]};
}

void decode_pixels(const artpaint_pixel_reader* reader, artpaint_pixel* pixels, size_t count)
{
    const unsigned char* stored = reinterpret_cast<const unsigned char*>(pixels);
    for (size_t i = 0; i < count; i++, stored += 4)
        pixels[i] = decoded_pixel(reader, stored);
}

int read_artpaint_pixels(FILE* file, const artpaint_project* project,
                         artpaint_pixel_run_sink* sink, void* context)
{
    artpaint_pixel_reader reader;
    if (start_reading_pixels(file, project, &reader) != 0)
        return -1;
    artpaint_pixel pixels[artpaint_run_pixels];
    for (;;) {
        uint64_t first;
        const int64_t count = read_next_pixels(&reader, pixels, artpaint_run_pixels, &first);
        if (count <= 0)
            return count == 0 ? 0 : -1;
        decode_pixels(&reader, pixels, (size_t)count);
        sink(context, first, pixels, (size_t)count);
    }
}
