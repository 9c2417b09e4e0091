// The desktop notification that says a selection's work has ended.
#ifndef OPENER_FINISHED_NOTIFICATION_H
#define OPENER_FINISHED_NOTIFICATION_H

// Says how many of the selection's files were converted, and where: the
// folder when every file converted lay in one (null otherwise), or how many
// folders; when none was converted, that none was, and the folders of the
// files tried. Sent over the session bus that the environment names, which
// may start its notification service for it; without a bus that answers,
// nothing happens, and a service that does not answer is given up.
void notify_finished(int converted, int file_count, const char* only_folder, int folder_count);

#endif
