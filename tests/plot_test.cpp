// Plotting reads the font from the configuration home and saves under "runs" in the working
// directory: every test here runs in a fresh scratch directory with its own XDG_CONFIG_HOME and
// puts the old ones back afterwards. This executable holds no other tests.
#include "plot.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "image/jpeg.h"

namespace tillbrook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Copied in `SetUp` into the scratch configuration home, where `draw_results` loads its font.
constexpr const char* kFontPath = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
constexpr Rgb kBlack{0, 0, 0};

// The size is computed in `std::size_t` so w * h * channels does not overflow 32 bits.
Picture solid(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint8_t value) {
    return Picture{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels, value)};
}

// Reads 3 bytes per pixel in row-major order, so it suits only RGB pictures such as drawn outputs.
Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* q = p.pixels.data() + (std::size_t(y) * p.width + x) * 3;
    return {q[0], q[1], q[2]};
}

// A missing file gives an empty vector, which `SetUp` checks.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wraps the scores as a one-dimensional tensor of shape {n}.
Embedding scores(std::vector<float> values) {
    return Embedding{Tensor{{std::int64_t(values.size())}, std::move(values)}};
}

struct JpegInfo {
    // Defaults remain only on a failed read, which returns `std::nullopt` instead.
    int width = 0, height = 0, colourspace = -1;
};

// Reads only the JPEG header through TurboJPEG; the colourspace is one of its TJCS values.
std::optional<JpegInfo> jpeg_info(const fs::path& path) {
    std::vector<std::uint8_t> bytes = read_bytes(path);
    tjhandle handle = tjInitDecompress();
    JpegInfo info;
    int subsampling = 0;
    int rc = tjDecompressHeader3(handle, bytes.data(), bytes.size(), &info.width, &info.height, &subsampling,
                                 &info.colourspace);
    // The handle is destroyed before the result is checked, so neither path leaks it.
    tjDestroy(handle);
    if (rc != 0) return std::nullopt;
    return info;
}

class Plot : public testing::Test {
protected:
    void SetUp() override {
        std::vector<std::uint8_t> font_bytes = read_bytes(kFontPath);
        ASSERT_FALSE(font_bytes.empty()) << "missing test font " << kFontPath << " (Debian package fonts-liberation)";
        fs::path scratch_root = fs::path(TILLBROOK_BINARY_DIR) / "test-scratch";
        fs::create_directories(scratch_root);
        // `mkdtemp` replaces the trailing XXXXXX in place, so it needs this writable buffer, which
        // then holds the created directory.
        std::string pattern = (scratch_root / "plot_test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        fs::create_directories(scratch_ / "config" / "Ultralytics");
        fs::create_directories(scratch_ / "work");
        fs::copy_file(kFontPath, scratch_ / "config" / "Ultralytics" / "Arial.ttf");
        // The old value is kept only if one was set, so `TearDown` can either restore or unset it.
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = value;
        ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
        // Moving into the scratch directory makes the relative "runs" directory land inside it.
        old_cwd_ = fs::current_path();
        fs::current_path(scratch_ / "work");
        // A separate copy of the font for the `draw` helper, which does not go through the
        // configuration home.
        auto font = Font::from_bytes(std::move(font_bytes));
        ASSERT_TRUE(font.ok());
        font_.emplace(std::move(font).value());
    }
    void TearDown() override {
        // `TearDown` runs even when `SetUp` stopped on an `ASSERT`, so each step checks what was
        // actually set.
        if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        if (!old_cwd_.empty()) fs::current_path(old_cwd_);
        std::error_code ignored;
        // The `error_code` overload keeps a failed removal from throwing during teardown.
        if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
    }

    // Sorted so the order is deterministic; empty when "runs" was never created.
    std::vector<fs::path> saved() const {
        std::vector<fs::path> files;
        if (fs::exists(scratch_ / "work" / "runs"))
            for (const auto& entry : fs::directory_iterator(scratch_ / "work" / "runs")) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    // A drawing failure is reported as a test failure and yields an empty picture, so later pixel
    // checks also fail.
    Picture draw(const Picture& image, const YOLOResult& result) {
        auto drawn = draw_result(image, result, style_, *font_);
        EXPECT_TRUE(drawn.ok()) << (drawn.ok() ? "" : drawn.error().message);
        return drawn.ok() ? std::move(drawn).value() : Picture{};
    }

    std::vector<std::string> names_{"apple", "banana", "cherry"};
    std::vector<Rgb> palette_{{255, 0, 0}, {0, 0, 255}, {255, 255, 0}};
    // 0.5 is the keypoint confidence threshold in the keypoint test: a point at 0.5 is drawn and
    // one at 0.49 is not.
    PlotStyle style_{names_, palette_, 0.5f};
    std::optional<Font> font_;
    fs::path scratch_, old_cwd_;
    std::optional<std::string> old_xdg_;
};

// A 1000 x 800 picture: L = 31, labels at (50, 40) and (50, 71), 30 pixels high.
TEST_F(Plot, ClassificationLabelsStepDownFromTheTopLeft) {
    // One grey channel, so the drawn result is RGB with every unlinked pixel at 90, 90, 90.
    const Picture image = solid(1000, 800, 1, 90);
    YOLOResult result;
    // Labels are listed by falling score, banana first, and each row is 31 pixels below the last:
    // 40, 71, 102.
    result.probs = scores({0.02f, 0.97f, 0.01f});
    Picture drawn = draw(image, result);

    Picture expected = *to_rgb(image);
    draw_text(expected, *font_, 50, 40, 30, "banana 0.97%", kLabelGreen);
    draw_text(expected, *font_, 50, 71, 30, "apple 0.02%", kLabelGreen);
    draw_text(expected, *font_, 50, 102, 30, "cherry 0.01%", kLabelGreen);
    ASSERT_EQ(drawn.pixels, expected.pixels);

    // Independently of the text primitive: ink only from (50, 40) on, each line within its rows.
    std::set<std::uint32_t> rows;
    // Any pixel that is no longer grey is ink; its column and row are checked.
    for (std::uint32_t y = 0; y < 800; ++y)
        for (std::uint32_t x = 0; x < 1000; ++x)
            if (at(drawn, x, y) != (Rgb{90, 90, 90})) {
                EXPECT_GE(x, 50u);
                rows.insert(y);
            }
    ASSERT_FALSE(rows.empty());
    EXPECT_GE(*rows.begin(), 40u);
    EXPECT_LE(*rows.rbegin(), 102u + 30u);
    // Both rows fall inside their own label's band, so the first two lines each left ink.
    EXPECT_TRUE(rows.count(58) && rows.count(89)) << "first and second line";
}

TEST_F(Plot, BoxesAreOutlinedWithTheirLabelAbove) {
    const Picture image = solid(1000, 800, 3, 0);
    YOLOResult result;
    // Fields are x, y, width, height, class id and confidence. The first box truncates to x 100, y
    // 10 and size 200 x 100, giving edges at 100..299 and 10..109.
    result.bboxes = std::vector<Bbox>{
        {100.7f, 10.2f, 200.9f, 100.0f, 0, 0.88f},  // label top at 10.2 - 25 -> -14
        {500.0f, 400.0f, 0.4f, 50.0f, 1, 0.5f},     // width truncates to 0: label only
        {700.0f, 300.0f, 80.0f, 60.0f, 8, 0.25f},   // id past the names and palette
    };
    Picture drawn = draw(image, result);

    Picture expected = *to_rgb(image);
    const Rgb red{255, 0, 0};
    // The four edges of the first box, each inclusive of its end pixels.
    for (auto [x0, y0, x1, y1] : {std::array{100, 10, 299, 10}, std::array{100, 109, 299, 109},
                                  std::array{100, 10, 100, 109}, std::array{299, 10, 299, 109}})
        draw_line(expected, x0, y0, x1, y1, red);
    draw_text(expected, *font_, 100, -14, 24, "apple 0.88%", red);
    // The zero-width box still gets its label, 25 pixels above its top at 375.
    draw_text(expected, *font_, 500, 375, 24, "banana 0.50%", Rgb{0, 0, 255});
    const Rgb yellow{255, 255, 0};  // palette[8 % 3]
    // Edges 700..779 and 300..359 from the 80 x 60 box at (700, 300).
    for (auto [x0, y0, x1, y1] : {std::array{700, 300, 779, 300}, std::array{700, 359, 779, 359},
                                  std::array{700, 300, 700, 359}, std::array{779, 300, 779, 359}})
        draw_line(expected, x0, y0, x1, y1, yellow);
    // No name exists for id 8, so the label shows the number itself.
    draw_text(expected, *font_, 700, 275, 24, "8 0.25%", yellow);
    ASSERT_EQ(drawn.pixels, expected.pixels);

    // The outline's corners, and nothing just outside them.
    for (auto [x, y] : {std::pair{100u, 10u}, {299u, 10u}, {100u, 109u}, {299u, 109u}}) EXPECT_EQ(at(drawn, x, y), red);
    for (auto [x, y] : {std::pair{300u, 50u}, {99u, 50u}, {200u, 110u}}) EXPECT_EQ(at(drawn, x, y), kBlack);
    // The label's lower part shows in rows 0 to 9; its upper part was above the image.
    bool label_visible = false;
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 100; x < 300; ++x) label_visible |= at(drawn, x, y) != kBlack;
    EXPECT_TRUE(label_visible);
    // Drawing the same label at y 0 shows ink in rows 0..13, the rows that fell at -14..-1 above
    // the image, so the missing upper part is clipped, not blank.
    Picture unclipped = solid(1000, 800, 3, 0);
    draw_text(unclipped, *font_, 100, 0, 24, "apple 0.88%", red);
    bool upper_rows_have_ink = false;
    for (std::uint32_t x = 100; x < 300; ++x)
        for (std::uint32_t y = 0; y < 14; ++y) upper_rows_have_ink |= at(unclipped, x, y) != kBlack;
    EXPECT_TRUE(upper_rows_have_ink) << "the text does reach into the clipped rows";
}

TEST_F(Plot, KeypointsAtTheThresholdAreDrawnAndSkeletonNeedsBothEnds) {
    const Picture image = solid(100, 100, 3, 0);
    std::vector<Point2> person(17);
    // The comments give the skeleton pairs (0, 1) and (0, 2); both ends must pass the threshold
    // for a line.
    person[0] = {20.0f, 20.0f, 0.5f};   // exactly kconf: drawn
    person[1] = {60.0f, 20.0f, 0.49f};  // below: neither dot nor the line (0, 1)
    person[2] = {20.0f, 60.0f, 0.9f};   // the line (0, 2) is drawn
    std::vector<Point2> short_list{{80.0f, 80.0f, 1.0f}, {90.0f, 80.0f, 1.0f}};  // pairs past 1 skipped
    YOLOResult result;
    result.keypoints = std::vector<std::vector<Point2>>{person, short_list};
    Picture drawn = draw(image, result);

    const Rgb green = kLabelGreen, red = kSkeletonRed;
    // Two pixels right of point 0 lie in its dot but off the vertical line (0, 2), so the dot's
    // green shows.
    EXPECT_EQ(at(drawn, 22, 20), green);
    EXPECT_EQ(at(drawn, 20, 40), red);
    EXPECT_EQ(at(drawn, 20, 20), red) << "lines go over the dots";
    EXPECT_EQ(at(drawn, 22, 60), green);
    EXPECT_EQ(at(drawn, 60, 20), kBlack);
    EXPECT_EQ(at(drawn, 40, 20), kBlack);
    EXPECT_EQ(at(drawn, 85, 80), red) << "pair (0, 1) of the short list";
    std::size_t coloured = 0;
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) coloured += at(drawn, x, y) != kBlack;
    // 92 pixels: four dots of 13, the 41-pixel line from (20, 20) to (20, 60) minus the 6 pixels
    // it shares with its end dots, and the 11-pixel line from (80, 80) to (90, 80) minus its 6.
    EXPECT_EQ(coloured, 4u * 13u + (41u - 6u) + (11u - 6u))
        << "four dots, the line (0, 2) and the line (0, 1) of the short list, each sharing 3 pixels per dot";
}

TEST_F(Plot, MasksTintLastWhateverTheirStrength) {
    const Picture image = solid(40, 30, 3, 200);
    const std::size_t n = 40 * 30;
    // Masks are one byte per pixel of the 40 x 30 image, index y * 40 + x.
    std::vector<std::uint8_t> weak(n, 0), strong(n, 0), unused(n, 1);
    weak[5 * 40 + 5] = 1;
    strong[5 * 40 + 6] = 255;
    strong[5 * 40 + 5] = 7;  // overlaps the weak mask
    YOLOResult result;
    result.bboxes = std::vector<Bbox>{{5, 5, 10, 10, 0, 0.9f}, {20, 20, 5, 5, 1, 0.8f}};
    // Masks pair with boxes by index, so the third has no box and leaves the grey at (6, 6).
    result.masks = std::vector<std::vector<std::uint8_t>>{weak, strong, unused};  // one more than boxes
    Picture drawn = draw(image, result);

    // The expected colours show that mask bytes of 1, 7 and 255 tint alike and that the tint goes
    // over the box outline.
    EXPECT_EQ(at(drawn, 6, 5), (Rgb{127, 128, 0})) << "red box edge tinted once";
    EXPECT_EQ(at(drawn, 5, 5), (Rgb{63, 160, 0})) << "tinted by both masks";
    EXPECT_EQ(at(drawn, 6, 6), (Rgb{200, 200, 200})) << "the third mask has no box";
    EXPECT_EQ(at(drawn, 20, 20), (Rgb{0, 0, 255}));

    YOLOResult short_mask;
    short_mask.bboxes = std::vector<Bbox>{{5, 5, 10, 10, 0, 0.9f}};
    short_mask.masks = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(n - 1, 1)};
    // Called directly, not through `draw`, to read the error: 1199 bytes where 40 x 30 needs 1200.
    auto failed = draw_result(image, short_mask, style_, *font_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "Failed to build mask image: 1199 bytes for a 40 x 30 image");
}

TEST_F(Plot, SavesOneRgbJpegPerImageNamedByTheTimeInUtcPlus8) {
    const Picture grey = solid(64, 48, 1, 128);
    Picture rgba = solid(32, 24, 4, 200);
    for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 0;  // transparent
    const std::vector<Picture> images{grey, rgba, grey};
    YOLOResult boxes;
    boxes.bboxes = std::vector<Bbox>{{2, 2, 20, 10, 0, 0.9f}};
    // Three images but two results: the third image is not saved.
    const std::vector<YOLOResult> results{boxes, YOLOResult{}};  // the third image has no result

    // The run's file times must lie between these two readings.
    const auto before = system_clock::now();
    ASSERT_TRUE(draw_results(images, results, style_).ok());
    const auto after = system_clock::now();

    std::vector<fs::path> files = saved();
    ASSERT_EQ(files.size(), 2u);
    // Year, month, day, hour, minute, second and a nine-digit nanosecond field, dash-separated.
    const std::regex stem(R"((\d{4})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{9})\.jpg)");
    const std::string earliest = run_file_stem(before), latest = run_file_stem(after);
    for (const fs::path& file : files) {
        std::string name = file.filename().string();
        EXPECT_TRUE(std::regex_match(name, stem)) << name;
        // The stem is 29 characters and every field is fixed-width, so text order matches time
        // order.
        EXPECT_GE(name.substr(0, 29), earliest) << name;
        EXPECT_LE(name.substr(0, 29), latest) << name;
    }
    // Sorted by name is sorted by time: the first image was saved first.
    auto first = jpeg_info(files[0]);
    auto second = jpeg_info(files[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width, 64);
    EXPECT_EQ(first->height, 48);
    EXPECT_EQ(second->width, 32);
    EXPECT_EQ(second->height, 24);
    // The RGBA picture is saved as a colour JPEG with its alpha dropped.
    EXPECT_EQ(second->colourspace, TJCS_YCbCr) << "RGBA is saved as colour JPEG, alpha dropped";
    EXPECT_TRUE(fs::is_directory(scratch_ / "work" / "runs"));
}

TEST_F(Plot, FailuresStopTheRunAndOnlyAnUnwritableJpegIsIgnored) {
    const std::vector<Picture> images{solid(40, 30, 3, 10)};
    const std::vector<YOLOResult> results{YOLOResult{}};

    // A plain file named "runs" blocks creating the output directory.
    std::ofstream("runs") << "a file where the directory should be";
    Status blocked = draw_results(images, results, style_);
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().message.starts_with("Failed to create directory \"runs\": ")) << blocked.error().message;
    fs::remove("runs");

    // An empty picture cannot be encoded: nothing is saved and the run goes on.
    const std::vector<Picture> empty{Picture{0, 0, 3, {}}};
    // An empty picture cannot be encoded, yet the call still succeeds and nothing is saved.
    EXPECT_TRUE(draw_results(empty, results, style_).ok());
    EXPECT_TRUE(saved().empty());

    YOLOResult short_mask;
    short_mask.bboxes = std::vector<Bbox>{{0, 0, 4, 4, 0, 0.9f}};
    // 10 bytes against the 1200 a 40 x 30 mask needs: the run fails and no file is written.
    short_mask.masks = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(10, 1)};
    std::size_t saved_before = saved().size();
    Status masked = draw_results(images, std::vector<YOLOResult>{short_mask}, style_);
    ASSERT_FALSE(masked.ok());
    EXPECT_EQ(masked.error().message, "Failed to build mask image: 10 bytes for a 40 x 30 image");
    EXPECT_EQ(saved().size(), saved_before);

    // Overwriting the copied font with text makes the next call fail to load it, so the font is
    // read on this call.
    std::ofstream(scratch_ / "config" / "Ultralytics" / "Arial.ttf", std::ios::trunc) << "not a font";
    Status no_font = draw_results(images, results, style_);
    ASSERT_FALSE(no_font.ok());
    EXPECT_TRUE(no_font.error().message.starts_with("Failed to load font: ")) << no_font.error().message;
    EXPECT_EQ(saved().size(), saved_before);
}

TEST(RunFileStem, IsTheTimeAtUtcPlus8WithNanoseconds) {
    struct Case {
        system_clock::time_point utc;
        const char* stem;
    };
    const Case cases[] = {
        {sys_days{2024y / 3 / 5} + 6h + 7min + 9s + 123456789ns, "2024-03-05-14-07-09-123456789"},
        {sys_days{2023y / 12 / 31} + 20h + 1ns, "2024-01-01-04-00-00-000000001"},
        {sys_days{2024y / 2 / 28} + 16h, "2024-02-29-00-00-00-000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_file_stem(c.utc), c.stem);
}

// A picture with every kind of result, kept under the build directory for a look by eye.
TEST_F(Plot, WritesAnAnnotatedSamplePicture) {
    Picture image{640, 480, 3, std::vector<std::uint8_t>(640 * 480 * 3)};
    for (std::uint32_t y = 0; y < 480; ++y)
        for (std::uint32_t x = 0; x < 640; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t(y) * 640 + x) * 3;
            // Red rises with x from 0 to 255 and green with y, so every pixel differs.
            p[0] = std::uint8_t(x * 255 / 639);
            p[1] = std::uint8_t(y * 255 / 479);
            p[2] = 96;
        }
    std::vector<std::uint8_t> mask(640 * 480, 0);
    for (std::uint32_t y = 300; y < 420; ++y)
        for (std::uint32_t x = 380; x < 560; ++x)
            if ((x - 470) * (x - 470) + (y - 360) * (y - 360) < 55 * 55) mask[y * 640 + x] = 200;
    std::vector<Point2> person(17);
    const float xy[17][2] = {{150, 120}, {145, 115}, {155, 115}, {138, 118}, {162, 118}, {125, 160},
                             {175, 160}, {115, 210}, {185, 210}, {110, 255}, {190, 255}, {133, 260},
                             {167, 260}, {130, 330}, {170, 330}, {128, 400}, {172, 400}};
    for (int k = 0; k < 17; ++k) person[k] = {xy[k][0], xy[k][1], 0.9f};
    YOLOResult result;
    result.probs = scores({0.12f, 0.81f, 0.07f});
    result.bboxes = std::vector<Bbox>{{100, 100, 110, 320, 0, 0.93f}, {380, 300, 180, 120, 2, 0.77f}};
    // The second person has only default points.
    result.keypoints = std::vector<std::vector<Point2>>{person, std::vector<Point2>(17)};
    // The first mask is all zero; the circle mask goes with the second box.
    result.masks = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(640 * 480, 0), mask};
    Picture drawn = draw(image, result);

    fs::path artifacts = fs::path(TILLBROOK_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    auto jpeg = encode_jpeg(drawn, kJpegQuality);
    ASSERT_TRUE(jpeg.ok());
    std::ofstream(artifacts / "plot_sample.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    // Reads back the written file to confirm it is a JPEG of the drawn width.
    auto info = jpeg_info(artifacts / "plot_sample.jpg");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 640);
}

}  // namespace
}  // namespace tillbrook
