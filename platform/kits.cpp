// The least of the Storage and Application Kits that the Tracker add-on uses.
#include "platform/kits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Copies text into a buffer of size bytes; false when it does not fit.
static bool copy_bounded(char* buffer, size_t size, const char* text)
{
    const int written = snprintf(buffer, size, "%s", text);
    // snprintf returns the length the whole text needs, so a result equal to size means that the
    // last character was cut: a buffer of 32 holds at most 31.
    return written >= 0 && (size_t)written < size;
}

// The absolute path of the entry itself: a symbolic link is named by its
// resolved folder and its own name, anything else by its resolved path.
static bool entry_path(const char* path, char (&absolute)[PATH_MAX])
{
    struct stat status;
    // lstat looks at the link itself. It also succeeds for a link whose target is gone, which
    // realpath on the whole path would refuse.
    if (lstat(path, &status) != 0)
        return false;
    if (!S_ISLNK(status.st_mode))
        return realpath(path, absolute) != nullptr;

    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    char folder[PATH_MAX] = ".";
    if (slash) {
        // In "/name" the slash is the first character; the folder is then "/" and not an empty
        // string.
        const size_t length = slash == path ? 1 : (size_t)(slash - path);
        if (length >= sizeof folder)
            return false;
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    if (!realpath(folder, absolute))
        return false;
    const size_t length = std::strlen(absolute);
    // A link in the root folder gives "/name": the resolved folder already ends in a slash there,
    // and nowhere else.
    const int written = snprintf(absolute + length, sizeof absolute - length, "%s%s",
                                 absolute[length - 1] == '/' ? "" : "/", name);
    return written >= 0 && (size_t)written < sizeof absolute - length;
}

status_t get_ref_for_path(const char* path, entry_ref* ref)
{
    if (entry_path(path, ref->path))
        return B_OK;
    // An empty path marks the ref as naming nothing, which is what BEntry's constructor tests;
    // realpath may have left part of a path behind.
    ref->path[0] = '\0';
    return B_ERROR;
}

const char* BPath::Path() const
{
    return has_path_ ? path_ : nullptr;
}

BEntry::BEntry(const entry_ref* ref, bool traverse)
{
    if (!ref->path[0])
        return;
    has_path_ = traverse ? realpath(ref->path, path_) != nullptr
                         : copy_bounded(path_, sizeof path_, ref->path);
}

status_t BEntry::GetPath(BPath* path) const
{
    path->has_path_ = has_path_ && copy_bounded(path->path_, sizeof path->path_, path_);
    return path->has_path_ ? B_OK : B_ERROR;
}

BMessage::~BMessage()
{
    free(fields_);
}

status_t BMessage::AddRef(const char* name, const entry_ref* ref)
{
    // The capacity goes 0, 8, 16, 32. fields_ keeps the old block until realloc succeeds, so a
    // failure loses no ref.
    if (count_ == capacity_) {
        const int32_t capacity = capacity_ ? capacity_ * 2 : 8;
        void* grown = realloc(fields_, sizeof(ref_field) * (size_t)capacity);
        if (!grown)
            return B_NO_MEMORY;
        fields_ = static_cast<ref_field*>(grown);
        capacity_ = capacity;
    }
    ref_field& field = fields_[count_];
    // A name of 32 characters or more is refused before count_ grows, so the next call reuses the
    // slot.
    if (!copy_bounded(field.name, sizeof field.name, name))
        return B_ERROR;
    field.ref = *ref;
    count_++;
    return B_OK;
}

status_t BMessage::FindRef(const char* name, int32_t index, entry_ref* ref) const
{
    int32_t seen = 0;
    for (int32_t i = 0; i < count_; i++) {
        if (std::strcmp(fields_[i].name, name) != 0)
            continue;
        // index counts the fields of this name alone: among "refs", "other", "refs", index 1 is
        // the third field.
        if (seen++ == index) {
            *ref = fields_[i].ref;
            return B_OK;
        }
    }
    // Any match means that the name exists and the index is out of range.
    return seen ? B_BAD_INDEX : B_NAME_NOT_FOUND;
}
