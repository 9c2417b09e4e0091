// Starting a program with an argument vector, no shell between, and waiting for it.
#ifndef DESKTOP_RUN_AND_WAIT_H
#define DESKTOP_RUN_AND_WAIT_H

enum { run_not_started = -1, run_not_exited = -2 };

// Starts program (a path, never looked up on the command search path) with
// the arguments and this process's environment, and waits until it has ended.
// Gives its exit status, run_not_started (errno says why) or run_not_exited
// when a signal ended it.
int run_and_wait(const char* program, char* const arguments[]);

#endif
