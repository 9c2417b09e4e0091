// The previews' one path from a project file to its scaled canvas.
#include "previews/project_preview.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Scales the open, accepted project into the preview's scaler.
static preview_outcome scale_project(FILE* input, const artpaint_project& project, uint32_t size,
                                     project_preview* preview)
{
    preview->size = fit_preview(project.width, project.height, size);
    if (start_preview_scaler(&preview->scaler, project.width, project.height, preview->size) != 0)
        return preview_without_memory;
    // The file may have changed since it was checked, or a read may fail.
    if (read_artpaint_pixels(input, &project, add_canvas_pixels, &preview->scaler) != 0)
        return preview_unreadable;
    finish_preview(&preview->scaler);
    return preview_made;
}

int make_project_preview(const char* path, uint32_t size, project_preview* preview)
{
    std::memset(preview, 0, sizeof *preview);
    FILE* input = open_artpaint_file(path);
    // The project's identity, so that a preview is never written over it.
    if (!input || fstat(fileno(input), &preview->project_file) != 0) {
        preview->open_error = errno;
        if (input)
            fclose(input);
        preview->outcome = preview_not_opened;
        return -1;
    }
    artpaint_project project;
    preview->verdict = check_artpaint_project(input, &project);
    if (preview->verdict != artpaint_accepted)
        preview->outcome = preview_refused;
    else if (project.width == 0 || project.height == 0)
        preview->outcome = preview_of_empty_canvas;
    else
        preview->outcome = scale_project(input, project, size, preview);
    fclose(input);
    return preview->outcome == preview_made ? 0 : -1;
}

void release_project_preview(project_preview* preview)
{
    release_preview_scaler(&preview->scaler);
}
