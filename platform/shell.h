// The platform's dialog tool and shell, and starting a program without one.
#ifndef PLATFORM_SHELL_H
#define PLATFORM_SHELL_H

enum { run_not_started = -1, run_not_exited = -2 };

// Starts program with the arguments (ended by a null) and this process's
// environment, no shell between, and waits until it has ended. A program
// named without a '/' is looked up on the command search path; one given as
// a path is run from there. The program starts with SIGPIPE at its default,
// whatever this process ignores. Gives its exit status, run_not_started
// (errno says why) or run_not_exited when a signal ended it.
int run_and_wait(const char* program, char* const arguments[]);

// Starts `alert` from the command search path with the kind option (null for
// none) and the text as one argument, and waits until it has ended.
void show_alert(const char* kind_option, const char* text);

// Hands a command line to the shell and waits until it has ended.
void run_command_line(const char* command_line);

#endif
