// A text as a report may show it on a terminal: its control characters
// hidden, so that it cannot move the cursor, retitle the window or run a
// terminal's commands.
#ifndef PLATFORM_PRINTABLE_TEXT_H
#define PLATFORM_PRINTABLE_TEXT_H

#include <cstddef>

enum kept_controls {
    no_controls_kept,      // a report of one line
    tab_and_line_kept,     // a text of several lines
};

// Takes the shown text in pieces, in order.
typedef void printable_sink(void* context, const char* bytes, size_t length);

// Hands text to sink with every control character (C0 but those kept, DEL,
// C1) shown as '?', and every byte that is not part of well-formed UTF-8 (no
// overlong form, no surrogate, nothing above U+10FFFF) shown as '?' when a
// terminal could read it as a C1 control (0x80 to 0x9F), as it is otherwise.
void put_printable(const char* text, kept_controls kept, printable_sink* sink, void* context);

#endif
