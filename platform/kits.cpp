#include "platform/kits.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

status_t get_ref_for_path(const char* path, entry_ref* ref)
{
    ref->path.clear();
    struct stat status;
    if (lstat(path, &status) != 0)
        return B_ERROR;
    // The folder is resolved, the entry's own name is kept: a link stays a link.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    char* resolved = realpath(folder.c_str(), nullptr);
    if (!resolved)
        return B_ERROR;
    std::string absolute = resolved;
    free(resolved);
    if (leaf == "." || leaf == ".." || leaf == "/" || leaf.empty()) {
        char* whole = realpath(path, nullptr);
        if (!whole)
            return B_ERROR;
        ref->path = whole;
        free(whole);
        return B_OK;
    }
    ref->path = (absolute == "/" ? "" : absolute) + "/" + leaf;
    return B_OK;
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
