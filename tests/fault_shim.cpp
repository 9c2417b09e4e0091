// Preloaded into the converter by the tests to bring about, at an exact
// moment, what the surroundings could do to a run. Each is asked for in the
// environment:
//   RACE_AFTER=lstat|unlink|fwrite, RACE_PATH, RACE_TARGET: a link to
//     RACE_TARGET appears at RACE_PATH right after the converter looks at
//     RACE_PATH, removes it, or first writes PNG bytes.
//   NO_UNNAMED_FILES: opening an unnamed file fails as on vfat.
//   INTERRUPT_SIGNAL, INTERRUPT_AFTER_BYTES: the signal arrives while the PNG
//     is written, once that many bytes have been written.
//   SHRINK_AT, SHRINK_TO: when the file being read is positioned at SHRINK_AT,
//     it is first cut to SHRINK_TO bytes (SHRINK_AT when not given), as if it
//     were being rewritten.
//   REFUSE_THREADS_AFTER: once that many threads have been started, starting
//     another fails as when the process may have no more.
//   DEFLATE_FAILS_AT: that call of zlib's deflate set-up (1 for the first),
//     on whichever thread, fails for lack of memory.
// Both lstat and lstat64, open and open64 are replaced, so neither may stand
// for the other; the programs are built with 64-bit offsets, so they position
// their files with fseeko64.
#undef _FILE_OFFSET_BITS
#define _LARGEFILE64_SOURCE
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void plant_link_after(const char* call, const char* path)
{
    const char* after = std::getenv("RACE_AFTER");
    const char* race_path = std::getenv("RACE_PATH");
    const char* target = std::getenv("RACE_TARGET");
    if (!after || !race_path || !target || std::strcmp(after, call) != 0 ||
        (path && std::strcmp(path, race_path) != 0))
        return;
    const int saved_errno = errno;
    symlink(target, race_path);
    errno = saved_errno;
}

template <typename function>
function next(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

bool refused_as_unnamed(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE || !std::getenv("NO_UNNAMED_FILES"))
        return false;
    errno = EOPNOTSUPP;
    return true;
}

template <typename function>
int open_unless_refused(function real_open, const char* path, int flags, va_list arguments)
{
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
                            ? (mode_t)va_arg(arguments, int)
                            : 0;
    if (refused_as_unnamed(flags))
        return -1;
    return real_open(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    static auto real_open = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const int result = open_unless_refused(real_open, path, flags, arguments);
    va_end(arguments);
    return result;
}

extern "C" int open64(const char* path, int flags, ...)
{
    static auto real_open64 = next<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const int result = open_unless_refused(real_open64, path, flags, arguments);
    va_end(arguments);
    return result;
}

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* file)
{
    static auto real_fwrite = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    static bool planted;
    static unsigned long long written;
    const size_t result = real_fwrite(data, size, count, file);
    if (!planted) {
        planted = true;
        plant_link_after("fwrite", nullptr);
    }
    written += (unsigned long long)size * result;
    const char* signal_number = std::getenv("INTERRUPT_SIGNAL");
    const char* after = std::getenv("INTERRUPT_AFTER_BYTES");
    if (signal_number && after && written >= std::strtoull(after, nullptr, 10))
        raise(std::atoi(signal_number));
    return result;
}

extern "C" int fseeko64(FILE* stream, off64_t offset, int whence)
{
    static auto real_fseeko64 = next<int (*)(FILE*, off64_t, int)>("fseeko64");
    const char* shrink_at = std::getenv("SHRINK_AT");
    if (shrink_at && whence == SEEK_SET && offset == std::atoll(shrink_at)) {
        const char* shrink_to = std::getenv("SHRINK_TO");
        // The stream is read-only: the file is cut through its name in /proc.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(stream));
        if (truncate(path, shrink_to ? std::atoll(shrink_to) : offset) != 0)
            std::abort();
    }
    return real_fseeko64(stream, offset, whence);
}

extern "C" int unlink(const char* path)
{
    static auto real_unlink = next<int (*)(const char*)>("unlink");
    const int result = real_unlink(path);
    plant_link_after("unlink", path);
    return result;
}

extern "C" int lstat(const char* path, struct stat* status)
{
    static auto real_lstat = next<int (*)(const char*, struct stat*)>("lstat");
    const int result = real_lstat(path, status);
    plant_link_after("lstat", path);
    return result;
}

extern "C" int lstat64(const char* path, struct stat64* status)
{
    static auto real_lstat64 = next<int (*)(const char*, struct stat64*)>("lstat64");
    const int result = real_lstat64(path, status);
    plant_link_after("lstat", path);
    return result;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument)
{
    static auto real_pthread_create =
        next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    static std::atomic<unsigned long> started;
    const char* refuse_after = std::getenv("REFUSE_THREADS_AFTER");
    if (refuse_after && started.load() >= std::strtoul(refuse_after, nullptr, 10))
        return EAGAIN;
    const int result = real_pthread_create(thread, attributes, start, argument);
    if (result == 0)
        started++;
    return result;
}

// zlib's own declaration is not needed: the stream is passed on untouched.
extern "C" int deflateInit2_(void* stream, int level, int method, int window_bits,
                             int memory_level, int strategy, const char* version, int size)
{
    static auto real_deflate_init =
        next<int (*)(void*, int, int, int, int, int, const char*, int)>("deflateInit2_");
    static std::atomic<unsigned long> calls;
    const unsigned long call = ++calls;
    const char* fails_at = std::getenv("DEFLATE_FAILS_AT");
    const int lack_of_memory = -4;  // Z_MEM_ERROR
    if (fails_at && call == std::strtoul(fails_at, nullptr, 10))
        return lack_of_memory;
    return real_deflate_init(stream, level, method, window_bits, memory_level, strategy, version,
                             size);
}
