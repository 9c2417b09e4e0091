// Writes a preview as an 8-bit RGBA PNG that replaces whatever is at a path.
#ifndef DESKTOP_PREVIEW_PNG_H
#define DESKTOP_PREVIEW_PNG_H

#include <cstddef>
#include <cstdint>

// Writes rgba (rows top to bottom) at fast compression into a new file in
// path's folder, then renames it over path: path is either left as it was
// or holds the whole PNG. 0 on success; otherwise -1 with the reason in
// reason (at most reason_size bytes).
int write_preview_png(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height,
                      char* reason, size_t reason_size);

#endif
