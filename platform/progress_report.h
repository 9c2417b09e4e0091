// How far a run has got in writing its output, told to the program that
// started it (quillory-open, for its progress window) over a socket that it
// names in the environment. Without one, nothing is told and nothing changes.
#ifndef PLATFORM_PROGRESS_REPORT_H
#define PLATFORM_PROGRESS_REPORT_H

#include <cstdint>

// The environment variable that names the descriptor of a datagram socket
// inherited from the starting program.
extern const char progress_channel_variable[];

// Takes the socket that the environment names, if it is one, out of the
// environment and out of what programs started later inherit.
void take_progress_channel();

// done of total units of the output's work are done: a datagram "DONE/TOTAL",
// sent without waiting; a reader that is gone or behind misses it.
void report_progress(uint64_t done, uint64_t total);

#endif
