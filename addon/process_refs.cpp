// The Tracker add-on: converts every selected entry in a run of its own.
#include "addon/process_refs.h"

#include "addon/command_line.h"
#include "addon/handshake.h"
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char installed_path[] = "/boot/home/config/add-ons/Tracker/Quillory";

static const char not_installed[] =
    "Error! The Tracker add-on must be named 'Quillory' (case is important) and must reside in "
    "the /boot/home/config/add-ons/Tracker/ directory.";

// Installed: a regular file, links followed, that can be opened for reading.
// Opened without waiting, so that a FIFO in its place cannot hold Tracker.
static int installed()
{
    const int descriptor = open(installed_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    struct stat status;
    const int regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    close(descriptor);
    return regular;
}

extern "C" void process_refs(entry_ref, BMessage* message, void*)
{
    if (!installed()) {
        show_alert("--stop", not_installed);
        return;
    }
    entry_ref ref;
    for (int32_t index = 0; message->FindRef("refs", index, &ref) == B_OK; index++) {
        BEntry entry(&ref, true);
        BPath path;
        entry.GetPath(&path);
        const char* entry_path = path.Path();
        if (!entry_path || !*entry_path)
            continue;
        char command_line[command_line_size];
        build_command_line(command_line, installed_path, entry_path, handshake_token);
        run_command_line(command_line);
    }
}
