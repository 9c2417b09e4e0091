// Quillory: converts an ArtPaint 2.0 project file into an RGBA PNG beside it.
//   Quillory PATH          console run, messages on standard output
//   Quillory PATH TOKEN    run started by the Tracker add-on, messages in dialogs
// Any other form shows what the program does and converts nothing.
#include "addon/handshake.h"
#include "message/message.h"
#include "convert/convert.h"
#include "platform/progress_report.h"
#include "platform/shell.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

static const char information[] =
    "ArtPaint project file to alpha-enabled PNG converter\n"
    "Copyright (c) 2026 the Quillory authors\n"
    "This program can be run from the commandline, or installed as a Tracker add-on.\n"
    "To install as a tracker addon, copy or link the executable to:\n"
    "/boot/home/config/add-ons/Tracker/ -- do not rename the executable!\n"
    "To use it from the commandline, specify a single ArtPaint project file on the commandline.\n"
    "Output will be created in the same place as the input file, but with .png appended to the "
    "end.\n"
    "Note: input file must be an ArtPaint 2.0 file (no other versions are officially supported) "
    "with a single layer. If you have multiple layers in your image, you will need to merge them "
    "into a single layer before converting.";

int main(int argc, char** argv)
{
    // A console message to a closed pipe is lost, not fatal: the run still ends with its status.
    signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails (EFBIG), and the run reports it.
    signal(SIGXFSZ, SIG_IGN);
    // quillory-open's window follows the writing of the PNG over its socket,
    // which the dialogs started later do not inherit.
    take_progress_channel();
    commandline = 1;
    if (argc == 3 && std::strcmp(argv[2], handshake_token) == 0)
        commandline = 0;
    if (argc == 2 || commandline == 0)
        std::exit(convert_artpaint_file(argv[1]));
    show_alert(nullptr, information);
    std::exit(0);
}
