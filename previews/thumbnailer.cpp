// quillory-thumbnailer -s SIZE INPUT OUTPUT: the preview of an ArtPaint 2.0
// project that a desktop's thumbnail service runs and caches. The project is
// accepted by the same rules as the converter's, read once as a stream and
// scaled down to fit SIZE x SIZE; the PNG is written into OUTPUT.
#include "artpaint/project.h"
#include "previews/preview_png.h"
#include "previews/preview_scaler.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

enum {
    usage_status = 2,
    largest_size = 4096,
    reason_size = 1024,
};

static const char program_name[] = "quillory-thumbnailer";

// The length of the well-formed UTF-8 character at text (no overlong form, no
// surrogate, nothing above U+10FFFF) and its code point; 0 when there is none.
static size_t utf8_character(const unsigned char* text, uint32_t* code_point)
{
    size_t length;
    uint32_t value, smallest;
    if (text[0] < 0x80) {
        *code_point = text[0];
        return 1;
    }
    if ((text[0] & 0xE0) == 0xC0) {
        length = 2;
        value = text[0] & 0x1Fu;
        smallest = 0x80;
    } else if ((text[0] & 0xF0) == 0xE0) {
        length = 3;
        value = text[0] & 0x0Fu;
        smallest = 0x800;
    } else if ((text[0] & 0xF8) == 0xF0) {
        length = 4;
        value = text[0] & 0x07u;
        smallest = 0x10000;
    } else {
        return 0;
    }
    for (size_t at = 1; at < length; at++) {
        // The terminating NUL is no continuation byte, so the loop stops there.
        if ((text[at] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (text[at] & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return length;
}

// Every control character (C0 with tab and line break, DEL, C1) becomes '?',
// as does a lone byte that a terminal could take for a C1 control, so that a
// report stays on one line and cannot drive the terminal.
static void put_printable(const char* text)
{
    const unsigned char* at = (const unsigned char*)text;
    while (*at) {
        uint32_t character;
        const size_t length = utf8_character(at, &character);
        if (length == 0) {
            fputc(*at <= 0x9F ? '?' : *at, stderr);
            at++;
            continue;
        }
        if (character < 0x20 || (character >= 0x7F && character <= 0x9F))
            fputc('?', stderr);
        else
            fwrite(at, 1, length, stderr);
        at += length;
    }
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
                           uint32_t size, const char* output_path, const struct stat& project_file)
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
    if (read_artpaint_pixels(input, &project, add_canvas_pixels, &scaler) != 0) {
        release_preview_scaler(&scaler);
        return report(input_path, "cannot read the pixels: the file ended early or a read failed");
    }
    finish_preview(&scaler);
    const int written = write_preview_png(output_path, project_file, scaler.rgba, preview.width,
                                          preview.height, reason, sizeof reason);
    release_preview_scaler(&scaler);
    return written == 0 ? 0 : report(output_path, reason);
}

static int make_preview(const char* input_path, const char* output_path, uint32_t size)
{
    FILE* input = open_artpaint_file(input_path);
    // The project's identity, so that the preview is never written over it.
    struct stat project_file;
    if (!input || fstat(fileno(input), &project_file) != 0) {
        char reason[reason_size];
        snprintf(reason, sizeof reason, "cannot open: %s", strerror(errno));
        if (input)
            fclose(input);
        return report(input_path, reason);
    }

    artpaint_project project;
    const artpaint_verdict verdict = check_artpaint_project(input, &project);
    int result;
    if (verdict != artpaint_accepted)
        result = report(input_path, rejection_reason(verdict));
    else if (project.width == 0 || project.height == 0)
        result = report(input_path, "the canvas is empty");
    else
        result = preview_project(input, input_path, project, size, output_path, project_file);
    fclose(input);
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
        put_printable(argv[2]);
        fprintf(stderr, "\" is not a whole number from 1 to %d\n", largest_size);
        return usage_status;
    }
    return make_preview(argv[3], argv[4], size);
}
