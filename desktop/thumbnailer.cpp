// quillory-thumbnailer -s SIZE INPUT OUTPUT: the preview of an ArtPaint 2.0
// project that a desktop's thumbnail service runs and caches. The project is
// accepted by the same rules as the converter's, read once as a stream and
// scaled down to fit SIZE x SIZE; OUTPUT is replaced by the PNG.
#include "artpaint/project.h"
#include "desktop/preview_png.h"
#include "desktop/preview_scaler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

enum {
    usage_status = 2,
    largest_size = 4096,
    input_buffer_size = 65536,
    reason_size = 1024,
};

static const char program_name[] = "quillory-thumbnailer";

// Control characters become '?', so that a report stays on one line.
static void put_printable(const char* text)
{
    for (; *text; text++)
        fputc((unsigned char)*text < 0x20 || *text == 0x7F ? '?' : *text, stderr);
}

// The one line of a failure: the file concerned, then the reason.
static int report(const char* path, const char* reason)
{
    fprintf(stderr, "%s: ", program_name);
    put_printable(path);
    fprintf(stderr, ": %s\n", reason);
    return 1;
}

// Decimal digits alone, from 1 to largest_size; 0 for anything else.
static uint32_t parse_size(const char* text)
{
    uint32_t size = 0;
    if (*text == '\0')
        return 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return 0;
        size = size * 10 + (uint32_t)(*text - '0');
        if (size > largest_size)
            return 0;
    }
    return size;
}

// The reason for each rejection kind, in the converter's terms.
static const char* rejection_reason(artpaint_verdict verdict)
{
    if (verdict == artpaint_not_a_project)
        return "not an ArtPaint 2.0 project file";
    if (verdict == artpaint_too_many_layers)
        return "not a single-layer project (merge its layers in ArtPaint)";
    return "corrupted project: its sizes or its layer opacity are not valid";
}

// Scales the open, accepted project into the scaler and writes the PNG.
static int preview_project(FILE* input, const char* input_path, const artpaint_project& project,
                           uint32_t size, const char* output_path)
{
    char reason[reason_size];
    const preview_size preview = fit_preview(project.width, project.height, size);
    preview_scaler scaler;
    if (start_preview_scaler(&scaler, project.width, project.height, preview) != 0) {
        release_preview_scaler(&scaler);
        snprintf(reason, sizeof reason, "not enough memory for a %u x %u preview",
                 (unsigned)preview.width, (unsigned)preview.height);
        return report(input_path, reason);
    }
    // The file may have changed since it was checked, or a read may fail.
    if (read_artpaint_pixels(input, &project, add_canvas_pixel, &scaler) != 0) {
        release_preview_scaler(&scaler);
        return report(input_path, "cannot read the pixels: the file ended early or a read failed");
    }
    finish_preview(&scaler);
    const int written =
        write_preview_png(output_path, scaler.rgba, preview.width, preview.height, reason,
                          sizeof reason);
    release_preview_scaler(&scaler);
    return written == 0 ? 0 : report(output_path, reason);
}

static int make_preview(const char* input_path, const char* output_path, uint32_t size)
{
    FILE* input = open_artpaint_file(input_path);
    if (!input) {
        char reason[reason_size];
        snprintf(reason, sizeof reason, "cannot open: %s", strerror(errno));
        return report(input_path, reason);
    }
    // Rows are read last first: a large buffer serves several rows per read.
    char input_buffer[input_buffer_size];
    setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);

    artpaint_project project;
    const artpaint_verdict verdict = check_artpaint_project(input, &project);
    int result;
    if (verdict != artpaint_accepted)
        result = report(input_path, rejection_reason(verdict));
    else if (project.width == 0 || project.height == 0)
        result = report(input_path, "the canvas is empty");
    else
        result = preview_project(input, input_path, project, size, output_path);
    fclose(input);
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 5 || strcmp(argv[1], "-s") != 0) {
        fprintf(stderr, "usage: %s -s SIZE INPUT OUTPUT\n", program_name);
        return usage_status;
    }
    const uint32_t size = parse_size(argv[2]);
    if (size == 0) {
        fprintf(stderr, "%s: the size \"", program_name);
        put_printable(argv[2]);
        fprintf(stderr, "\" is not a whole number from 1 to %d\n", largest_size);
        return usage_status;
    }
    return make_preview(argv[3], argv[4], size);
}
