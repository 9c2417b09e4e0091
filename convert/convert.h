// One conversion: an ArtPaint 2.0 project file into a PNG beside it.
#ifndef CONVERT_CONVERT_H
#define CONVERT_CONVERT_H

// Writes path + ".png" from the project at path. Returns 0 when the PNG has
// been written and 1 after a failure, which has been reported through message.
int convert_artpaint_file(const char* path);

#endif
