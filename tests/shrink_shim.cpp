// Preloaded into the thumbnailer by the tests to change the project while it
// is read: when the program positions the file at SHRINK_AT (a byte offset),
// the file is first cut to that length, as if it were being rewritten.
#undef _FILE_OFFSET_BITS
#define _LARGEFILE64_SOURCE
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int fseeko64(FILE* stream, off64_t offset, int whence)
{
    static auto real_fseeko64 =
        reinterpret_cast<int (*)(FILE*, off64_t, int)>(dlsym(RTLD_NEXT, "fseeko64"));
    const char* shrink_at = std::getenv("SHRINK_AT");
    if (shrink_at && whence == SEEK_SET && offset == std::atoll(shrink_at)) {
        // The stream is read-only: the file is cut through its name in /proc.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(stream));
        if (truncate(path, offset) != 0)
            std::abort();
    }
    return real_fseeko64(stream, offset, whence);
}
