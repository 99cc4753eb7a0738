#include <algorithm>

#include <gtest/gtest.h>

#include "image/resample.h"

namespace tillbrook {
namespace {

Picture grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
    return Picture{w, h, 1, std::move(pixels)};
}

TEST(Resample, KeepsIdentityAndConstantImagesForBothFilters) {
    const Picture ramp = grey(4, 2, {0, 50, 100, 150, 200, 250, 255, 7});
    struct Size {
        std::uint32_t w, h;
    };
    for (Filter filter : {Filter::Triangle, Filter::CatmullRom}) {
        EXPECT_EQ(resize(ramp, 4, 2, filter).pixels, ramp.pixels);
        const Picture flat{5, 3, 3, std::vector<std::uint8_t>(5 * 3 * 3, 90)};
        for (Size size : {Size{1, 1}, Size{2, 3}, Size{13, 7}, Size{5, 1}}) {
            const Picture out = resize(flat, size.w, size.h, filter);
            EXPECT_EQ(out.channels, 3u);
            EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(std::size_t(size.w) * size.h * 3, 90));
        }
    }
}

TEST(Resample, WidensTheKernelWhenShrinking) {
    // A lone bright column at x = 0 of eight, shrunk four times: an unwidened triangle would
    // sample only x = 1 and 2 for the first output and lose it. Widened, the first output weighs
    // x = 0..5 with 0.625, 0.875, 0.875, 0.625, 0.375, 0.125 (sum 3.5): 255 * 0.625 / 3.5 = 45.5.
    const Picture line = grey(8, 1, {255, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(resize(line, 2, 1, Filter::Triangle).pixels, (std::vector<std::uint8_t>{46, 0}));
    // Enlarging a two-pixel line by two with the triangle: centres at 0.25 and 0.75 of a pixel.
    EXPECT_EQ(resize(grey(2, 1, {0, 200}), 4, 1, Filter::Triangle).pixels,
              (std::vector<std::uint8_t>{0, 50, 150, 200}));
}

TEST(Resample, CatmullRomOvershootsInFloatsAndClampsInBytes) {
    const FloatImage step{4, 1, 1, {0, 0, 1, 1}};
    const FloatImage up = resize(step, 16, 1, Filter::CatmullRom);
    ASSERT_EQ(up.samples.size(), 16u);
    EXPECT_LT(*std::min_element(up.samples.begin(), up.samples.end()), 0.0f);
    EXPECT_GT(*std::max_element(up.samples.begin(), up.samples.end()), 1.0f);
    const Picture bytes = resize(grey(4, 1, {0, 0, 255, 255}), 16, 1, Filter::CatmullRom);
    EXPECT_EQ(bytes.pixels.front(), 0);
    EXPECT_EQ(bytes.pixels.back(), 255);
}

TEST(Resample, EmptySourcesAndTargets) {
    EXPECT_TRUE(resize(grey(3, 3, std::vector<std::uint8_t>(9, 1)), 0, 5, Filter::Triangle).pixels.empty());
    EXPECT_EQ(resize(grey(0, 3, {}), 2, 2, Filter::CatmullRom).pixels, std::vector<std::uint8_t>(4, 0));
    EXPECT_TRUE(resize(FloatImage{0, 0, 1, {}}, 0, 0, Filter::Triangle).samples.empty());
}

TEST(Rgba8, ReadsEveryLayoutAsEightBitRgba) {
    EXPECT_EQ(to_rgba8(grey(2, 1, {7, 200})), (std::vector<std::uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));
    EXPECT_EQ(to_rgba8(Picture{1, 1, 2, {9, 100}}), (std::vector<std::uint8_t>{9, 9, 9, 100}));
    EXPECT_EQ(to_rgba8(Picture{1, 1, 3, {1, 2, 3}}), (std::vector<std::uint8_t>{1, 2, 3, 255}));
    EXPECT_EQ(to_rgba8(Picture{1, 1, 4, {1, 2, 3, 4}}), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(to_rgba8(Picture16{2, 1, 1, {65535, 257}}),
              (std::vector<std::uint8_t>{255, 255, 255, 255, 1, 1, 1, 255}));
    EXPECT_EQ(to_rgba8(Picture16{1, 1, 4, {0, 32896, 65535, 0}}), (std::vector<std::uint8_t>{0, 128, 255, 0}));
}

}  // namespace
}  // namespace tillbrook
