/*
 * Tests the drawing routines on small RGB canvases: RGB conversion, clipped lines and filled
 * circles, anti-aliased text from a font file on disk, and mask tinting. canvas builds an image,
 * at reads one pixel, and lit lists every non-black pixel. Most tests therefore draw white on
 * black and compare the lit set with an expected set. Clipping is tested by drawing the same shape
 * on a larger or shifted canvas and checking that the visible part is identical. The text tests
 * need the font at kFontPath and compare placement with its ascent.
 */
#include "image/draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tillbrook {
namespace {

// Every text test reads this file; if it is absent, load_font records a failure.
constexpr const char* kFontPath = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// Pixels are interleaved RGB rows; i % 3 picks the channel, so every pixel receives fill.
Picture canvas(std::uint32_t w, std::uint32_t h, Rgb fill = kBlack) {
    Picture p{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = fill[i % 3];
    return p;
}

// The offset (y * width + x) * 3 is computed in size_t and has no bounds check, so callers must
// keep x < width and y < height.
Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* q = p.pixels.data() + (std::size_t(y) * p.width + x) * 3;
    return {q[0], q[1], q[2]};
}

// The pixels that differ from black.
std::set<std::pair<int, int>> lit(const Picture& p) {
    std::set<std::pair<int, int>> out;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            if (at(p, x, y) != kBlack) out.insert({int(x), int(y)});
    return out;
}

// Reads the whole file into a byte vector; both a failed open and a failed load are recorded as
// test failures.
Font load_font() {
    std::ifstream in(kFontPath, std::ios::binary);
    EXPECT_TRUE(in) << "missing test font " << kFontPath << " (Debian package fonts-liberation)";
    auto font = Font::from_bytes({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    EXPECT_TRUE(font.ok()) << (font.ok() ? "" : font.error().message);
    return std::move(font).value();
}

// One channel is copied to all three. Two channels are grey plus an alpha that is dropped, and
// four channels drop the fourth byte. Five channels are refused, as is a pixel buffer too short
// for 2 x 2 x 3.
TEST(ToRgb, ConvertsEveryLayoutAndDropsAlpha) {
    struct Case {
        std::uint32_t channels;
        std::vector<std::uint8_t> pixels;  // two pixels
        std::vector<std::uint8_t> rgb;
    };
    const Case cases[] = {
        {1, {7, 200}, {7, 7, 7, 200, 200, 200}},
        {2, {7, 0, 200, 255}, {7, 7, 7, 200, 200, 200}},
        {3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {4, {1, 2, 3, 0, 4, 5, 6, 128}, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        auto rgb = to_rgb(Picture{2, 1, c.channels, c.pixels});
        ASSERT_TRUE(rgb.ok()) << c.channels;
        EXPECT_EQ(rgb->channels, 3u);
        EXPECT_EQ(rgb->pixels, c.rgb) << c.channels << " channels";
    }
    auto bad = to_rgb(Picture{1, 1, 5, {1, 2, 3, 4, 5}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Unsupported picture with 5 channels");
    EXPECT_FALSE(to_rgb(Picture{2, 2, 3, {1, 2, 3}}).ok());
}

// Fractional endpoints light the same pixels as their rounded ones: 1.2,0.8 to 3.4,0.6 lights row
// 1 from x 1 to 3. The 4 by 2 case shows one pixel per step along the longer axis.
TEST(DrawLine, LightsOnePixelPerStepBothEndsIncluded) {
    struct Case {
        double x0, y0, x1, y1;
        std::set<std::pair<int, int>> pixels;
    };
    const Case cases[] = {
        {1, 1, 5, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
        {2, 4, 2, 2, {{2, 2}, {2, 3}, {2, 4}}},
        {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {3, 3, 3, 3, {{3, 3}}},
        {1.2, 0.8, 3.4, 0.6, {{1, 1}, {2, 1}, {3, 1}}},
    };
    for (const Case& c : cases) {
        Picture p = canvas(8, 6);
        draw_line(p, c.x0, c.y0, c.x1, c.y1, kWhite);
        EXPECT_EQ(lit(p), c.pixels) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
    }
}

// A line cut by the canvas edges lights exactly the pixels that the whole line lights there.
TEST(DrawLine, ClipsWithoutMovingPixels) {
    // The padding is wide enough that every test line lies wholly inside the big canvas: y from
    // -30 to 30 becomes 10 to 70 of 86 rows.
    constexpr int kPad = 40;
    const double lines[][4] = {
        {-10, 2, 20, 4}, {3, -30, 5, 30}, {-7, -9, 12, 11}, {20, 1, -20, 5}, {-3, 7, 9, -5},
    };
    for (const auto& l : lines) {
        Picture small = canvas(8, 6);
        Picture big = canvas(8 + 2 * kPad, 6 + 2 * kPad);
        draw_line(small, l[0], l[1], l[2], l[3], kWhite);
        draw_line(big, l[0] + kPad, l[1] + kPad, l[2] + kPad, l[3] + kPad, kWhite);
        // Pixels of the unclipped line that fall on the small canvas, shifted back by the padding.
        std::set<std::pair<int, int>> window;
        for (auto [x, y] : lit(big))
            if (x >= kPad && x < kPad + 8 && y >= kPad && y < kPad + 6) window.insert({x - kPad, y - kPad});
        EXPECT_FALSE(window.empty());
        EXPECT_EQ(lit(small), window) << l[0] << "," << l[1] << " to " << l[2] << "," << l[3];
    }
    // Ends of saturated box edges: only the visible row is drawn, quickly.
    Picture p = canvas(8, 6);
    // The right end lies beyond the 32-bit range. Row 2 is 8 pixels wide, so a count of 8 means
    // exactly that whole row is lit.
    draw_line(p, -2147483648.0, 2, 2147483647.0 + 4294967295.0, 2, kWhite);
    EXPECT_EQ(lit(p).size(), 8u);
    // A NaN endpoint draws nothing: the count stays at the 8 pixels of the earlier line.
    draw_line(p, 0, 0, std::numeric_limits<double>::quiet_NaN(), 3, kWhite);
    EXPECT_EQ(lit(p).size(), 8u);
}

// The disc includes pixels at distance r from the centre, so r = 2 gives 13 pixels. In a corner
// only the quarter on the canvas is drawn, and centres off the canvas, even at the int32 limit,
// draw nothing.
TEST(DrawFilledCircle, FillsTheDiscAndClips) {
    Picture p = canvas(8, 8);
    draw_filled_circle(p, 3, 3, 2, kWhite);
    std::set<std::pair<int, int>> disc;
    for (int y = 1; y <= 5; ++y)
        for (int x = 1; x <= 5; ++x)
            if ((x - 3) * (x - 3) + (y - 3) * (y - 3) <= 4) disc.insert({x, y});
    EXPECT_EQ(disc.size(), 13u);
    EXPECT_EQ(lit(p), disc);

    Picture corner = canvas(8, 8);
    draw_filled_circle(corner, 0, 0, 2, kWhite);
    EXPECT_EQ(lit(corner), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 2}}));

    Picture outside = canvas(8, 8);
    draw_filled_circle(outside, -3, 4, 2, kWhite);
    draw_filled_circle(outside, 2147483647, 4, 2, kWhite);
    EXPECT_TRUE(lit(outside).empty());
}

TEST(DrawText, BlendsEachPixelByItsCoverage) {
    Font font = load_font();
    // White on black gives the coverage of every pixel.
    Picture coverage = canvas(120, 40);
    draw_text(coverage, font, 4, 4, 24, "Kiwi 0.97%", kWhite);
    const Rgb background{40, 80, 120};
    const Rgb green{0, 255, 0};
    Picture blended = canvas(120, 40, background);
    draw_text(blended, font, 4, 4, 24, "Kiwi 0.97%", green);

    // Counts partly covered pixels, reading coverage from the red channel of the white-on-black
    // image.
    int partial = 0;
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 120; ++x) {
            double a = at(coverage, x, y)[0] / 255.0;
            if (a > 0 && a < 1) ++partial;
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(at(blended, x, y)[k], green[k] * a + background[k] * (1 - a), 1.0) << x << "," << y;
        }
    }
    EXPECT_GT(partial, 20) << "glyph edges are anti-aliased";
}

// The top of the line is at y, the baseline one ascent below, and the pixel height is the
// ascender-to-descender extent.
TEST(DrawText, PlacesTheBaselineOneAscentBelowTheTop) {
    Font font = load_font();
    for (double height : {15.0, 30.0, 60.0}) {
        const int top = 20;
        Picture p = canvas(400, 140);
        draw_text(p, font, 10, top, height, "H", kWhite);
        auto pixels = lit(p);
        ASSERT_FALSE(pixels.empty());
        int first_row = 1 << 30, last_row = -1, first_col = 1 << 30;
        for (auto [x, y] : pixels) {
            first_row = std::min(first_row, y);
            last_row = std::max(last_row, y);
            first_col = std::min(first_col, x);
        }
        double baseline = top + font.ascent(height);
        EXPECT_NEAR(last_row + 1, baseline, 1.0) << height;  // "H" stands on the baseline
        EXPECT_GT(first_row, top) << height;                 // capitals stay below the ascender
        // At height 30 this gives 30 * 1854 / 2288, about 24.3, so "H" should stand on about row
        // 44.
        EXPECT_NEAR(font.ascent(height), height * 1854.0 / 2288.0, 0.6) << "Liberation Sans hhea";
        // At height 30 the glyph's first column should be near 10 + 2.4, within two pixels.
        EXPECT_NEAR(first_col, 10 + height * 0.08, 2.0) << "left side bearing of H";

        Picture descending = canvas(400, 140);
        draw_text(descending, font, 10, top, height, "Hg", kWhite);
        int lowest = -1;
        for (auto [x, y] : lit(descending)) {
            EXPECT_GE(y, top);
            lowest = std::max(lowest, y);
        }
        EXPECT_LE(lowest, top + height) << "descenders end within the pixel height";
        // The descender of g must reach more than a tenth of the height below the baseline, which
        // is over 3 rows at height 30.
        EXPECT_GT(lowest, baseline + 0.1 * height);
    }
}

TEST(DrawText, ClipsAtTheImageEdges) {
    Font font = load_font();
    // Drawn 15 rows above the image, the text keeps the rows it has below row 0.
    Picture above = canvas(200, 60);
    draw_text(above, font, 5, -15, 24, "Apple 0.88%", kWhite);
    Picture inside = canvas(200, 60);
    draw_text(inside, font, 5, 15, 24, "Apple 0.88%", kWhite);
    bool clipped_part_has_ink = false;
    for (std::uint32_t y = 0; y < 60; ++y)
        for (std::uint32_t x = 0; x < 200; ++x) {
            if (y + 30 < 60) {
                ASSERT_EQ(at(above, x, y), at(inside, x, y + 30)) << x << "," << y;
            }
            if (y >= 15 && y < 30 && at(inside, x, y) != kBlack) clipped_part_has_ink = true;
        }
    EXPECT_TRUE(clipped_part_has_ink);
    EXPECT_FALSE(lit(above).empty());

    // Likewise at the left and right edges.
    Picture left = canvas(60, 40);
    draw_text(left, font, -20, 5, 24, "WWW", kWhite);
    Picture whole = canvas(100, 40);
    draw_text(whole, font, 20, 5, 24, "WWW", kWhite);
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 60; ++x) {
            ASSERT_EQ(at(left, x, y), at(whole, x + 40, y));
        }
    }

    // Heights below one pixel, negative heights and a top near the int32 limit must all draw
    // nothing.
    Picture tiny = canvas(20, 20);
    draw_text(tiny, font, 2, 2, 0.5, "H", kWhite);
    draw_text(tiny, font, 2, 2, -1, "H", kWhite);
    draw_text(tiny, font, 2, 2147483600, 24, "H", kWhite);
    EXPECT_TRUE(lit(tiny).empty());
}

TEST(DrawText, ReadsUtf8AndSurvivesMalformedBytes) {
    Font font = load_font();
    Picture accented = canvas(60, 40);
    draw_text(accented, font, 2, 2, 24, "\xC3\x89", kWhite);  // É
    Picture plain = canvas(60, 40);
    draw_text(plain, font, 2, 2, 24, "E", kWhite);
    EXPECT_NE(lit(accented), lit(plain));
    std::set<int> rows_e, rows_accented;
    for (auto [x, y] : lit(plain)) rows_e.insert(y);
    for (auto [x, y] : lit(accented)) rows_accented.insert(y);
    EXPECT_LT(*rows_accented.begin(), *rows_e.begin()) << "the accent sits above the E";

    // Truncated UTF-8 sequences have no expected image; the calls only have to return.
    Picture broken = canvas(60, 40);
    draw_text(broken, font, 2, 2, 24, std::string("\xC3", 1), kWhite);
    draw_text(broken, font, 2, 2, 24, "\xF0\x9F", kWhite);
}

TEST(FontFromBytes, RejectsDataThatIsNoFont) {
    // Both an empty vector and a few bytes of markup must fail with the load prefix.
    for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'<', 'h', 't', 'm', 'l', '>'}}) {
        auto font = Font::from_bytes(bytes);
        ASSERT_FALSE(font.ok());
        EXPECT_TRUE(font.error().message.starts_with("Failed to load font: ")) << font.error().message;
    }
}

// Every non-zero byte tints its pixel the same way, whatever its value: 200,100,51 becomes
// 100,153,25, and a second overlapping mask turns it into 50,166,12. Zero bytes leave the pixel
// untouched.
TEST(TintMask, TintsEveryNonZeroByteOncePerMask) {
    Picture p = canvas(4, 1, Rgb{200, 100, 51});
    const std::vector<std::uint8_t> mask{0, 1, 255, 1};
    ASSERT_TRUE(tint_mask(p, mask).ok());
    EXPECT_EQ(at(p, 0, 0), (Rgb{200, 100, 51}));
    EXPECT_EQ(at(p, 1, 0), (Rgb{100, 153, 25}));
    EXPECT_EQ(at(p, 2, 0), (Rgb{100, 153, 25})) << "byte 255 tints like byte 1";
    ASSERT_TRUE(tint_mask(p, std::vector<std::uint8_t>{0, 0, 0, 9}).ok());
    EXPECT_EQ(at(p, 3, 0), (Rgb{50, 166, 12})) << "an overlapping mask tints again";
    EXPECT_EQ(at(p, 1, 0), (Rgb{100, 153, 25}));

    // Each single byte of a longer mask tints its own pixel and no other.
    for (std::size_t k = 0; k < 7 * 3; ++k) {
        Picture r = canvas(7, 3);
        std::vector<std::uint8_t> single(7 * 3, 0);
        single[k] = 1;
        ASSERT_TRUE(tint_mask(r, single).ok());
        EXPECT_EQ(lit(r), (std::set<std::pair<int, int>>{{int(k % 7), int(k / 7)}})) << k;
    }

    Picture q = canvas(3, 2);
    // A 3 x 2 image needs 6 bytes; the 5-byte mask is refused and the image is left unchanged.
    Status short_mask = tint_mask(q, std::vector<std::uint8_t>(5, 1));
    ASSERT_FALSE(short_mask.ok());
    EXPECT_EQ(short_mask.error().message, "Failed to build mask image: 5 bytes for a 3 x 2 image");
    EXPECT_TRUE(lit(q).empty());
}

}  // namespace
}  // namespace tillbrook
