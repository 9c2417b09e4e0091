// A PNG begun while its image's pixels are still being set: its segments wait for their rows.
#include "image/image.h"
#include "image/png_writer.h"
#include "image/segment_plan.h"
#include "platform/rising_count.h"
#include "tests/test_support.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>

namespace {

typedef uint32_t (*pattern)(uint32_t x, uint32_t y);  // R, G, B and A from the lowest byte

// Broad flat tiles: data that filters to near 0, in segments twice as long.
uint32_t tiles(uint32_t x, uint32_t y)
{
    return ((x / 64 + y / 64) % 2 ? 0xFF204080u : 0xFF806040u);
}

void set_pixel_from(BITMAP* image, uint32_t width, pattern fill, uint64_t number)
{
    const uint32_t x = (uint32_t)(number % width), y = (uint32_t)(number / width);
    const uint32_t p = fill(x, y);
    set_image_pixel(image, (int)x, (int)y, (uint8_t)p, (uint8_t)(p >> 8), (uint8_t)(p >> 16),
                    (uint8_t)(p >> 24));
}

// What begin_png's setter is handed: the image it fills and what it was asked for.
struct early_pixels {
    BITMAP* image;
    uint32_t width;
    pattern fill;
    uint64_t asked;  // pixels
};

int set_early(void* context, uint64_t first, size_t count)
{
    early_pixels* early = static_cast<early_pixels*>(context);
    for (uint64_t n = first; n < first + count; n++)
        set_pixel_from(early->image, early->width, early->fill, n);
    early->asked += count;
    return 0;
}

// The least value that a thread waits on the count for; UINT64_MAX when none waits.
uint64_t lowest_wanted(rising_count* count)
{
    pthread_mutex_lock(&count->lock);
    const uint64_t wanted = count->lowest_wanted;
    pthread_mutex_unlock(&count->lock);
    return wanted;
}

bool someone_waits(rising_count* count)
{
    return lowest_wanted(count) != UINT64_MAX;
}

// Whether the writer has threads beside the calling one: more than one core.
bool threads_deflate()
{
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
}

class BegunPng : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initialise_image_library();
        select_32_bit_depth();
    }

    // The file that save_png writes of the whole image.
    std::vector<uint8_t> reference_of(uint32_t width, uint32_t height, pattern fill)
    {
        BITMAP* image = create_image(width, height);
        EXPECT_NE(image, nullptr);
        if (!image)
            return {};
        for (uint64_t n = 0; n < (uint64_t)width * height; n++)
            set_pixel_from(image, width, fill, n);
        const std::string path = folder / "reference.png";
        EXPECT_EQ(save_png(path.c_str(), image), 0);
        destroy_image(image);
        std::vector<uint8_t> bytes = read_bytes(path);
        unlink(path.c_str());
        return bytes;
    }

    scratch_folder folder;
};

// Begun with no pixel set but the few it asks for, the PNG's threads wait for
// rows, the first segment for those through its last one; the rows are then
// set from the first, the count raised after each band of them, and the
// finished file is the one save_png writes of the whole image, on data cut
// into either length of segment. On one core no thread waits: the calling
// thread deflates every segment once it writes.
TEST_F(BegunPng, SegmentsWaitForTheirRowsAndTheFileIsSavePngs)
{
    struct shape {
        const char* name;
        uint32_t width, height;
        pattern fill;
        size_t segment_size;
        bool with_tail;
    };
    const shape shapes[] = {{"noise", 1024, 1100, noise_pixel, png_segment_size, true},
                            {"tiles", 1024, 2100, tiles, 2 * png_segment_size, false}};
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::vector<uint8_t> reference = reference_of(s.width, s.height, s.fill);
        BITMAP* image = create_image(s.width, s.height);
        ASSERT_NE(image, nullptr);
        rising_count set;
        open_rising_count(&set);
        early_pixels early = {image, s.width, s.fill, 0};
        png_start* begun = begin_png(image, &set, 64, set_early, &early);
        ASSERT_NE(begun, nullptr);
        EXPECT_GT(early.asked, 0u) << "the pixels that tell how the data is cut were not asked for";
        EXPECT_LT(early.asked, (uint64_t)s.width * s.height / 8);
        segment_plan plan;
        const uint64_t stream_row = 4 * (uint64_t)s.width + 1;
        plan_segments(stream_row * s.height, s.segment_size, s.with_tail, &plan);
        uint64_t begin, end;
        segment_bounds(&plan, 0, &begin, &end);
        const uint64_t first_wanted = ((end - 1) / stream_row + 1) * s.width;
        if (threads_deflate()) {
            EXPECT_TRUE(wait_until([&] { return lowest_wanted(&set) == first_wanted; }, 20))
                << "the first segment does not wait for the rows through its last: "
                << lowest_wanted(&set) << " pixels instead of " << first_wanted;
        }
        const uint64_t pixels = (uint64_t)s.width * s.height, band = (uint64_t)s.width * 37;
        for (uint64_t first = 0; first < pixels; first += band) {
            const uint64_t end = first + band < pixels ? first + band : pixels;
            for (uint64_t n = first; n < end; n++)
                set_pixel_from(image, s.width, s.fill, n);
            raise_count(&set, end);
        }
        const std::string path = folder / "out.png";
        ASSERT_EQ(finish_png(begun, path.c_str()), 0);
        close_rising_count(&set);
        destroy_image(image);
        EXPECT_TRUE(read_bytes(path) == reference) << "the begun PNG's bytes are not save_png's";
        unlink(path.c_str());
    }
}

// The pixels cannot all be set (the file ended early): the threads that wait
// for rows end, and nothing is left in the folder.
TEST_F(BegunPng, AbandonedWhileSegmentsWaitEndsItsThreadsAndLeavesNothing)
{
    if (!threads_deflate())
        GTEST_SKIP() << "one core: no thread deflates, and none waits";
    BITMAP* image = create_image(1024, 1100);
    ASSERT_NE(image, nullptr);
    rising_count set;
    open_rising_count(&set);
    early_pixels early = {image, 1024, noise_pixel, 0};
    png_start* begun = begin_png(image, &set, 64, set_early, &early);
    ASSERT_NE(begun, nullptr);
    EXPECT_TRUE(wait_until([&] { return someone_waits(&set); }, 20))
        << "no segment waited for its rows";
    raise_count(&set, 1024 * 200);
    abandon_count(&set);
    std::atomic<bool> ended(false);
    std::thread abandoning([&] {
        abandon_png(begun);
        ended.store(true);
    });
    const bool in_time = wait_until([&] { return ended.load(); }, 20);
    EXPECT_TRUE(in_time) << "the threads that wait for rows did not end";
    if (!in_time) {
        abandoning.detach();
        return;
    }
    abandoning.join();
    close_rising_count(&set);
    destroy_image(image);
    EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{});
}

}  // namespace
