// quillory-thumbnailer -s SIZE INPUT OUTPUT: the preview of an ArtPaint 2.0
// project that a desktop's thumbnail service runs and caches. The project is
// accepted by the same rules as the converter's, read once as a stream and
// scaled down to fit SIZE x SIZE; the PNG is written into OUTPUT.
#include "artpaint/project.h"
#include "previews/preview_png.h"
#include "previews/project_preview.h"
#include "platform/printable_text.h"

#include <csignal>
#include <cstdio>
#include <cstring>

enum {
    usage_status = 2,
    largest_size = 4096,
    reason_size = 1024,
};

static const char program_name[] = "quillory-thumbnailer";

static void put_to_standard_error(void*, const char* bytes, size_t length)
{
    fwrite(bytes, 1, length, stderr);
}

// A name or a size as given, on one line and unable to drive the terminal.
static void put_shown(const char* text)
{
    put_printable(text, no_controls_kept, put_to_standard_error, nullptr);
}

// The one line of a failure: the file concerned, then the reason.
static int report(const char* path, const char* reason)
{
    fprintf(stderr, "%s: ", program_name);
    put_shown(path);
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

// Writes the project's preview into the output, or reports the step that
// failed; the status to exit with.
static int make_preview(const char* input_path, const char* output_path, uint32_t size)
{
    char reason[reason_size];
    project_preview preview;
    make_project_preview(input_path, size, &preview);
    int result = 1;
    switch (preview.outcome) {
    case preview_made:
        result = write_preview_png(output_path, preview.project_file, preview.scaler.rgba,
                                   preview.size.width, preview.size.height, reason, sizeof reason);
        if (result != 0)
            result = report(output_path, reason);
        break;
    case preview_not_opened:
        snprintf(reason, sizeof reason, "cannot open: %s", strerror(preview.open_error));
        result = report(input_path, reason);
        break;
    case preview_refused:
        result = report(input_path, rejection_reason(preview.verdict));
        break;
    case preview_of_empty_canvas:
        result = report(input_path, "the canvas is empty");
        break;
    case preview_without_memory:
        snprintf(reason, sizeof reason, "not enough memory for a %u x %u preview",
                 (unsigned)preview.size.width, (unsigned)preview.size.height);
        result = report(input_path, reason);
        break;
    case preview_unreadable:
        result = report(input_path, "cannot read the pixels: the file ended early or a read failed");
        break;
    }
    release_project_preview(&preview);
    return result;
}

int main(int argc, char** argv)
{
    // A write past a file-size limit then fails with EFBIG, and a report to a
    // closed pipe with EPIPE, instead of ending the run by a signal: the
    // failure paths still remove what the run made and give their status.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 5 || strcmp(argv[1], "-s") != 0) {
        fprintf(stderr, "usage: %s -s SIZE INPUT OUTPUT\n", program_name);
        return usage_status;
    }
    const uint32_t size = parse_size(argv[2]);
    if (size == 0) {
        fprintf(stderr, "%s: the size \"", program_name);
        put_shown(argv[2]);
        fprintf(stderr, "\" is not a whole number from 1 to %d\n", largest_size);
        return usage_status;
    }
    return make_preview(argv[3], argv[4], size);
}
