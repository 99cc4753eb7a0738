/*
 * Tests the preprocessing path: byte and float resampling with the Triangle and Catmull-Rom
 * filters, conversion of grey, grey-alpha, RGB, RGBA and 16-bit pictures to 8-bit RGBA, and
 * packing pictures into a normalised [N, 3, H, W] float batch. The batch tests check that each
 * picture lands in the top-left of its slot and that the rest holds input_padding. The last test
 * pins down the shared scale and rounding helpers so that pre- and postprocessing place boxes the
 * same way. The grey, solid and at helpers build inputs and read batch values.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "image/resample.h"
#include "preprocess.h"

namespace tillbrook {
namespace {

Picture grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
    return Picture{w, h, 1, std::move(pixels)};
}

TEST(Resample, KeepsIdentityAndConstantImagesForBothFilters) {
    // Each sample differs, so any blur at an unchanged size would show up in the equality check
    // below.
    const Picture ramp = grey(4, 2, {0, 50, 100, 150, 200, 250, 255, 7});
    struct Size {
        std::uint32_t w, h;
    };
    for (Filter filter : {Filter::Triangle, Filter::CatmullRom}) {
        EXPECT_EQ(resize(ramp, 4, 2, filter).pixels, ramp.pixels);
        // A constant picture must stay constant at every target size, shrinking or enlarging,
        // which holds only if each output's filter weights are normalised to sum to one.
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
    // 45.5 rounds to 46. The second output is centred at source x = 5.5 and reaches 4 pixels each
    // way, so it never touches x = 0 and stays 0.
    EXPECT_EQ(resize(line, 2, 1, Filter::Triangle).pixels, (std::vector<std::uint8_t>{46, 0}));
    // Enlarging a two-pixel line by two with the triangle: centres at 0.25 and 0.75 of a pixel.
    EXPECT_EQ(resize(grey(2, 1, {0, 200}), 4, 1, Filter::Triangle).pixels,
              (std::vector<std::uint8_t>{0, 50, 150, 200}));
}

TEST(Resample, CatmullRomOvershootsInFloatsAndClampsInBytes) {
    const FloatImage step{4, 1, 1, {0, 0, 1, 1}};
    // The step 0, 0, 1, 1 enlarged four times meets the kernel's negative lobes, giving floats
    // below 0 before the edge and above 1 after it.
    const FloatImage up = resize(step, 16, 1, Filter::CatmullRom);
    ASSERT_EQ(up.samples.size(), 16u);
    EXPECT_LT(*std::min_element(up.samples.begin(), up.samples.end()), 0.0f);
    EXPECT_GT(*std::max_element(up.samples.begin(), up.samples.end()), 1.0f);
    // The byte version of the same step must clamp those excursions, so its ends stay exactly 0
    // and 255.
    const Picture bytes = resize(grey(4, 1, {0, 0, 255, 255}), 16, 1, Filter::CatmullRom);
    EXPECT_EQ(bytes.pixels.front(), 0);
    EXPECT_EQ(bytes.pixels.back(), 255);
}

TEST(Resample, EmptySourcesAndTargets) {
    // A zero target width gives no pixels, while a zero-width source still fills a 2 x 2 target
    // with zeros.
    EXPECT_TRUE(resize(grey(3, 3, std::vector<std::uint8_t>(9, 1)), 0, 5, Filter::Triangle).pixels.empty());
    EXPECT_EQ(resize(grey(0, 3, {}), 2, 2, Filter::CatmullRom).pixels, std::vector<std::uint8_t>(4, 0));
    EXPECT_TRUE(resize(FloatImage{0, 0, 1, {}}, 0, 0, Filter::Triangle).samples.empty());
}

TEST(Rgba8, ReadsEveryLayoutAsEightBitRgba) {
    // Grey is copied into R, G and B with alpha 255, a second channel becomes alpha, and three
    // channels gain alpha 255.
    EXPECT_EQ(to_rgba8(grey(2, 1, {7, 200})), (std::vector<std::uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));
    EXPECT_EQ(to_rgba8(Picture{1, 1, 2, {9, 100}}), (std::vector<std::uint8_t>{9, 9, 9, 100}));
    EXPECT_EQ(to_rgba8(Picture{1, 1, 3, {1, 2, 3}}), (std::vector<std::uint8_t>{1, 2, 3, 255}));
    EXPECT_EQ(to_rgba8(Picture{1, 1, 4, {1, 2, 3, 4}}), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // 16-bit samples divide by 257 here: 65535 gives 255, 257 gives 1 and 32896 gives 128.
    EXPECT_EQ(to_rgba8(Picture16{2, 1, 1, {65535, 257}}),
              (std::vector<std::uint8_t>{255, 255, 255, 255, 1, 1, 1, 255}));
    EXPECT_EQ(to_rgba8(Picture16{1, 1, 4, {0, 32896, 65535, 0}}), (std::vector<std::uint8_t>{0, 128, 255, 0}));
}

// The value at [i, c, y, x] of an input batch.
float at(const Tensor& t, std::size_t i, std::size_t c, std::size_t y, std::size_t x) {
    // Assumes exactly three channels per image. In a 640 x 640 batch, [0, 1, 2, 5] sits at (1 *
    // 640 + 2) * 640 + 5 = 410885.
    const std::size_t h = std::size_t(t.shape[2]), w = std::size_t(t.shape[3]);
    return t.data[((i * 3 + c) * h + y) * w + x];
}

Picture solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Interleaved RGB, three bytes per pixel.
    Picture p{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    for (std::size_t k = 0; k < p.pixels.size(); k += 3) {
        p.pixels[k] = r;
        p.pixels[k + 1] = g;
        p.pixels[k + 2] = b;
    }
    return p;
}

TEST(InputBatch, PlacesEachPictureTopLeftAndPadsTheRest) {
    struct Case {
        std::uint32_t w0, h0;
        YOLOTask task;
        std::uint32_t content_w, content_h;  // the resized picture inside the 640 x 640 slot
    };
    // Content size is the source scaled by min(640 / w0, 640 / h0). For 300 x 200 that is 2.1333,
    // so 200 becomes 427. Classify stretches to the full slot, and a zero-sized picture leaves
    // only padding.
    const Case cases[] = {
        {640, 480, YOLOTask::Detect, 640, 480},   {1280, 720, YOLOTask::Detect, 640, 360},
        {1280, 720, YOLOTask::Classify, 640, 640}, {1280, 720, YOLOTask::Segment, 640, 360},
        {720, 1280, YOLOTask::Pose, 360, 640},     {300, 200, YOLOTask::Detect, 640, 427},
        {0, 480, YOLOTask::Detect, 0, 0},          {480, 0, YOLOTask::Classify, 0, 0},
    };
    const float colour[3] = {10.0f / 255.0f, 20.0f / 255.0f, 30.0f / 255.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w0) + "x" + std::to_string(c.h0) + " task " + std::to_string(int(c.task)));
        const Picture picture = solid(c.w0, c.h0, 10, 20, 30);
        const Tensor batch = build_input_batch(std::span(&picture, 1), 640, 640, c.task);
        ASSERT_EQ(batch.shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
        ASSERT_EQ(batch.data.size(), 3u * 640 * 640);
        std::size_t wrong = 0;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            for (std::size_t y = 0; y < 640; ++y) {
                for (std::size_t x = 0; x < 640; ++x) {
                    const bool inside = x < c.content_w && y < c.content_h;
                    // Mismatches are counted so that one expectation covers all 3 x 640 x 640
                    // values.
                    wrong += at(batch, 0, ch, y, x) != (inside ? colour[ch] : input_padding);
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(InputBatch, CopiesAnUnscaledPictureExactly) {
    Picture picture{640, 480, 3, {}};
    for (std::uint32_t y = 0; y < 480; ++y) {
        for (std::uint32_t x = 0; x < 640; ++x) {
            // Bytes are x, y and x ^ y truncated to 8 bits, so each channel has its own pattern to
            // compare.
            picture.pixels.insert(picture.pixels.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y)});
        }
    }
    const Tensor batch = build_input_batch(std::span(&picture, 1), 640, 640, YOLOTask::Detect);
    for (std::uint32_t y : {0u, 1u, 255u, 479u}) {
        for (std::uint32_t x : {0u, 3u, 300u, 639u}) {
            EXPECT_EQ(at(batch, 0, 0, y, x), float(std::uint8_t(x)) / 255.0f);
            EXPECT_EQ(at(batch, 0, 1, y, x), float(std::uint8_t(y)) / 255.0f);
            EXPECT_EQ(at(batch, 0, 2, y, x), float(std::uint8_t(x ^ y)) / 255.0f);
        }
    }
    EXPECT_FLOAT_EQ(input_padding, 0.5647059f);
    // Row 480 is the first row below the 480-row picture, so it must hold padding.
    EXPECT_EQ(at(batch, 0, 2, 480, 0), input_padding);
}

TEST(InputBatch, ReadsGreyAsThreeEqualChannelsAndBatchesEveryPicture) {
    Picture gradient{4, 2, 1, {0, 40, 80, 120, 160, 200, 240, 255}};
    // The first picture already matches the 4 x 2 slot. The solid one is stretched but constant.
    // The third holds 2 bytes where 75 are needed.
    const Picture pictures[] = {gradient, solid(2, 2, 1, 2, 3), Picture{5, 5, 3, {1, 2}}};
    const Tensor batch = build_input_batch(pictures, 2, 4, YOLOTask::Classify);
    ASSERT_EQ(batch.shape, (std::vector<std::int64_t>{3, 3, 2, 4}));
    for (std::size_t y = 0; y < 2; ++y) {
        for (std::size_t x = 0; x < 4; ++x) {
            EXPECT_EQ(at(batch, 0, 0, y, x), float(gradient.pixels[y * 4 + x]) / 255.0f);
            EXPECT_EQ(at(batch, 0, 1, y, x), at(batch, 0, 0, y, x));
            EXPECT_EQ(at(batch, 0, 2, y, x), at(batch, 0, 0, y, x));
            EXPECT_EQ(at(batch, 1, 2, y, x), 3.0f / 255.0f);
            // Too few bytes for its size: the slot stays padding rather than reading past the buffer.
            EXPECT_EQ(at(batch, 2, 0, y, x), input_padding);
        }
    }
    // An empty span still gives the full shape, with a batch size of 0.
    EXPECT_EQ(build_input_batch({}, 640, 640, YOLOTask::Detect).shape, (std::vector<std::int64_t>{0, 3, 640, 640}));
}

TEST(PlacementScale, MatchesBetweenPreAndPostprocessing) {
    EXPECT_EQ(placement_scale(1280, 720, 640, 640), 0.5f);
    EXPECT_EQ(placement_scale(640, 480, 640, 640), 1.0f);
    EXPECT_EQ(placement_scale(0, 0, 0, 640), std::numeric_limits<float>::infinity());  // 0/0 gives H / h0
    // 2.5 rounds up to 3. Negatives and NaN give 0, and values beyond the 32-bit range saturate at
    // 4294967295.
    EXPECT_EQ(round_to_u32(2.5f), 3u);
    EXPECT_EQ(round_to_u32(-2.5f), 0u);
    EXPECT_EQ(round_to_u32(std::nanf("")), 0u);
    EXPECT_EQ(round_to_u32(1e20f), 4294967295u);
}

}  // namespace
}  // namespace tillbrook
