// Preloaded into the converter by the tests to win a race against it: right
// after the converter looks at RACE_PATH (RACE_AFTER=lstat) or removes its
// probe there (RACE_AFTER=unlink), a link to RACE_TARGET appears at RACE_PATH.
// Both lstat and lstat64 are replaced, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#define _LARGEFILE64_SOURCE
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void plant_link_after(const char* call, const char* path)
{
    const char* after = std::getenv("RACE_AFTER");
    const char* race_path = std::getenv("RACE_PATH");
    const char* target = std::getenv("RACE_TARGET");
    if (!after || !race_path || !target || std::strcmp(after, call) != 0 ||
        std::strcmp(path, race_path) != 0)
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

}  // namespace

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
