// Every message to the user, on standard output or in a warning dialog.
#ifndef MESSAGE_MESSAGE_H
#define MESSAGE_MESSAGE_H

// 1: messages go to standard output; 0: to warning dialogs.
extern int commandline;

// Formats a message from a printf-style format with the string and then the
// integer, each only when given, and delivers it as commandline says.
void message(const char* format, const char* text, const int* number);

#endif
