// How far a run has got, told over the socket that its starting program named.
#include "platform/progress_report.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>

const char progress_channel_variable[] = "QUILLORY_PROGRESS_FD";

static int channel = -1;

void take_progress_channel()
{
    const char* named = std::getenv(progress_channel_variable);
    if (!named)
        return;
    char* end;
    errno = 0;
    const long descriptor = std::strtol(named, &end, 10);
    const bool number = errno == 0 && end != named && *end == '\0' && descriptor > 2 &&
                        descriptor <= INT_MAX;
    unsetenv(progress_channel_variable);
    if (!number)
        return;
    // Only a datagram socket is written to: never a file or a terminal that
    // a stray setting happens to name.
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt((int)descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_DGRAM || fcntl((int)descriptor, F_SETFD, FD_CLOEXEC) != 0)
        return;
    channel = (int)descriptor;
}

void report_progress(uint64_t done, uint64_t total)
{
    if (channel < 0)
        return;
    char text[48];
    const int length = snprintf(text, sizeof text, "%llu/%llu", (unsigned long long)done,
                                (unsigned long long)total);
    if (length > 0 && (size_t)length < sizeof text)
        send(channel, text, (size_t)length, MSG_DONTWAIT | MSG_NOSIGNAL);
}
