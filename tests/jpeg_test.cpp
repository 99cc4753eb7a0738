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

// An 8 x 8 grey progressive JPEG whose one block is coded by `scans` identical DC scans
// (Ah = Al = 0, a zero difference each time): a valid file that is cheap to make long. Every
// scan repeats the same zero difference, so the picture is mid-grey however many there are.
std::vector<std::uint8_t> progressive_with_scans(int scans) {
    std::vector<std::uint8_t> out = {0xFF, 0xD8};
    auto segment = [&out](std::uint8_t marker, std::vector<std::uint8_t> body) {
        const std::size_t length = body.size() + 2;
        out.insert(out.end(), {0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length & 0xFF)});
        out.insert(out.end(), body.begin(), body.end());
    };
    std::vector<std::uint8_t> quantisation(65, 1);
    quantisation[0] = 0;  // table 0, 8-bit entries
    segment(0xDB, quantisation);
    segment(0xC2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});  // progressive, 8 bits, 8 x 8, one component
    std::vector<std::uint8_t> dc_table(17, 0);      // DC table 0: one code of length 1 ("0") ...
    dc_table[1] = 1;
    dc_table.push_back(0);  // ... for category 0, a zero difference
    segment(0xC4, dc_table);
    for (int i = 0; i < scans; ++i) {
        segment(0xDA, {1, 1, 0x00, 0, 0, 0x00});  // component 1, table 0, Ss = Se = 0, Ah = Al = 0
        out.push_back(0x7F);                       // the code "0", padded with ones
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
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

// Each scan of a progressive file is a pass over the whole picture, so a small file of
// thousands of scans could hold a worker for minutes; past 500 the decoder gives up.
TEST(Jpeg, RefusesProgressiveFilesOfMoreThan500Scans) {
    struct Case {
        int scans;
        bool decodes;
    };
    for (const Case& c : {Case{1, true}, Case{500, true}, Case{501, false}, Case{20000, false}}) {
        const auto bytes = progressive_with_scans(c.scans);
        auto decoded = decode_jpeg(bytes);
        if (c.decodes) {
            ASSERT_TRUE(decoded.ok()) << c.scans << " scans: " << decoded.error().message;
            EXPECT_EQ(decoded->width, 8u);
            EXPECT_EQ(decoded->channels, 1u);
            EXPECT_EQ(decoded->pixels, std::vector<std::uint8_t>(64, 128)) << c.scans << " scans";
        } else {
            ASSERT_FALSE(decoded.ok()) << c.scans << " scans";
            EXPECT_EQ(decoded.error().message, "Progressive JPEG image has more than 500 scans");
        }
    }
}

}  // namespace
}  // namespace tillbrook
