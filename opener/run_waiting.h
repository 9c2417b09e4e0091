// Waiting for quillory-open's runs while answering what ends the selection:
// Cancel, or SIGINT, SIGTERM or SIGHUP sent to this process.
#ifndef OPENER_RUN_WAITING_H
#define OPENER_RUN_WAITING_H

#include <sys/types.h>

// Apart from run_not_started and run_not_exited.
enum { run_cancelled = -3 };

// From now until this process ends, SIGINT, SIGTERM and SIGHUP end the
// selection. 0, or -1 when they cannot be watched.
int watch_ending_signals();

// Ends the selection: the run at work, if any, is sent SIGTERM (its whole
// group when it heads one of its own), and no further run is to start.
void end_selection();

bool selection_ended();

// Waits until child has ended, dispatching the window's events and the
// ending signals meanwhile; child heads a process group of its own when
// own_group is set. Its wait status, or run_cancelled when the selection was
// ended meanwhile; either way child has ended and has been reaped, and
// nothing is signalled once it has.
int wait_for_end(pid_t child, bool own_group);

#endif
