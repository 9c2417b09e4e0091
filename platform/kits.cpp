#include "platform/kits.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

// An absolute path of the entry itself: a symbolic link is named by its
// resolved folder and its own name, anything else by its resolved path.
static bool entry_path(const char* path, std::string* absolute)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return false;
    std::string folder = ".", name = path;
    if (S_ISLNK(status.st_mode)) {
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            folder = slash == 0 ? "/" : name.substr(0, slash);
            name = name.substr(slash + 1);
        }
    }
    char* resolved = realpath(S_ISLNK(status.st_mode) ? folder.c_str() : path, nullptr);
    if (!resolved)
        return false;
    *absolute = resolved;
    free(resolved);
    if (S_ISLNK(status.st_mode))
        *absolute += (absolute->back() == '/' ? "" : "/") + name;
    return true;
}

status_t get_ref_for_path(const char* path, entry_ref* ref)
{
    ref->path.clear();
    return entry_path(path, &ref->path) ? B_OK : B_ERROR;
}

const char* BPath::Path() const
{
    return has_path_ ? path_.c_str() : nullptr;
}

BEntry::BEntry(const entry_ref* ref, bool traverse)
{
    if (ref->path.empty())
        return;
    if (!traverse) {
        path_ = ref->path;
        has_path_ = true;
        return;
    }
    char* target = realpath(ref->path.c_str(), nullptr);
    if (!target)
        return;
    path_ = target;
    has_path_ = true;
    free(target);
}

status_t BEntry::GetPath(BPath* path) const
{
    path->path_ = path_;
    path->has_path_ = has_path_;
    return has_path_ ? B_OK : B_ERROR;
}

status_t BMessage::AddRef(const char* name, const entry_ref* ref)
{
    refs_.emplace_back(name, *ref);
    return B_OK;
}

status_t BMessage::FindRef(const char* name, int32_t index, entry_ref* ref) const
{
    int32_t seen = 0;
    bool named = false;
    for (const auto& field : refs_) {
        if (field.first != name)
            continue;
        named = true;
        if (seen++ == index) {
            *ref = field.second;
            return B_OK;
        }
    }
    return named ? B_BAD_INDEX : B_NAME_NOT_FOUND;
}
