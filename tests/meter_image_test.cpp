/*
 * Tests two picture steps. mask_meter_region turns a 1, 3 or 4 channel picture into three channels
 * and zeroes its first column and first row. meter_image turns a picture into a channel-first
 * float tensor scaled by 1/255, and refuses storage shorter than the dimensions claim.
 * test_picture gives every sample a nonzero value, so any zero in the output can only come from
 * the mask.
 */
#include <vector>

#include <gtest/gtest.h>

#include "cls.h"
#include "ocr_engine.h"

namespace tillbrook {
namespace {

// A picture whose every sample differs from zero: value = 1 + (x + 7 y + 50 c) mod 250.
Picture test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    // The product is taken in std::size_t, so large dimensions are not multiplied in 32 bits.
    Picture p{width, height, channels, std::vector<std::uint8_t>(std::size_t(width) * height * channels)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t c = 0; c < channels; ++c)
                p.pixels[(std::size_t(y) * width + x) * channels + c] = std::uint8_t(1 + (x + 7 * y + 50 * c) % 250);
    return p;
}

TEST(MaskMeterRegion, BlacksOutExactlyTheFirstColumnAndRow) {
    for (std::uint32_t channels : {1u, 3u, 4u}) {
        const Picture picture = test_picture(5, 4, channels);
        const Picture masked = mask_meter_region(picture);
        ASSERT_EQ(masked.channels, 3u);
        ASSERT_EQ(masked.pixels.size(), 5u * 4u * 3u);
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 5; ++x) {
                for (std::uint32_t c = 0; c < 3; ++c) {
                    // For grey input every output channel copies sample 0. For 3 or 4 channels,
                    // channel c is copied, and the fourth sample is never read.
                    const std::uint8_t source = picture.pixels[(y * 5 + x) * channels + (channels == 1 ? 0 : c)];
                    const std::uint8_t expected = x == 0 || y == 0 ? 0 : source;
                    EXPECT_EQ(masked.pixels[(y * 5 + x) * 3 + c], expected) << channels << " " << x << "," << y;
                }
            }
        }
    }
}

TEST(MaskMeterRegion, OnePixelWideOrHighPicturesAreAllBlack) {
    // When one dimension is 1, every pixel lies in the first row or column, so the whole output
    // must be zero.
    for (auto [w, h] : {std::pair{1u, 6u}, std::pair{6u, 1u}}) {
        const Picture masked = mask_meter_region(test_picture(w, h, 3));
        EXPECT_EQ(masked.pixels, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 0)) << w << "x" << h;
    }
}

TEST(MeterImage, ChannelFirstSamplesOver255) {
    const Picture picture{2, 1, 3, {255, 0, 51, 102, 153, 204}};
    Result<parvex::Tensor> tensor = meter_image(picture);
    ASSERT_TRUE(tensor.ok());
    EXPECT_EQ(tensor->shape(), (parvex::Shape{3, 1, 2}));
    // The planes are channel-first, so all red samples come before the green and blue ones. The
    // pixels (255,0,51) and (102,153,204) give red 1 and 102/255, green 0 and 153/255, blue 51/255
    // and 204/255.
    const std::vector<float> expected = {1.0f, 102 / 255.0f, 0.0f, 153 / 255.0f, 51 / 255.0f, 204 / 255.0f};
    EXPECT_EQ(std::vector<float>(tensor->data().begin(), tensor->data().end()), expected);

    // A 2 x 2 x 3 picture needs 12 bytes. With 11 given, the call returns an error instead of
    // reading past the end.
    Result<parvex::Tensor> short_storage = meter_image(Picture{2, 2, 3, std::vector<std::uint8_t>(11)});
    ASSERT_FALSE(short_storage.ok());
    EXPECT_EQ(short_storage.error().message, "storage too short");
}

}  // namespace
}  // namespace tillbrook
