// The platform's dialog tool and shell, and starting a program without one.
#ifndef PLATFORM_SHELL_H
#define PLATFORM_SHELL_H

#include <sys/types.h>

enum { run_not_started = -1, run_not_exited = -2 };

// Starts program with the arguments (ended by a null) and this process's
// environment, no shell between, and waits until it has ended. A program
// named without a '/' is looked up on the command search path; one given as
// a path is run from there. The program starts with SIGPIPE and SIGXFSZ at
// their defaults, whatever this process ignores. Gives its exit status,
// run_not_started (errno says why) or run_not_exited when a signal ended it.
int run_and_wait(const char* program, char* const arguments[]);

// Starts program as run_and_wait does, without waiting, at the head of a
// process group of its own when own_group is set, so that whatever it starts
// can be ended with it; with environment (NAME=value strings ended by a null)
// in place of this process's when it is given. 0 with the process id in
// child, or run_not_started (errno says why).
int start_run(const char* program, char* const arguments[], bool own_group, pid_t* child,
              char* const environment[] = nullptr);

// Waits until a started program has ended; its wait status (as waitpid
// gives it), or -1 when there is no such child.
int wait_for_run(pid_t child);

// Sends the signal to every process of the group that child heads.
int signal_run_group(pid_t child, int signal_number);

// Starts `alert` from the command search path with the kind option (null for
// none) and the text as one argument, and waits until it has ended.
void show_alert(const char* kind_option, const char* text);

// Hands a command line to the shell and waits until it has ended.
void run_command_line(const char* command_line);

#endif
