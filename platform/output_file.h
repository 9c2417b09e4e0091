// A new file that appears under its name only once it has been written whole.
#ifndef PLATFORM_OUTPUT_FILE_H
#define PLATFORM_OUTPUT_FILE_H

#include <cstdio>

// The result of opening or finishing when an entry appeared at the path
// meanwhile: it is left as it is, and nothing of the new file remains.
enum { output_name_taken = -2 };

struct output_file {
    FILE* stream;      // where the content goes
    int keeper;        // a second descriptor of the unnamed file; -1 when it was made under its name
    const char* path;  // the caller's, kept until the file is finished or abandoned
};

// Finds out before any work is done whether the file for path can be made,
// as open_output_file will make it: where the folder takes unnamed files, by
// making one there and closing it, with path held against the system's and
// the folder's name limits, so that nothing ever appears under path; else by
// creating path exclusively and removing it again (a signal that ends the
// process meanwhile removes it first). 0 when it can; output_name_taken
// when that exclusive create finds an entry at path; -1 otherwise (a file
// that could not be removed stays).
int probe_output_file(const char* path);

// Opens a new file for path's content, never over an existing entry: without
// a name in path's folder where its file system allows that, else created
// exclusively under path, and then removed first by any signal that ends the
// process. 0 on success, output_name_taken, or -1 when no file could be made.
int open_output_file(const char* path, output_file* file);

// Starts writing what has reached the file so far out to the disk, without
// waiting for it, so that the flush before the file is named has less left
// to do. Only a hint: nothing changes if it cannot.
void start_write_back(output_file* file);

// Closes the stream and, once every byte has reached the disk, gives the file
// its name. 0 on success; output_name_taken or -1 on failure, which leaves
// nothing of the file under path.
int finish_output_file(output_file* file);

// Drops the file: nothing of it is left under path.
void abandon_output_file(output_file* file);

#endif
