// The shell command line that starts one conversion for the add-on.
#include "addon/command_line.h"

#include <cstring>

enum { program_bound = 3900, path_cut_after = 8000 };

void build_command_line(char (&line)[command_line_size], const char* program, const char* path,
                        const char* token)
{
    size_t length = strnlen(program, program_bound);
    std::memcpy(line, program, length);
    line[length++] = ' ';
    line[length++] = '"';
    for (const char* byte = path; *byte && length <= path_cut_after; byte++) {
        if (std::strchr("\\\"$`", *byte))
            line[length++] = '\\';
        line[length++] = *byte;
    }
    line[length++] = '"';
    line[length++] = ' ';
    // The path adds at most two bytes a byte up to the cut, so the token fits.
    const size_t token_length = strnlen(token, command_line_size - 1 - length);
    std::memcpy(line + length, token, token_length);
    line[length + token_length] = '\0';
}
