// A new file that appears under its name only once it has been written whole.
#ifndef IMAGE_OUTPUT_FILE_H
#define IMAGE_OUTPUT_FILE_H

#include <cstdio>

struct output_file {
    FILE* stream;      // where the content goes
    int keeper;        // a second descriptor of the unnamed file; -1 when it was made under its name
    const char* path;  // the caller's, kept until the file is finished or abandoned
};

// Opens a new file for path's content, never over an existing entry: without
// a name in path's folder where its file system allows that, else created
// exclusively under path. 0 on success, -1 when no file could be made.
int open_output_file(const char* path, output_file* file);

// Closes the stream and, if every byte reached the file, gives it its name.
// 0 on success; -1 on failure, which leaves nothing under path.
int finish_output_file(output_file* file);

// Drops the file: nothing of it is left under path.
void abandon_output_file(output_file* file);

#endif
