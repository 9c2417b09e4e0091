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
// files before it are done. Until the file's writing can be measured, a
// spinner turns. The window answers while a run is waited for.
void show_converting(progress_window* window, const char* name, int place);

// The file at work is within (from 0 to 1) of the way through its writing:
// the bar moves on within the file's share and the spinner stops, since the
// bar now shows the work; the bar never moves back.
void show_file_progress(progress_window* window, double within);

void close_progress_window(progress_window* window);

#endif
