// The project file's acceptance rules, its alpha rule and its pixels read forward.
#include "artpaint/project.h"
#include "tools/project_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <limits>

namespace {

// An in-memory stream over the bytes, closed when the holder goes.
struct memory_file {
    // The stream reads straight from the buffer in this object, so bytes must not grow or be
    // replaced once the constructor has opened the file.
    explicit memory_file(std::vector<uint8_t> content) : bytes(std::move(content))
    {
        // fmemopen refuses a size of 0; one spare byte past the end is never read.
        bytes.push_back(0);
        // The size passed leaves out the spare byte, so the end of the stream falls where the
        // caller's content ends.
        file = fmemopen(bytes.data(), bytes.size() - 1, "rb");
    }
    // The destructor's body runs before the members are destroyed, so the stream is closed while
    // its buffer still exists.
    ~memory_file() { fclose(file); }
    std::vector<uint8_t> bytes;
    FILE* file;
};

// Builds the layout into bytes and returns the checker's answer alone; the project it fills is
// dropped, so tests that need the fields call the checker themselves.
artpaint_verdict verdict_of(const project_layout& layout)
{
    memory_file input(build_project(layout));
    artpaint_project project;
    return check_artpaint_project(input.file, &project);
}

// A case starts from the default layout and changes just what its rule looks at, so the rest of
// the file stays acceptable and the verdict can be laid to that change.
struct rule_case {
    const char* name;
    std::function<void(project_layout&)> change;
    artpaint_verdict expected;
};

// The layout holds the opacity as raw bits, which lets other cases store a NaN or the smallest
// negative value exactly, without a float conversion in between.
void set_opacity(project_layout& layout, float opacity)
{
    layout.opacity_bits = float_bits(opacity);
}

const rule_case rule_cases[] = {
    {"worked layout", [](project_layout&) {}, artpaint_accepted},
    {"empty file", [](project_layout& l) { l.cut_to = 0; }, artpaint_not_a_project},
    {"shorter than the identification", [](project_layout& l) { l.cut_to = 7; },
     artpaint_not_a_project},
    {"identification only", [](project_layout& l) { l.cut_to = 8; }, artpaint_not_a_project},
    {"header one byte short", [](project_layout& l) { l.cut_to = 87; }, artpaint_not_a_project},
    {"88 bytes, empty canvas",
     [](project_layout& l) {
         // The header is complete and an empty canvas needs no pixel bytes, but the pixel block
         // starts at offset 92, so a file of 88 bytes still lacks what comes before and after it.
         l.width = l.height = 0;
         l.pixels.clear();
         l.cut_to = 88;
     },
     artpaint_corrupted},
    {"88 bytes, body length matching",
     [](project_layout& l) {
         l.width = l.height = 0;
         l.pixels.clear();
         // The body length counts the bytes after the first 60, and 88 - 60 = 28. The stated
         // length therefore agrees with the file, and the rejection must come from the missing
         // parts.
         l.body_length = 28;
         l.cut_to = 88;
     },
     artpaint_corrupted},
    {"layer width differs", [](project_layout& l) { l.layer_width = 3; }, artpaint_corrupted},
    {"layer height differs", [](project_layout& l) { l.layer_height = 2; }, artpaint_corrupted},
    {"data size differs", [](project_layout& l) { l.data_size = 12; }, artpaint_corrupted},
    {"two layers", [](project_layout& l) { l.layer_count = 2; }, artpaint_too_many_layers},
    {"no layer", [](project_layout& l) { l.layer_count = 0; }, artpaint_too_many_layers},
    {"layer count 257, low byte 1", [](project_layout& l) { l.layer_count = 257; },
     artpaint_too_many_layers},
    {"two layers and a wrong layer width",
     [](project_layout& l) {
         // Both the layer count and the layer width are wrong here. The expected verdict is
         // corrupted, which fixes the order: the layer's size is checked before the number of
         // layers.
         l.layer_count = 2;
         l.layer_width = 1;
     },
     artpaint_corrupted},
    {"two layers and a wrong data size",
     [](project_layout& l) {
         // The data size also comes before the layer count: 4 bytes can't hold the two pixels of
         // the default layout, and that verdict wins.
         l.layer_count = 2;
         l.data_size = 4;
     },
     artpaint_corrupted},
    {"two layers and a wrong body length",
     [](project_layout& l) {
         // Here the layer count wins, so the body length is checked after it. The default file has
         // 116 bytes and thus a body of 56; 55 would be corrupted with a single layer.
         l.layer_count = 2;
         l.body_length = 55;
     },
     artpaint_too_many_layers},
    {"bytes after the layer count ignored", [](project_layout& l) { l.after_layer_count = 0xFFFF; },
     artpaint_accepted},
    {"W x H x 4 wraps to 0",
     [](project_layout& l) {
         // 2^30 x 1 x 4 is 2^32, which is 0 in 32 bits. A 32-bit product would agree with an empty
         // pixel block and accept a huge canvas.
         l.width = 1u << 30;
         l.height = 1;
         l.pixels.clear();
     },
     artpaint_corrupted},
    {"W x H x 4 wraps past 32 bits",
     [](project_layout& l) {
         // 0x40000001 x 4 is 2^32 + 4, which is 4 in 32 bits. The data size and the pixel bytes
         // are set to that wrapped value, so a 32-bit product would find nothing wrong.
         l.width = 0x40000001;
         l.height = 1;
         l.data_size = 4;
         l.pixels.resize(4);
     },
     artpaint_corrupted},
    {"W x H x 4 wraps past 64 bits to 0",
     [](project_layout& l) {
         // 2^31 x 2^31 x 4 is 2^64, which is 0 even in 64 bits, so widening the product is not
         // enough: the check has to notice the overflow itself.
         l.width = l.height = 1u << 31;
         l.pixels.clear();
     },
     artpaint_corrupted},
    {"W x H x 4 wraps past 64 bits to 0, two layers",
     [](project_layout& l) {
         // The same overflow with a second layer: it must be noticed before the layer count is
         // judged, or the verdict would be too many layers.
         l.width = l.height = 1u << 31;
         l.pixels.clear();
         l.layer_count = 2;
     },
     artpaint_corrupted},
    {"bytes after the opacity, counted", [](project_layout& l) { l.trailer = {1, 2, 3}; },
     artpaint_accepted},
    {"one byte more than the body length",
     [](project_layout& l) {
         // The extra byte makes the file 117 bytes and its body 57, while the stated length stays
         // at 56. In the case before, the trailer is counted in the length and is accepted.
         l.trailer = {1};
         l.body_length = 56;
     },
     artpaint_corrupted},
    {"body length one short", [](project_layout& l) { l.body_length = 55; }, artpaint_corrupted},
    {"ends 1 byte into the opacity",
     [](project_layout& l) {
         // The opacity takes bytes 112 to 115. A cut at 113 leaves one of its four bytes, and 113
         // - 60 = 53 keeps the body length right, so that the cut opacity alone is at fault. The
         // next two cases do the same with two and three bytes.
         l.cut_to = 113;
         l.body_length = 53;
     },
     artpaint_corrupted},
    {"ends 2 bytes into the opacity",
     [](project_layout& l) {
         l.cut_to = 114;
         l.body_length = 54;
     },
     artpaint_corrupted},
    {"ends 3 bytes into the opacity",
     [](project_layout& l) {
         l.cut_to = 115;
         l.body_length = 55;
     },
     artpaint_corrupted},
    {"opacity 1.0", [](project_layout& l) { set_opacity(l, 1.0f); }, artpaint_accepted},
    {"opacity 0.0", [](project_layout& l) { set_opacity(l, 0.0f); }, artpaint_accepted},
    {"opacity -0.0", [](project_layout& l) { set_opacity(l, -0.0f); }, artpaint_accepted},
    {"opacity NaN", [](project_layout& l) { l.opacity_bits = 0x7FC00000; }, artpaint_accepted},
    {"opacity just above 1.0", [](project_layout& l) { set_opacity(l, std::nextafter(1.0f, 2.0f)); },
     artpaint_corrupted},
    {"opacity smallest negative", [](project_layout& l) { l.opacity_bits = 0x80000001; },
     artpaint_corrupted},
    {"opacity -1.0", [](project_layout& l) { set_opacity(l, -1.0f); }, artpaint_corrupted},
    {"opacity +infinity",
     [](project_layout& l) { set_opacity(l, std::numeric_limits<float>::infinity()); },
     artpaint_corrupted},
    {"opacity -infinity",
     [](project_layout& l) { set_opacity(l, -std::numeric_limits<float>::infinity()); },
     artpaint_corrupted},
    {"zero width with no pixel data",
     [](project_layout& l) {
         // Zero width gives a data size of 0, which an empty pixel block matches. Unlike the
         // 88-byte cases this file is not cut, so its opacity is present and it is accepted.
         l.width = 0;
         l.pixels.clear();
     },
     artpaint_accepted},
};

// Opacity cases in the table pin the form of the range rule: NaN is accepted, so the check must
// reject values below 0 or above 1 rather than require a value between them. Negative zero passes
// because it is not less than 0.
TEST(AcceptanceRules, EachRuleGivesItsKindInOrder)
{
    for (const rule_case& c : rule_cases) {
        project_layout layout;
        c.change(layout);
        EXPECT_EQ(verdict_of(layout), c.expected) << c.name;
    }
}

TEST(AcceptanceRules, IdentificationStopsAtTheFirstWrongByte)
{
    // Flipping one bit guarantees a wrong byte at this position while those before it stay right.
    // The stream position then shows that the checker stopped there: with byte 3 wrong, 4 bytes
    // have been read.
    for (int wrong = 0; wrong < 8; wrong++) {
        project_layout layout;
        layout.identification[wrong] ^= 0x40;
        memory_file input(build_project(layout));
        artpaint_project project;
        EXPECT_EQ(check_artpaint_project(input.file, &project), artpaint_not_a_project) << wrong;
        EXPECT_EQ(ftell(input.file), wrong + 1) << "bytes read with byte " << wrong << " wrong";
    }
}

TEST(AcceptanceRules, AcceptedProjectCarriesItsFields)
{
    project_layout layout;
    layout.width = 3;
    layout.height = 2;
    // 3 x 2 pixels of 4 bytes make 24, the data size expected below. Their value doesn't matter,
    // as no pixel is decoded here.
    layout.pixels.assign(24, 7);
    set_opacity(layout, 0.75f);
    memory_file input(build_project(layout));
    artpaint_project project;
    ASSERT_EQ(check_artpaint_project(input.file, &project), artpaint_accepted);
    EXPECT_EQ(project.width, 3u);
    EXPECT_EQ(project.height, 2u);
    EXPECT_EQ(project.data_size, 24u);
    EXPECT_EQ(project.opacity, 0.75f);
}

// The opacity is kept as bits so that the table can hold exact values and NaNs of either sign.
struct alpha_case {
    uint32_t opacity_bits;
    uint8_t alpha;
    uint8_t expected;
};

// Truncation shows in 0.5 x 255 = 127.5, which gives 127, and in 0.25 x 3 = 0.75, which gives 0. A
// NaN opacity gives alpha 0, so it must be handled before a conversion to an integer, which is
// undefined for NaN.
TEST(AlphaRule, ScalesByOpacityInDoublePrecisionAndTruncates)
{
    const alpha_case cases[] = {
        {float_bits(1.0f), 255, 255}, {float_bits(1.0f), 77, 77},   {float_bits(1.0f), 0, 0},
        {float_bits(0.0f), 255, 0},   {float_bits(-0.0f), 200, 0},  {float_bits(0.5f), 255, 127},
        {float_bits(0.5f), 128, 64},  {float_bits(0.25f), 3, 0},    {float_bits(0.25f), 4, 1},
        // About 0.554: the exact product is 127.99..., a float product rounds to 128.
        {0x3F0DDA52, 231, 127},       {0x7FC00000, 255, 0},         {0xFFC00001, 100, 0},
    };
    for (const alpha_case& c : cases) {
        float opacity;
        // Copying the bytes keeps the bit pattern, where a cast would convert the integer's value
        // to a float.
        std::memcpy(&opacity, &c.opacity_bits, sizeof opacity);
        EXPECT_EQ(scaled_alpha(opacity, c.alpha), c.expected)
            << std::hex << c.opacity_bits << " x " << std::dec << int(c.alpha);
    }
}

struct decoded_pixel {
    uint32_t x, y;
    artpaint_pixel pixel;
};

// One call of the callback: the index of its first pixel, counted over the whole picture, and how
// many pixels it brought.
struct decoded_run {
    uint64_t first;
    size_t count;
};

struct decoded_pixels {
    uint32_t width;
    std::vector<decoded_pixel> pixels;
    std::vector<decoded_run> runs;
};

// The callback given to the reader. It appends what it gets and works out the place from the
// running index: with a width of 3, index 5 is x = 5 % 3 = 2, y = 5 / 3 = 1. The context's width
// must be set before reading starts.
void record_pixels(void* context, uint64_t first, const artpaint_pixel* pixels, size_t count)
{
    decoded_pixels* seen = static_cast<decoded_pixels*>(context);
    seen->runs.push_back({first, count});
    for (size_t i = 0; i < count; i++)
        seen->pixels.push_back({(uint32_t)((first + i) % seen->width),
                                (uint32_t)((first + i) / seen->width), pixels[i]});
}

// Checks the project first, as the reader needs the fields the check fills in. If the project is
// rejected, result is left untouched, so callers start it at -2 to tell that from success (0) and
// a failed read (-1).
decoded_pixels decode(const project_layout& layout, int* result)
{
    memory_file input(build_project(layout));
    artpaint_project project;
    decoded_pixels seen = {layout.width, {}, {}};
    if (check_artpaint_project(input.file, &project) != artpaint_accepted)
        return seen;
    *result = read_artpaint_pixels(input.file, &project, record_pixels, &seen);
    return seen;
}

TEST(PixelDecoding, WorkedLayout)
{
    int result = -2;
    const std::vector<decoded_pixel> pixels = decode(project_layout(), &result).pixels;
    EXPECT_EQ(result, 0);
    ASSERT_EQ(pixels.size(), 2u);
    const artpaint_pixel first = pixels[0].pixel, second = pixels[1].pixel;
    EXPECT_EQ(pixels[0].x, 0u);
    EXPECT_EQ(pixels[0].y, 0u);
    // The worked layout has an opacity of one half: alpha 255 becomes 127 and 128 becomes 64,
    // while the colours are not scaled.
    EXPECT_EQ((std::vector<int>{first.red, first.green, first.blue, first.alpha}),
              (std::vector<int>{0x30, 0x20, 0x10, 127}));
    EXPECT_EQ((std::vector<int>{second.red, second.green, second.blue, second.alpha}),
              (std::vector<int>{0xFF, 0, 0, 64}));
}

TEST(PixelDecoding, FirstRowFirstAndColourKeptUnderZeroAlpha)
{
    project_layout layout;
    layout.width = 3;
    layout.height = 2;
    layout.pixels = pixel_bytes(3, 2, [](uint32_t x, uint32_t y) {
        // Blue is the lowest byte, then green, red and alpha. Blue holds the position, 0x10 for
        // each column plus the row, so a swapped row or column shows; the middle column has alpha
        // 0 to prove that its colour survives.
        return (uint32_t)(0x10 * x + y) | 0x80 << 8 | 0xC0 << 16 | (x == 1 ? 0u : 0xFFu) << 24;
    });
    layout.opacity_bits = float_bits(1.0f);
    int result = -2;
    const std::vector<decoded_pixel> pixels = decode(layout, &result).pixels;
    EXPECT_EQ(result, 0);
    ASSERT_EQ(pixels.size(), 6u);
    for (uint32_t i = 0; i < 6; i++) {
        const decoded_pixel& d = pixels[i];
        EXPECT_EQ(d.pixel.blue, 0x10 * (i % 3) + i / 3) << "pixel " << i << " out of order";
        EXPECT_EQ(d.pixel.green, 0x80);
        EXPECT_EQ(d.pixel.red, 0xC0);
        EXPECT_EQ(d.pixel.alpha, i % 3 == 1 ? 0 : 255);
    }
}

// A value for each place that the checks can compute again. Unsigned arithmetic wraps by
// definition, and both multipliers are odd, so two different pixels of one row, or of one column,
// can't have the same value.
uint32_t hashed(uint32_t x, uint32_t y)
{
    return x * 2654435761u ^ y * 40503u;
}

// Every pixel arrives once, in the file's order, and carries its own bytes.
size_t pixels_out_of_place(const decoded_pixels& seen, uint32_t width, uint32_t height)
{
    // A wrong number of pixels counts as one fault, so missing or surplus pixels can't yield a
    // result of 0 even when those present are right.
    size_t wrong = seen.pixels.size() != (size_t)width * height;
    for (size_t i = 0; i < seen.pixels.size(); i++) {
        const decoded_pixel& d = seen.pixels[i];
        const uint32_t x = (uint32_t)(i % width), y = (uint32_t)(i / width);
        const uint32_t stored = hashed(x, y);
        wrong += d.x != x || d.y != y || d.pixel.blue != (uint8_t)stored ||
                 d.pixel.green != (uint8_t)(stored >> 8) || d.pixel.red != (uint8_t)(stored >> 16) ||
                 d.pixel.alpha != (uint8_t)(stored >> 24);
    }
    return wrong;
}

project_layout hashed_layout(uint32_t width, uint32_t height)
{
    project_layout layout;
    layout.width = width;
    layout.height = height;
    layout.pixels = pixel_bytes(width, height, hashed);
    // Full opacity leaves alpha as stored, which lets the alpha byte be compared with the hash
    // like the colours.
    layout.opacity_bits = float_bits(1.0f);
    return layout;
}

TEST(PixelDecoding, RunsAreWholeRowsOrPartsOfARowWiderThanARun)
{
    struct shape_case {
        uint32_t width, height;
        std::vector<decoded_run> runs;
    };
    const uint64_t run = artpaint_run_pixels;
    const uint32_t wide = artpaint_run_pixels + 3617;
    // With runs of 16384 pixels, the first shape gives 54 x 300 = 16200 and then 1800. The wide
    // rows have 20001 pixels, so the second row starts a run of its own at 20001 instead of
    // filling up the one before.
    const shape_case cases[] = {
        // As many whole rows as fit in one run: 54 rows of 300 in 16384 pixels.
        {300, 60, {{0, run / 300 * 300}, {run / 300 * 300, 60 * 300 - run / 300 * 300}}},
        {1, (uint32_t)run + 3616, {{0, run}, {run, 3616}}},
        // Wider rows come in parts, each within its row.
        {wide, 2, {{0, run}, {run, 3617}, {wide, run}, {wide + run, 3617}}},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        int result = -2;
        const decoded_pixels seen = decode(hashed_layout(c.width, c.height), &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(pixels_out_of_place(seen, c.width, c.height), 0u);
        ASSERT_EQ(seen.runs.size(), c.runs.size());
        for (size_t i = 0; i < c.runs.size(); i++) {
            EXPECT_EQ(seen.runs[i].first, c.runs[i].first) << "run " << i;
            EXPECT_EQ(seen.runs[i].count, c.runs[i].count) << "run " << i;
        }
    }
}

TEST(PixelDecoding, NextPixelsTakeWholeRowsThatFitAndNoMore)
{
    memory_file input(build_project(hashed_layout(10, 7)));
    artpaint_project project;
    ASSERT_EQ(check_artpaint_project(input.file, &project), artpaint_accepted);
    artpaint_pixel_reader reader;
    ASSERT_EQ(start_reading_pixels(input.file, &project, &reader), 0);
    artpaint_pixel pixels[40];
    // Capacity for 2.5 rows takes 2; then parts of a row that does not fit.
    const struct {
        size_t capacity;
        int64_t count;
        uint64_t first;
    } steps[] = {{25, 20, 0}, {4, 4, 20}, {40, 6, 24}, {40, 40, 30}, {40, 0, 70}};
    for (const auto& step : steps) {
        // A value outside the picture, so a read that doesn't set the index is noticed. At the end
        // of the pixels the index is not looked at.
        uint64_t first = 999;
        const int64_t count = read_next_pixels(&reader, pixels, step.capacity, &first);
        ASSERT_EQ(count, step.count) << "capacity " << step.capacity;
        if (count == 0)
            continue;
        EXPECT_EQ(first, step.first);
        // Reading and decoding are separate steps: the pixels are decoded in place before their
        // colours are compared with the hash.
        decode_pixels(&reader, pixels, (size_t)count);
        const uint32_t stored = hashed((uint32_t)(first % 10), (uint32_t)(first / 10));
        EXPECT_EQ(pixels[0].red, (uint8_t)(stored >> 16)) << "pixel " << first;
        EXPECT_EQ(pixels[0].blue, (uint8_t)stored) << "pixel " << first;
    }
}

// Bands read at their place in the file, from any thread: cut as the reads
// in order cut them, holding the same pixels, and a failure where the file
// ends before a band does.
TEST(PixelDecoding, BandsAreTheReadsInOrderReadAtTheirPlace)
{
    const struct {
        uint32_t width, height;
        size_t capacity;
    } shapes[] = {
        {10, 7, 25},   // two whole rows a band, the last band short
        {10, 7, 10},   // a row a band
        {10, 7, 4},    // rows in parts of 4, 4 and 2
        {1, 100, 33},  // one pixel to a row
        {10, 7, 80},   // every row in one band
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                     ", bands of " + std::to_string(shape.capacity));
        const std::vector<uint8_t> bytes = build_project(hashed_layout(shape.width, shape.height));
        // A real file instead of a memory stream, because the test later shortens it through its
        // descriptor. The flush puts the written bytes into the file before it is read.
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(fflush(file), 0);
        artpaint_project project;
        ASSERT_EQ(check_artpaint_project(file, &project), artpaint_accepted);
        artpaint_pixel_reader in_order, at_place;
        ASSERT_EQ(start_reading_pixels(file, &project, &in_order), 0);
        // Copied before the first read, so this reader doesn't follow the other's progress and
        // must find its bands from the band number alone.
        at_place = in_order;
        std::vector<artpaint_pixel> read(shape.capacity), placed(shape.capacity);
        uint64_t band = 0, first, placed_first;
        size_t placed_count;
        // The reads in order set the expected cuts, and band counts them: 10 x 7 with a capacity
        // of 25 gives 20, 20, 20 and 10. After the loop, band is the number of bands, and so the
        // first one that must not exist.
        for (int64_t count; (count = read_next_pixels(&in_order, read.data(), shape.capacity,
                                                      &first)) > 0;
             band++) {
            ASSERT_TRUE(pixel_band(&at_place, shape.capacity, band, &placed_first, &placed_count))
                << "band " << band;
            EXPECT_EQ(placed_first, first) << "band " << band;
            ASSERT_EQ((int64_t)placed_count, count) << "band " << band;
            ASSERT_EQ(read_pixels_at(&at_place, placed_first, placed_count, placed.data()), 0);
            // Neither buffer has been decoded, so the comparison is of the pixels as read, four
            // bytes each.
            EXPECT_EQ(std::memcmp(placed.data(), read.data(), placed_count * 4), 0)
                << "band " << band;
        }
        EXPECT_FALSE(pixel_band(&at_place, shape.capacity, band, &placed_first, &placed_count))
            << "a band past the last";
        // Cut inside the last pixel: the band that holds it fails.
        ASSERT_EQ(ftruncate(fileno(file), 92 + (off_t)shape.width * shape.height * 4 - 1), 0);
        // The band's limits are still given after the cut, since they follow from the picture's
        // size; the shortage shows when the band is read.
        ASSERT_TRUE(pixel_band(&at_place, shape.capacity, band - 1, &placed_first, &placed_count));
        EXPECT_EQ(read_pixels_at(&at_place, placed_first, placed_count, placed.data()), -1);
        fclose(file);
    }
}

// The file as the rules saw it, then cut to a length before its pixels are
// read: every pixel missing is a failure, whatever the read it falls in; the
// bytes after the pixels are not needed for them.
TEST(PixelDecoding, FileShorterThanItsPixelsIsAFailure)
{
    // 16384 / 256 + 44 = 108 rows, or 27648 pixels: a first run of 16384 and a second of 11264, so
    // that cuts can fall in either.
    const uint32_t width = 256, height = artpaint_run_pixels / 256 + 44;  // two runs
    const std::vector<uint8_t> whole = build_project(hashed_layout(width, height));
    // Filled once from the whole file and used with the shortened ones, which the check would
    // reject before a pixel was read.
    artpaint_project project;
    {
        memory_file input(whole);
        ASSERT_EQ(check_artpaint_project(input.file, &project), artpaint_accepted);
    }
    const size_t pixels_end = 92 + (size_t)width * height * 4,
                 first_run_end = 92 + (size_t)artpaint_run_pixels * 4;
    const struct {
        const char* name;
        size_t length;
        int result;
    } cases[] = {
        {"whole file", whole.size(), 0},
        {"ends after the pixels", pixels_end, 0},
        {"one byte of the last pixel missing", pixels_end - 1, -1},
        {"one pixel missing", pixels_end - 4, -1},
        {"the second run missing", first_run_end, -1},
        {"one byte into the second run", first_run_end + 1, -1},
        {"half of the first run", 92 + (size_t)artpaint_run_pixels * 2, -1},
        {"no pixel at all", 92, -1},
        {"header only", 88, -1},
    };
    for (const auto& c : cases) {
        memory_file input(std::vector<uint8_t>(whole.begin(), whole.begin() + c.length));
        decoded_pixels seen = {width, {}, {}};
        // This stream has not been through the check, so it stands at its start and the reader
        // must go to the pixels by itself.
        EXPECT_EQ(read_artpaint_pixels(input.file, &project, record_pixels, &seen), c.result)
            << c.name;
        // Pixels start at byte 92, so one byte into the second run allows 16384 pixels and no
        // more. Taking the smaller of the length and 92 keeps the unsigned difference from
        // wrapping for the 88-byte file.
        EXPECT_LE(seen.pixels.size(), (c.length - std::min<size_t>(c.length, 92)) / 4)
            << c.name << ": more pixels than the file holds";
    }
}

}  // namespace
