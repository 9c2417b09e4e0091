// Preloaded into a converter run by the benchmark to time its phases from
// the calls it makes, without changing them:
//   read + decode: from the positioning at the first pixel (offset 92) to
//     the closing of the input that follows it;
//   tail: from the start of the last segment's deflate (zlib's reset of its
//     stream, outside the set-up that resets it too) to the last write of
//     the PNG's bytes, its buffer's flush included;
//   flush: the flush of the PNG's data to the disk.
// At exit it appends one line to the file named by BENCH_PHASES: the three
// durations in milliseconds, -1 for a phase that did not happen.
#undef _FILE_OFFSET_BITS
#define _LARGEFILE64_SOURCE
#include <atomic>
#include <cstdio>
#include <stdio_ext.h>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/types.h>

namespace {

std::atomic<long long> read_started{-1}, decoded{-1}, last_stream_started{-1}, last_write{-1},
    flush_started{-1}, flushed{-1};

long long now()
{
    timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (long long)time.tv_sec * 1000000000 + time.tv_nsec;
}

template <typename function>
function next(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// The calls passed on, found once as the probe is loaded, before any thread
// starts; a call made before that finds its own.
int (*real_fseeko64)(FILE*, off64_t, int);
int (*real_fclose)(FILE*);
size_t (*real_fwrite)(const void*, size_t, size_t, FILE*);
int (*real_fflush)(FILE*);
int (*real_fdatasync)(int);
int (*real_deflate_init)(void*, int, int, int, int, int, const char*, int);
int (*real_deflate_reset)(void*);

thread_local bool setting_up_deflate;

__attribute__((constructor)) void find_real_calls()
{
    real_fseeko64 = next<decltype(real_fseeko64)>("fseeko64");
    real_fclose = next<decltype(real_fclose)>("fclose");
    real_fwrite = next<decltype(real_fwrite)>("fwrite");
    real_fflush = next<decltype(real_fflush)>("fflush");
    real_fdatasync = next<decltype(real_fdatasync)>("fdatasync");
    real_deflate_init = next<decltype(real_deflate_init)>("deflateInit2_");
    real_deflate_reset = next<decltype(real_deflate_reset)>("deflateReset");
}

double milliseconds(long long from, long long to)
{
    return from < 0 || to < from ? -1.0 : (double)(to - from) / 1e6;
}

__attribute__((destructor)) void report_phases()
{
    const char* path = std::getenv("BENCH_PHASES");
    FILE* file = path ? std::fopen(path, "a") : nullptr;
    if (!file)
        return;
    std::fprintf(file, "%.3f %.3f %.3f\n", milliseconds(read_started, decoded),
                 milliseconds(last_stream_started, last_write), milliseconds(flush_started, flushed));
    std::fclose(file);
}

}  // namespace

extern "C" int fseeko64(FILE* stream, off64_t offset, int whence)
{
    if (!real_fseeko64)
        find_real_calls();
    if (offset == 92 && whence == SEEK_SET && read_started < 0)
        read_started = now();
    return real_fseeko64(stream, offset, whence);
}

extern "C" int fclose(FILE* stream)
{
    if (!real_fclose)
        find_real_calls();
    if (read_started >= 0 && decoded < 0)
        decoded = now();
    return real_fclose(stream);
}

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* file)
{
    if (!real_fwrite)
        find_real_calls();
    const size_t result = real_fwrite(data, size, count, file);
    last_write = now();
    return result;
}

extern "C" int fflush(FILE* stream)
{
    if (!real_fflush)
        find_real_calls();
    const bool pending = stream && __fpending(stream) > 0;
    const int result = real_fflush(stream);
    if (pending)
        last_write = now();
    return result;
}

extern "C" int fdatasync(int descriptor)
{
    if (!real_fdatasync)
        find_real_calls();
    flush_started = now();
    const int result = real_fdatasync(descriptor);
    flushed = now();
    return result;
}

// zlib's own declaration is not needed: the stream is passed on untouched.
extern "C" int deflateInit2_(void* stream, int level, int method, int window_bits,
                             int memory_level, int strategy, const char* version, int size)
{
    if (!real_deflate_init)
        find_real_calls();
    setting_up_deflate = true;
    const int result = real_deflate_init(stream, level, method, window_bits, memory_level,
                                         strategy, version, size);
    setting_up_deflate = false;
    return result;
}

extern "C" int deflateReset(void* stream)
{
    if (!real_deflate_reset)
        find_real_calls();
    if (!setting_up_deflate)
        last_stream_started = now();
    return real_deflate_reset(stream);
}
