// Preloaded into the converter by the tests to bring about, at an exact
// moment, what the surroundings could do to a run. Each is asked for in the
// environment:
//   RACE_AFTER=lstat|unlink|fwrite, RACE_PATH, RACE_TARGET: a link to
//     RACE_TARGET appears at RACE_PATH right after the converter first looks
//     at RACE_PATH, removes it, or writes PNG bytes.
//   NO_UNNAMED_FILES=EISDIR|EINVAL|EACCES|EOPNOTSUPP: opening an unnamed file
//     fails with that error (EOPNOTSUPP, as on vfat, for any other value).
//   INTERRUPT_SIGNAL and one moment at which it arrives, once:
//     INTERRUPT_AFTER_BYTES: while the PNG is written, once that many bytes
//       have been written;
//     INTERRUPT_AT=create:N: right after the Nth file is made for writing,
//       unnamed or exclusively under its name;
//     INTERRUPT_AT=unlink:N: as the Nth removal begins;
//     INTERRUPT_AT=unlinked:N: once the Nth removal is done (and a link
//       asked for by RACE_AFTER=unlink is planted);
//     INTERRUPT_AT=exit: as the process ends.
//   INTERRUPT_AGAIN_AT_UNLINK=N: INTERRUPT_SIGNAL is sent to the process once
//     more as the Nth removal begins, and a thread of the shim's own that
//     blocks no signal is there to take it: it stands for a second signal
//     that arrives before the first one's handler has blocked it.
//   FAIL_FDATASYNC: flushing a file to the disk fails with EIO.
//   FLOCK_ERROR=EBADF|ENOLCK|EOPNOTSUPP|EINVAL: every lock is refused so.
//   FILE_SYSTEM_TYPE: fstatfs reports this magic number (hexadecimal).
//   FLOCK_LOG: each call of flock appends a line to this file.
//   SHRINK_AT, SHRINK_TO: when the file being read is positioned at SHRINK_AT,
//     it is first cut to SHRINK_TO bytes (SHRINK_AT when not given), as if it
//     were being rewritten.
//   HOLD_IN_READ=FOLDER, HOLD_READ_AT=OFFSET: the first read of a file
//     (through a stream or at an offset) that starts at OFFSET waits as
//     HOLD_IN_WRITE does, so that a test can look at a run while it reads
//     its project.
//   SHRINK_WHEN_READ_PAST, SHRINK_TO: the first time a read of a file starts
//     at or past offset SHRINK_WHEN_READ_PAST, the file is first cut to
//     SHRINK_TO bytes: a file shortened while it is read.
//   ZERO_WRITES: every pwrite takes no bytes, as a failing file system might.
//   NO_TRUNCATE: ftruncate fails with EPERM, as on FUSE's FAT.
//   NO_RESERVATION: fallocate fails with EOPNOTSUPP, as on file systems that
//     cannot reserve space (FAT, NFS 3), so that writing is what meets a limit.
//   HOLD_IN_WRITE=FOLDER: once a process has written a PNG's signature, it
//     makes the file FOLDER/PID and waits until that file is gone (or the
//     process that started it has ended), so that a test can look at what
//     goes on while a conversion writes.
//   HOLD_AT_CHUNK=TYPE: with HOLD_IN_WRITE, the hold comes instead as the
//     header of the first chunk of that type (IDAT, IEND) is written.
//   HOLD_AT_CHUNKS=N,M,...: with HOLD_AT_CHUNK, a hold comes at each of those
//     chunks of the type instead (counted from 1, in increasing order).
//   HOLD_AT_PROBE=FOLDER: the same as HOLD_IN_WRITE, once the first file has
//     been made for writing (the probe).
//   HOLD_AFTER_LSTAT=FOLDER: the same, once RACE_PATH has been looked at.
//   REFUSE_THREADS_AFTER: once that many threads have been started, starting
//     another fails as when the process may have no more.
//   DEFLATE_FAILS_AT: that call of zlib's deflate set-up (1 for the first),
//     on whichever thread, fails for lack of memory.
//   DEFLATE_CALLERS=FILE: each segment's deflate, as it starts (zlib's
//     deflateReset), appends "calling" or "worker" to FILE: the thread it
//     runs on.
//   NO_PIDFD: pidfd_open fails with ENOSYS, as on kernels before 5.3, so that
//     GLib waits for its children in a thread of its own.
//   HOLD_AFTER_REAP=FOLDER: once waitpid or waitid has reaped a child, the thread that
//     called it makes the file FOLDER/PID and waits until that file is gone
//     (or the process that started this one has ended); from then on, a
//     kill aimed at that child or at the group it headed appends a line
//     "kill TARGET SIGNAL" to FOLDER/signalled-after-reaping.
//   SPAWN_LOG: each program started through posix_spawnp appends its name,
//     as asked, and a line break to this file.
//   ALIGNED_ALLOCATIONS_FAIL_AFTER: once that many aligned allocations
//     (posix_memalign) have been made, the next ones fail for lack of memory.
// Both lstat and lstat64, open and open64, fstatfs and fstatfs64 are
// replaced, so neither may stand for the other; the programs are built with
// 64-bit offsets, so they position their files with fseeko64.
#undef _FILE_OFFSET_BITS
#define _LARGEFILE64_SOURCE
#include <algorithm>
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
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Plants the link once, the first time the call is made.
void plant_link_after(const char* call, const char* path)
{
    static bool planted;
    const char* after = std::getenv("RACE_AFTER");
    const char* race_path = std::getenv("RACE_PATH");
    const char* target = std::getenv("RACE_TARGET");
    if (planted || !after || !race_path || !target || std::strcmp(after, call) != 0 ||
        (path && std::strcmp(path, race_path) != 0))
        return;
    planted = true;
    const int saved_errno = errno;
    // A link that cannot be planted shows in the run's messages, which the tests compare.
    if (symlink(target, race_path) != 0)
        perror("fault shim: RACE_PATH");
    errno = saved_errno;
}

// Raises INTERRUPT_SIGNAL, the first time only.
void interrupt()
{
    static bool raised;
    const char* signal_number = std::getenv("INTERRUPT_SIGNAL");
    if (raised || !signal_number)
        return;
    raised = true;
    raise(std::atoi(signal_number));
}

// Whether INTERRUPT_AT names this call ("create", "unlink", "unlinked") and
// the count of such calls so far.
bool interrupt_at(const char* call, int count)
{
    const char* at = std::getenv("INTERRUPT_AT");
    const size_t length = std::strlen(call);
    return at && std::strncmp(at, call, length) == 0 && at[length] == ':' &&
           std::atoi(at + length + 1) == count;
}

std::atomic<bool> taking_signals;

void* take_signals(void*)
{
    taking_signals = true;
    for (;;)
        pause();
}

// The thread that takes a signal the converting thread blocks; once it runs,
// its signal mask is its own.
__attribute__((constructor)) void start_signal_taker()
{
    if (!std::getenv("INTERRUPT_AGAIN_AT_UNLINK"))
        return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, take_signals, nullptr) != 0)
        std::abort();
    while (!taking_signals)
        sched_yield();
}

__attribute__((destructor)) void interrupt_at_exit()
{
    const char* at = std::getenv("INTERRUPT_AT");
    if (at && std::strcmp(at, "exit") == 0)
        interrupt();
}

template <typename function>
function next(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// Makes folder/ID and waits until it is gone.
void hold_in(const char* folder, pid_t id = getpid())
{
    const int saved_errno = errno;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%d", folder, (int)id);
    const int marker = creat(path, 0644);
    if (marker < 0)
        std::abort();
    close(marker);
    // A run whose starter is gone (a test that failed half-way) goes on.
    const pid_t starter = getppid();
    while (access(path, F_OK) == 0 && getppid() == starter)
        usleep(5000);
    errno = saved_errno;
}

void hold_after_looking_at(const char* path)
{
    static bool held;
    const char* folder = std::getenv("HOLD_AFTER_LSTAT");
    const char* race_path = std::getenv("RACE_PATH");
    if (held || !folder || !race_path || std::strcmp(path, race_path) != 0)
        return;
    held = true;
    hold_in(folder);
}

// The error that a setting names, 0 for a name of none.
int error_named(const char* name)
{
    static const struct {
        const char* name;
        int number;
    } errors[] = {{"EBADF", EBADF},   {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP},
                  {"EINVAL", EINVAL}, {"EISDIR", EISDIR}, {"EACCES", EACCES}};
    for (const auto& error : errors) {
        if (std::strcmp(name, error.name) == 0)
            return error.number;
    }
    return 0;
}

bool refused_as_unnamed(int flags)
{
    const char* refusal = std::getenv("NO_UNNAMED_FILES");
    if ((flags & O_TMPFILE) != O_TMPFILE || !refusal)
        return false;
    errno = error_named(refusal) ? error_named(refusal) : EOPNOTSUPP;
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
    const int descriptor = real_open(path, flags, mode);
    static int files_made;
    if (descriptor < 0 || ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) &&
                           (flags & O_TMPFILE) != O_TMPFILE))
        return descriptor;
    ++files_made;
    const char* hold_at_probe = std::getenv("HOLD_AT_PROBE");
    if (hold_at_probe && files_made == 1)
        hold_in(hold_at_probe);
    if (interrupt_at("create", files_made))
        interrupt();
    return descriptor;
}

// Whether these written bytes are where HOLD_IN_WRITE holds: the signature,
// or the first header of the chunk HOLD_AT_CHUNK names.
bool holds_at(const void* data, size_t bytes)
{
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const char* chunk = std::getenv("HOLD_AT_CHUNK");
    if (!chunk)
        return bytes >= sizeof signature && std::memcmp(data, signature, sizeof signature) == 0;
    static long chunks_seen;
    const size_t header_size = 8;  // length, then type
    if (bytes != header_size || std::strlen(chunk) != 4 ||
        std::memcmp(static_cast<const char*>(data) + 4, chunk, 4) != 0)
        return false;
    chunks_seen++;
    const char* numbers = std::getenv("HOLD_AT_CHUNKS");
    if (!numbers)
        return chunks_seen == 1;
    for (const char* at = numbers; *at;) {
        char* end;
        const long number = std::strtol(at, &end, 10);
        if (end == at)
            return false;
        if (number == chunks_seen)
            return true;
        at = *end == ',' ? end + 1 : end;
    }
    return false;
}

void hold_in_write(const void* data, size_t bytes)
{
    const char* folder = std::getenv("HOLD_IN_WRITE");
    if (folder && holds_at(data, bytes))
        hold_in(folder);
}

// The children that waitpid has reaped, as long as there is room.
std::atomic<pid_t> reaped[64];
std::atomic<int> reaped_count;

bool was_reaped(pid_t process)
{
    const int count = std::min(reaped_count.load(), 64);
    for (int i = 0; i < count; i++) {
        if (reaped[i] == process)
            return true;
    }
    return false;
}

void hold_after_reaping(pid_t child)
{
    const char* folder = std::getenv("HOLD_AFTER_REAP");
    if (!folder || child <= 0)
        return;
    const int place = reaped_count++;
    if (place < 64)
        reaped[place] = child;
    hold_in(folder, child);
}

}  // namespace

extern "C" pid_t waitpid(pid_t process, int* status, int options)
{
    static auto real_waitpid = next<pid_t (*)(pid_t, int*, int)>("waitpid");
    const pid_t ended = real_waitpid(process, status, options);
    if (ended > 0 && (!status || WIFEXITED(*status) || WIFSIGNALED(*status)))
        hold_after_reaping(ended);
    return ended;
}

extern "C" long syscall(long number, ...)
{
    // Not a guarded static: the C++ runtime waits for a static that another
    // thread is setting up through syscall itself, which would come back here.
    static std::atomic<long (*)(long, ...)> resolved{nullptr};
    long (*real_syscall)(long, ...) = resolved.load(std::memory_order_acquire);
    if (!real_syscall) {
        real_syscall = next<long (*)(long, ...)>("syscall");
        resolved.store(real_syscall, std::memory_order_release);
    }
    if (number == SYS_pidfd_open && std::getenv("NO_PIDFD")) {
        errno = ENOSYS;
        return -1;
    }
    va_list arguments;
    va_start(arguments, number);
    long values[6];
    for (long& value : values)
        value = va_arg(arguments, long);
    va_end(arguments);
    return real_syscall(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}

extern "C" int waitid(idtype_t kind, id_t id, siginfo_t* info, int options)
{
    static auto real_waitid = next<int (*)(idtype_t, id_t, siginfo_t*, int)>("waitid");
    const int result = real_waitid(kind, id, info, options);
    if (result == 0 && info && info->si_pid > 0 && (options & WEXITED) && !(options & WNOWAIT))
        hold_after_reaping(info->si_pid);
    return result;
}

extern "C" int kill(pid_t target, int signal_number)
{
    static auto real_kill = next<int (*)(pid_t, int)>("kill");
    const char* folder = std::getenv("HOLD_AFTER_REAP");
    if (folder && target != 0 && target != -1 && was_reaped(target < 0 ? -target : target)) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/signalled-after-reaping", folder);
        if (FILE* log = std::fopen(path, "a")) {
            std::fprintf(log, "kill %d %d\n", (int)target, signal_number);
            std::fclose(log);
        }
    }
    return real_kill(target, signal_number);
}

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
    static unsigned long long written;
    const size_t result = real_fwrite(data, size, count, file);
    hold_in_write(data, size * result);
    plant_link_after("fwrite", nullptr);
    written += (unsigned long long)size * result;
    const char* after = std::getenv("INTERRUPT_AFTER_BYTES");
    if (after && written >= std::strtoull(after, nullptr, 10))
        interrupt();
    return result;
}

// The file is open read-only: it is cut through its name in /proc.
void cut_file(int descriptor, long long length)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    if (truncate(path, length) != 0)
        std::abort();
}

// What the reads of a project bring about as a read starts at offset:
// HOLD_IN_READ's hold and SHRINK_WHEN_READ_PAST's cut.
void before_reading_at(int descriptor, long long offset)
{
    static std::atomic<bool> held, cut;
    const char* hold_folder = std::getenv("HOLD_IN_READ");
    const char* hold_at = std::getenv("HOLD_READ_AT");
    if (hold_folder && hold_at && offset == std::atoll(hold_at) && !held.exchange(true))
        hold_in(hold_folder);
    const char* past = std::getenv("SHRINK_WHEN_READ_PAST");
    const char* shrink_to = std::getenv("SHRINK_TO");
    if (past && shrink_to && offset >= std::atoll(past) && !cut.exchange(true))
        cut_file(descriptor, std::atoll(shrink_to));
}

extern "C" int fseeko64(FILE* stream, off64_t offset, int whence)
{
    static auto real_fseeko64 = next<int (*)(FILE*, off64_t, int)>("fseeko64");
    const char* shrink_at = std::getenv("SHRINK_AT");
    if (shrink_at && whence == SEEK_SET && offset == std::atoll(shrink_at)) {
        const char* shrink_to = std::getenv("SHRINK_TO");
        cut_file(fileno(stream), shrink_to ? std::atoll(shrink_to) : offset);
    }
    return real_fseeko64(stream, offset, whence);
}

extern "C" size_t fread(void* data, size_t size, size_t count, FILE* stream)
{
    static auto real_fread = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    before_reading_at(fileno(stream), ftello64(stream));
    return real_fread(data, size, count, stream);
}

extern "C" ssize_t pread(int descriptor, void* data, size_t length, off_t offset)
{
    static auto real_pread = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    before_reading_at(descriptor, offset);
    return real_pread(descriptor, data, length, offset);
}

extern "C" ssize_t pread64(int descriptor, void* data, size_t length, off64_t offset)
{
    static auto real_pread64 = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    before_reading_at(descriptor, offset);
    return real_pread64(descriptor, data, length, offset);
}

extern "C" int unlink(const char* path)
{
    static auto real_unlink = next<int (*)(const char*)>("unlink");
    static int removals;
    ++removals;
    if (interrupt_at("unlink", removals))
        interrupt();
    const char* again = std::getenv("INTERRUPT_AGAIN_AT_UNLINK");
    const char* signal_number = std::getenv("INTERRUPT_SIGNAL");
    if (again && signal_number && std::atoi(again) == removals)
        kill(getpid(), std::atoi(signal_number));
    const int result = real_unlink(path);
    plant_link_after("unlink", path);
    if (interrupt_at("unlinked", removals))
        interrupt();
    return result;
}

extern "C" int lstat(const char* path, struct stat* status)
{
    static auto real_lstat = next<int (*)(const char*, struct stat*)>("lstat");
    const int result = real_lstat(path, status);
    plant_link_after("lstat", path);
    hold_after_looking_at(path);
    return result;
}

extern "C" int lstat64(const char* path, struct stat64* status)
{
    static auto real_lstat64 = next<int (*)(const char*, struct stat64*)>("lstat64");
    const int result = real_lstat64(path, status);
    plant_link_after("lstat", path);
    hold_after_looking_at(path);
    return result;
}

extern "C" ssize_t pwrite(int descriptor, const void* data, size_t length, off_t offset)
{
    static auto real_pwrite = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (std::getenv("ZERO_WRITES"))
        return 0;
    return real_pwrite(descriptor, data, length, offset);
}

extern "C" ssize_t pwrite64(int descriptor, const void* data, size_t length, off64_t offset)
{
    static auto real_pwrite64 = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (std::getenv("ZERO_WRITES"))
        return 0;
    return real_pwrite64(descriptor, data, length, offset);
}

static int refused_reservation()
{
    errno = EOPNOTSUPP;
    return -1;
}

extern "C" int fallocate(int descriptor, int mode, off_t offset, off_t length)
{
    static auto real_fallocate = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return std::getenv("NO_RESERVATION") ? refused_reservation()
                                          : real_fallocate(descriptor, mode, offset, length);
}

extern "C" int fallocate64(int descriptor, int mode, off64_t offset, off64_t length)
{
    static auto real_fallocate64 = next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return std::getenv("NO_RESERVATION") ? refused_reservation()
                                          : real_fallocate64(descriptor, mode, offset, length);
}

static int refused_truncation()
{
    errno = EPERM;
    return -1;
}

extern "C" int ftruncate(int descriptor, off_t length)
{
    static auto real_ftruncate = next<int (*)(int, off_t)>("ftruncate");
    return std::getenv("NO_TRUNCATE") ? refused_truncation() : real_ftruncate(descriptor, length);
}

extern "C" int ftruncate64(int descriptor, off64_t length)
{
    static auto real_ftruncate64 = next<int (*)(int, off64_t)>("ftruncate64");
    return std::getenv("NO_TRUNCATE") ? refused_truncation() : real_ftruncate64(descriptor, length);
}

extern "C" int fdatasync(int descriptor)
{
    static auto real_fdatasync = next<int (*)(int)>("fdatasync");
    if (std::getenv("FAIL_FDATASYNC")) {
        errno = EIO;
        return -1;
    }
    return real_fdatasync(descriptor);
}

extern "C" int flock(int descriptor, int operation)
{
    static auto real_flock = next<int (*)(int, int)>("flock");
    if (const char* log = std::getenv("FLOCK_LOG")) {
        FILE* file = std::fopen(log, "a");
        if (!file || std::fputs("flock\n", file) < 0 || std::fclose(file) != 0)
            std::abort();
    }
    if (const char* refusal = std::getenv("FLOCK_ERROR")) {
        errno = error_named(refusal);
        if (!errno)
            std::abort();
        return -1;
    }
    return real_flock(descriptor, operation);
}

extern "C" int posix_spawnp(pid_t* child, const char* file,
                            const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const arguments[],
                            char* const environment[])
{
    static auto real_posix_spawnp =
        next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[])>("posix_spawnp");
    if (const char* log = std::getenv("SPAWN_LOG")) {
        FILE* record = std::fopen(log, "a");
        if (!record || std::fprintf(record, "%s\n", file) < 0 || std::fclose(record) != 0)
            std::abort();
    }
    return real_posix_spawnp(child, file, actions, attributes, arguments, environment);
}

template <typename record>
void report_file_system_type(record* file_system)
{
    if (const char* type = std::getenv("FILE_SYSTEM_TYPE"))
        file_system->f_type = (decltype(file_system->f_type))std::strtoul(type, nullptr, 16);
}

extern "C" int fstatfs(int descriptor, struct statfs* file_system)
{
    static auto real_fstatfs = next<int (*)(int, struct statfs*)>("fstatfs");
    const int result = real_fstatfs(descriptor, file_system);
    if (result == 0)
        report_file_system_type(file_system);
    return result;
}

extern "C" int fstatfs64(int descriptor, struct statfs64* file_system)
{
    static auto real_fstatfs64 = next<int (*)(int, struct statfs64*)>("fstatfs64");
    const int result = real_fstatfs64(descriptor, file_system);
    if (result == 0)
        report_file_system_type(file_system);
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
// zlib's set-up resets the stream too: that is no segment's deflate.
thread_local bool setting_up_deflate;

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
    setting_up_deflate = true;
    const int result = real_deflate_init(stream, level, method, window_bits, memory_level,
                                         strategy, version, size);
    setting_up_deflate = false;
    return result;
}

extern "C" int deflateReset(void* stream)
{
    static auto real_deflate_reset = next<int (*)(void*)>("deflateReset");
    const char* log = std::getenv("DEFLATE_CALLERS");
    if (log && !setting_up_deflate) {
        const int file = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file < 0)
            std::abort();
        const char* line = syscall(SYS_gettid) == getpid() ? "calling\n" : "worker\n";
        if (write(file, line, std::strlen(line)) != (ssize_t)std::strlen(line))
            std::abort();
        close(file);
    }
    return real_deflate_reset(stream);
}

extern "C" int posix_memalign(void** memory, size_t alignment, size_t size)
{
    static auto real_posix_memalign = next<int (*)(void**, size_t, size_t)>("posix_memalign");
    static std::atomic<unsigned long> made;
    const char* fail_after = std::getenv("ALIGNED_ALLOCATIONS_FAIL_AFTER");
    if (fail_after && made.load() >= std::strtoul(fail_after, nullptr, 10))
        return ENOMEM;
    made++;
    return real_posix_memalign(memory, alignment, size);
}
