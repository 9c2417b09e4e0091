// Writes a preview as an 8-bit RGBA PNG over a file that the caller owns.
#include "previews/preview_png.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Where the reason for a failure goes: the first one found is kept.
struct failure_report {
    char* reason;
    size_t size;
};

static void report_failure(failure_report* report, const char* what, const char* detail)
{
    if (report->reason[0] == '\0')
        snprintf(report->reason, report->size, "%s: %s", what, detail);
}

// The encoded PNG, in memory until it is complete.
struct encoded_png {
    uint8_t* bytes;
    size_t length;
    size_t capacity;
    failure_report* report;
};

// Instead of libpng's own line on standard error, the reason is kept for the report.
static void keep_png_error(png_structp png, png_const_charp text)
{
    report_failure(static_cast<encoded_png*>(png_get_error_ptr(png))->report,
                   "cannot encode the PNG", text);
    png_longjmp(png, 1);
}

static void ignore_png_warning(png_structp, png_const_charp)
{
}

static void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    encoded_png* out = static_cast<encoded_png*>(png_get_io_ptr(png));
    if (length > out->capacity - out->length) {
        size_t capacity = out->capacity;
        while (length > capacity - out->length)
            capacity *= 2;
        uint8_t* grown = (uint8_t*)realloc(out->bytes, capacity);
        if (!grown)
            png_error(png, "not enough memory");
        out->bytes = grown;
        out->capacity = capacity;
    }
    memcpy(out->bytes + out->length, data, length);
    out->length += length;
}

static void flush_nothing(png_structp)
{
}

// 0 when out holds the whole PNG; out->bytes is the caller's to free either way.
static int encode_png(const uint8_t* rgba, uint32_t width, uint32_t height, encoded_png* out)
{
    out->capacity = (size_t)width * height + 4096;
    out->bytes = (uint8_t*)malloc(out->capacity);
    png_structp png = out->bytes ? png_create_write_struct(PNG_LIBPNG_VER_STRING, out,
                                                           keep_png_error, ignore_png_warning)
                                 : nullptr;
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        report_failure(out->report, "cannot encode the PNG", "not enough memory");
        return -1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_set_write_fn(png, out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Previews are cached and small: speed matters more than the last bytes.
    png_set_compression_level(png, Z_BEST_SPEED);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++)
        png_write_row(png, rgba + (size_t)y * width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// 0 when every byte is written, or else the error number. A write that takes
// no bytes counts as an I/O error, so that such a file system cannot keep
// the run looping.
static int write_all(int descriptor, const uint8_t* bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        const ssize_t written = pwrite(descriptor, bytes + done, length - done, (off_t)done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        done += (size_t)written;
    }
    return 0;
}

// Opens the file at path for writing: created when missing, or else an
// existing regular file. A link there is never followed and a FIFO or device
// never waited on or written. -1 with the reason reported when refused.
static int open_output(const char* path, const struct stat& project_file, bool* created,
                       failure_report* report)
{
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    *created = descriptor >= 0;
    if (*created)
        return descriptor;
    if (errno != EEXIST) {
        report_failure(report, "cannot create", strerror(errno));
        return -1;
    }
    descriptor = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        // ELOOP: a link at path; ENXIO: a FIFO that nobody reads.
        report_failure(report, "cannot open",
                       errno == ELOOP   ? "it is a symbolic link, which is not followed"
                       : errno == ENXIO ? "not a regular file"
                                        : strerror(errno));
        return -1;
    }
    struct stat status;
    const char* refusal = nullptr;
    if (fstat(descriptor, &status) != 0)
        refusal = strerror(errno);
    else if (!S_ISREG(status.st_mode))
        refusal = "not a regular file";
    else if (status.st_dev == project_file.st_dev && status.st_ino == project_file.st_ino)
        refusal = "it is the project file itself";
    if (refusal) {
        report_failure(report, "cannot open", refusal);
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Writes the bytes over the file at path, created when missing. The file
// itself is rewritten, not replaced, so that a caller that holds it open (as
// tumbler does) reads the preview. The space is reserved first, so that a
// full disk fails before path changes; should a write fail all the same, a
// file made here is removed and an existing one is left empty, never half a
// PNG. A file made here is never truncated: some file systems (FUSE's FAT)
// refuse that, and it holds nothing beyond what was written.
static int write_over(const char* path, const struct stat& project_file, const encoded_png& png,
                      failure_report* report)
{
    bool created;
    const int descriptor = open_output(path, project_file, &created, report);
    if (descriptor < 0)
        return -1;
    if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, (off_t)png.length) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        report_failure(report, "not enough space", strerror(errno));
        close(descriptor);
        if (created)
            unlink(path);
        return -1;
    }
    int result = 0;
    int error = write_all(descriptor, png.bytes, png.length);
    if (error == 0 && !created && ftruncate(descriptor, (off_t)png.length) != 0)
        error = errno;
    if (error != 0) {
        const bool no_part_left = created || ftruncate(descriptor, 0) == 0;
        report_failure(report, no_part_left ? "cannot write" : "cannot write (left part-written)",
                       strerror(error));
        result = -1;
    }
    if (close(descriptor) != 0 && result == 0) {
        report_failure(report, "cannot write", strerror(errno));
        result = -1;
    }
    if (result != 0 && created)
        unlink(path);
    return result;
}

int write_preview_png(const char* path, const struct stat& project_file, const uint8_t* rgba,
                      uint32_t width, uint32_t height, char* reason, size_t reason_size)
{
    failure_report report = {reason, reason_size};
    reason[0] = '\0';
    encoded_png png = {nullptr, 0, 0, &report};
    int result = encode_png(rgba, width, height, &png);
    if (result == 0)
        result = write_over(path, project_file, png, &report);
    free(png.bytes);
    return result;
}
