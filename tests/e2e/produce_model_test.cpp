// The committed default produce model (models/produce-cls.onnx) served by the real binary, the
// way `make run` starts it: it loads as a 15-class classifier with its author and version, and
// the produce routes answer pictures made here with names of the service's table.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base64.h"
#include "image/jpeg.h"
#include "image/picture.h"
#include "../support/process.h"
#include "../support/recognition.h"

namespace tillbrook {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::Server;

const fs::path kModel = fs::path(TILLBROOK_SOURCE_DIR) / "models/produce-cls.onnx";

// The model's classes, index order, with the display names the agricultural route pairs them with.
const std::map<std::string, std::string> kNames = {
    {"Bean", "豌豆"},     {"Bitter_Gourd", "苦瓜"}, {"Bottle_Gourd", "葫芦"}, {"Brinjal", "茄子"},
    {"Broccoli", "西兰花"}, {"Cabbage", "卷心菜"},   {"Capsicum", "辣椒"},     {"Carrot", "胡萝卜"},
    {"Cauliflower", "花椰菜"}, {"Cucumber", "黄瓜"}, {"Papaya", "木瓜"},       {"Potato", "土豆"},
    {"Pumpkin", "南瓜"},   {"Radish", "萝卜"},       {"Tomato", "番茄"},
};

// Pictures unlike any training photo, in the layouts a client may send: a red disc on a green
// ground, a grey (one-channel) JPEG, and a wide picture the service must stretch.
struct SyntheticPicture {
    const char* name;
    Picture picture;
};

Picture disc_on_ground(std::uint32_t width, std::uint32_t height) {
    Picture p{width, height, 3, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            const bool inside = std::hypot(dx, dy) < 0.35 * std::min(width, height);
            std::uint8_t* px = &p.pixels[(std::size_t(y) * width + x) * 3];
            px[0] = inside ? 210 : 40;
            px[1] = inside ? 30 : static_cast<std::uint8_t>(90 + (x + y) % 60);
            px[2] = inside ? 25 : 35;
        }
    }
    return p;
}

Picture grey_gradient(std::uint32_t width, std::uint32_t height) {
    Picture p{width, height, 1, std::vector<std::uint8_t>(std::size_t(width) * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) p.pixels[std::size_t(y) * width + x] = (x * 255) / width;
    }
    return p;
}

Picture stripes(std::uint32_t width, std::uint32_t height) {
    Picture p{width, height, 3, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = &p.pixels[(std::size_t(y) * width + x) * 3];
            const bool band = (x / 40) % 2 == 0;
            px[0] = band ? 240 : 120;
            px[1] = band ? 140 : 200;
            px[2] = band ? 20 : 60;
        }
    }
    return p;
}

std::vector<SyntheticPicture> synthetic_pictures() {
    return {{"disc.jpg", disc_on_ground(224, 224)},
            {"grey.jpg", grey_gradient(160, 120)},
            {"wide.jpg", stripes(640, 360)}};
}

fs::path write_jpeg(const fs::path& dir, const SyntheticPicture& sample) {
    auto jpeg = encode_jpeg(sample.picture, 90);
    EXPECT_TRUE(jpeg.ok()) << jpeg.error().message;
    const fs::path path = dir / sample.name;
    testing::write_file(path, std::string(jpeg.value().begin(), jpeg.value().end()));
    return path;
}

testing::ApiReply post_agricultural(const fs::path& jpeg_path) {
    const std::string bytes = testing::read_file(jpeg_path);
    return testing::post_recognition(fs::path(jpeg_path.string() + ".json"), "/api/recognition/agricultural",
                                     {{"title", "produce"},
                                      {"image", encode_base64(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))},
                                      {"timestamp", 1},
                                      {"device_code", "scale-7"},
                                      {"license_key", nullptr}});
}

// The command line of `make run`.
std::unique_ptr<Server> start_with_committed_model() {
    EXPECT_TRUE(fs::exists(kModel)) << kModel << " is missing";
    const fs::path ocr = TILLBROOK_OCR_MODELS_DIR;
    testing::ServerOptions options;
    options.args = {"--model", kModel.string(), "--dmodel", (ocr / "text-detection.onnx").string(),
                    "--rmodel", (ocr / "text-recognition.onnx").string()};
    return Server::start(options);
}

TEST(ProduceModel, LoadsAsFifteenClassClassifierAndAnswersWithTableNames) {
    auto server = start_with_committed_model();
    ASSERT_TRUE(server->ready()) << server->stderr_text();
    const fs::path dir = testing::scratch_dir("produce-model");

    for (const auto& sample : synthetic_pictures()) {
        SCOPED_TRACE(sample.name);
        const testing::ApiReply reply = post_agricultural(write_jpeg(dir, sample));
        EXPECT_EQ(reply.result_code, 0) << reply.message;
        EXPECT_EQ(reply.message, "成功");
        ASSERT_TRUE(kNames.contains(reply.en_name)) << "en_name \"" << reply.en_name << "\"";
        EXPECT_EQ(reply.cn_name, kNames.at(reply.en_name));
    }

    const std::string out = server->stdout_text();
    EXPECT_NE(out.find("> Task: Classify (tillbrook 1.0.0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("> nc: 15 nk: 0, nm: 0,"), std::string::npos) << out;
    // One picture per run at a fixed size: nothing for the user to configure.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(> Batch: 1 \(Const\), Height: \d+ \(Const\), Width: \d+ \(Const\))")))
        << out;
}

// The raw upload route shows the ranking: five distinct table names with scores that read as
// probabilities (a model exported without its softmax would print logits above 1), best first,
// and its best name is the one the JSON route answers for the same picture.
TEST(ProduceModel, RanksFiveClassesWithProbabilities) {
    auto server = start_with_committed_model();
    ASSERT_TRUE(server->ready()) << server->stderr_text();
    const fs::path dir = testing::scratch_dir("produce-ranking");

    for (const auto& sample : synthetic_pictures()) {
        SCOPED_TRACE(sample.name);
        const fs::path jpeg = write_jpeg(dir, sample);
        const auto upload = run({"curl", "-s", "--max-time", "120", "--data-binary", "@" + jpeg.string(),
                                 std::string("http://127.0.0.1:3000/file/") + sample.name});
        ASSERT_EQ(upload.exit_code, 0) << upload.err;

        const std::regex line_form(R"(([A-Za-z_]+) (\d+\.\d\d)%)");
        std::istringstream lines(upload.out);
        std::vector<std::string> names;
        std::vector<double> scores;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_form)) << "line \"" << line << "\" in\n" << upload.out;
            names.push_back(m[1]);
            scores.push_back(std::stod(m[2]));
        }
        ASSERT_EQ(names.size(), 5u) << upload.out;
        double total = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(kNames.contains(names[i])) << names[i];
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(names[i], names[j]);
            if (i > 0) {
                EXPECT_LE(scores[i], scores[i - 1]) << upload.out;
            }
            total += scores[i];
        }
        // Two-decimal rounding may add up to 0.005 per line.
        EXPECT_LE(total, 1.0 + 5 * 0.005) << upload.out;
        // The best of 15 probabilities is at least 1/15.
        EXPECT_GE(scores[0], 0.06) << upload.out;

        EXPECT_EQ(post_agricultural(jpeg).en_name, names[0]);
    }
}

}  // namespace
}  // namespace tillbrook
