// The PNG writer: the pixels, chunks and settings of the files it writes.
#include "image/image.h"
#include "platform/output_file.h"
#include "image/png_writer.h"
#include "tests/png_reading.h"
#include "tests/test_support.h"

#include <allegro.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The members stand in the order of the four bytes per pixel in the decoded PNG, which
// expect_pixels compares one by one.
struct rgba {
    uint8_t red, green, blue, alpha;
};

// A pattern must be a pure function of the coordinates: image_of calls it to fill the image, and
// expect_pixels calls it again later to check the file.
typedef rgba (*pattern)(int x, int y);

// The casts keep the low eight bits, so values wrap on wide images: at x = 37 red is 259 - 256 =
// 3. Pixel (2, 1) gives red 14, green 11, blue 3 and, as 2 + 1 is divisible by 3, alpha 0.
rgba gradient(int x, int y)
{
    // Alpha 0 on every third pixel, with a colour that must survive.
    return {(uint8_t)(x * 7), (uint8_t)(y * 11), (uint8_t)(x ^ y), (uint8_t)((x + y) % 3 ? 200 : 0)};
}

rgba noise(int x, int y)
{
    // Unsigned arithmetic, so the products wrap without undefined behaviour. The added 12345 keeps
    // pixel (0, 0) from starting at state 0, which the steps below would leave at 0.
    uint32_t state = (uint32_t)(x * 2654435761u) ^ (uint32_t)(y * 40503u + 12345u);
    // The low byte of each product depends only on the low byte of its coordinate, so without this
    // mixing red would repeat every 256 columns. The shifts bring the high bits down into it.
    state ^= state >> 13;
    state *= 0x5bd1e995u;
    state ^= state >> 15;
    return {(uint8_t)state, (uint8_t)(state >> 8), (uint8_t)(state >> 16), 255};
}

class PngWriter : public ::testing::Test {
protected:
    // Runs once, before the first test of this suite. ImageCreation does not use the fixture and
    // therefore makes both calls itself.
    static void SetUpTestSuite()
    {
        initialise_image_library();
        select_32_bit_depth();
    }

    // A new image filled from the pattern; destroyed with the fixture.
    BITMAP* image_of(int width, int height, pattern fill)
    {
        BITMAP* image = create_image(width, height);
        if (!image)
            return nullptr;
        // Recorded before it is filled: from here on the fixture owns the image, and a test that
        // destroyed it as well would free it twice.
        images.push_back(image);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                rgba p = fill(x, y);
                set_image_pixel(image, x, y, p.red, p.green, p.blue, p.alpha);
            }
        return image;
    }

    // Runs even when a failed ASSERT has ended the test body early, so the images are freed on
    // that path too.
    void TearDown() override
    {
        for (BITMAP* image : images)
            destroy_image(image);
    }

    // Checks that the PNG at path holds exactly the pattern.
    static void expect_pixels(const std::string& path, int width, int height, pattern fill)
    {
        decoded_png png = decode_png(path);
        // An ASSERT here returns from this helper alone; the calling test goes on, with its
        // failure recorded.
        ASSERT_TRUE(png.ok) << path;
        ASSERT_EQ(png.width, (uint32_t)width);
        ASSERT_EQ(png.height, (uint32_t)height);
        // Differences are counted and reported once, since an expectation for each pixel could
        // print a million failures for the widest image.
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const rgba p = fill(x, y);
                // Four bytes a pixel, rows without padding: in a 37 pixel wide image, pixel (5, 2)
                // starts at (2 * 37 + 5) * 4 = 316. The cast makes the product a size_t rather
                // than an int.
                const uint8_t* got = &png.rgba[((size_t)y * width + x) * 4];
                wrong += got[0] != p.red || got[1] != p.green || got[2] != p.blue || got[3] != p.alpha;
            }
        EXPECT_EQ(wrong, 0) << "pixels that differ";
    }

    std::vector<BITMAP*> images;
    scratch_folder folder;
};

TEST_F(PngWriter, DecodesToExactlyThePixelsSet)
{
    // The last is wider than libpng's default limit of a million pixels.
    const int sizes[][2] = {{37, 23}, {1, 1}, {1000001, 1}};
    for (const auto& size : sizes) {
        // Each size gets a name of its own, such as out-37x23.png, because save_png refuses a name
        // that already exists.
        const std::string path =
            folder / ("out-" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + ".png");
        BITMAP* image = image_of(size[0], size[1], gradient);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(save_png(path.c_str(), image), 0);
        expect_pixels(path, size[0], size[1], gradient);
    }
}

// The shifts are global variables of Allegro, shared with the other tests in the process, so they
// are saved first and put back at the end. The second set of positions has red highest and alpha
// lowest.
TEST_F(PngWriter, SamplesDoNotDependOnTheComponentPositions)
{
    // Allegro's positions on other platforms: blue lowest, alpha highest.
    const int saved[4] = {_rgb_r_shift_32, _rgb_g_shift_32, _rgb_b_shift_32, _rgb_a_shift_32};
    const int positions[][4] = {{16, 8, 0, 24}, {24, 16, 8, 0}};
    for (const auto& at : positions) {
        _rgb_r_shift_32 = at[0];
        _rgb_g_shift_32 = at[1];
        _rgb_b_shift_32 = at[2];
        _rgb_a_shift_32 = at[3];
        select_32_bit_depth();
        const std::string path = folder / ("out-" + std::to_string(at[0]) + ".png");
        // The image is made after the shifts are changed, so that its pixels are packed and read
        // back under the same positions. The gradient tells the samples apart: pixel (2, 0) is 14,
        // 0, 2, 200, so a swap of any two would show.
        ASSERT_EQ(save_png(path.c_str(), image_of(9, 7, gradient)), 0);
        expect_pixels(path, 9, 7, gradient);
    }
    _rgb_r_shift_32 = saved[0];
    _rgb_g_shift_32 = saved[1];
    _rgb_b_shift_32 = saved[2];
    _rgb_a_shift_32 = saved[3];
    select_32_bit_depth();
}

TEST_F(PngWriter, OnlyHeaderDataAndEndChunksAtLevelNine)
{
    // Opaque noise: colour type 6 all the same, and enough data for several IDATs.
    BITMAP* image = image_of(96, 80, noise);
    ASSERT_EQ(save_png((folder / "noise.png").c_str(), image), 0);
    std::vector<png_chunk> chunks = png_chunks(read_bytes(folder / "noise.png"));
    // Four is the header, the end and at least two IDATs; with a single IDAT the size check in the
    // loop would test no full chunk.
    ASSERT_GE(chunks.size(), 4u);

    const png_chunk& header = chunks.front();
    ASSERT_EQ(header.type, "IHDR");
    // Width 96 and height 80 as big-endian 32-bit numbers, then 8 bits a sample, colour type 6
    // (RGB with alpha), and 0 for the compression method, the filter method and no interlacing.
    const std::vector<uint8_t> expected_header = {0, 0, 0, 96, 0, 0, 0, 80, 8, 6, 0, 0, 0};
    EXPECT_EQ(header.data, expected_header);
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());

    // Skips the first and last chunk, so that any text, gamma or time chunk in between fails the
    // type check.
    for (size_t i = 1; i + 1 < chunks.size(); i++) {
        EXPECT_EQ(chunks[i].type, "IDAT") << i;
        // True for each IDAT but the last: of six chunks, 1 to 4 are IDATs, and 1 to 3 must be
        // full while 4 holds the remainder.
        if (i + 2 < chunks.size())
            EXPECT_EQ(chunks[i].data.size(), 8192u) << "IDAT " << i;
        else
            EXPECT_GE(chunks[i].data.size(), 1u);
    }
    // zlib header: deflate with a 32 KiB window, level bits of the best compression.
    EXPECT_EQ(chunks[1].data[0], 0x78);
    // The top two bits of 0xDA are 3, the highest level mark; the low five make 0x78DA = 30938 a
    // multiple of 31, as zlib's header requires.
    EXPECT_EQ(chunks[1].data[1], 0xDA);
    expect_pixels(folder / "noise.png", 96, 80, noise);
}

TEST_F(PngWriter, OnePixelImageIsSignatureHeaderOneDataChunkAndEnd)
{
    BITMAP* image = image_of(1, 1, gradient);
    ASSERT_EQ(save_png((folder / "one.png").c_str(), image), 0);
    std::vector<uint8_t> bytes = read_bytes(folder / "one.png");
    std::vector<png_chunk> chunks = png_chunks(bytes);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].type, "IDAT");
    // 57 is the 8-byte signature, 25 for the header chunk (13 of data and 12 of length, type and
    // CRC), 12 around the IDAT's data and 12 for the empty end chunk.
    EXPECT_EQ(bytes.size(), 57 + chunks[1].data.size());
}

// The positions lie just beyond each edge and two corners. The gradient's alpha is 0 or 200, so a
// stray pixel with alpha 4 landing inside the image would be noticed.
TEST_F(PngWriter, SetPixelOutsideTheImageChangesNothing)
{
    BITMAP* image = image_of(3, 3, gradient);
    const int outside[][2] = {{-1, 0}, {3, 0}, {0, -1}, {0, 3}, {-1, -1}, {3, 3}};
    for (const auto& at : outside)
        set_image_pixel(image, at[0], at[1], 1, 2, 3, 4);
    ASSERT_EQ(save_png((folder / "out.png").c_str(), image), 0);
    expect_pixels(folder / "out.png", 3, 3, gradient);
}

TEST(ImageCreation, RefusesSizesItCannotHold)
{
    initialise_image_library();
    select_32_bit_depth();
    // Several of these pass a check made in too few bits: 65536 x 16385 x 4 is 2^32 + 262144,
    // which 32 bits would cut to a harmless-looking 262144.
    const uint32_t refused[][2] = {
        {0, 1}, {1, 0}, {0, 0}, {65536, 16385}, {40000, 40000}, {1u << 31, 1}, {1, 1u << 31},
        {1u << 31, 1u << 31},  // W x H x 4 = 2^64, 0 in 64 bits
        {23171, 23171},  // 2 147 488 164 bytes, just past INT_MAX
    };
    for (const auto& size : refused)
        EXPECT_EQ(create_image(size[0], size[1]), nullptr) << size[0] << " x " << size[1];
    BITMAP* smallest = create_image(1, 1);
    EXPECT_NE(smallest, nullptr);
    destroy_image(smallest);
    destroy_image(nullptr);
}

TEST_F(PngWriter, RefusesAPathThatCannotBeCreated)
{
    BITMAP* image = image_of(2, 2, gradient);
    EXPECT_EQ(save_png((folder / "missing/out.png").c_str(), image), -1);
    EXPECT_FALSE(entry_exists(folder / "missing"));

    const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
    FILE* existing = fopen((folder / "existing.png").c_str(), "wb");
    fwrite(before.data(), 1, before.size(), existing);
    fclose(existing);
    // A taken name has a result of its own, apart from the -1 of other failures, and the existing
    // file keeps its bytes.
    EXPECT_EQ(save_png((folder / "existing.png").c_str(), image), output_name_taken);
    EXPECT_EQ(read_bytes(folder / "existing.png"), before);
}

// Where the writer's file is made: unnamed until it is whole, or, where the
// file system has none (here: no /proc to name one through), under its name.
enum file_making { unnamed, named_at_once };

// In a child, in a private mount namespace for named_at_once (where the
// namespace cannot be made, the child returns 5), runs body.
int in_writer_child(file_making making, const std::function<int()>& body)
{
    // The child confines what the bodies change for a whole process: mounts, umask, size limit and
    // standard error. Result 5 is kept for a failed setup, so bodies use other numbers.
    return run_in_child([&] {
        if (making == named_at_once &&
            (enter_private_mounts() != 0 || mount("none", "/proc", "tmpfs", 0, "size=4k") != 0))
            return 5;
        return body();
    });
}

// Writes image under a file-size limit in a child, with standard error in a
// file; returns the writer's result, or another value when the child failed.
int save_under_size_limit(BITMAP* image, const std::string& path, rlim_t limit,
                          const std::string& error_log, file_making making = unnamed)
{
    return in_writer_child(making, [&] {
        if (!freopen(error_log.c_str(), "w", stderr))
            return 3;
        // By default SIGXFSZ would kill the child at the first write past the limit. Ignored, it
        // lets that write fail with an error that save_png can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit size_limit = {limit, limit};
        // The limit binds the error log as well: at limit 0 no message can reach it. Tests that
        // read the log therefore use limits of 10000 bytes or more.
        if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
            return 4;
        const int result = save_png(path.c_str(), image);
        fflush(stderr);
        // 1 stands for the expected failure alone; success, but also output_name_taken, becomes 0.
        return result == -1 ? 1 : 0;
    });
}

TEST_F(PngWriter, EveryShortWriteFailsAndLeavesNothing)
{
    struct sized_image {
        int width, height;
        pattern fill;
    };
    // The small one is written by the writer's last flush alone; the large
    // one in buffered writes along the way.
    const sized_image sizes[] = {{1, 1, gradient}, {128, 96, noise}};
    for (file_making making : {unnamed, named_at_once}) {
        if (making == named_at_once && !private_mounts_available())
            continue;
        SCOPED_TRACE(making == unnamed ? "unnamed until whole" : "named at once");
        for (const sized_image& size : sizes) {
            BITMAP* image = image_of(size.width, size.height, size.fill);
            const std::string reference_path = folder / "reference.png";
            unlink(reference_path.c_str());
            ASSERT_EQ(save_png(reference_path.c_str(), image), 0);
            const std::vector<uint8_t> reference = read_bytes(reference_path);
            const size_t whole = reference.size();

            // Cuts before the first byte, inside and right after the signature (8), right after
            // the header chunk (8 + 25 = 33), after a page, halfway, and one byte short of the
            // end.
            const size_t limits[] = {0, 1, 8, 33, 4096, whole / 2, whole - 1};
            for (size_t limit : limits) {
                // The one-pixel file is far shorter than 4096 bytes, so that limit would not cut
                // it.
                if (limit >= whole)
                    continue;
                const std::string path = folder / "limited.png";
                EXPECT_EQ(save_under_size_limit(image, path, limit, folder / "stderr", making), 1)
                    << size.width << "x" << size.height << " limit " << limit;
                EXPECT_FALSE(entry_exists(path)) << "limit " << limit;
            }
            // The counterpart: a limit of exactly the file's length must succeed, which shows that
            // the failures above come from the missing bytes and not from the child's setup.
            EXPECT_EQ(save_under_size_limit(image, folder / "exact.png", whole, folder / "stderr",
                                            making),
                      0);
            EXPECT_EQ(read_bytes(folder / "exact.png"), reference);
            unlink((folder / "exact.png").c_str());
            // The whole folder is listed, so that a leftover under a temporary name is found too.
            EXPECT_EQ(folder_entries(folder.path),
                      (std::vector<std::string>{"reference.png", "stderr"}));
        }
    }
}

// A filtered row is 1024 * 4 + 1 = 4097 bytes, so the height gives nearly two full segments and
// 300 more rows, about 1.2 MB, which run into a third.
TEST_F(PngWriter, ShortWriteAnywhereInASegmentedFileFailsAndLeavesNothing)
{
    // Noise: the file is nearly as long as the filtered data, three segments' worth.
    const int width = 1024, height = (int)(2 * png_segment_size / 4097 + 300);
    BITMAP* image = image_of(width, height, noise);
    ASSERT_EQ(save_png((folder / "reference.png").c_str(), image), 0);
    const size_t whole = read_bytes(folder / "reference.png").size();
    // A file that compressed to less than two segments would not be cut by the limits near that
    // length.
    ASSERT_GT(whole, 2 * png_segment_size);
    // In the first segment, at and beside the joints, in the last: libpng
    // reports the failure there, the last bytes too, since the writer
    // flushes its buffer itself rather than leaving them to the close.
    const size_t limits[] = {100000,           png_segment_size - 1,  png_segment_size,
                             png_segment_size + 1, 2 * png_segment_size + 5, whole - 13,
                             whole - 1};
    // The limit whole - 13 stops one byte before the 12-byte end chunk, within the CRC of the last
    // IDAT.
    for (size_t limit : limits) {
        const std::string path = folder / "limited.png";
        EXPECT_EQ(save_under_size_limit(image, path, limit, folder / "stderr"), 1) << limit;
        EXPECT_FALSE(entry_exists(path)) << limit;
        // Each child reopens the log with "w", which empties it, so this is the output of one run;
        // comparing all of it also rules out a second message.
        const std::vector<uint8_t> log = read_bytes(folder / "stderr");
        EXPECT_EQ(std::string(log.begin(), log.end()),
                  "libpng error: write error (loadpng calling pack_fwrite)\n")
            << limit;
    }
    EXPECT_EQ(folder_entries(folder.path), (std::vector<std::string>{"reference.png", "stderr"}));
}

TEST_F(PngWriter, CreatedWithTheModeTheUmaskAllows)
{
    BITMAP* image = image_of(2, 2, gradient);
    for (file_making making : {unnamed, named_at_once}) {
        if (making == named_at_once && !private_mounts_available())
            continue;
        // Expected modes are 0644, 0660 and 0666. The umask is set in the child, so the test
        // process keeps its own.
        for (mode_t mask : {0022, 0007, 0}) {
            const std::string path = folder / "out.png";
            unlink(path.c_str());
            EXPECT_EQ(in_writer_child(making,
                                      [&] {
                                          umask(mask);
                                          return save_png(path.c_str(), image) == 0 ? 0 : 1;
                                      }),
                      0);
            struct stat status;
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << std::oct << "umask " << mask;
        }
    }
}

TEST_F(PngWriter, ShortWriteDuringRowsPrintsLibpngsLine)
{
    BITMAP* image = image_of(128, 96, noise);
    // The signature and header take 33 bytes and the first full IDAT 8204, so it ends at 8237 and
    // a limit of 10000 falls within the second.
    EXPECT_EQ(save_under_size_limit(image, folder / "out.png", 10000, folder / "stderr"), 1);
    const std::vector<uint8_t> log = read_bytes(folder / "stderr");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "libpng error: write error (loadpng calling pack_fwrite)\n");
}

TEST_F(PngWriter, FullDiskFailsAtEveryPointAndGivesTheSpaceBack)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "no private mount namespace can be made here";
    BITMAP* image = image_of(160, 100, noise);
    ASSERT_EQ(save_png((folder / "reference.png").c_str(), image), 0);
    const std::vector<uint8_t> reference = read_bytes(folder / "reference.png");
    // More than twelve pages, so that the capacities of one, eight and whole_pages pages differ
    // and the first two are well short of the file.
    ASSERT_GT(reference.size(), 12 * 4096u);

    const std::string disk = folder / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    // Rounded down to leave out the last, partly filled page: a file of 50000 bytes would get 12
    // pages, 49152 bytes.
    const size_t whole_pages = reference.size() / 4096;
    const size_t capacities[] = {4096, 8 * 4096, whole_pages * 4096};
    for (file_making making : {unnamed, named_at_once}) {
        for (size_t capacity : capacities) {
            // In a tmpfs of that size: 1 when the write failed, left nothing
            // and every block is free again.
            const int status = in_writer_child(making, [&] {
                const std::string options = "size=" + std::to_string(capacity);
                // For named_at_once, in_writer_child has already entered the private mounts, so
                // only the unnamed case does it here. In both, the small disk is mounted out of
                // the test process's sight.
                if ((making == unnamed && enter_private_mounts() != 0) ||
                    mount("none", disk.c_str(), "tmpfs", 0, options.c_str()) != 0 ||
                    !freopen((folder / "stderr").c_str(), "w", stderr))
                    return 3;
                struct statvfs before, after;
                statvfs(disk.c_str(), &before);
                const int result = save_png((disk + "/out.png").c_str(), image);
                statvfs(disk.c_str(), &after);
                if (result != -1)
                    return 0;
                if (entry_exists(disk + "/out.png") || !folder_entries(disk).empty())
                    return 6;
                // A file removed but still held open would leave the folder empty and yet keep its
                // blocks, so the free blocks are compared as well. The codes 0, 3, 5, 6 and 7 tell
                // the ways to go wrong apart.
                return after.f_bfree == before.f_bfree ? 1 : 7;
            });
            EXPECT_EQ(status, 1) << (making == unnamed ? "unnamed" : "named at once")
                                 << ", capacity " << capacity;
        }
    }
}

}  // namespace
