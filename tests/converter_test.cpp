// Whole conversions: their outputs, failures, interruptions and runs beside each other.
#include "tests/expected_messages.h"
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <linux/fs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Cuts before the last slash. A path without a slash comes back whole, because rfind then gives
// npos; for the empty input path the result is empty too.
std::string folder_of(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

bool write_project(const std::string& path, const project_layout& layout = project_layout())
{
    return write_bytes(path, build_project(layout));
}

// Mixes the coordinates into a repeatable value; unsigned arithmetic wraps at 2^32 by definition,
// so the same pixel has the same bytes in each run. The result hardly compresses, which is what
// ties the size of a PNG to the size of its pixels in the limit, full-disk and interruption tests.
uint32_t noise(uint32_t x, uint32_t y)
{
    uint32_t state = x * 2654435761u ^ (y * 40503u + 12345u);
    state ^= state >> 13;
    state *= 0x5bd1e995u;
    return state ^ state >> 15;
}

// 1024 x 2048 of noise: 8 MiB of pixels, 16 bands of the decoding.
bool write_sixteen_band_project(const std::string& path)
{
    project_layout layout;
    layout.width = 1024;
    layout.height = 2048;
    layout.pixels = pixel_bytes(1024, 2048, noise);
    return write_project(path, layout);
}

// The mode is chosen by the arguments alone: with console the run gets just the input path, with
// dialog the handshake token follows it.
enum reporting { console, dialog };

// One row of the failure table, filled by position, so the order of the fields matters and new
// ones belong at the end with a default.
struct failure_case {
    const char* name;
    // Prepares the scratch folder and gives the path to convert.
    std::function<std::string(const scratch_folder&)> prepare;
    const char* format;
    // True when the message carries the output path, which is the input path with ".png" added,
    // and false when it carries the input path.
    bool names_output;
    // In bytes, 0 for no limit. In a sanitized build it is turned into whole megabytes for the
    // allocator instead, so 512L << 20 becomes 512.
    long address_space_limit;
    bool leaves_empty_output;       // the probe that the folder would not let go
    bool keeps_free_space = false;  // as many free blocks on the input's file system afterwards
    long file_size_limit = 0;       // bytes, when not 0
    // Settings in NAME=value form for the child, added after those that expect_failure sets
    // itself. A row with both an address-space limit and with_shim would name ASAN_OPTIONS twice
    // in a sanitized build; no row combines them.
    std::vector<std::string> environment = {};
};

// Nests 11 folders of 200 bytes and a slash each, 2211 bytes below the scratch folder. One long
// name would not do, as a single name is limited to far fewer bytes. The folders are made from the
// outside in because mkdir makes just the last one of a path. The file "in" itself is left to the
// caller.
std::string path_over_2000_bytes(const scratch_folder& f)
{
    std::string path = f.path;
    for (int i = 0; i < 11; i++) {
        path += "/" + std::string(200, 'a' + i);
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    return path + "/in";
}

// A path of exactly length bytes below f that ends in name, through folders
// made for it.
std::string path_of_length(const scratch_folder& f, size_t length, const std::string& name)
{
    std::string path = f.path;
    // The bytes still to be filled by folders, each costing its name and a slash. The length asked
    // for must exceed the scratch path, the last slash and the name together, or this unsigned
    // subtraction wraps; the rest must be 0 or at least 2, since a folder needs a slash and one
    // letter.
    size_t left = length - path.size() - 1 - name.size();
    while (left > 0) {
        size_t folder_name = std::min<size_t>(200, left - 1);
        // A rest of 1 byte would have room for a slash but no name, so this folder gives up a
        // letter. With 202 bytes left, a name of 200 would leave 1; at 199 it leaves 2, and the
        // next round fills them with "/p".
        if (left - folder_name - 1 == 1)
            folder_name--;
        path += "/" + std::string(folder_name, 'p');
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
        left -= folder_name + 1;
    }
    path += "/" + name;
    EXPECT_EQ(path.size(), length);
    return path;
}

// The longest input name and path whose output (".png" added) the folder
// and the system take.
size_t longest_input_name(const scratch_folder& f)
{
    // Takes off the 4 bytes of ".png": where the folder allows names of 255 bytes, the input may
    // have 251.
    return (size_t)pathconf(f.path.c_str(), _PC_NAME_MAX) - 4;
}

// PATH_MAX counts the ending NUL. At 4096 the input may have 4091 bytes, and its output then has
// 4095, the longest path a system call accepts.
const size_t longest_input_path = PATH_MAX - 1 - 4;

// One byte past the limit for the output is still within it for the input, so the project can be
// written and it is the output's name that fails.
std::string project_named_a_byte_too_long(const scratch_folder& f)
{
    const std::string path = f / std::string(longest_input_name(f) + 1, 'n');
    EXPECT_TRUE(write_project(path));
    return path;
}

// The input path is still short enough to be opened; with ".png" it reaches PATH_MAX bytes before
// the NUL and is refused.
std::string project_at_a_path_a_byte_too_long(const scratch_folder& f)
{
    const std::string path = path_of_length(f, longest_input_path + 1, "in");
    EXPECT_TRUE(write_project(path));
    return path;
}

// Runs one failure in one mode and checks everything it must leave as it was.
void expect_failure(const failure_case& c, reporting mode)
{
    SCOPED_TRACE(std::string(c.name) + (mode == console ? ", console" : ", dialog"));
    if (c.address_space_limit && under_memcheck())
        return;  // memcheck cannot start under the limit; the sanitizer build covers these
    // The logs get a folder of their own, because files written there during the run would
    // otherwise show up as a change in the input's folder.
    scratch_folder folder, logs;
    const std::string input = c.prepare(folder);
    const std::string output = input + ".png";
    // Taken after prepare, so whatever the case planted, such as an existing output or an earlier
    // PNG, is part of what must stay unchanged.
    const std::vector<std::string> before = folder_snapshot(folder_of(input));
    struct statvfs disk_before, disk_after;
    statvfs(folder_of(input).c_str(), &disk_before);

    program_options options;
#ifdef QUILLORY_SANITIZED
    // The sanitizer reserves far more address space than the limit; its
    // allocator's own limit stands in for it.
    if (c.address_space_limit)
        options.environment.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=" +
                                      std::to_string(c.address_space_limit >> 20));
#else
    options.address_space_limit = c.address_space_limit;
#endif
    options.environment.insert(options.environment.end(), c.environment.begin(),
                               c.environment.end());
    const long file_size_limit = c.file_size_limit;
    // The limit is set through setup so that it binds the child and not the test process. A limit
    // of 0 would forbid writing altogether, so 0 skips the call. The value is captured by copy,
    // and a failed setrlimit is passed on as 1.
    options.setup = [file_size_limit] {
        const struct rlimit limit = {(rlim_t)file_size_limit, (rlim_t)file_size_limit};
        return file_size_limit && setrlimit(RLIMIT_FSIZE, &limit) != 0 ? 1 : 0;
    };
    std::vector<std::string> arguments = {input};
    if (mode == dialog)
        arguments.push_back(handshake_token);
    quillory_run run = run_quillory(arguments, logs, options);

    // The same text is expected in both modes. The console adds two newlines to it, while the
    // dialog tool gets it unchanged as its second argument, after "--warning".
    const std::string text = expected_message(c.format, c.names_output ? output : input);
    EXPECT_EQ(run.result.status, 1);
    if (mode == console) {
        EXPECT_EQ(run.result.out, text + "\n\n");
        EXPECT_TRUE(run.dialogs.empty());
    } else {
        EXPECT_EQ(run.result.out, "");
        // An assertion, not an expectation: it leaves this function before dialogs[0] is read from
        // an empty list.
        ASSERT_EQ(run.dialogs.size(), 1u);
        EXPECT_EQ(run.dialogs[0].arguments, (std::vector<std::string>{"--warning", text}));
    }
    std::vector<std::string> after = folder_snapshot(folder_of(input));
    if (c.leaves_empty_output) {
        struct stat status;
        EXPECT_TRUE(lstat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                    status.st_size == 0);
        // A snapshot entry starts with the file's name and a space. With the space in the prefix,
        // the entry of "in.png" is matched but not that of a longer name starting the same way.
        // Once this entry is taken out, the rest of the folder can still be compared as a whole.
        const std::string name = output.substr(output.rfind('/') + 1) + " ";
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [&](const std::string& entry) { return entry.rfind(name, 0) == 0; }),
                    after.end());
    }
    EXPECT_EQ(after, before) << "the folder of the input changed";
    statvfs(folder_of(input).c_str(), &disk_after);
    // Compared just on request, since on a shared file system other programs change the count of
    // free blocks. It finds space still held by a PNG that has no name in the folder and so is
    // missing from the snapshots.
    if (c.keeps_free_space) {
        EXPECT_EQ(disk_after.f_bfree, disk_before.f_bfree) << "space not given back";
    }
}

// Writes the default 2 x 1 project with one change made to it, so that a case shows just the field
// that makes the project fail.
std::string project_with(const scratch_folder& folder, std::function<void(project_layout&)> change)
{
    project_layout layout;
    change(layout);
    EXPECT_TRUE(write_project(folder / "in", layout));
    return folder / "in";
}

std::string not_a_project_beside(const scratch_folder& folder)
{
    EXPECT_TRUE(write_bytes(folder / "in", {'n', 'o', 't', ' ', 'a', 'r', 't'}));
    return folder / "in";
}

// 160 x 100 pixels of 4 bytes are 64 000 bytes, and noise keeps the PNG near that size. The write
// limits used with it, 16 KiB and 20 000 bytes, therefore fall inside the image and not after its
// end.
std::string noise_project(const scratch_folder& f)
{
    project_layout layout;
    layout.width = 160;
    layout.height = 100;  // a PNG of about 64 KB
    layout.pixels = pixel_bytes(160, 100, noise);
    EXPECT_TRUE(write_project(f / "in", layout));
    return f / "in";
}

// The preload shim, and what it is asked to do.
std::vector<std::string> with_shim(std::vector<std::string> settings)
{
    return shim_preloaded(FAULT_SHIM_PATH, settings);
}

// Each row is run once per mode in a fresh scratch folder, so prepare is called twice and must not
// lean on what an earlier call left.
const failure_case failure_cases[] = {
    {"missing input", [](const scratch_folder& f) { return f / "missing"; }, open_failure, false, 0,
     false},
    {"missing input with shell characters in its name",
     [](const scratch_folder& f) { return f / "a \"b\" \\c $HOME `id` $(id)\nd"; }, open_failure,
     false, 0, false},
    {"missing input with a path over 2000 bytes",
     [](const scratch_folder& f) {
         // None of these folders is made, unlike in path_over_2000_bytes: the input must be
         // missing, and the message must show the first 2000 bytes of its path.
         std::string path = f.path;
         for (int i = 0; i < 11; i++)
             path += "/" + std::string(200, 'a' + i);
         return path;
     },
     open_failure, false, 0, false},
    {"empty input path", [](const scratch_folder&) { return std::string(); }, open_failure, false,
     0, false},
    {"output exists as a file",
     [](const scratch_folder& f) {
         // The input beside the existing output is no project either. Getting the message about
         // the output proves that the output is looked for before the input's contents are judged;
         // the folder, link and unreadable cases below rest on the same trick.
         EXPECT_TRUE(write_bytes(f / "in.png", {'o', 'l', 'd'}));
         return not_a_project_beside(f);
     },
     output_exists, true, 0, false},
    {"output exists as a folder",
     [](const scratch_folder& f) {
         EXPECT_EQ(mkdir((f / "in.png").c_str(), 0755), 0);
         return not_a_project_beside(f);
     },
     output_exists, true, 0, false},
    {"output exists as a dangling link",
     [](const scratch_folder& f) {
         // The link leads nowhere, so a look that follows links would report the name as free. The
         // name itself has to be examined.
         EXPECT_EQ(symlink("nowhere", (f / "in.png").c_str()), 0);
         return not_a_project_beside(f);
     },
     output_exists, true, 0, false},
    {"output exists as an unreadable file",
     [](const scratch_folder& f) {
         EXPECT_TRUE(write_bytes(f / "in.png", {'s', 'e', 'c', 'r', 'e', 't'}));
         EXPECT_EQ(chmod((f / "in.png").c_str(), 0), 0);
         return not_a_project_beside(f);
     },
     output_exists, true, 0, false},
    {"the same conversion twice",
     [](const scratch_folder& f) {
         // The first run belongs to the preparation, with logs of its own. Its PNG is in the
         // snapshot taken afterwards, so the second run must refuse and leave that PNG as it is.
         EXPECT_TRUE(write_project(f / "in"));
         scratch_folder logs;
         EXPECT_EQ(run_quillory({f / "in"}, logs).result.status, 0);
         return f / "in";
     },
     output_exists, true, 0, false},
    {"not a project file", not_a_project_beside, not_a_project, false, 0, false},
    {"a FIFO without a writer",
     [](const scratch_folder& f) {
         // Opening a FIFO for reading normally waits until a writer comes. None ever does here, so
         // a converter that opened it that way would hang and not report a failure.
         EXPECT_EQ(mkfifo((f / "in").c_str(), 0644), 0);
         return f / "in";
     },
     not_a_project, false, 0, false},
    {"a folder",
     [](const scratch_folder& f) {
         EXPECT_EQ(mkdir((f / "in").c_str(), 0755), 0);
         return f / "in";
     },
     not_a_project, false, 0, false},
    {"identification only",
     [](const scratch_folder& f) { return project_with(f, [](project_layout& l) { l.cut_to = 8; }); },
     not_a_project, false, 0, false},
    {"two layers",
     [](const scratch_folder& f) {
         return project_with(f, [](project_layout& l) { l.layer_count = 2; });
     },
     too_many_layers, false, 0, false},
    {"layer narrower than the canvas",
     [](const scratch_folder& f) {
         return project_with(f, [](project_layout& l) { l.layer_width = 1; });
     },
     corrupted_project, false, 0, false},
    {"corrupted project at a path over 2000 bytes",
     [](const scratch_folder& f) {
         project_layout layout;
         layout.layer_height = 5;
         const std::string path = path_over_2000_bytes(f);
         EXPECT_TRUE(write_project(path, layout));
         return path;
     },
     corrupted_project, false, 0, false},
    {"W x H x 4 of 2^64, which wraps to 0 in 64 bits",
     [](const scratch_folder& f) {
         // 2^31 x 2^31 is 2^62, and the 4 bytes of a pixel make it 2^64. A plain 64-bit product
         // would be 0 and match a project without pixels, so the overflow has to be noticed for
         // the project to count as corrupted.
         EXPECT_TRUE(write_sparse_project(f / "in", 1u << 31, 1u << 31));
         return f / "in";
     },
     corrupted_project, false, 0, false},
    {"opacity above 1",
     [](const scratch_folder& f) {
         return project_with(f, [](project_layout& l) { l.opacity_bits = float_bits(1.5f); });
     },
     corrupted_project, false, 0, false},
    {"zero width",
     [](const scratch_folder& f) {
         return project_with(f, [](project_layout& l) {
             // The pixels are cleared as well, so the sizes agree with each other: 0 x 3 x 4 is 0
             // bytes. The project is thus not reported as corrupted but fails as an image that
             // cannot be made.
             l.width = 0;
             l.height = 3;
             l.pixels.clear();
         });
     },
     out_of_memory, false, 0, false},
    {"image beyond the address-space limit",
     [](const scratch_folder& f) {
         EXPECT_TRUE(write_sparse_project(f / "in", 16384, 16384));  // 1 GiB of pixels
         return f / "in";
     },
     out_of_memory, false, 512L << 20, false},
    {"image of almost 2 GiB beyond the address-space limit",
     [](const scratch_folder& f) {
         // This is 65 536 bytes short of 2^31, so the size still fits a signed 32-bit number and
         // it is the 1 GiB limit that stops it.
         EXPECT_TRUE(write_sparse_project(f / "in", 32767, 16384));  // 2 147 418 112 bytes
         return f / "in";
     },
     out_of_memory, false, 1024L << 20, false},
    {"width of 2^31 and no height",
     [](const scratch_folder& f) {
         EXPECT_TRUE(write_sparse_project(f / "in", 1u << 31, 0));
         return f / "in";
     },
     out_of_memory, false, 0, false},
    {"largest pixel data whose body length fits in 32 bits",
     [](const scratch_folder& f) {
         // 2^32 - 1 is 51 above this size, which is enough for what the body length counts besides
         // the pixels. The lengths are therefore consistent and the failure comes from memory. In
         // the next case just 3 bytes remain, the length cannot be stored, and the project counts
         // as corrupted.
         EXPECT_TRUE(write_sparse_project(f / "in", 1073741811, 1));  // 4 294 967 244 bytes
         return f / "in";
     },
     out_of_memory, false, 0, false},
    {"largest pixel data 32 bits can size, too large for the body length",
     [](const scratch_folder& f) {
         EXPECT_TRUE(write_sparse_project(f / "in", 1073741823, 1));  // 4 294 967 292 bytes
         return f / "in";
     },
     corrupted_project, false, 0, false},
    {"image larger than Allegro can address",
     [](const scratch_folder& f) {
         // 30000 x 20000 x 4 is 2 400 000 000, above the largest signed 32-bit number, 2 147 483
         // 647. No address-space limit is set, so the refusal must not depend on how much memory
         // the machine has.
         EXPECT_TRUE(write_sparse_project(f / "in", 30000, 20000));  // 2.4 GB of pixels
         return f / "in";
     },
     out_of_memory, false, 0, false},
    // Before the project is read, also where the file is unnamed until it is whole.
    {"output name longer than the folder takes", project_named_a_byte_too_long, create_failure,
     true, 0, false},
    {"output name longer than the folder takes, no unnamed files", project_named_a_byte_too_long,
     create_failure, true, 0, false, false, 0, with_shim({"NO_UNNAMED_FILES=1"})},
    {"output path longer than the system takes", project_at_a_path_a_byte_too_long,
     create_failure, true, 0, false},
    {"output path longer than the system takes, no unnamed files",
     project_at_a_path_a_byte_too_long, create_failure, true, 0, false, false, 0,
     with_shim({"NO_UNNAMED_FILES=1"})},
    // The limit's signal, SIGXFSZ, is ignored: the write fails instead.
    {"PNG beyond the file-size limit", noise_project, save_failure, true, 0, false, false,
     16 << 10},
    {"PNG beyond the file-size limit, no unnamed files", noise_project, save_failure, true, 0,
     false, false, 16 << 10, with_shim({"NO_UNNAMED_FILES=1"})},
    {"PNG that cannot be flushed to the disk", noise_project, save_failure, true, 0, false, false,
     0, with_shim({"FAIL_FDATASYNC=1"})},
    {"PNG that cannot be flushed to the disk, no unnamed files", noise_project, save_failure, true,
     0, false, false, 0, with_shim({"FAIL_FDATASYNC=1", "NO_UNNAMED_FILES=1"})},
};

TEST(ConversionFailures, EachIsReportedOnceAndChangesNothing)
{
    for (const failure_case& c : failure_cases) {
        expect_failure(c, console);
        expect_failure(c, dialog);
    }
}

// The cases that need a mount of their own, each in this test's private mount namespace.
class ConversionFailuresOnMounts : public ::testing::Test {
protected:
    // A skip or a failed assertion in SetUp keeps the test's body from running, so no mount is
    // tried outside a private namespace.
    void SetUp() override
    {
        if (!private_mounts_available())
            GTEST_SKIP() << "no private mount namespace can be made here";
        ASSERT_EQ(enter_private_mounts(), 0);
    }
};

TEST_F(ConversionFailuresOnMounts, ReadOnlyFolder)
{
    const failure_case c = {
        "read-only folder",
        [](const scratch_folder& f) {
            EXPECT_TRUE(write_project(f / "in"));
            // Two calls are needed: the kernel ignores the read-only flag when a bind mount is
            // made and applies it on the remount. The project has to be written before that. A
            // mount refuses writes to root too, which permission bits would not.
            EXPECT_EQ(mount(f.path.c_str(), f.path.c_str(), nullptr, MS_BIND, nullptr), 0);
            EXPECT_EQ(mount(nullptr, f.path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                            nullptr),
                      0);
            return f / "in";
        },
        create_failure, true, 0, false};
    expect_failure(c, console);
    expect_failure(c, dialog);
}

// A folder that lets files be made but not removed (append-only): the
// project in it, on a file system of its own.
std::string project_in_append_only_folder(const scratch_folder& f)
{
    const std::string disk = f / "disk";
    EXPECT_EQ(mkdir(disk.c_str(), 0755), 0);
    // The append-only flag goes on the root of a fresh tmpfs, not on the scratch folder, whose own
    // entries can then still be removed.
    EXPECT_EQ(mount("none", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_TRUE(write_project(disk + "/in"));
    const int folder = open(disk.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    EXPECT_EQ(ioctl(folder, FS_IOC_GETFLAGS, &flags), 0);
    // The flags are read first and one bit is added, because setting them replaces the whole set.
    flags |= FS_APPEND_FL;
    EXPECT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0) << "append-only not supported";
    close(folder);
    return disk + "/in";
}

TEST_F(ConversionFailuresOnMounts, FolderThatKeepsWhatIsMadeInIt)
{
    scratch_folder folder, logs;
    const std::string input = project_in_append_only_folder(folder);
    // With unnamed files there is nothing to remove: the probe vanishes when it is closed and the
    // finished PNG just gains a name, which an append-only folder allows. So this run succeeds,
    // while the named probe in the second half is made but cannot be taken away.
    const quillory_run run = run_quillory({input}, logs);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    EXPECT_EQ(folder_entries(folder_of(input)), (std::vector<std::string>{"in", "in.png"}));
    EXPECT_TRUE(decode_png(input + ".png").ok);

    // Where the probe must be made under the output's name, it cannot be removed there.
    const failure_case c = {"append-only folder, no unnamed files", project_in_append_only_folder,
                            create_failure, true, 0, true, false, 0,
                            with_shim({"NO_UNNAMED_FILES=1"})};
    expect_failure(c, console);
}

// A file system with no inode left once the project is on it: the probe
// fails before the project is read, whether the file would be unnamed or not.
TEST_F(ConversionFailuresOnMounts, NoInodeLeft)
{
    for (bool unnamed_files : {true, false}) {
        const failure_case c = {
            unnamed_files ? "no inode left" : "no inode left, no unnamed files",
            [](const scratch_folder& f) {
                const std::string disk = f / "disk";
                EXPECT_EQ(mkdir(disk.c_str(), 0755), 0);
                // The folder and the project.
                EXPECT_EQ(mount("none", disk.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2"), 0);
                EXPECT_TRUE(write_project(disk + "/in"));
                return disk + "/in";
            },
            create_failure, true, 0, false, false, 0,
            unnamed_files ? std::vector<std::string>{} : with_shim({"NO_UNNAMED_FILES=1"})};
        expect_failure(c, console);
        expect_failure(c, dialog);
    }
}

TEST_F(ConversionFailuresOnMounts, FullDiskAtSeveralPoints)
{
    project_layout layout;
    layout.width = 160;
    layout.height = 100;
    layout.pixels = pixel_bytes(160, 100, noise);
    const std::vector<uint8_t> project = build_project(layout);
    // Rounds up to whole pages, the unit in which tmpfs gives out space: a project of 64 108
    // bytes, for example, takes 16 pages of 4096.
    const size_t input_pages = (project.size() + 4095) / 4096;
    // The PNG of opaque noise is about as large as its pixels: 16 pages.
    for (size_t free_pages : {0, 1, 8, 15}) {
        const size_t capacity = (input_pages + free_pages) * 4096;
        const failure_case c = {
            "full disk",
            [&](const scratch_folder& f) {
                const std::string disk = f / "disk";
                const std::string options = "size=" + std::to_string(capacity);
                EXPECT_EQ(mkdir(disk.c_str(), 0755), 0);
                EXPECT_EQ(mount("none", disk.c_str(), "tmpfs", 0, options.c_str()), 0);
                // Writes the bytes built once above, so each disk is filled to the same point
                // before the run. The file system is this case's own, which is what makes
                // comparing its free blocks afterwards meaningful.
                EXPECT_TRUE(write_bytes(disk + "/in", project));
                return disk + "/in";
            },
            save_failure, true, 0, false, true};
        SCOPED_TRACE("free pages " + std::to_string(free_pages));
        expect_failure(c, console);
        expect_failure(c, dialog);
    }
}

TEST(ConversionFailures, ClosedPipeOnStandardOutputIsNoSignal)
{
    scratch_folder folder, logs;
    program_options options;
    // Standard output: a pipe whose reading end is already closed.
    options.setup = [] {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 1) < 0)
            return 1;
        // The child must not keep the reading end: while a reader exists, a write to the pipe
        // succeeds and nothing is tested. After both closes, descriptor 1 is the sole writing end
        // of a pipe without a reader.
        close(ends[0]);
        close(ends[1]);
        return 0;
    };
    quillory_run run = run_quillory({folder / "missing"}, logs, options);
    EXPECT_EQ(run.result.status, 1) << "ended by a signal";
    EXPECT_TRUE(run.dialogs.empty());

    // The dialog tool starts with the signals that the converter ignores at
    // their defaults all the same.
    options.environment = {"ALERT_SIGNALS_LOG=" + logs / "signals"};
    run = run_quillory({folder / "missing", handshake_token}, logs, options);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.dialogs.size(), 1u);
    // An ignored signal stays ignored across exec, so the dialog tool would inherit that state
    // unless the converter restored the defaults before starting it. The tool's log shows the
    // state in which it was started.
    const std::vector<uint8_t> signals = read_bytes(logs / "signals");
    EXPECT_EQ(std::string(signals.begin(), signals.end()), "PIPE default\nXFSZ default\n");
}

// Cut when the image exists and its pixels are about to be read, or to half
// of them while they are read (4 MiB of pixels take several reads): on the
// calling thread alone (1024²) and on every core (1024 x 2048), whichever
// thread reads the band that finds the file cut, one message, once the
// threads have ended.
TEST(ConversionFailures, FileThatShrinksAsItsPixelsAreRead)
{
    for (uint32_t height : {1024u, 2048u}) {
        project_layout layout;
        layout.width = 1024;
        layout.height = height;
        layout.pixels = pixel_bytes(1024, height, noise);
        for (const shrink_moment& c : moments_a_project_shrinks()) {
            SCOPED_TRACE(std::string(c.name) + ", 1024 x " + std::to_string(height));
            scratch_folder folder, logs;
            ASSERT_TRUE(write_project(folder / "in", layout));
            program_options options;
            options.environment = with_shim(c.settings);
            quillory_run run = run_quillory({folder / "in"}, logs, options);
            EXPECT_EQ(run.result.status, 1);
            EXPECT_EQ(run.result.out, expected_message(corrupted_project, folder / "in") + "\n\n");
            EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}));
            EXPECT_EQ(read_bytes(folder / "in").size(), c.cut_to) << "the cut did not happen";
        }
    }
}

// Whether every thread of the process but one sleeps on a futex, as threads
// that wait for work or for rows do.
bool all_but_one_wait(int pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::vector<std::string> threads = folder_entries(tasks);
    size_t waiting = 0;
    for (const std::string& thread : threads) {
        const std::string stat = read_text(tasks + "/" + thread + "/stat");
        const size_t name_end = stat.rfind(')');
        waiting += name_end != std::string::npos && stat.compare(name_end + 1, 3, " S ") == 0 &&
                   read_text(tasks + "/" + thread + "/wchan").find("futex") != std::string::npos;
    }
    return !threads.empty() && waiting + 1 == threads.size();
}

// Cut while a band in the middle is read, when the PNG's segments already
// wait for rows that will never be set (on a machine of more than 8 cores,
// where threads deflate beside the decoding): the run ends with the one
// message once every thread has ended, and nothing is left.
TEST(ConversionFailures, FileCutWhileSegmentsWaitForItsRows)
{
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "no unnamed files");
        scratch_folder folder, logs;
        ASSERT_TRUE(write_sixteen_band_project(folder / "in"));
        const std::string held = logs / "held";
        ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
        const long long ninth_band_read = 92 + 8 * (512 << 10), cut_to = 92 + (4 << 20);
        std::vector<std::string> settings = {"HOLD_IN_READ=" + held,
                                             "HOLD_READ_AT=" + std::to_string(ninth_band_read)};
        if (!unnamed)
            settings.push_back("NO_UNNAMED_FILES=1");
        // The hold's marker, named after the run, is the one entry in held.
        // Once every thread but the held one waits (the segments whose rows
        // are set deflated, the others waiting for theirs), the file is cut
        // and the run goes on.
        bool was_held = false, all_wait = false;
        std::thread cutter([&] {
            was_held = wait_until([&] { return !folder_entries(held).empty(); }, 60);
            const std::vector<std::string> marker = folder_entries(held);
            if (was_held && marker.size() == 1)
                all_wait = wait_until([&] { return all_but_one_wait(std::stoi(marker[0])); }, 60);
            truncate((folder / "in").c_str(), cut_to);
            for (const std::string& marker : folder_entries(held))
                unlink((held + "/" + marker).c_str());
        });
        program_options options;
        options.environment = with_shim(settings);
        const quillory_run run = run_quillory({folder / "in"}, logs, options);
        cutter.join();
        EXPECT_TRUE(was_held) << "the run was never held at its ninth band";
        EXPECT_TRUE(all_wait) << "the run's threads never came to wait";
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, expected_message(corrupted_project, folder / "in") + "\n\n");
        EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}));
        EXPECT_EQ(read_bytes(folder / "in").size(), (size_t)cut_to) << "the cut did not happen";
    }
}

// The alpha of a stored byte under the layer opacity, as the converter scales it.
uint8_t alpha_under(float opacity, uint8_t alpha)
{
    // The conversion drops the fraction. 0.8f is slightly more than 0.8, so an alpha of 5 gives 4
    // and 255 gives 204, and computing in double keeps these just above the whole number.
    // expect_conversion reaches the same values with floor, as neither factor is negative.
    return (uint8_t)((double)opacity * alpha);
}

// Projects of several bands of rows, each band a part of the pixels that the
// converter reads at once, straight into the image: rows that fit in a band
// many times, and rows wider than a band, which come in parts. Decoded on 1,
// 2 and all cores and when threads cannot be started, each gives the same
// PNG, byte for byte, holding the project's pixels.
TEST(ConversionDecoding, SameImageOnEveryCoreCountAndWithoutThreads)
{
    cpu_set_t available;
    ASSERT_EQ(sched_getaffinity(0, sizeof available, &available), 0);
    const int all = CPU_COUNT(&available);
    struct variant {
        std::string name;
        int cores;  // the first this many of the test's cores; all for 0
        std::vector<std::string> settings;
    };
    const variant variants[] = {
        {"one core", 1, {}},
        {"two cores", 2, {}},
        {"all " + std::to_string(all) + " cores", 0, {}},
        {"no thread can be started", 0, {"REFUSE_THREADS_AFTER=0"}},
        {"one thread can be started", 0, {"REFUSE_THREADS_AFTER=1"}},
    };
    const float opacity = 0.8f;
    for (const auto& shape : {std::make_pair(1000u, 1100u), std::make_pair(140000u, 8u)}) {
        const uint32_t width = shape.first, height = shape.second;
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        project_layout layout;
        layout.width = width;
        layout.height = height;
        layout.pixels = pixel_bytes(width, height, noise);
        layout.opacity_bits = float_bits(opacity);
        std::vector<uint8_t> expected(layout.pixels.size());
        for (size_t at = 0; at < expected.size(); at += 4) {
            expected[at] = layout.pixels[at + 2];
            expected[at + 1] = layout.pixels[at + 1];
            expected[at + 2] = layout.pixels[at];
            expected[at + 3] = alpha_under(opacity, layout.pixels[at + 3]);
        }
        std::vector<uint8_t> reference;
        for (const variant& v : variants) {
            SCOPED_TRACE(v.name);
            scratch_folder folder, logs;
            ASSERT_TRUE(write_project(folder / "in", layout));
            program_options options;
            if (!v.settings.empty())
                options.environment = with_shim(v.settings);
            const int cores = v.cores;
            options.setup = [cores, available] {
                cpu_set_t chosen;
                CPU_ZERO(&chosen);
                for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && (cores == 0 || taken < cores);
                     cpu++) {
                    if (CPU_ISSET(cpu, &available)) {
                        CPU_SET(cpu, &chosen);
                        taken++;
                    }
                }
                return sched_setaffinity(0, sizeof chosen, &chosen) == 0 ? 0 : 1;
            };
            const quillory_run run = run_quillory({folder / "in"}, logs, options);
            ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
            EXPECT_EQ(run.result.out, "");
            const std::vector<uint8_t> png = read_bytes(folder / "in.png");
            if (reference.empty())
                reference = png;
            EXPECT_TRUE(png == reference) << "the PNG's bytes differ from those made on one core";
            const decoded_png decoded = decode_png(folder / "in.png");
            ASSERT_TRUE(decoded.ok);
            EXPECT_TRUE(decoded.rgba == expected) << "the image's pixels are not the project's";
        }
    }
}

// The descriptors that process has open, as the paths they lead to.
std::vector<std::string> open_files_of(int process)
{
    std::vector<std::string> files;
    const std::string folder = "/proc/" + std::to_string(process) + "/fd";
    for (const std::string& name : folder_entries(folder)) {
        char target[4096];
        // readlink adds no NUL, so the string is built from the length. A descriptor closed
        // between the listing and this call gives -1 and is left out.
        const ssize_t length = readlink((folder + "/" + name).c_str(), target, sizeof target);
        if (length > 0)
            files.push_back(std::string(target, length));
    }
    return files;
}

TEST(ConversionFailures, InputClosedBeforeTheDialogIsShown)
{
    struct open_case {
        const char* name;
        std::function<void(const scratch_folder&)> prepare;
        std::vector<std::string> environment = {};
    };
    const open_case cases[] = {
        {"output exists",
         [](const scratch_folder& f) {
             EXPECT_TRUE(write_project(f / "in"));
             EXPECT_TRUE(write_bytes(f / "in.png", {}));
         }},
        {"not a project", [](const scratch_folder& f) { EXPECT_TRUE(write_bytes(f / "in", {1})); }},
        {"too many layers",
         [](const scratch_folder& f) {
             project_with(f, [](project_layout& l) { l.layer_count = 2; });
         }},
        {"corrupted project",
         [](const scratch_folder& f) {
             // The default project of 2 x 1 pixels needs 8 bytes of pixel data, so a stated size
             // of 4 contradicts its dimensions.
             project_with(f, [](project_layout& l) { l.data_size = 4; });
         }},
        {"out of memory",
         [](const scratch_folder& f) { project_with(f, [](project_layout& l) { l.height = 0; }); }},
        {"the PNG cannot be written",
         [](const scratch_folder& f) { EXPECT_TRUE(write_project(f / "in")); },
         with_shim({"FAIL_FDATASYNC=1"})},
        {"the output's name taken meanwhile",
         [](const scratch_folder& f) { EXPECT_TRUE(write_project(f / "in")); },
         with_shim({"RACE_AFTER=fwrite", "RACE_TARGET=elsewhere"})},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_folder folder, logs;
        c.prepare(folder);
        program_options options;
        options.environment = c.environment;
        // The recorder stands in for the dialog tool and stays up until the release file appears.
        // That keeps the converter alive long enough for its descriptors to be read. RACE_PATH is
        // passed to each case but matters just to the one that asks for a race.
        options.environment.insert(options.environment.end(),
                                   {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log",
                                    "ALERT_RELEASE=" + logs / "dismissed",
                                    "RACE_PATH=" + folder / "in.png"});
        const int child = start_program({QUILLORY_PATH, folder / "in", handshake_token}, options);
        wait_until([&] { return !read_alert_log(logs / "alerts.log").empty(); }, 10);
        EXPECT_EQ(read_alert_log(logs / "alerts.log").size(), 1u);
        const std::vector<std::string> open_files = open_files_of(child);
        // An empty list would let the next check pass without having looked at anything.
        EXPECT_FALSE(open_files.empty()) << "the run's descriptors could not be read";
        EXPECT_EQ(std::count(open_files.begin(), open_files.end(), folder / "in"), 0)
            << "the input, or the run's claim on it, is still open while the dialog is up";
        ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
        EXPECT_EQ(wait_for_exit_within(child, 20), 1);
    }
}

// Every signal whose default action ends the process and that can be caught;
// SIGPIPE, which the converter ignores, aside.
std::vector<int> ending_signals()
{
    // SIGKILL is missing because it cannot be caught; the test of interrupted writes treats it
    // separately. SIGRTMIN and SIGRTMAX are the two ends of the real-time range, and with glibc
    // they are calls made at run time, not constants.
    return {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1,  SIGUSR2, SIGXCPU,
            SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
}

// While the pixels are read (held once the first band has been read, so
// that the reading can be watched), the threads that decode them block every
// signal, and the calling thread none of those that end a run.
TEST(ConversionDecoding, OnlyTheCallingThreadTakesSignalsWhileThePixelsAreRead)
{
    cpu_set_t available;
    ASSERT_EQ(sched_getaffinity(0, sizeof available, &available), 0);
    if (CPU_COUNT(&available) < 2)
        GTEST_SKIP() << "one core: the calling thread decodes alone";
    scratch_folder folder, logs;
    ASSERT_TRUE(write_sixteen_band_project(folder / "in"));
    // Once its first band has been read the threads have all started, and
    // the calling thread no longer blocks every signal to start them.
    const std::string held = logs / "held";
    ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
    const long long first_band_read = 92 + (512 << 10);
    program_options options;
    options.environment = with_shim({"HOLD_IN_READ=" + held,
                                     "HOLD_READ_AT=" + std::to_string(first_band_read)});
    const int child = start_program({QUILLORY_PATH, folder / "in"}, options);
    ASSERT_GT(child, 0);
    const std::string marker = held + "/" + std::to_string(child);
    thread_signals seen;
    if (wait_until([&] { return entry_exists(marker); }, 60))
        seen = signals_of_threads(child, ending_signals());
    else
        ADD_FAILURE() << "the run was never held past its first band";
    unlink(marker.c_str());
    EXPECT_EQ(wait_for_exit(child), 0);
    EXPECT_GT(seen.threads_beside, 0u) << "no thread decoded beside the calling one";
    EXPECT_EQ(seen.unblocked_beside_it, "");
    EXPECT_EQ(seen.blocked_by_the_calling_thread, "");
    EXPECT_TRUE(decode_png(folder / "in.png").ok);
}

// Held as its last band of pixels is read, a run on many cores has already
// deflated segments whose rows are set, and nothing is under the output's
// name yet, even where the PNG is made under its name at once: the file
// comes only once every pixel is set, as it would after the decoding.
TEST(ConversionDecoding, SegmentsAreDeflatedWhileThePixelsAreReadAndTheFileComesAfter)
{
    cpu_set_t available;
    ASSERT_EQ(sched_getaffinity(0, sizeof available, &available), 0);
    if (CPU_COUNT(&available) <= 8)
        GTEST_SKIP() << "the decoding takes every core: no segment is deflated meanwhile";
    scratch_folder folder, logs;
    ASSERT_TRUE(write_sixteen_band_project(folder / "in"));
    const std::string held = logs / "held", deflated = logs / "deflated";
    ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
    const long long last_band_read = 92 + 15 * (512 << 10);
    program_options options;
    options.environment =
        with_shim({"HOLD_IN_READ=" + held, "HOLD_READ_AT=" + std::to_string(last_band_read),
                   "NO_UNNAMED_FILES=1", "DEFLATE_CALLERS=" + deflated});
    const int child = start_program({QUILLORY_PATH, folder / "in"}, options);
    ASSERT_GT(child, 0);
    const std::string marker = held + "/" + std::to_string(child);
    if (wait_until([&] { return entry_exists(marker); }, 60)) {
        EXPECT_TRUE(wait_until([&] { return !read_bytes(deflated).empty(); }, 60))
            << "no segment was deflated while the pixels were read";
        EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}))
            << "something under the output's name before every pixel is set";
    } else {
        ADD_FAILURE() << "the run was never held at its last band";
    }
    unlink(marker.c_str());
    EXPECT_EQ(wait_for_exit(child), 0);
    EXPECT_TRUE(decode_png(folder / "in.png").ok);
}

// Whether the system's unnamed files are left available, or the shim refuses them so that the
// probe and the PNG stand under the output's name from the start.
enum file_making { unnamed, named_at_once };

std::string describe(int signal_number, file_making making)
{
    return std::string(strsignal(signal_number)) +
           (making == unnamed ? "" : ", no unnamed files");
}

// Converts a noise project with the shim preloaded, signal_number to be
// raised at the moment that the settings give; ignored names a signal that
// the run starts with ignored. No core is dumped.
quillory_run run_interrupted(const scratch_folder& folder, int signal_number, file_making making,
                             std::vector<std::string> moment, int ignored = 0)
{
    scratch_folder logs;
    noise_project(folder);
    moment.push_back("INTERRUPT_SIGNAL=" + std::to_string(signal_number));
    if (making == named_at_once)
        moment.push_back("NO_UNNAMED_FILES=1");
    program_options options;
    options.environment = with_shim(moment);
    options.setup = [ignored] {
        // Some of the signals, SIGQUIT and SIGXCPU among them, dump core by default. A limit of 0
        // keeps core files from being written and leaves the ending by a signal as it is.
        const struct rlimit no_core = {0, 0};
        if (setrlimit(RLIMIT_CORE, &no_core) != 0)
            return 1;
        // A signal ignored before exec is still ignored in the new program, so this reproduces a
        // start under nohup. With ignored at 0 no disposition is touched.
        return ignored && signal(ignored, SIG_IGN) == SIG_ERR ? 1 : 0;
    };
    return run_quillory({folder / "in"}, logs, options);
}

// Ended by the signal, with nothing left under the output's name, and the
// next run converts.
void expect_ended_leaving_nothing(const scratch_folder& folder, const quillory_run& interrupted)
{
    // A status of -1 stands for a child ended by a signal. A converter that caught the signal and
    // then exited normally would fail here even if it had cleaned up.
    EXPECT_EQ(interrupted.result.status, -1) << "not ended by the signal: "
                                             << interrupted.result.out;
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}));
    scratch_folder logs;
    // Started without the shim, so success shows that the interrupted run left neither an output
    // to refuse nor a claim on the input to wait for.
    quillory_run next = run_quillory({folder / "in"}, logs);
    EXPECT_EQ(next.result.status, 0) << next.result.out;
    EXPECT_TRUE(decode_png(folder / "in.png").ok);
}

// About a third of the way into the PNG of some 64 KB that noise_project leads to, so part of the
// file is written and part is not.
const std::vector<std::string> inside_the_write = {"INTERRUPT_AFTER_BYTES=20000"};

TEST(ConversionInterrupted, EveryEndingSignalInsideTheWriteLeavesNothing)
{
    for (file_making making : {unnamed, named_at_once}) {
        for (int signal_number : ending_signals()) {
            SCOPED_TRACE(describe(signal_number, making));
            scratch_folder folder;
            expect_ended_leaving_nothing(
                folder, run_interrupted(folder, signal_number, making, inside_the_write));
        }
    }
    // Only where the PNG is unnamed until it is whole can nothing be left after SIGKILL.
    scratch_folder folder;
    // SIGKILL allows no cleanup by the program. The kernel frees a file without a name once its
    // last descriptor is gone, whereas a named one would stay in the folder.
    expect_ended_leaving_nothing(folder,
                                 run_interrupted(folder, SIGKILL, unnamed, inside_the_write));
}

TEST(ConversionInterrupted, AtEveryMomentAFileIsUnderTheOutputsName)
{
    struct moment_case {
        const char* name;
        std::vector<std::string> moment;
        std::vector<file_making> makings;
    };
    // The numbers count calls: the first creation is the probe, the second the PNG. With named
    // files the first unlink removes the probe, and the second is the handler's removal of the
    // PNG, so that is where the second signal is sent. Moments that need an unlink are listed for
    // named files alone.
    const moment_case moments[] = {
        {"the probe just made", {"INTERRUPT_AT=create:1"}, {unnamed, named_at_once}},
        {"the probe's removal", {"INTERRUPT_AT=unlink:1"}, {named_at_once}},
        {"the PNG just made", {"INTERRUPT_AT=create:2"}, {unnamed, named_at_once}},
        // The second arrives while the first one's handler removes the PNG.
        {"a second signal during the removal",
         {"INTERRUPT_AFTER_BYTES=20000", "INTERRUPT_AGAIN_AT_UNLINK=2"},
         {named_at_once}},
    };
    for (const moment_case& c : moments) {
        for (file_making making : c.makings) {
            for (int signal_number : {SIGINT, SIGTERM}) {
                SCOPED_TRACE(std::string(c.name) + ", " + describe(signal_number, making));
                scratch_folder folder;
                expect_ended_leaving_nothing(
                    folder, run_interrupted(folder, signal_number, making, c.moment));
            }
        }
    }
}

// Another program makes an entry under the output's name the moment the
// probe under that name is gone, and a signal comes: the entry is not the
// run's to remove.
TEST(ConversionInterrupted, SignalAfterTheProbesRemovalLeavesAnotherEntryThere)
{
    scratch_folder folder;
    const quillory_run run =
        run_interrupted(folder, SIGINT, named_at_once,
                        {"INTERRUPT_AT=unlinked:1", "RACE_AFTER=unlink",
                         "RACE_PATH=" + folder / "in.png", "RACE_TARGET=elsewhere"});
    EXPECT_EQ(run.result.status, -1) << "not ended by the signal";
    char target[4096];
    const ssize_t length = readlink((folder / "in.png").c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, length > 0 ? length : 0), "elsewhere")
        << "the other program's link was removed";
}

// What happens to the output's name during a whole run, from inotify's events.
std::vector<std::string> output_name_events(const std::string& folder, const std::string& name,
                                            const std::function<void()>& run)
{
    std::vector<std::string> events;
    // Non-blocking, so the loop below ends when the queue is empty and does not wait for further
    // events. The watch is added before the run, and the kernel queues the events until they are
    // read afterwards.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
              0);
    run();
    alignas(struct inotify_event) char buffer[65536];
    ssize_t length;
    while ((length = read(watch, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + length;) {
            const struct inotify_event* event = reinterpret_cast<struct inotify_event*>(at);
            // Events about the folder itself carry no name and have a length of 0. A name is
            // padded with NULs, so it can be compared as a C string, while the step to the next
            // event must use the full length.
            if (event->len && name == event->name)
                events.push_back(event->mask & IN_CREATE       ? "made"
                                 : event->mask & IN_DELETE     ? "removed"
                                 : event->mask & IN_MOVED_FROM ? "moved away"
                                                               : "moved in");
            at += sizeof *event + event->len;
        }
    }
    close(watch);
    return events;
}

// Where the PNG is unnamed until it is whole, so is the probe: a kill at any
// moment leaves nothing, and a file manager sees no file come and go.
TEST(ConversionInterrupted, NothingUnderTheOutputsNameBeforeThePng)
{
    {
        scratch_folder folder, logs;
        noise_project(folder);
        const std::vector<std::string> events =
            output_name_events(folder.path, "in.png", [&] {
                EXPECT_EQ(run_quillory({folder / "in"}, logs).result.status, 0);
            });
        // One "made" and nothing else: a named probe would add a "made" and a "removed", and a PNG
        // renamed into place would show as "moved in".
        EXPECT_EQ(events, (std::vector<std::string>{"made"}));
        EXPECT_TRUE(decode_png(folder / "in.png").ok);
    }
    scratch_folder folder, logs;
    noise_project(folder);
    ASSERT_EQ(mkdir((logs / "held").c_str(), 0755), 0);
    program_options options;
    options.environment = with_shim({"HOLD_AT_PROBE=" + logs / "held"});
    const int child = start_program({QUILLORY_PATH, folder / "in"}, options);
    // The shim marks a held run with an entry named after its process id. Waiting for that entry
    // proves that the probe exists at this moment.
    const std::string held_run = logs / ("held/" + std::to_string(child));
    ASSERT_TRUE(wait_until([&] { return entry_exists(held_run); }, 60));
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in"}))
        << "something under the output's name while the probe exists";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Just the status is filled in, which is enough for expect_ended_leaving_nothing to judge a
    // run that was started and killed by hand.
    quillory_run killed;
    killed.result.status = wait_for_exit_within(child, 60);
    expect_ended_leaving_nothing(folder, killed);
}

// As under nohup, or in a background job of a shell without job control.
TEST(ConversionInterrupted, SignalsStartedIgnoredStayIgnored)
{
    for (file_making making : {unnamed, named_at_once}) {
        for (int signal_number : ending_signals()) {
            SCOPED_TRACE(describe(signal_number, making));
            scratch_folder folder;
            // The signal that is raised is the one ignored at the start. A converter that
            // installed its handler without looking at the old disposition would be ended by it;
            // here it must finish the PNG.
            const quillory_run run =
                run_interrupted(folder, signal_number, making, inside_the_write, signal_number);
            EXPECT_EQ(run.result.status, 0) << run.result.out;
            EXPECT_TRUE(decode_png(folder / "in.png").ok);
        }
    }
}

TEST(ConversionInterrupted, SignalAfterThePngIsWholeLeavesIt)
{
    for (file_making making : {unnamed, named_at_once}) {
        SCOPED_TRACE(describe(SIGTERM, making));
        scratch_folder folder;
        // The signal comes as the program exits, when the PNG already has its name. It must end
        // the run, and the cleanup must no longer count the finished file as its own to remove.
        const quillory_run run = run_interrupted(folder, SIGTERM, making, {"INTERRUPT_AT=exit"});
        EXPECT_EQ(run.result.status, -1) << "the signal did not come";
        EXPECT_TRUE(decode_png(folder / "in.png").ok);
    }
}

TEST(ConversionFailures, DialogHoldsTheRunUntilDismissed)
{
    scratch_folder folder, logs;
    program_options options;
    options.environment = {path_with_recorder(), "ALERT_LOG=" + logs / "alerts.log",
                           "ALERT_RELEASE=" + logs / "dismissed"};
    const int child = start_program({QUILLORY_PATH, folder / "missing", handshake_token}, options);
    wait_until([&] { return !read_alert_log(logs / "alerts.log").empty(); }, 10);
    ASSERT_EQ(read_alert_log(logs / "alerts.log").size(), 1u);
    int status;
    // With WNOHANG, 0 means that the child exists and is still running. The dialog has been logged
    // by then but not released, so the run must be waiting for it.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the run ended before the dialog did";
    ASSERT_TRUE(write_bytes(logs / "dismissed", {}));
    EXPECT_EQ(wait_for_exit_within(child, 20), 1);
}

TEST(ConversionFailures, NeverOverwritesALinkPlantedDuringTheRun)
{
    struct race_case {
        const char* after;
        bool unnamed_files;
        const char* format;
    };
    // A link planted once the output was found missing, or while the PNG is
    // written; where the probe and the PNG are made under the output's name,
    // also once the probe was removed. The unnamed probe cannot see the
    // link, and the PNG finds the name taken; the named probe finds it taken.
    // Either way the output exists.
    const race_case races[] = {{"lstat", true, output_exists},
                               {"fwrite", true, output_exists},
                               {"lstat", false, output_exists},
                               {"unlink", false, output_exists}};
    for (const race_case& race : races) {
        SCOPED_TRACE(std::string(race.after) + (race.unnamed_files ? "" : ", no unnamed files"));
        scratch_folder folder, logs;
        ASSERT_TRUE(write_project(folder / "in"));
        const std::vector<uint8_t> victim = {'k', 'e', 'e', 'p'};
        ASSERT_TRUE(write_bytes(folder / "victim", victim));
        program_options options;
        options.environment = with_shim({"RACE_AFTER=" + std::string(race.after),
                                         "RACE_PATH=" + folder / "in.png",
                                         "RACE_TARGET=" + folder / "victim"});
        if (!race.unnamed_files)
            options.environment.push_back("NO_UNNAMED_FILES=1");
        quillory_run run = run_quillory({folder / "in"}, logs, options);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, expected_message(race.format, folder / "in.png") + "\n\n");
        EXPECT_EQ(read_bytes(folder / "victim"), victim);
        char target[4096];
        const ssize_t length = readlink((folder / "in.png").c_str(), target, sizeof target);
        EXPECT_EQ(std::string(target, length > 0 ? length : 0), folder / "victim")
            << "the planted link was replaced";
    }
}

// Whether process waits for a lock, as /proc/locks shows it.
bool waits_for_a_lock(int process)
{
    const std::vector<uint8_t> bytes = read_bytes("/proc/locks");
    const std::string locks(bytes.begin(), bytes.end());
    // /proc/locks marks a waiting request with an arrow. The space after the process id matters:
    // without it, 123 would also match 1234.
    const std::string waiting = "-> FLOCK  ADVISORY  WRITE " + std::to_string(process) + " ";
    return locks.find(waiting) != std::string::npos;
}

// Standard output into a file, for a program started without waiting.
std::function<int()> output_into(const std::string& path)
{
    // The path is captured by copy, since the returned function is called after output_into has
    // ended. Descriptor 1 keeps the file open once the extra one is closed.
    return [path] {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 || dup2(file, 1) < 0)
            return 1;
        close(file);
        return 0;
    };
}

// A file manager makes this easy: nothing shows that the first run is still
// working, and the user opens the project again.
TEST(ConversionBesideAnotherRun, WaitsForTheFirstThenFindsItsPng)
{
    scratch_folder folder, logs;
    noise_project(folder);
    ASSERT_EQ(mkdir((logs / "held").c_str(), 0755), 0);
    program_options first_options;
    // Holds the first run in the middle of writing, when it has its claim on the input but the
    // output has no finished PNG. The second run must therefore wait and not just find the output
    // there.
    first_options.environment = with_shim({"HOLD_IN_WRITE=" + logs / "held"});
    const int first = start_program({QUILLORY_PATH, folder / "in"}, first_options);
    const std::string held_run = logs / ("held/" + std::to_string(first));
    ASSERT_TRUE(wait_until([&] { return entry_exists(held_run); }, 60));

    // The same file through another path.
    const std::string other_path = folder.path + "/./in";
    program_options second_options;
    second_options.setup = output_into(logs / "second.out");
    const int second = start_program({QUILLORY_PATH, other_path}, second_options);
    EXPECT_TRUE(wait_until([&] { return waits_for_a_lock(second); }, 20))
        << "the second run does not wait for the first";
    int status;
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the second run ended meanwhile";

    // Removing the entry lets the held run go on. Once it has finished, the second run gets the
    // claim, finds the new PNG and refuses with status 1.
    ASSERT_EQ(unlink(held_run.c_str()), 0);
    EXPECT_EQ(wait_for_exit_within(first, 60), 0);
    EXPECT_EQ(wait_for_exit_within(second, 60), 1);
    const std::vector<uint8_t> out = read_bytes(logs / "second.out");
    EXPECT_EQ(std::string(out.begin(), out.end()),
              expected_message(output_exists, other_path + ".png") + "\n\n");
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in", "in.png"}));
    EXPECT_TRUE(decode_png(folder / "in.png").ok);
}

// A lock that is refused, or one that would keep others from reading the
// file (SMB and CIFS), and the run converts without one.
TEST(ConversionBesideAnotherRun, GoesOnWithoutAClaimWhereLocksAreRefused)
{
    struct refusal_case {
        const char* setting;
        // Whether the converter should ask for a lock at all. An error from flock implies that it
        // was asked; on the listed file system types it must not be, and the absence of the shim's
        // log shows that.
        bool lock_asked;
    };
    const refusal_case cases[] = {
        {"FLOCK_ERROR=EBADF", true},          {"FLOCK_ERROR=ENOLCK", true},
        {"FLOCK_ERROR=EOPNOTSUPP", true},     {"FLOCK_ERROR=EINVAL", true},
        {"FILE_SYSTEM_TYPE=517B", false},     {"FILE_SYSTEM_TYPE=FE534D42", false},
        {"FILE_SYSTEM_TYPE=FF534D42", false},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.setting);
        scratch_folder folder, logs;
        ASSERT_TRUE(write_project(folder / "in"));
        program_options options;
        options.environment = with_shim({c.setting, "FLOCK_LOG=" + logs / "flock.log"});
        const quillory_run run = run_quillory({folder / "in"}, logs, options);
        EXPECT_EQ(run.result.status, 0) << run.result.out;
        EXPECT_TRUE(decode_png(folder / "in.png").ok);
        EXPECT_EQ(entry_exists(logs / "flock.log"), c.lock_asked);
    }
}

// Where locks are refused, two runs are not kept apart: the second looks for
// the output before the first has made it, and its probe, made under the
// output's name where there are no unnamed files, finds the name taken by
// the first one's probe or PNG. That is the output existing, and the first
// run's PNG is whole.
TEST(ConversionBesideAnotherRun, ProbeFindingTheNameTakenWhereLocksAreRefused)
{
    for (const char* refusal : {"FLOCK_ERROR=ENOLCK", "FLOCK_ERROR=EBADF"}) {
        for (bool first_finished : {false, true}) {
            SCOPED_TRACE(std::string(refusal) + (first_finished ? ", the first run done"
                                                                : ", the first run at its probe"));
            scratch_folder folder, logs;
            noise_project(folder);
            ASSERT_EQ(mkdir((logs / "held").c_str(), 0755), 0);
            const std::vector<std::string> unlocked = {refusal, "NO_UNNAMED_FILES=1"};

            program_options second_options;
            second_options.environment = with_shim(unlocked);
            // The second run is started first and stopped right after it has looked for the output
            // and found nothing. The other run then makes its probe or its PNG, so when this one
            // goes on, what it learned is out of date.
            second_options.environment.insert(second_options.environment.end(),
                                              {"HOLD_AFTER_LSTAT=" + logs / "held",
                                               "RACE_PATH=" + folder / "in.png"});
            second_options.setup = output_into(logs / "second.out");
            const int second = start_program({QUILLORY_PATH, folder / "in"}, second_options);
            const std::string held_second = logs / ("held/" + std::to_string(second));
            ASSERT_TRUE(wait_until([&] { return entry_exists(held_second); }, 60));

            program_options first_options;
            first_options.environment = with_shim(unlocked);
            if (!first_finished)
                first_options.environment.push_back("HOLD_AT_PROBE=" + logs / "held");
            const int first = start_program({QUILLORY_PATH, folder / "in"}, first_options);
            const std::string held_first = logs / ("held/" + std::to_string(first));
            if (first_finished)
                ASSERT_EQ(wait_for_exit_within(first, 60), 0);
            else
                ASSERT_TRUE(wait_until([&] { return entry_exists(held_first); }, 60));

            ASSERT_EQ(unlink(held_second.c_str()), 0);
            EXPECT_EQ(wait_for_exit_within(second, 60), 1);
            const std::vector<uint8_t> out = read_bytes(logs / "second.out");
            EXPECT_EQ(std::string(out.begin(), out.end()),
                      expected_message(output_exists, folder / "in.png") + "\n\n");
            // The first run is let go after the second has ended. If the second had removed the
            // probe it ran into, the first could not be relied on to end with a whole PNG in
            // place.
            if (!first_finished) {
                ASSERT_EQ(unlink(held_first.c_str()), 0);
                EXPECT_EQ(wait_for_exit_within(first, 60), 0);
            }
            EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"in", "in.png"}));
            EXPECT_TRUE(decode_png(folder / "in.png").ok);
        }
    }
}

// Converts layout, in either mode, and checks the PNG against the stored
// pixels; the input is made by place_input in a scratch folder.
void expect_conversion(const project_layout& layout, reporting mode,
                       std::function<std::string(const scratch_folder&)> place_input =
                           [](const scratch_folder& f) { return f / "in"; })
{
    scratch_folder folder, logs;
    const std::string input = place_input(folder);
    const std::string input_folder = folder_of(input);
    ASSERT_TRUE(write_project(input, layout));
    const std::vector<std::string> input_before = folder_snapshot(input_folder);
    std::vector<std::string> arguments = {input};
    if (mode == dialog)
        arguments.push_back(handshake_token);
    program_options options;
    options.setup = [] {
        // Files are commonly created with mode 0666, and this mask takes away writing by others,
        // which gives the 0664 checked below. Setting the mask here makes the result independent
        // of the one the tests run under.
        umask(0002);
        return 0;
    };
    quillory_run run = run_quillory(arguments, logs, options);
    // Just the first entry is compared, because the folder has rightly gained the PNG. This relies
    // on the input being called "in", which sorts before "in.png", and on place_input leaving no
    // other file beside it.
    EXPECT_EQ(folder_snapshot(input_folder).front(), input_before.front()) << "the input changed";
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(folder_entries(input_folder), (std::vector<std::string>{"in", "in.png"}));
    struct stat status;
    ASSERT_EQ(stat((input + ".png").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0664u) << std::oct << "mode under umask 0002";

    decoded_png png = decode_png(input + ".png");
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, layout.width);
    ASSERT_EQ(png.height, layout.height);
    float opacity;
    std::memcpy(&opacity, &layout.opacity_bits, sizeof opacity);
    // Wrong pixels are counted and reported once, so a faulty conversion does not print a failure
    // for each pixel.
    int wrong = 0;
    for (size_t i = 0; i < layout.pixels.size(); i += 4) {
        const uint8_t* stored = &layout.pixels[i];
        const uint8_t* written = &png.rgba[i];
        const int alpha = (int)std::floor((double)opacity * stored[3]);
        wrong += written[0] != stored[2] || written[1] != stored[1] || written[2] != stored[0] ||
                 written[3] != alpha;
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ from the project's";
}

TEST(Conversion, WorkedLayout)
{
    scratch_folder folder, logs;
    ASSERT_TRUE(write_project(folder / "in"));
    EXPECT_EQ(run_quillory({folder / "in"}, logs).result.status, 0);
    decoded_png png = decode_png(folder / "in.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 2u);
    EXPECT_EQ(png.height, 1u);
    // The expected bytes are written out and not derived from the layout as in expect_conversion,
    // so an error shared by the calculation there and the converter would still show here.
    EXPECT_EQ(png.rgba, (std::vector<uint8_t>{0x30, 0x20, 0x10, 127, 0xFF, 0, 0, 64}));
}

TEST(Conversion, FullOpacityCarriesEveryPixelWithRowZeroAtTheTop)
{
    project_layout layout;
    layout.width = 7;
    layout.height = 5;
    layout.pixels = pixel_bytes(7, 5, [](uint32_t x, uint32_t y) {
        // The mask clears the top byte, the alpha, where x equals y. Colours under an alpha of 0
        // must still arrive unchanged, and the unequal sides and irregular pixels reveal swapped
        // axes or rows stored upside down.
        return noise(x, y) & (x == y ? 0x00FFFFFFu : 0xFFFFFFFFu);  // alpha 0 on the diagonal
    });
    layout.opacity_bits = float_bits(1.0f);
    expect_conversion(layout, console);
    expect_conversion(layout, dialog);
}

// The longest output name the folder takes, and the longest output path.
TEST(Conversion, AtTheLongestNameAndPath)
{
    const std::function<std::string(const scratch_folder&)> inputs[] = {
        [](const scratch_folder& f) { return f / std::string(longest_input_name(f), 'n'); },
        [](const scratch_folder& f) { return path_of_length(f, longest_input_path, "in"); },
    };
    for (const auto& place_input : inputs) {
        scratch_folder folder, logs;
        const std::string input = place_input(folder);
        SCOPED_TRACE(std::to_string(input.size()) + " bytes");
        ASSERT_TRUE(write_project(input));
        const quillory_run run = run_quillory({input}, logs);
        EXPECT_EQ(run.result.status, 0) << run.result.out;
        EXPECT_TRUE(decode_png(input + ".png").ok);
    }
}

TEST(Conversion, AtAPathOver2000Bytes)
{
    expect_conversion(project_layout(), console, path_over_2000_bytes);
}

// Without /proc (a chroot, a sandbox) the image library asks `ps` for the
// program's name, and what that prints must not reach the user.
TEST(Conversion, WithoutProcPrintsNothingOfItsOwn)
{
#ifdef QUILLORY_SANITIZED
    GTEST_SKIP() << "the sanitizers read the process's memory map from /proc";
#endif
    if (under_memcheck())
        GTEST_SKIP() << "valgrind reads the process's memory map from /proc";
    if (!private_mounts_available())
        GTEST_SKIP() << "no private mount namespace can be made here";
    scratch_folder folder, logs;
    ASSERT_TRUE(write_project(folder / "in"));
    program_options options;
    options.setup = [] {
        // An empty tmpfs is mounted over /proc inside a mount namespace that the child enters
        // first, so the system's own /proc stays visible to the test and to other processes.
        return enter_private_mounts() == 0 && mount("none", "/proc", "tmpfs", 0, "size=4k") == 0
                   ? 0
                   : 1;
    };
    const quillory_run run = run_quillory({folder / "in"}, logs, options);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(decode_png(folder / "in.png").ok);
}

TEST(Conversion, BundledExample)
{
    const std::vector<uint8_t> example = read_bytes(EXAMPLE_PATH);
    ASSERT_GT(example.size(), 108u);
    project_layout layout;
    std::memcpy(&layout.width, &example[28], 4);
    std::memcpy(&layout.height, &example[32], 4);
    // Widened before multiplying, so the product is not cut to 32 bits. The next line then checks
    // that the file is exactly 92 bytes, the pixels and 16 bytes more, which makes the offsets
    // used below valid.
    const size_t data_size = (size_t)layout.width * layout.height * 4;
    ASSERT_EQ(example.size(), 108 + data_size);
    // The example's size, pixels and opacity are taken over into a layout, and expect_conversion
    // converts a project built from that. The opacity is the last 4 bytes of the file, 12 bytes
    // after the end of the pixels.
    layout.pixels.assign(example.begin() + 92, example.begin() + 92 + data_size);
    std::memcpy(&layout.opacity_bits, &example[104 + data_size], 4);
    expect_conversion(layout, console);
}

}  // namespace
