// The thumbnailer run as the thumbnail services run it: the preview's size
// and pixels, the alpha rule shared with the converter, refusals, and the
// output file it writes over.
#include "tests/png_reading.h"
#include "tools/project_builder.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct colour {
    uint8_t red, green, blue, alpha;
};

bool operator==(const colour& a, const colour& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

std::ostream& operator<<(std::ostream& out, const colour& c)
{
    return out << "(" << +c.red << ", " << +c.green << ", " << +c.blue << ", " << +c.alpha << ")";
}

// The stored bytes (B G R A) of these pixels, rows top to bottom.
std::vector<uint8_t> stored(const std::vector<colour>& pixels)
{
    std::vector<uint8_t> bytes;
    for (const colour& c : pixels)
        bytes.insert(bytes.end(), {c.blue, c.green, c.red, c.alpha});
    return bytes;
}

project_layout opaque_layer(uint32_t width, uint32_t height, const std::vector<colour>& pixels)
{
    project_layout layout;
    layout.width = width;
    layout.height = height;
    layout.pixels = stored(pixels);
    layout.opacity_bits = float_bits(1.0f);
    return layout;
}

std::vector<colour> pixels_of(const decoded_png& png)
{
    std::vector<colour> pixels;
    for (size_t at = 0; at + 4 <= png.rgba.size(); at += 4)
        pixels.push_back({png.rgba[at], png.rgba[at + 1], png.rgba[at + 2], png.rgba[at + 3]});
    return pixels;
}

program_result run_thumbnailer(const std::vector<std::string>& arguments,
                               const program_options& options = program_options())
{
    std::vector<std::string> command = {THUMBNAILER_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, options);
}

struct preview_run {
    program_result result;
    decoded_png png;
};

// Writes the project into folder and previews it at size.
preview_run preview_of(const scratch_folder& folder, const project_layout& layout, uint32_t size)
{
    const std::string input = folder / "project", output = folder / "preview.png";
    EXPECT_TRUE(write_bytes(input, build_project(layout)));
    preview_run run;
    run.result = run_thumbnailer({"-s", std::to_string(size), input, output});
    run.png = decode_png(output);
    return run;
}

// Averages whose values are worked out by hand: the weights are the canvas
// area under each preview pixel, the mean is taken in premultiplied alpha.
struct averaging_case {
    const char* name;
    uint32_t width, height;
    std::vector<colour> pixels;  // rows top to bottom
    uint32_t size;
    uint32_t preview_width, preview_height;
    std::vector<colour> expected;
};

void PrintTo(const averaging_case& c, std::ostream* out)
{
    *out << c.name;
}

class ThumbnailerAveraging : public ::testing::TestWithParam<averaging_case> {};

TEST_P(ThumbnailerAveraging, GivesTheHandWorkedPixels)
{
    const averaging_case& c = GetParam();
    scratch_folder folder;
    const preview_run run = preview_of(folder, opaque_layer(c.width, c.height, c.pixels), c.size);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    ASSERT_TRUE(run.png.ok);
    EXPECT_EQ(run.png.width, c.preview_width);
    EXPECT_EQ(run.png.height, c.preview_height);
    EXPECT_EQ(pixels_of(run.png), c.expected);
}

const colour red_9 = {9, 0, 0, 255}, red_18 = {18, 0, 0, 255}, red_27 = {27, 0, 0, 255},
             red_36 = {36, 0, 0, 255}, red_45 = {45, 0, 0, 255}, red_54 = {54, 0, 0, 255},
             red_63 = {63, 0, 0, 255}, red_72 = {72, 0, 0, 255}, red_81 = {81, 0, 0, 255};

INSTANTIATE_TEST_SUITE_P(
    Preview, ThumbnailerAveraging,
    ::testing::Values(
        // (200·255 + 0·85) / 340 = 150, (100·255) / 340 = 75, (250·85) / 340 = 62.5,
        // alpha (255 + 85) / 2 = 170. A straight mean would give (100, 50, 125).
        averaging_case{"translucent_and_opaque", 2, 1, {{200, 100, 0, 255}, {0, 0, 250, 85}}, 1,
                       1, 1, {{150, 75, 63, 170}}},
        // Boxes of 2.5 pixels: (2·10 + 2·20 + 255) / 5 = 63, (255 + 2·40 + 2·50) / 5 = 87.
        averaging_case{"boxes_straddle_a_pixel_across", 5, 1,
                       {{10, 0, 0, 255}, {20, 0, 0, 255}, {255, 0, 0, 255}, {40, 0, 0, 255},
                        {50, 0, 0, 255}},
                       2, 2, 1, {{63, 0, 0, 255}, {87, 0, 0, 255}}},
        // Boxes of 1.5 x 1.5 pixels, weights 4, 2, 2, 1 in ninths:
        // (4·9 + 2·18 + 2·36 + 45) / 9 = 21, and likewise 33, 57, 69.
        averaging_case{"boxes_straddle_pixels_both_ways", 3, 3,
                       {red_9, red_18, red_27, red_36, red_45, red_54, red_63, red_72, red_81}, 2,
                       2, 2, {{21, 0, 0, 255}, {33, 0, 0, 255}, {57, 0, 0, 255}, {69, 0, 0, 255}}},
        // The transparent centre lends its red nothing but takes its ninth of alpha:
        // (4·9 + 2·18 + 2·36) / 8 = 18, 31.5, 58.5, 72; alpha 8·255 / 9 = 226.7.
        averaging_case{"transparent_centre_adds_no_colour", 3, 3,
                       {red_9, red_18, red_27, red_36, {255, 0, 0, 0}, red_54, red_63, red_72,
                        red_81},
                       2, 2, 2,
                       {{18, 0, 0, 227}, {32, 0, 0, 227}, {59, 0, 0, 227}, {72, 0, 0, 227}}},
        // Halves round up: red 0.5, and alpha 127.5 with the colour of its one visible pixel.
        averaging_case{"halves_round_up", 4, 1,
                       {{0, 0, 0, 255}, {1, 0, 0, 255}, {7, 8, 9, 255}, {200, 200, 200, 0}}, 2,
                       2, 1, {{1, 0, 0, 255}, {7, 8, 9, 128}}},
        // Thirds round to the nearest: 1/3 down, 2/3 up.
        averaging_case{"thirds_round_to_the_nearest", 6, 1,
                       {{0, 0, 0, 255}, {0, 0, 0, 255}, {1, 0, 0, 255}, {0, 0, 0, 255},
                        {1, 0, 0, 255}, {1, 0, 0, 255}},
                       2, 2, 1, {{0, 0, 0, 255}, {1, 0, 0, 255}}},
        // Down as across: a canvas row straddles the two preview rows, and the
        // rows wholly inside one are added together before they are weighted.
        averaging_case{"boxes_straddle_a_pixel_down", 1, 5,
                       {{10, 0, 0, 255}, {20, 0, 0, 255}, {255, 0, 0, 255}, {40, 0, 0, 255},
                        {50, 0, 0, 255}},
                       2, 1, 2, {{63, 0, 0, 255}, {87, 0, 0, 255}}},
        // Three rows each, the second preview row starting where the first ends.
        averaging_case{"thirds_down_round_to_the_nearest", 1, 6,
                       {{0, 0, 0, 255}, {0, 0, 0, 255}, {1, 0, 0, 255}, {0, 0, 0, 255},
                        {1, 0, 0, 255}, {1, 0, 0, 255}},
                       2, 1, 2, {{0, 0, 0, 255}, {1, 0, 0, 255}}},
        averaging_case{"transparent_everywhere_is_black", 2, 1,
                       {{9, 9, 9, 0}, {200, 100, 50, 0}}, 1, 1, 1, {{0, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The preview's size: the longer side becomes SIZE, the shorter one is rounded
// to the nearest pixel (halves up) and kept at 1 or more; never enlarged.
struct size_case {
    uint32_t width, height, size;
    uint32_t preview_width, preview_height;
};

void PrintTo(const size_case& c, std::ostream* out)
{
    *out << c.width << " x " << c.height << " at " << c.size;
}

class ThumbnailerSize : public ::testing::TestWithParam<size_case> {};

TEST_P(ThumbnailerSize, FitsTheSquareWithTheAspectRatio)
{
    const size_case& c = GetParam();
    // One translucent colour everywhere: every preview pixel must be exactly
    // that colour, which it is only when each box's weights add up to its area.
    const colour tint = {10, 200, 90, 200};
    scratch_folder folder;
    const std::vector<colour> pixels((size_t)c.width * c.height, tint);
    const preview_run run = preview_of(folder, opaque_layer(c.width, c.height, pixels), c.size);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_TRUE(run.png.ok);
    EXPECT_EQ(run.png.width, c.preview_width);
    EXPECT_EQ(run.png.height, c.preview_height);
    EXPECT_EQ(pixels_of(run.png),
              std::vector<colour>((size_t)c.preview_width * c.preview_height, tint));
}

INSTANTIATE_TEST_SUITE_P(
    Preview, ThumbnailerSize,
    ::testing::Values(size_case{1000, 10, 128, 128, 1},  // 1.28 rounds down
                      size_case{10, 1000, 128, 1, 128},
                      size_case{256, 3, 128, 128, 2},     // 1.5 rounds up
                      size_case{1000, 1, 128, 128, 1},    // 0.128, kept at 1
                      size_case{300, 150, 128, 128, 64},
                      size_case{257, 100, 256, 256, 100},  // 99.6
                      size_case{3, 2, 256, 3, 2},          // never enlarged
                      size_case{256, 256, 256, 256, 256},
                      size_case{2, 2, 1, 1, 1},
                      size_case{5000, 1, 4096, 4096, 1}),  // the largest size
    [](const auto& info) {
        const size_case& c = info.param;
        return std::to_string(c.width) + "x" + std::to_string(c.height) + "_at_" +
               std::to_string(c.size);
    });

// A canvas that fits keeps its size, and its pixels are the converter's: the
// same alpha rule from the layer opacity, colours unchanged where visible.
class ThumbnailerOpacity : public ::testing::TestWithParam<float> {};

TEST_P(ThumbnailerOpacity, IsAppliedAsTheConverterAppliesIt)
{
    const std::vector<colour> pixels = {{0x30, 0x20, 0x10, 255}, {0xFF, 0, 0, 128},
                                        {1, 2, 3, 231},          {4, 5, 6, 1},
                                        {7, 8, 9, 0},            {250, 251, 252, 3}};
    project_layout layout = opaque_layer(3, 2, pixels);
    layout.opacity_bits = float_bits(GetParam());
    scratch_folder folder;
    const preview_run preview = preview_of(folder, layout, 256);
    ASSERT_EQ(preview.result.status, 0) << preview.result.err;
    ASSERT_TRUE(preview.png.ok);

    const program_result converted = run_program({QUILLORY_PATH, folder / "project"});
    ASSERT_EQ(converted.status, 0) << converted.out;
    const decoded_png conversion = decode_png(folder / "project.png");
    ASSERT_TRUE(conversion.ok);
    ASSERT_EQ(preview.png.width, 3u);
    ASSERT_EQ(preview.png.height, 2u);
    ASSERT_EQ(conversion.width, 3u);
    ASSERT_EQ(conversion.height, 2u);

    const std::vector<colour> previewed = pixels_of(preview.png);
    std::vector<colour> expected = pixels_of(conversion);
    for (colour& c : expected) {
        if (c.alpha == 0)
            c = {0, 0, 0, 0};
    }
    EXPECT_EQ(previewed, expected);
}

INSTANTIATE_TEST_SUITE_P(Preview, ThumbnailerOpacity,
                         ::testing::Values(1.0f, 0.5f, 0.25f, 0.0f, std::nanf("")),
                         [](const auto& info) {
                             const float p = info.param;
                             return std::isnan(p) ? std::string("nan")
                                                  : "opacity_" + std::to_string((int)(p * 100));
                         });

TEST(Thumbnailer, OpacityFollowsTheConvertersRuleInWorkedCases)
{
    // 0.5 turns 255 into 127 and 128 into 64; the opacity with the bits
    // 3F0DDA52 turns 231 into 127, where a single-precision product gives 128.
    struct worked {
        uint32_t opacity_bits;
        uint8_t stored_alpha, alpha;
    };
    for (const worked& w : {worked{0x3F000000, 255, 127}, worked{0x3F000000, 128, 64},
                            worked{0x3F0DDA52, 231, 127}, worked{0x7FC00000, 255, 0}}) {
        project_layout layout = opaque_layer(1, 1, {{100, 50, 25, w.stored_alpha}});
        layout.opacity_bits = w.opacity_bits;
        scratch_folder folder;
        const preview_run run = preview_of(folder, layout, 128);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.png.rgba.size(), 4u);
        EXPECT_EQ(run.png.rgba[3], w.alpha) << std::hex << w.opacity_bits << " " << +w.stored_alpha;
    }
}

// The one line of a refusal, with control characters shown as '?'.
std::string refusal_line(const std::string& path, const std::string& reason)
{
    std::string shown = path;
    for (char& c : shown) {
        if ((unsigned char)c < 0x20)
            c = '?';
    }
    return "quillory-thumbnailer: " + shown + ": " + reason + "\n";
}

const char not_a_project[] = "not an ArtPaint 2.0 project file";
const char not_one_layer[] = "not a single-layer project (merge its layers in ArtPaint)";
const char corrupted[] = "corrupted project: its sizes or its layer opacity are not valid";
const char empty_canvas[] = "the canvas is empty";

struct refusal_case {
    const char* name;
    std::function<void(project_layout&)> change;  // null: no project is written
    const char* reason;
    std::string file_name = "project";
};

void PrintTo(const refusal_case& c, std::ostream* out)
{
    *out << c.name;
}

class ThumbnailerRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ThumbnailerRefusal, ExitsWithOneLineAndNoOutput)
{
    const refusal_case& c = GetParam();
    scratch_folder folder;
    const std::string input = folder / c.file_name, output = folder / "preview.png";
    if (c.change) {
        project_layout layout;
        c.change(layout);
        ASSERT_TRUE(write_bytes(input, build_project(layout)));
    }
    const std::vector<std::string> before = folder_entries(folder.path);
    const program_result run = run_thumbnailer({"-s", "128", input, output});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal_line(input, c.reason));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(folder_entries(folder.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Preview, ThumbnailerRefusal,
    ::testing::Values(
        refusal_case{"missing_input", nullptr, "cannot open: No such file or directory"},
        refusal_case{"wrong_identification",
                     [](project_layout& l) { l.identification[7] = 0x02; }, not_a_project},
        refusal_case{"header_incomplete", [](project_layout& l) { l.cut_to = 87; },
                     not_a_project},
        refusal_case{"two_layers", [](project_layout& l) { l.layer_count = 2; }, not_one_layer},
        refusal_case{"no_layer", [](project_layout& l) { l.layer_count = 0; }, not_one_layer},
        refusal_case{"layer_narrower_than_canvas", [](project_layout& l) { l.layer_width = 1; },
                     corrupted},
        refusal_case{"opacity_above_one",
                     [](project_layout& l) { l.opacity_bits = float_bits(std::nextafterf(1, 2)); },
                     corrupted},
        refusal_case{"opacity_cut_off",
                     [](project_layout& l) {
                         l.cut_to = 114;
                         l.body_length = 114 - 60;
                     },
                     corrupted},
        refusal_case{"zero_width",
                     [](project_layout& l) {
                         l.width = 0;
                         l.pixels.clear();
                     },
                     empty_canvas},
        refusal_case{"zero_height",
                     [](project_layout& l) {
                         l.height = 0;
                         l.pixels.clear();
                     },
                     empty_canvas},
        refusal_case{"line_break_in_the_name",
                     [](project_layout& l) { l.identification[0] = 0; }, not_a_project,
                     "line\nbreak"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path is shown on one line that cannot drive a terminal: every control
// character, as a UTF-8 character or as a lone byte a terminal could read as
// one, becomes '?'; every other character and byte is shown as it is.
TEST(Thumbnailer, ControlCharactersInAPathAreShownAsQuestionMarks)
{
    struct shown_case {
        std::string name, shown;
    };
    const shown_case cases[] = {
        {"tab\there", "tab?here"},
        {"line\nbreak\r", "line?break?"},
        {"escape\x1b[2J\x01", "escape?[2J?"},
        {"delete\x7f", "delete?"},
        {"c1 as utf-8 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 as utf-8 ? ? ? ?"},
        {"lone \x9b" "2J \x80 \x9f", "lone ?2J ? ?"},
        {"kept \xc2\xa0 \xe2\x80\x99 \xf0\x9f\x8e\xa8 \xc3\xa9",
         "kept \xc2\xa0 \xe2\x80\x99 \xf0\x9f\x8e\xa8 \xc3\xa9"},
        // Not UTF-8, read byte by byte: an overlong form, a surrogate, a cut character.
        {"overlong \xc0\x9b surrogate \xed\xa0\x80 cut \xe2\x80",
         "overlong \xc0? surrogate \xed\xa0? cut \xe2?"},
        {"high \xff \xa0 \xc3", "high \xff \xa0 \xc3"},
    };
    scratch_folder folder;
    for (const shown_case& c : cases) {
        const program_result run =
            run_thumbnailer({"-s", "128", folder / c.name, folder / "preview.png"});
        EXPECT_EQ(run.status, 1) << c.shown;
        EXPECT_EQ(run.err, "quillory-thumbnailer: " + folder.path + "/" + c.shown +
                               ": cannot open: No such file or directory\n");
    }
}

TEST(Thumbnailer, FifoIsRefusedWithoutWaitingForAWriter)
{
    scratch_folder folder;
    ASSERT_EQ(mkfifo((folder / "project").c_str(), 0644), 0);
    const program_result run =
        run_thumbnailer({"-s", "128", folder / "project", folder / "preview.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal_line(folder / "project", not_a_project));
    EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"project"});
}

// The project is accepted, then cut short as its first row is about to be
// read, or to half of its pixels while they are read (4 MiB take several
// reads): refused like any other, with nothing written.
TEST(Thumbnailer, ProjectCutShortWhileReadIsRefused)
{
    const project_layout layout =
        opaque_layer(1024, 1024, std::vector<colour>(1024 * 1024, {1, 2, 3, 255}));
    for (const shrink_moment& c : moments_a_project_shrinks()) {
        SCOPED_TRACE(c.name);
        scratch_folder folder;
        ASSERT_TRUE(write_bytes(folder / "project", build_project(layout)));
        program_options options;
        options.environment = shim_preloaded(FAULT_SHIM_PATH);
        options.environment.insert(options.environment.end(), c.settings.begin(), c.settings.end());
        const program_result run =
            run_thumbnailer({"-s", "128", folder / "project", folder / "preview.png"}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  refusal_line(folder / "project",
                               "cannot read the pixels: the file ended early or a read failed"));
        EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"project"});
        EXPECT_EQ(read_bytes(folder / "project").size(), c.cut_to) << "the cut did not happen";
    }
}

TEST(Thumbnailer, RefusalLeavesAnExistingOutputAsItWas)
{
    scratch_folder folder;
    project_layout layout;
    layout.layer_count = 2;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(layout)));
    const std::vector<uint8_t> earlier(5000, 0x5A);
    ASSERT_TRUE(write_bytes(folder / "preview.png", earlier));
    const program_result run =
        run_thumbnailer({"-s", "128", folder / "project", folder / "preview.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_bytes(folder / "preview.png"), earlier);
}

// Arguments of any other form: status 2, one line, nothing written.
struct arguments_case {
    const char* name;
    std::vector<std::string> arguments;  // INPUT and OUTPUT stand for the paths
    std::string error;
};

void PrintTo(const arguments_case& c, std::ostream* out)
{
    *out << c.name;
}

class ThumbnailerArguments : public ::testing::TestWithParam<arguments_case> {};

TEST_P(ThumbnailerArguments, AreRefusedWithUsageStatus)
{
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(project_layout())));
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        if (argument == "INPUT")
            argument = folder / "project";
        else if (argument == "OUTPUT")
            argument = folder / "preview.png";
    }
    const program_result run = run_thumbnailer(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, GetParam().error);
    EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"project"});
}

const std::string usage = "usage: quillory-thumbnailer -s SIZE INPUT OUTPUT\n";

std::string bad_size(const std::string& shown)
{
    return "quillory-thumbnailer: the size \"" + shown + "\" is not a whole number from 1 to 4096\n";
}

INSTANTIATE_TEST_SUITE_P(
    Preview, ThumbnailerArguments,
    ::testing::Values(
        arguments_case{"none", {}, usage},
        arguments_case{"no_output", {"-s", "128", "INPUT"}, usage},
        arguments_case{"one_too_many", {"-s", "128", "INPUT", "OUTPUT", "OUTPUT"}, usage},
        arguments_case{"other_option", {"-x", "128", "INPUT", "OUTPUT"}, usage},
        arguments_case{"size_last", {"INPUT", "OUTPUT", "-s", "128"}, usage},
        arguments_case{"size_zero", {"-s", "0", "INPUT", "OUTPUT"}, bad_size("0")},
        arguments_case{"size_above_largest", {"-s", "4097", "INPUT", "OUTPUT"}, bad_size("4097")},
        arguments_case{"size_with_letters", {"-s", "12a", "INPUT", "OUTPUT"}, bad_size("12a")},
        arguments_case{"size_negative", {"-s", "-1", "INPUT", "OUTPUT"}, bad_size("-1")},
        arguments_case{"size_signed", {"-s", "+128", "INPUT", "OUTPUT"}, bad_size("+128")},
        arguments_case{"size_spaced", {"-s", " 128", "INPUT", "OUTPUT"}, bad_size(" 128")},
        arguments_case{"size_empty", {"-s", "", "INPUT", "OUTPUT"}, bad_size("")},
        arguments_case{"size_overflowing", {"-s", "4294967424", "INPUT", "OUTPUT"},
                       bad_size("4294967424")},
        arguments_case{"size_with_line_break", {"-s", "12\n8", "INPUT", "OUTPUT"},
                       bad_size("12?8")}),
    [](const auto& info) { return std::string(info.param.name); });

uint32_t noise(uint32_t x, uint32_t y)
{
    uint32_t state = x * 2654435761u ^ (y * 40503u + 12345u);
    state ^= state >> 13;
    state *= 0x5bd1e995u;
    return state ^ state >> 15;
}

// A preview whose PNG is far larger than a few pages: noise does not compress.
project_layout noise_project()
{
    project_layout layout;
    layout.width = 256;
    layout.height = 256;
    layout.pixels = pixel_bytes(256, 256, noise);
    return layout;
}

// A caller such as tumbler holds OUTPUT open and reads the preview through
// that descriptor, so the file itself is rewritten, not replaced.
TEST(ThumbnailerOutput, IsRewrittenInPlaceOverWhatWasThere)
{
    scratch_folder folder;
    const std::string output = folder / "preview.png";
    ASSERT_TRUE(write_bytes(output, std::vector<uint8_t>(1 << 20, 0x5A)));
    const int held = open(output.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    const preview_run run = preview_of(folder, noise_project(), 256);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_TRUE(run.png.ok);
    EXPECT_EQ(run.png.width, 256u);

    const std::vector<uint8_t> written = read_bytes(output);
    std::vector<uint8_t> through_held(written.size() + 1);
    const ssize_t length = pread(held, through_held.data(), through_held.size(), 0);
    close(held);
    ASSERT_EQ(length, (ssize_t)written.size());
    through_held.resize((size_t)length);
    EXPECT_EQ(through_held, written);
    // No trailing bytes of the old content: the last chunk is the end.
    const std::vector<png_chunk> chunks = png_chunks(written);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().type, "IEND");
}

uint32_t smooth(uint32_t x, uint32_t y)
{
    return 0xFF000000u | (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x + y) / 2 & 0xFF);
}

// Previews are cached: the image data is deflated at the fastest level, which
// the zlib stream's header records in its FLEVEL bits (0: levels 0 and 1), and
// is compressed, not stored as level 0 would: a smooth picture shrinks to a
// small part of its rows' bytes.
TEST(ThumbnailerOutput, IsCompressedAtTheFastestLevel)
{
    scratch_folder folder;
    project_layout layout;
    layout.width = 256;
    layout.height = 256;
    layout.pixels = pixel_bytes(256, 256, smooth);
    const preview_run run = preview_of(folder, layout, 256);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::vector<png_chunk> chunks = png_chunks(read_bytes(folder / "preview.png"));
    size_t compressed = 0;
    std::vector<uint8_t> first_data;
    for (const png_chunk& chunk : chunks) {
        if (chunk.type != "IDAT")
            continue;
        if (first_data.empty())
            first_data = chunk.data;
        compressed += chunk.data.size();
    }
    ASSERT_GE(first_data.size(), 2u);
    EXPECT_EQ(first_data[1] >> 6, 0);
    const size_t rows = 256 * (1 + 256 * 4);
    EXPECT_LT(compressed, rows / 4) << "stored, not compressed";
}

TEST(ThumbnailerOutput, IsCreatedWithThePermissionsTheUmaskLeaves)
{
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(project_layout())));
    program_options options;
    options.setup = [] {
        umask(027);
        return 0;
    };
    const program_result run =
        run_thumbnailer({"-s", "128", folder / "project", folder / "preview.png"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat status;
    ASSERT_EQ(stat((folder / "preview.png").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(ThumbnailerOutput, InAMissingFolderIsReportedByItsPath)
{
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(project_layout())));
    const std::string output = folder / "missing/preview.png";
    const program_result run = run_thumbnailer({"-s", "128", folder / "project", output});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal_line(output, "cannot create: No such file or directory"));
    EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"project"});
}

// OUTPUT that is not a regular file of its own is refused without waiting,
// and nothing is written through it: the folder, the project and whatever a
// link points to stay exactly as they were.
struct refused_output_case {
    const char* name;
    // Makes what stands at OUTPUT and gives its path; a descriptor to close
    // afterwards goes to held.
    std::function<std::string(const scratch_folder&, int* held)> make;
    const char* reason;
};

void PrintTo(const refused_output_case& c, std::ostream* out)
{
    *out << c.name;
}

class ThumbnailerRefusedOutput : public ::testing::TestWithParam<refused_output_case> {};

TEST_P(ThumbnailerRefusedOutput, IsLeftAsItIs)
{
    const refused_output_case& c = GetParam();
    scratch_folder folder;
    const project_layout layout = opaque_layer(2, 1, {{1, 2, 3, 255}, {4, 5, 6, 255}});
    ASSERT_TRUE(write_bytes(folder / "project", build_project(layout)));
    ASSERT_TRUE(write_bytes(folder / "target", std::vector<uint8_t>(100, 0x5A)));
    int held = -1;
    const std::string output = c.make(folder, &held);
    const std::vector<std::string> before = folder_snapshot(folder.path);
    const program_result run = run_thumbnailer({"-s", "128", folder / "project", output});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal_line(output, std::string("cannot open: ") + c.reason));
    EXPECT_EQ(folder_snapshot(folder.path), before);
    if (held >= 0) {
        char byte;
        EXPECT_LE(read(held, &byte, 1), 0) << "written into the FIFO";
        close(held);
    }
}

const char link_refused[] = "it is a symbolic link, which is not followed";
const char not_regular[] = "not a regular file";
const char the_project[] = "it is the project file itself";

INSTANTIATE_TEST_SUITE_P(
    Preview, ThumbnailerRefusedOutput,
    ::testing::Values(
        refused_output_case{"link_to_a_file",
                            [](const scratch_folder& f, int*) {
                                EXPECT_EQ(symlink("target", (f / "preview.png").c_str()), 0);
                                return f / "preview.png";
                            },
                            link_refused},
        refused_output_case{"dangling_link",
                            [](const scratch_folder& f, int*) {
                                EXPECT_EQ(symlink("missing", (f / "preview.png").c_str()), 0);
                                return f / "preview.png";
                            },
                            link_refused},
        refused_output_case{"fifo_without_reader",
                            [](const scratch_folder& f, int*) {
                                mkfifo((f / "preview.png").c_str(), 0644);
                                return f / "preview.png";
                            },
                            not_regular},
        refused_output_case{"fifo_with_a_reader",
                            [](const scratch_folder& f, int* held) {
                                mkfifo((f / "preview.png").c_str(), 0644);
                                *held = open((f / "preview.png").c_str(), O_RDONLY | O_NONBLOCK);
                                return f / "preview.png";
                            },
                            not_regular},
        refused_output_case{"device",
                            [](const scratch_folder&, int*) { return std::string("/dev/null"); },
                            not_regular},
        refused_output_case{"folder",
                            [](const scratch_folder& f, int*) {
                                mkdir((f / "preview.png").c_str(), 0755);
                                return f / "preview.png";
                            },
                            "Is a directory"},
        refused_output_case{"the_project_itself",
                            [](const scratch_folder& f, int*) { return f / "project"; },
                            the_project},
        refused_output_case{"a_hard_link_to_the_project",
                            [](const scratch_folder& f, int*) {
                                EXPECT_EQ(
                                    link((f / "project").c_str(), (f / "preview.png").c_str()), 0);
                                return f / "preview.png";
                            },
                            the_project}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that fails part-way, under a file-size limit (the limit's signal
// ignored, so that the write reports it; on a file system that reserves no
// space, since tmpfs refuses the reservation itself past the limit) or on a
// file system that takes no bytes: the one line, status 1, and never part of
// a PNG: a file the run created is removed, an existing one is left empty.
TEST(ThumbnailerOutput, FailedWriteLeavesNoPartOfAPng)
{
    struct failure_case {
        const char* name;
        std::vector<std::string> environment;
        long file_size_limit;  // bytes, when not 0
        const char* reason;
    };
    const failure_case cases[] = {
        {"file_size_limit",
         shim_preloaded(FAULT_SHIM_PATH, {"NO_RESERVATION=1"}),
         8192,
         "cannot write: File too large"},
        {"writes_take_no_bytes",
         shim_preloaded(FAULT_SHIM_PATH, {"ZERO_WRITES=1"}),
         0,
         "cannot write: Input/output error"},
    };
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(noise_project())));
    const std::string output = folder / "preview.png";
    for (const failure_case& c : cases) {
        for (bool output_existed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (output_existed ? ", output existed" : ", no output before"));
            if (output_existed) {
                ASSERT_TRUE(write_bytes(output, std::vector<uint8_t>(3000, 0x5A)));
            }
            program_options options;
            options.environment = c.environment;
            const long limit = c.file_size_limit;
            options.setup = [limit] {
                const struct rlimit size_limit = {(rlim_t)limit, (rlim_t)limit};
                return limit == 0 ? 0 : setrlimit(RLIMIT_FSIZE, &size_limit);
            };
            const program_result run =
                run_thumbnailer({"-s", "256", folder / "project", output}, options);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, refusal_line(output, c.reason));
            if (output_existed) {
                EXPECT_EQ(read_bytes(output).size(), 0u);
                EXPECT_TRUE(entry_exists(output));
            } else {
                EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"project"});
            }
            unlink(output.c_str());
        }
    }
}

// Where files cannot be truncated (FUSE's FAT), a file the run creates holds
// only what was written and is not truncated: the preview is made all the same.
TEST(ThumbnailerOutput, NewFileIsNotTruncated)
{
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(noise_project())));
    program_options options;
    options.environment = shim_preloaded(FAULT_SHIM_PATH, {"NO_TRUNCATE=1"});
    const program_result run =
        run_thumbnailer({"-s", "256", folder / "project", folder / "preview.png"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const decoded_png png = decode_png(folder / "preview.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 256u);
}

// Standard error a pipe that nobody reads: the report cannot be written, and
// the status still says what happened.
TEST(Thumbnailer, StatusHoldsWhenStandardErrorHasNoReader)
{
    struct status_case {
        std::vector<std::string> arguments;  // INPUT stands for the project's path
        int status;
    };
    const status_case cases[] = {
        {{"-s", "128", "INPUT", "preview.png"}, 0},
        {{"-s", "128", "missing", "preview.png"}, 1},
        {{"-s", "128", "INPUT", "missing-folder/preview.png"}, 1},
        {{"-s", "0", "INPUT", "preview.png"}, 2},
        {{"-s", "128", "INPUT"}, 2},
    };
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(project_layout())));
    for (const status_case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        for (std::string& argument : arguments) {
            if (argument == "INPUT")
                argument = folder / "project";
        }
        program_options options;
        options.folder = folder.path;
        options.setup = [] {
            int ends[2];
            if (pipe(ends) != 0 || dup2(ends[1], 2) < 0)
                return 1;
            close(ends[0]);
            close(ends[1]);
            return 0;
        };
        const program_result run = run_thumbnailer(arguments, options);
        EXPECT_EQ(run.status, c.status) << arguments[1] << " " << arguments.back();
        unlink((folder / "preview.png").c_str());
    }
}

// On a disk too small for the PNG: no OUTPUT when there was none, and an
// existing one left exactly as it was, not half rewritten.
TEST(ThumbnailerOutput, OnAFullDiskIsNeverHalfWritten)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "no private mount namespace can be made here";
    scratch_folder folder;
    ASSERT_TRUE(write_bytes(folder / "project", build_project(noise_project())));
    const std::string disk = folder / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    const std::vector<uint8_t> earlier(3000, 0x5A);
    for (bool output_existed : {false, true}) {
        SCOPED_TRACE(output_existed ? "output existed" : "no output before");
        // The child mounts a small disk and copies out what is left on it.
        const int status = run_in_child([&] {
            if (enter_private_mounts() != 0 ||
                mount("none", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
                return 3;
            if (output_existed && !write_bytes(disk + "/preview.png", earlier))
                return 4;
            const program_result run =
                run_thumbnailer({"-s", "256", folder / "project", disk + "/preview.png"});
            std::string report = std::to_string(run.status) + "\n" + run.err;
            for (const std::string& name : folder_entries(disk))
                report += "left: " + name + "\n";
            const std::vector<uint8_t> left = read_bytes(disk + "/preview.png");
            report += "same as before: " + std::string(left == earlier ? "yes" : "no") + "\n";
            return write_bytes(folder / "report", std::vector<uint8_t>(report.begin(), report.end()))
                       ? 0
                       : 5;
        });
        ASSERT_EQ(status, 0);
        const std::vector<uint8_t> report_bytes = read_bytes(folder / "report");
        unlink((folder / "report").c_str());
        const std::string expected =
            "1\n" + refusal_line(disk + "/preview.png", "not enough space: No space left on device") +
            (output_existed ? "left: preview.png\nsame as before: yes\n" : "same as before: no\n");
        EXPECT_EQ(std::string(report_bytes.begin(), report_bytes.end()), expected);
    }
}

// A preview whose buffers cannot be had is refused with its size, and no
// file is made: at 4096 the preview of a 4096 x 4096 canvas needs 64 MiB,
// more than the whole address space the run is given.
TEST(Thumbnailer, PreviewLargerThanItsMemoryIsRefused)
{
    scratch_folder folder, sanitizer_log;
    ASSERT_TRUE(write_sparse_project(folder / "project", 4096, 4096));
    program_options options;
#ifdef QUILLORY_SANITIZED
    // The sanitizer's allocator limit stands in for the address space's; the
    // warning it gives as it returns null goes to a log of its own.
    options.environment.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=48"
                                  ":log_path=" + sanitizer_log / "asan");
#else
    options.address_space_limit = 48L << 20;
#endif
    const program_result run =
        run_thumbnailer({"-s", "4096", folder / "project", folder / "preview.png"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal_line(folder / "project", "not enough memory for a 4096 x 4096 preview"));
    EXPECT_EQ(folder_entries(folder.path), std::vector<std::string>{"project"});
}

// Memory grows with the preview, not the canvas: a 4096 x 4096 canvas holds
// 64 MiB of pixels, more than the whole address space the run is given.
TEST(Thumbnailer, StreamsACanvasLargerThanItsMemory)
{
    scratch_folder folder;
    ASSERT_TRUE(write_sparse_project(folder / "project", 4096, 4096));
    program_options options;
#ifdef QUILLORY_SANITIZED
    // The sanitizer reserves far more address space than any such limit; its
    // allocator's own limit stands in for it.
    options.environment.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=48");
#else
    options.address_space_limit = 48L << 20;
#endif
    const program_result run =
        run_thumbnailer({"-s", "256", folder / "project", folder / "preview.png"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const decoded_png png = decode_png(folder / "preview.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 256u);
    EXPECT_EQ(png.height, 256u);
    EXPECT_EQ(png.rgba, std::vector<uint8_t>(256 * 256 * 4, 0));  // the hole reads as zeros
}

}  // namespace
