// One conversion: an ArtPaint 2.0 project file into a PNG beside it.
#include "convert/convert.h"

#include "message/message.h"
#include "artpaint/project.h"
#include "convert/pixel_decoding.h"
#include "image/image.h"
#include "platform/output_file.h"
#include "platform/rising_count.h"
#include "platform/worker_threads.h"
#include "image/png_writer.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

static const char open_failure[] = "Couldn't open the file:\n%.2000s";
static const char output_exists[] =
    "Proposed output filename:\n%.2000s\nalready exists, refusing to overwrite it!\n"
    "Rename the ArtPaint project file and try again.";
static const char create_failure[] =
    "Couldn't create output file:\n%.2000s\nCheck to make sure there is enough free disk space.\n"
    "Bear in mind the output file is written into the same directory on the same drive as the "
    "ArtPaint project file, so don't try to convert files on a CD, or on a drive that's full.";
static const char not_a_project[] =
    "The file:\n%.2000s\ndoes not appear to be a valid ArtPaint 2.0 project file.\n"
    "Only ArtPaint 2.0 project files with one layer are officially supported; cannot convert "
    "this file!";
static const char layers_to_merge[] =
    "ArtPaint file:\n%.2000s\nappears to have too many layers. Only single-layer images are "
    "supported.\nPlease open this file in ArtPaint and merge all the layers before trying to "
    "convert it.";
static const char corrupted_project[] =
    "The file:\n%.2000s\nis either corrupted in some way, or does not appear to be a valid "
    "ArtPaint 2.0 project file.\nOnly ArtPaint 2.0 project files with one layer are officially "
    "supported; cannot convert this file!\nIf you believe this file is valid, then it may be "
    "created with settings that creates an incompatible file. Try pasting your image into a "
    "fresh ArtPaint 2.0 project and re-saving.\nThe layer must be the same size as the canvas, "
    "and the image should be 32 bits (24 bit truecolour + alpha).\nArtPaint versions earlier or "
    "later than 2.0 may create files incompatible with this program.";
static const char out_of_memory[] =
    "Not enough memory to convert:\n%.2000s\nEither there is not enough free memory (huge files "
    "are not recommended), or the ArtPaint project file is invalid / corrupted in some way -- "
    "only ArtPaint 2.0 project files with one layer are officially supported.";
static const char save_failure[] =
    "Error saving output file:\n%.2000s!\nBear in mind the output file is written into the same "
    "directory on the same drive as the input file; the disk may be full.";

enum { output_path_size = 8192, input_path_kept = 8099 };

// The run's claim on its project, held from before the output is looked for
// until the PNG has its name or the run has failed: a second run on the same
// file waits for it, then finds the first one's PNG instead of doing the work
// again. An exclusive advisory lock on a descriptor of the run's own, which
// ends with the process however it ends; -1 while there is none.
static int project_claim = -1;

// Where a lock keeps every other program from reading the file (SMB, CIFS).
static bool locks_are_mandatory(const struct statfs& file_system)
{
    switch ((uint32_t)file_system.f_type) {
    case SMB_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
        return true;
    }
    return false;
}

// Waits until no other run holds a claim on the file at path, then takes one.
// Where locks are refused or are not advisory, the run goes on without.
static void claim_project(const char* path)
{
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return;
    struct statfs file_system;
    if (fstatfs(descriptor, &file_system) == 0 && !locks_are_mandatory(file_system) &&
        flock(descriptor, LOCK_EX) == 0)
        project_claim = descriptor;
    else
        close(descriptor);
}

// Before any report: a dialog may stay up for long.
static void release_claim()
{
    if (project_claim >= 0)
        close(project_claim);
    project_claim = -1;
}

static void report(const char* format, const char* path)
{
    release_claim();
    message(format, path, nullptr);
}

static int close_and_report(FILE* input, const char* format, const char* path)
{
    fclose(input);
    report(format, path);
    return 1;
}

// The reporters of the three rejection kinds: each releases the image (when
// given) and then the file, reports, and gives the run's result.
static int totally_invalid_artpaint_file(FILE* input, const char* path, BITMAP* image)
{
    destroy_image(image);
    return close_and_report(input, not_a_project, path);
}

static int invalid_artpaint_file(FILE* input, const char* path, BITMAP* image)
{
    destroy_image(image);
    return close_and_report(input, corrupted_project, path);
}

static int too_many_layers(FILE* input, const char* path)
{
    return close_and_report(input, layers_to_merge, path);
}

// Any entry at all, a dangling link included.
static int entry_exists(const char* path)
{
    struct stat status;
    return lstat(path, &status) == 0;
}

int convert_artpaint_file(const char* path)
{
    initialise_image_library();
    select_32_bit_depth();

    char output_path[output_path_size];
    snprintf(output_path, sizeof output_path, "%.*s.png", (int)input_path_kept, path);

    FILE* input = open_artpaint_file(path);
    if (!input) {
        message(open_failure, path, nullptr);
        return 1;
    }
    claim_project(path);
    if (entry_exists(output_path))
        return close_and_report(input, output_exists, output_path);
    // A folder that refuses the file fails here, before the project is read,
    // not after the whole conversion. The name taken since it was looked for
    // (another run's probe or PNG, where locks are refused) is the output existing.
    const int probed = probe_output_file(output_path);
    if (probed != 0)
        return close_and_report(input, probed == output_name_taken ? output_exists : create_failure,
                                output_path);

    artpaint_project project;
    switch (check_artpaint_project(input, &project)) {
    case artpaint_accepted:
        break;
    case artpaint_not_a_project:
        return totally_invalid_artpaint_file(input, path, nullptr);
    case artpaint_too_many_layers:
        return too_many_layers(input, path);
    case artpaint_corrupted:
        return invalid_artpaint_file(input, path, nullptr);
    }

    BITMAP* image = create_image(project.width, project.height);
    if (!image)
        return close_and_report(input, out_of_memory, path);
    // The file may have changed since it was checked: a short read is a corrupted project.
    project_pixels pixels;
    if (start_decoding_pixels(input, &project, image, &pixels) != 0)
        return invalid_artpaint_file(input, path, image);
    // The PNG's segments are deflated as soon as their rows are set; its file
    // is made only once every pixel is, as it would be after the decoding.
    rising_count pixels_set;
    open_rising_count(&pixels_set);
    // Meanwhile, the cores that the decoding leaves.
    const int meanwhile = available_cores() - decoding_threads(&pixels);
    png_start* begun = begin_png(image, &pixels_set, meanwhile, set_pixels_now, &pixels);
    const int decoded = decode_project_pixels(&pixels, begun ? &pixels_set : nullptr);
    if (decoded != 0) {
        if (begun)
            abandon_png(begun);
        close_rising_count(&pixels_set);
        return invalid_artpaint_file(input, path, image);
    }
    fclose(input);

    const int saved = begun ? finish_png(begun, output_path) : save_png(output_path, image);
    close_rising_count(&pixels_set);
    destroy_image(image);
    if (saved != 0) {
        // Another run's PNG, or whatever else took the name meanwhile.
        report(saved == output_name_taken ? output_exists : save_failure, output_path);
        return 1;
    }
    release_claim();
    return 0;
}
