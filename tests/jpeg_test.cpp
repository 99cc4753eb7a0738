#include "image/jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tillbrook {
namespace {

Picture gradient(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Picture p{width, height, channels, {}};
    p.pixels.resize(std::size_t(width) * height * channels);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t c = 0; c < channels; ++c)
                p.pixels[(std::size_t(y) * width + x) * channels + c] = static_cast<std::uint8_t>(x * 3 + y * 2 + c * 40);
    return p;
}

TEST(Jpeg, RoundTripKeepsLayoutAndApproximatesPixels) {
    for (std::uint32_t channels : {1u, 3u}) {
        const Picture original = gradient(33, 17, channels);
        auto bytes = encode_jpeg(original, 95);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        auto decoded = decode_jpeg(bytes.value());
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->width, 33u);
        EXPECT_EQ(decoded->height, 17u);
        EXPECT_EQ(decoded->channels, channels);  // grey stays grey, colour is RGB
        ASSERT_EQ(decoded->pixels.size(), original.pixels.size());
        long total = 0;
        for (std::size_t i = 0; i < original.pixels.size(); ++i) total += std::abs(original.pixels[i] - decoded->pixels[i]);
        EXPECT_LT(double(total) / double(original.pixels.size()), 6.0) << "channels " << channels;
    }
    // RGBA input is encoded as colour and decodes as RGB.
    auto rgba = encode_jpeg(gradient(8, 8, 4), 90);
    ASSERT_TRUE(rgba.ok());
    EXPECT_EQ(decode_jpeg(rgba.value())->channels, 3u);
}

TEST(Jpeg, RefusesWhatIsNotAJpegOrTooLarge) {
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    auto not_jpeg = decode_jpeg(png);
    ASSERT_FALSE(not_jpeg.ok());
    EXPECT_NE(not_jpeg.error().message.find("Not a JPEG file"), std::string::npos) << not_jpeg.error().message;
    EXPECT_FALSE(decode_jpeg({}).ok());

    // A valid header claiming 40000 x 40000 colour pixels (4.8 GB decoded): refused from the
    // header, before any pixel is decoded.
    auto bytes = encode_jpeg(gradient(16, 16, 3), 90);
    ASSERT_TRUE(bytes.ok());
    std::vector<std::uint8_t> huge = bytes.value();
    for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
            huge[i + 5] = 40000 >> 8, huge[i + 6] = 40000 & 0xFF;  // height
            huge[i + 7] = 40000 >> 8, huge[i + 8] = 40000 & 0xFF;  // width
            break;
        }
    }
    auto refused = decode_jpeg(huge);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Memory limit exceeded");

    EXPECT_FALSE(encode_jpeg(Picture{2, 2, 2, std::vector<std::uint8_t>(8)}, 90).ok());
    EXPECT_FALSE(encode_jpeg(Picture{2, 2, 3, std::vector<std::uint8_t>(5)}, 90).ok());
}

}  // namespace
}  // namespace tillbrook
