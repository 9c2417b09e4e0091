// The least of the Storage and Application Kits that the Tracker add-on
// uses. A build on the real platform includes its kits in place of this.
#ifndef PLATFORM_KITS_H
#define PLATFORM_KITS_H

#include <climits>
#include <cstdint>

typedef int32_t status_t;
enum { B_OK = 0, B_ERROR = -1, B_BAD_INDEX = -2, B_NAME_NOT_FOUND = -3, B_NO_MEMORY = -4 };

// Names one entry of the file system; a symbolic link names the link itself.
struct entry_ref {
    char path[PATH_MAX];  // absolute; empty when the entry does not exist
};

// The ref of the entry at path, absolute or relative to the working folder.
status_t get_ref_for_path(const char* path, entry_ref* ref);

class BPath {
public:
    // The absolute path, or null when there is none.
    const char* Path() const;

private:
    friend class BEntry;
    char path_[PATH_MAX];
    bool has_path_ = false;
};

class BEntry {
public:
    // With traverse, an entry that is a symbolic link stands for its target.
    BEntry(const entry_ref* ref, bool traverse);
    status_t GetPath(BPath* path) const;

private:
    char path_[PATH_MAX];
    bool has_path_ = false;
};

class BMessage {
public:
    BMessage() = default;
    BMessage(const BMessage&) = delete;
    BMessage& operator=(const BMessage&) = delete;
    ~BMessage();
    status_t AddRef(const char* name, const entry_ref* ref);
    status_t FindRef(const char* name, int32_t index, entry_ref* ref) const;

private:
    struct ref_field {
        char name[32];
        entry_ref ref;
    };
    ref_field* fields_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
};

// The entry point that Tracker looks up in an add-on and calls with the
// folder shown and the selection in the field "refs" of message.
extern "C" void process_refs(entry_ref directory, BMessage* message, void* reserved);

#endif
