// The writer's image data against libpng's own writer, which is the oracle:
// the same filtered bytes, one zlib stream cut as libpng cuts it, and, where
// the data fits in one segment, the same file.
#include "image/image.h"
#include "image/png_writer.h"
#include "tests/png_reading.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <cstdio>
#include <png.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

namespace {

struct picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom
    uint8_t* at(uint32_t x, uint32_t y) { return &rgba[((size_t)y * width + x) * 4]; }
};

uint32_t mixed(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t state = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    state ^= state >> 15;
    state *= 0x2C1B3C6Du;
    state ^= state >> 12;
    return state;
}

typedef void (*painter)(picture* p, uint32_t x, uint32_t y, uint8_t* sample);

void paint_noise(picture*, uint32_t x, uint32_t y, uint8_t* s)
{
    const uint32_t value = mixed(x, y, 1);
    s[0] = (uint8_t)value, s[1] = (uint8_t)(value >> 8), s[2] = (uint8_t)(value >> 16),
    s[3] = (uint8_t)(value >> 24);
}

// Smooth gradients with a grain, opaque: what deflate finds hard but not hopeless.
void paint_photo(picture* p, uint32_t x, uint32_t y, uint8_t* s)
{
    const int grain = (int)(mixed(x, y, 2) % 9) - 4;
    s[0] = (uint8_t)(x * 200 / p->width + grain);
    s[1] = (uint8_t)(y * 180 / p->height + grain);
    s[2] = (uint8_t)((x + y) / 3 + grain);
    s[3] = 255;
}

// A row style per band of rows, so that each filter type wins somewhere:
// noise (none), horizontal ramps (sub), copies of the row above (up),
// two-way ramps (average, Paeth).
void paint_bands(picture*, uint32_t x, uint32_t y, uint8_t* s)
{
    switch (y / 5 % 5) {
    case 0:
        paint_noise(nullptr, x, y, s);
        return;
    case 1:
        s[0] = (uint8_t)(x * 3), s[1] = (uint8_t)(x * 5), s[2] = (uint8_t)x, s[3] = 200;
        return;
    case 2:
        paint_noise(nullptr, x, y / 5 * 5, s);
        return;
    case 3:
        s[0] = (uint8_t)(x + y), s[1] = (uint8_t)(2 * x + 3 * y), s[2] = (uint8_t)(x * y),
        s[3] = (uint8_t)(x ^ y);
        return;
    default:
        s[0] = (uint8_t)((x * x + y * y) / 64), s[1] = (uint8_t)(x / 2 + y),
        s[2] = (uint8_t)(mixed(x / 8, y / 8, 3)), s[3] = (uint8_t)(x * 7);
        return;
    }
}

void paint_flat(picture*, uint32_t, uint32_t, uint8_t* s)
{
    s[0] = 90, s[1] = 140, s[2] = 30, s[3] = 255;
}

void paint_transparent_black(picture*, uint32_t, uint32_t, uint8_t* s)
{
    s[0] = s[1] = s[2] = s[3] = 0;
}

// Colour kept under every alpha, alpha 0 included.
void paint_translucent(picture*, uint32_t x, uint32_t y, uint8_t* s)
{
    s[0] = (uint8_t)(x * 7), s[1] = (uint8_t)(y * 11), s[2] = (uint8_t)(x ^ y),
    s[3] = (uint8_t)((x + 2 * y) % 256);
}

// Two rows of noise in turn: the filtered data repeats well within 32 KiB,
// so a segment that is primed with the data before it finds all of it there.
void paint_two_rows(picture*, uint32_t x, uint32_t y, uint8_t* s)
{
    paint_noise(nullptr, x, y % 2, s);
}

// One row in a hundred of noise over a gentle ramp: mostly none and sub.
void paint_column(picture*, uint32_t x, uint32_t y, uint8_t* s)
{
    if (y % 100 == 7)
        paint_noise(nullptr, x, y, s);
    else
        s[0] = (uint8_t)y, s[1] = (uint8_t)(y / 3), s[2] = 17, s[3] = (uint8_t)(255 - y / 50);
}

picture paint(uint32_t width, uint32_t height, painter paint_sample)
{
    picture p;
    p.width = width;
    p.height = height;
    p.rgba.resize((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            paint_sample(&p, x, y, p.at(x, y));
    return p;
}

// libpng's own writer at level 9, everything else its default: the oracle.
bool write_with_libpng(const picture& p, const std::string& path)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = false;
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 9);
        png_write_info(png, info);
        for (uint32_t y = 0; y < p.height; y++)
            png_write_row(png, &p.rgba[(size_t)y * p.width * 4]);
        png_write_end(png, info);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    return fclose(file) == 0 && written;
}

bool write_with_writer(const picture& p, const std::string& path)
{
    BITMAP* image = create_image(p.width, p.height);
    if (!image)
        return false;
    for (uint32_t y = 0; y < p.height; y++)
        for (uint32_t x = 0; x < p.width; x++) {
            const uint8_t* s = &p.rgba[((size_t)y * p.width + x) * 4];
            set_image_pixel(image, (int)x, (int)y, s[0], s[1], s[2], s[3]);
        }
    const int result = save_png(path.c_str(), image);
    destroy_image(image);
    return result == 0;
}

struct image_data {
    std::vector<uint8_t> stream;      // the IDAT chunks' data joined
    std::vector<size_t> idat_sizes;
    std::vector<uint8_t> inflated;    // filtered rows
    bool one_stream = false;          // inflated to its end, Adler-32 checked, nothing after it
};

image_data read_image_data(const std::string& path)
{
    image_data data;
    for (const png_chunk& chunk : png_chunks(read_bytes(path))) {
        if (chunk.type != "IDAT")
            continue;
        data.stream.insert(data.stream.end(), chunk.data.begin(), chunk.data.end());
        data.idat_sizes.push_back(chunk.data.size());
    }
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return data;
    z.next_in = data.stream.data();
    z.avail_in = (uInt)data.stream.size();
    uint8_t out[65536];
    int result;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        result = inflate(&z, Z_NO_FLUSH);
        data.inflated.insert(data.inflated.end(), out, out + (sizeof out - z.avail_out));
    } while (result == Z_OK);
    data.one_stream = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return data;
}

// The filter type of every row, in the filtered rows of a picture.
std::vector<int> filter_types(const std::vector<uint8_t>& inflated, const picture& p)
{
    std::vector<int> types;
    const size_t row = (size_t)p.width * 4 + 1;
    for (size_t at = 0; at + row <= inflated.size(); at += row)
        types.push_back(inflated[at]);
    return types;
}

class PngStream : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initialise_image_library();
        select_32_bit_depth();
    }
    scratch_folder folder;
};

struct stream_case {
    const char* name;
    uint32_t width, height;
    painter paint_sample;
};

// The lengths of the segments that a stream was deflated in, in filtered
// bytes. Each segment but the last ends with an empty stored block, 00 00 FF
// FF on a byte boundary, after which the inflated length so far is where the
// next segment begins (the same four bytes elsewhere in these fixtures' data
// would show as a joint that is not one, and fail the checks).
std::vector<uint64_t> segment_lengths(const std::vector<uint8_t>& stream)
{
    const uint8_t marker[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::vector<uint64_t> lengths;
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return lengths;
    std::vector<uint8_t> out(1 << 16);
    uint64_t begin = 0;
    const uint8_t* consumed = stream.data();
    auto inflate_to = [&](const uint8_t* end) {
        z.next_in = const_cast<uint8_t*>(consumed);
        z.avail_in = (uInt)(end - consumed);
        int result = Z_OK;
        while (result == Z_OK && z.avail_in > 0) {
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            result = inflate(&z, Z_SYNC_FLUSH);
        }
        consumed = end;
    };
    auto at = std::search(stream.begin(), stream.end(), marker, marker + 4);
    for (; at != stream.end(); at = std::search(at + 4, stream.end(), marker, marker + 4)) {
        inflate_to(&*at + 4);
        lengths.push_back(z.total_out - begin);
        begin = z.total_out;
    }
    inflate_to(stream.data() + stream.size());
    lengths.push_back(z.total_out - begin);
    inflateEnd(&z);
    return lengths;
}

// Checks the writer's file for p against libpng's; the oracle's filtered data
// is returned for checks of the fixture itself.
std::vector<uint8_t> expect_as_libpng_writes(const picture& p, const scratch_folder& folder)
{
    const std::string ours = folder / "ours.png", theirs = folder / "libpng.png";
    unlink(ours.c_str());
    unlink(theirs.c_str());
    EXPECT_TRUE(write_with_writer(p, ours));
    EXPECT_TRUE(write_with_libpng(p, theirs));

    const image_data mine = read_image_data(ours), oracle = read_image_data(theirs);
    EXPECT_TRUE(oracle.one_stream);
    EXPECT_TRUE(mine.one_stream) << "not one zlib stream with its Adler-32";
    EXPECT_TRUE(mine.inflated == oracle.inflated) << "filtered data differs from libpng's";
    // The header: deflate, the window and the level bits as libpng writes them.
    EXPECT_GE(mine.stream.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(mine.stream.begin(), mine.stream.begin() + 2),
              std::vector<uint8_t>(oracle.stream.begin(), oracle.stream.begin() + 2));
    EXPECT_EQ(mine.stream[1] >> 6, 3) << "level bits of the best compression";
    for (size_t i = 0; i + 1 < mine.idat_sizes.size(); i++)
        EXPECT_EQ(mine.idat_sizes[i], 8192u) << "IDAT " << i;
    EXPECT_GE(mine.idat_sizes.back(), 1u);
    EXPECT_LE(mine.idat_sizes.back(), 8192u);

    const uint64_t filtered_size = (uint64_t)p.height * (p.width * 4 + 1);
    if (filtered_size <= png_segment_size) {
        EXPECT_TRUE(read_bytes(ours) == read_bytes(theirs)) << "not byte for byte libpng's file";
    } else {
        // Each joint costs a few bytes; a segment deflated without the data
        // before it costs far more wherever that data repeats.
        const uint64_t joints = segment_lengths(mine.stream).size() - 1;
        EXPECT_LE(mine.stream.size(), oracle.stream.size() + 64 * joints)
            << "libpng's stream has " << oracle.stream.size() << " bytes";
    }

    const decoded_png decoded = decode_png(ours);
    EXPECT_TRUE(decoded.ok);
    EXPECT_TRUE(decoded.rgba == p.rgba) << "pixels differ";
    const program_result check = run_program({"/usr/bin/pngcheck", ours});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    return oracle.inflated;
}

TEST_F(PngStream, FilteredDataIsLibpngsAndTheFileIsLibpngsWithinOneSegment)
{
    const uint32_t tall = (uint32_t)(2 * png_segment_size / 4097 + 300);  // at least two segments
    const stream_case cases[] = {
        {"one pixel", 1, 1, paint_translucent},
        {"one row", 3000, 1, paint_bands},
        {"one column", 1, 3000, paint_column},
        {"every filter type", 97, 150, paint_bands},
        {"flat colour", 300, 200, paint_flat},
        {"transparent black", 64, 64, paint_transparent_black},
        {"translucent", 255, 101, paint_translucent},
        {"small enough for a narrow window", 20, 20, paint_photo},
        {"photo in segments", 1024, tall, paint_photo},
        {"noise in segments", 1024, tall, paint_noise},
        {"data that repeats across segments", 1000, tall, paint_two_rows},
        {"flat colour in segments", 1024, tall, paint_flat},
        {"rows wider than a segment's share", 70000, 10, paint_bands},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        const picture p = paint(c.width, c.height, c.paint_sample);
        const std::vector<uint8_t> oracle = expect_as_libpng_writes(p, folder);
        if (std::string(c.name) == "every filter type") {
            const std::vector<int> types = filter_types(oracle, p);
            for (int type = 0; type < 5; type++)
                EXPECT_NE(std::count(types.begin(), types.end(), type), 0)
                    << "the fixture never makes libpng choose filter type " << type;
        }
    }
}

TEST_F(PngStream, SegmentsOfTheDataShortenTowardsItsEnd)
{
    const size_t segment = png_segment_size, near_zero_segment = 2 * png_segment_size;
    // Filtered rows of 4097 bytes: three segments and a half, and eighteen.
    const uint32_t short_image = (uint32_t)(7 * segment / 2 / 4097 + 1);
    const uint32_t long_image = (uint32_t)(18 * segment / 4097);
    struct segmenting_case {
        const char* name;
        uint32_t width, height;
        painter paint_sample;
    };
    const segmenting_case shortened[] = {
        {"photo", 1024, short_image, paint_photo},
        {"long photo", 1024, long_image, paint_photo},
        {"noise a little too long for one segment", 1, 262145, paint_noise},
    };
    for (const segmenting_case& c : shortened) {
        SCOPED_TRACE(c.name);
        const picture p = paint(c.width, c.height, c.paint_sample);
        ASSERT_TRUE(write_with_writer(p, folder / "ours.png"));
        const image_data data = read_image_data(folder / "ours.png");
        const std::vector<uint64_t> lengths = segment_lengths(data.stream);
        unlink((folder / "ours.png").c_str());
        ASSERT_GE(lengths.size(), 2u);
        EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), (uint64_t)0),
                  (uint64_t)c.height * (c.width * 4 + 1));
        // The last wave is short: no segment among the last eight (all but
        // the first where there are fewer) is over a quarter of the full
        // length, and after the first short one (which may be a rest), none
        // is longer than the one before it.
        for (size_t i = lengths.size() > 8 ? lengths.size() - 8 : 1; i < lengths.size(); i++)
            EXPECT_LE(lengths[i], segment / 4) << "segment " << i;
        const auto first_short = std::find_if(lengths.begin(), lengths.end(),
                                              [&](uint64_t length) { return length < segment; });
        ASSERT_NE(first_short, lengths.end());
        EXPECT_TRUE(std::is_sorted(first_short + 1, lengths.end(), std::greater<uint64_t>()));
        for (uint64_t length : lengths)
            EXPECT_LE(length, segment + segment / 4);
    }

    // Data that filters to near 0 keeps its longer segments to the end, and a
    // rest of up to a quarter stays in the last; an image of at most a
    // segment and a quarter is one segment.
    struct plan_case {
        const char* name;
        uint32_t width, height;
        painter paint_sample;
        std::vector<uint64_t> lengths;
    };
    const uint64_t tall = (uint64_t)short_image * 4097;
    const plan_case plans[] = {
        {"flat colour", 1024, short_image, paint_flat, {near_zero_segment, tall - near_zero_segment}},
        {"transparent black", 1024, short_image, paint_transparent_black,
         {near_zero_segment, tall - near_zero_segment}},
        {"flat colour of a segment and a quarter at most", 1024,
         (uint32_t)(5 * near_zero_segment / 4 / 4097), paint_flat,
         {(uint64_t)(5 * near_zero_segment / 4 / 4097) * 4097}},
        // Rows of 9 bytes: two segments and exactly a quarter.
        {"flat colour with a rest of exactly a quarter", 2, (uint32_t)(9 * near_zero_segment / 4 / 9),
         paint_flat, {near_zero_segment, near_zero_segment + near_zero_segment / 4}},
        {"photo a little over one segment", 512, 512, paint_photo, {512 * 2049}},
        {"noise of exactly a segment and a quarter", 1, 262144, paint_noise, {262144 * 5}},
    };
    for (const plan_case& c : plans) {
        SCOPED_TRACE(c.name);
        const picture p = paint(c.width, c.height, c.paint_sample);
        ASSERT_TRUE(write_with_writer(p, folder / "ours.png"));
        EXPECT_EQ(segment_lengths(read_image_data(folder / "ours.png").stream), c.lengths);
        if (c.lengths.size() == 1) {
            ASSERT_TRUE(write_with_libpng(p, folder / "libpng.png"));
            EXPECT_TRUE(read_bytes(folder / "ours.png") == read_bytes(folder / "libpng.png"))
                << "one segment, yet not byte for byte libpng's file";
            unlink((folder / "libpng.png").c_str());
        }
        unlink((folder / "ours.png").c_str());
    }
}

// The writer's output for p in a child process whose cores are the first count.
std::vector<uint8_t> written_on_cores(const picture& p, int count, const std::string& path)
{
    unlink(path.c_str());
    const int status = run_in_child([&] {
        cpu_set_t available, chosen;
        if (sched_getaffinity(0, sizeof available, &available) != 0)
            return 3;
        CPU_ZERO(&chosen);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; cpu++) {
            if (CPU_ISSET(cpu, &available)) {
                CPU_SET(cpu, &chosen);
                taken++;
            }
        }
        if (sched_setaffinity(0, sizeof chosen, &chosen) != 0)
            return 4;
        return write_with_writer(p, path) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << count << " cores";
    return read_bytes(path);
}

TEST_F(PngStream, SameBytesOnOneTwoAndEveryCore)
{
    cpu_set_t available;
    ASSERT_EQ(sched_getaffinity(0, sizeof available, &available), 0);
    const int cores = CPU_COUNT(&available);
    if (cores < 2)
        GTEST_SKIP() << "one core: there is no second thread to compare with";
    const picture p = paint(800, (uint32_t)(3 * png_segment_size / 3201), paint_bands);
    const std::vector<uint8_t> alone = written_on_cores(p, 1, folder / "one.png");
    ASSERT_FALSE(alone.empty());
    EXPECT_TRUE(written_on_cores(p, 2, folder / "two.png") == alone);
    EXPECT_TRUE(written_on_cores(p, cores, folder / "all.png") == alone);
    EXPECT_TRUE(decode_png(folder / "one.png").rgba == p.rgba);
}

}  // namespace
