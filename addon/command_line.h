// The shell command line that starts one conversion for the add-on.
#ifndef ADDON_COMMAND_LINE_H
#define ADDON_COMMAND_LINE_H

#include <cstddef>

enum { command_line_size = 8192 };

// Writes: program "path" token, with the path's \ " $ ` escaped, so that the
// shell passes the path byte for byte. A path that would take the line past
// 8000 bytes is cut there, never inside an escape pair.
void build_command_line(char (&line)[command_line_size], const char* program, const char* path,
                        const char* token);

#endif
