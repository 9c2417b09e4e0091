// Every message to the user, on standard output or in a warning dialog.
#include "message/message.h"

#include "platform/shell.h"

#include <cstdio>

int commandline = 0;

// The formats are the system's own constants, never outside input.
static int format_message(char* buffer, size_t size, const char* format, const char* text,
                          const int* number)
{
    if (text && number)
        return snprintf(buffer, size, format, text, *number);
    if (text)
        return snprintf(buffer, size, format, text);
    if (number)
        return snprintf(buffer, size, format, *number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    return snprintf(buffer, size, format);
#pragma GCC diagnostic pop
}

void message(const char* format, const char* text, const int* number)
{
    char buffer[4096];
    format_message(buffer, sizeof buffer, format, text, number);
    if (commandline) {
        fputs(buffer, stdout);
        fputs("\n\n", stdout);
        fflush(stdout);
    } else {
        show_alert("--warning", buffer);
    }
}
