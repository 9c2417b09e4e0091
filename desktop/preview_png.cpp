#include "desktop/preview_png.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Hidden, so that file managers do not show it while it is being written.
static const char temporary_name[] = ".quillory-preview-XXXXXX";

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

// Instead of libpng's own line on standard error, the reason is kept for the report.
static void keep_png_error(png_structp png, png_const_charp text)
{
    report_failure((failure_report*)png_get_error_ptr(png), "cannot write the PNG", text);
    png_longjmp(png, 1);
}

static void ignore_png_warning(png_structp, png_const_charp)
{
}

static void write_to_file(png_structp png, png_bytep data, png_size_t length)
{
    if (fwrite(data, 1, length, (FILE*)png_get_io_ptr(png)) != length) {
        report_failure((failure_report*)png_get_error_ptr(png), "cannot write", strerror(errno));
        png_error(png, "write error");
    }
}

static void flush_file(png_structp png)
{
    fflush((FILE*)png_get_io_ptr(png));
}

static int encode_png(FILE* file, const uint8_t* rgba, uint32_t width, uint32_t height,
                      failure_report* report)
{
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, report, keep_png_error, ignore_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        report_failure(report, "cannot write the PNG", "not enough memory");
        return -1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_set_write_fn(png, file, write_to_file, flush_file);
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

// The temporary file's path: path's folder and the hidden name; -1 when too long.
static int temporary_path_beside(const char* path, char* temporary, size_t size)
{
    const char* slash = strrchr(path, '/');
    const size_t folder_length = slash ? (size_t)(slash - path) + 1 : 0;
    if (folder_length + sizeof temporary_name > size)
        return -1;
    memcpy(temporary, path, folder_length);
    memcpy(temporary + folder_length, temporary_name, sizeof temporary_name);
    return 0;
}

// Writes the PNG into the open temporary file and closes it.
static int write_and_close(int descriptor, const uint8_t* rgba, uint32_t width, uint32_t height,
                           failure_report* report)
{
    // The permissions a file created the ordinary way gets.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(descriptor, 0666 & ~mask) != 0) {
        report_failure(report, "cannot set the permissions", strerror(errno));
        close(descriptor);
        return -1;
    }
    FILE* file = fdopen(descriptor, "wb");
    if (!file) {
        report_failure(report, "cannot write", strerror(errno));
        close(descriptor);
        return -1;
    }
    int result = encode_png(file, rgba, width, height, report);
    if (fclose(file) != 0 && result == 0) {
        report_failure(report, "cannot write", strerror(errno));
        result = -1;
    }
    return result;
}

int write_preview_png(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height,
                      char* reason, size_t reason_size)
{
    failure_report report = {reason, reason_size};
    reason[0] = '\0';
    char temporary[PATH_MAX];
    if (temporary_path_beside(path, temporary, sizeof temporary) != 0) {
        report_failure(&report, "cannot create", strerror(ENAMETOOLONG));
        return -1;
    }
    const int descriptor = mkostemp(temporary, O_CLOEXEC);
    if (descriptor < 0) {
        report_failure(&report, "cannot create a file in its folder", strerror(errno));
        return -1;
    }
    int result = write_and_close(descriptor, rgba, width, height, &report);
    if (result == 0 && rename(temporary, path) != 0) {
        report_failure(&report, "cannot replace", strerror(errno));
        result = -1;
    }
    if (result != 0)
        unlink(temporary);
    return result;
}
