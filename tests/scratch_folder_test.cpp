// The tests' scratch folders: removed with everything in them, and nothing
// outside them changed on the way, whatever a test left there.
#include "tools/project_builder.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Yields the permission bits, with set-id and sticky bits, of what the path leads to, since stat
// follows links. A failed stat gives 0, so a file that has vanished also fails a comparison with
// 0644 or 0755.
mode_t mode_of(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(ScratchFolder, RemovesEverythingInsideWithoutFollowingLinks)
{
    scratch_folder outside;
    ASSERT_TRUE(write_bytes(outside / "file", {'k', 'e', 'e', 'p'}));
    // Sets the mode outright, whatever the umask left, so the check for 0644 at the end compares
    // against a known value.
    ASSERT_EQ(chmod((outside / "file").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((outside / "folder").c_str(), 0755), 0);
    ASSERT_TRUE(write_bytes(outside / "folder/inner", {'x'}));

    // Declared outside the block because the path is needed after the scratch folder's destructor
    // has run at the closing brace.
    std::string removed;
    {
        scratch_folder scratch;
        removed = scratch.path;
        ASSERT_EQ(symlink((outside / "file").c_str(), (scratch / "to file").c_str()), 0);
        ASSERT_EQ(symlink((outside / "folder").c_str(), (scratch / "to folder").c_str()), 0);
        // Folders that their owner cannot read, search or write, one inside the other.
        ASSERT_EQ(mkdir((scratch / "locked").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((scratch / "locked/deeper").c_str(), 0755), 0);
        ASSERT_TRUE(write_bytes(scratch / "locked/deeper/file", {'y'}));
        ASSERT_EQ(symlink((outside / "file").c_str(), (scratch / "locked/deeper/link").c_str()), 0);
        // The inner folder is locked first: with "locked" at mode 0, an ordinary user could no
        // longer reach "deeper" to change it.
        ASSERT_EQ(chmod((scratch / "locked/deeper").c_str(), 0), 0);
        ASSERT_EQ(chmod((scratch / "locked").c_str(), 0), 0);
    }
    EXPECT_FALSE(entry_exists(removed));
    // A removal that changed modes through "to file" or "locked/deeper/link" would show here.
    EXPECT_EQ(mode_of(outside / "file"), 0644u);
    EXPECT_EQ(read_bytes(outside / "file"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(mode_of(outside / "folder"), 0755u);
    EXPECT_EQ(folder_entries(outside / "folder"), std::vector<std::string>{"inner"});
}

TEST(ScratchFolder, FileSystemsMountedInsideGoWithoutTheirContents)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "no private mount namespace can be made here";
    scratch_folder outside;
    ASSERT_TRUE(write_bytes(outside / "file", {'k', 'e', 'e', 'p'}));
    // The lambda's return value comes back as the status, so each failing stage has its own
    // number.
    const int status = run_in_child([&] {
        if (enter_private_mounts() != 0)
            return 10;
        std::string removed;
        {
            scratch_folder scratch;
            removed = scratch.path;
            // The tmpfs covers the first "bound", which is why the same name can be made again.
            // Removal therefore meets two layers, each with the outside folder bound inside it.
            if (mkdir((scratch / "bound").c_str(), 0755) != 0 ||
                mount(outside.path.c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND,
                      nullptr) != 0 ||
                // A file system on top of the folder itself, and one inside it.
                mount("none", scratch.path.c_str(), "tmpfs", 0, "size=64k") != 0 ||
                mkdir((scratch / "bound").c_str(), 0755) != 0 ||
                mount(outside.path.c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND,
                      nullptr) != 0)
                return 11;
        }
        return entry_exists(removed) ? 12 : 0;
    });
    EXPECT_EQ(status, 0) << "10: no private mounts, 11: mount failed, 12: scratch folder left";
    // Deleting through either bind mount would have removed this very file.
    EXPECT_EQ(read_bytes(outside / "file"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

}  // namespace
