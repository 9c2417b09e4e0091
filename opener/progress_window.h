// The window that shows a selection's progress while its runs convert, with
// a Cancel button that ends the selection, the run at work included. It
// carries the program's icon and the desktop entry's window class.
#ifndef OPENER_PROGRESS_WINDOW_H
#define OPENER_PROGRESS_WINDOW_H

struct progress_window;

// Connects to the display for a selection of file_count files; null without
// a display, and then there is no window. The window shows once the work has
// gone on for half a second.
progress_window* open_progress_window(int file_count);

// The file at place (counted from 1) of the selection is converting; the
// files before it are done. The window answers while a run is waited for.
void show_converting(progress_window* window, const char* name, int place);

void close_progress_window(progress_window* window);

#endif
