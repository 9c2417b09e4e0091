// Writes a preview as an 8-bit RGBA PNG over a file that the caller owns.
#ifndef PREVIEWS_PREVIEW_PNG_H
#define PREVIEWS_PREVIEW_PNG_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

// Encodes rgba (rows top to bottom) at fast compression, then writes it over
// the regular file at path, created when missing; a link, a special file or
// the project file itself (project_file, as fstat gave it) is refused. On
// failure path is left as it was, or empty when a write failed after it
// began; -1 with the reason in reason (at most reason_size bytes). 0 on success.
int write_preview_png(const char* path, const struct stat& project_file, const uint8_t* rgba,
                      uint32_t width, uint32_t height, char* reason, size_t reason_size);

#endif
