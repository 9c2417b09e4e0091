// The platform's dialog tool and shell.
#ifndef PLATFORM_SHELL_H
#define PLATFORM_SHELL_H

// Starts `alert` from the command search path with the kind option (null for
// none) and the text as one argument, and waits until it has ended.
void show_alert(const char* kind_option, const char* text);

// Hands a command line to the shell and waits until it has ended.
void run_command_line(const char* command_line);

#endif
