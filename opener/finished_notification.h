// The desktop notification that says a selection's work has ended.
#ifndef OPENER_FINISHED_NOTIFICATION_H
#define OPENER_FINISHED_NOTIFICATION_H

// Says how many of the selection's files were converted, and where: the
// folder when every file converted lay in one (null otherwise), or how many
// folders. Sent only to a notification service already running on a session
// bus already there; without either, nothing happens.
void notify_finished(int converted, int file_count, const char* only_folder, int folder_count);

#endif
