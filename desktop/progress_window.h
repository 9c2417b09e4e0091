// The window that shows a selection's progress while its runs convert, with
// a Cancel button that ends the run at work.
#ifndef DESKTOP_PROGRESS_WINDOW_H
#define DESKTOP_PROGRESS_WINDOW_H

#include <sys/types.h>

struct progress_window;

// Apart from run_not_started and run_not_exited.
enum { run_cancelled = -3 };

// Connects to the display for a selection of file_count files; null without
// a display, and then there is no window. The window shows once the work has
// gone on for half a second.
progress_window* open_progress_window(int file_count);

// The file at place (counted from 1) of the selection is converting; the
// files before it are done.
void show_converting(progress_window* window, const char* name, int place);

// Waits until child, the head of a process group of its own, has ended, the
// window answering meanwhile. Its wait status, or run_cancelled when the user
// cancelled (or this process was asked to end): the group has then been sent
// SIGTERM and child has ended.
int wait_in_window(progress_window* window, pid_t child);

void close_progress_window(progress_window* window);

#endif
