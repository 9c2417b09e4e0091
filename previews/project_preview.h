// The preview of an ArtPaint 2.0 project file, from its path: opened, checked
// by the converter's rules, refused when its canvas is empty, and scaled down
// as its pixels stream past. The thumbnailer and the KIO plugin both take it.
#ifndef PREVIEWS_PROJECT_PREVIEW_H
#define PREVIEWS_PROJECT_PREVIEW_H

#include "artpaint/project.h"
#include "previews/preview_scaler.h"

#include <cstdint>
#include <sys/stat.h>

enum preview_outcome {
    preview_made = 0,
    preview_not_opened,       // open_error says why
    preview_refused,          // verdict says why
    preview_of_empty_canvas,  // accepted, with no pixel to show
    preview_without_memory,   // the scaler's buffers for size could not be had
    preview_unreadable,       // the file ended early or a read failed
};

struct project_preview {
    preview_outcome outcome;
    int open_error;            // errno, when the file could not be opened
    artpaint_verdict verdict;  // once the file was checked
    struct stat project_file;  // the project's identity, once opened
    preview_size size;         // the preview's size, once the project was accepted
    preview_scaler scaler;     // scaler.rgba holds the preview, rows top to bottom, once made
};

// Makes the preview of the project at path that fits size x size; the file
// is closed again before it returns. 0 when made, -1 otherwise, with the
// outcome in preview. release_project_preview frees it either way.
int make_project_preview(const char* path, uint32_t size, project_preview* preview);

void release_project_preview(project_preview* preview);

#endif
