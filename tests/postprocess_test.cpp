#include "postprocess.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tillbrook {
namespace {

// A [1, C, A] box-task output from its columns (each column: cx, cy, w, h, scores..., extras...).
Tensor columns_output(const std::vector<std::vector<float>>& columns) {
    const std::size_t rows = columns.empty() ? 0 : columns[0].size();
    Tensor t = Tensor::zeros({1, std::int64_t(rows), std::int64_t(columns.size())});
    for (std::size_t j = 0; j < columns.size(); ++j) {
        for (std::size_t r = 0; r < rows; ++r) t.data[r * columns.size() + j] = columns[j][r];
    }
    return t;
}

Picture blank(std::uint32_t w, std::uint32_t h) { return Picture{w, h, 1, std::vector<std::uint8_t>(std::size_t(w) * h)}; }

DecodeSettings detect(std::uint32_t nc, float conf = 0.3f, float iou = 0.45f) {
    return DecodeSettings{YOLOTask::Detect, 640, 640, nc, 0, 0, conf, 0.55f, iou};
}

std::vector<YOLOResult> decode(const std::vector<Tensor>& outputs, const Picture& picture, const DecodeSettings& s) {
    auto decoded = decode_outputs(outputs, std::span(&picture, 1), s);
    EXPECT_TRUE(decoded.ok()) << decoded.error().message;
    return decoded.ok() ? std::move(decoded).value() : std::vector<YOLOResult>{};
}

TEST(DecodeBoxes, MapsBoxesBackToSourcePixels) {
    struct Case {
        std::vector<float> column;  // cx, cy, w, h, one score
        Bbox expected;
    };
    // 1280 x 720 into 640 x 640: r = 0.5.
    const Case cases[] = {
        {{320, 180, 100, 50, 0.9f}, {540, 310, 200, 100, 0, 0.9f}},
        // Starting left of and above the picture: clamped to 0, full size kept.
        {{10, 5, 100, 50, 0.8f}, {0, 0, 200, 100, 0, 0.8f}},
        // Starting right of and below the picture: clamped to its size.
        {{700, 400, 20, 20, 0.7f}, {1280, 720, 40, 40, 0, 0.7f}},
    };
    for (const Case& c : cases) {
        auto results = decode({columns_output({c.column})}, blank(1280, 720), detect(1));
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0].bboxes);
        EXPECT_EQ(*results[0].bboxes, std::vector<Bbox>{c.expected}) << to_text((*results[0].bboxes)[0]);
        EXPECT_FALSE(results[0].probs || results[0].keypoints || results[0].masks);
    }
}

TEST(DecodeBoxes, PicksTheLowestIndexOnTiesAndKeepsScoresEqualToConf) {
    // Far-apart boxes so that suppression keeps all survivors.
    const Tensor out = columns_output({
        {20, 20, 10, 10, 0.2f, 0.8f, 0.8f},         // tie between classes 1 and 2
        {200, 200, 10, 10, 0.5f, 0.1f, 0.5f},       // best exactly conf: kept, class 0
        {400, 400, 10, 10, 0.49999997f, 0.0f, 0.0f},  // just below conf: dropped
        {600, 600, 10, 10, std::nanf(""), 0.9f, 0.9f},  // NaN first score blocks the scan: dropped
    });
    auto results = decode({out}, blank(640, 640), detect(3, 0.5f));
    ASSERT_TRUE(results.at(0).bboxes);
    const std::vector<Bbox>& boxes = *results[0].bboxes;
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].id, 1u);
    EXPECT_EQ(boxes[0].confidence, 0.8f);
    EXPECT_EQ(boxes[1].id, 0u);
    EXPECT_EQ(boxes[1].confidence, 0.5f);
}

TEST(DecodeBoxes, SuppressesOverlapsAcrossClassesKeepingTheFirstOfEqualScores) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> columns;  // cx, cy, w, h, score class 0, score class 1
        float iou;
        std::vector<Bbox> expected;
    };
    const Case cases[] = {
        {"different classes", {{50, 50, 20, 20, 0.6f, 0.0f}, {52, 50, 20, 20, 0.0f, 0.9f}}, 0.45f,
         {{42, 40, 20, 20, 1, 0.9f}}},
        {"equal scores", {{50, 50, 20, 20, 0.7f, 0.0f}, {51, 50, 20, 20, 0.7f, 0.0f}}, 0.45f,
         {{40, 40, 20, 20, 0, 0.7f}}},
        {"identical 3x3 at iou 1", {{10.5f, 10.5f, 3, 3, 0.4f, 0.0f}, {10.5f, 10.5f, 3, 3, 0.0f, 0.6f}}, 1.0f,
         {{9, 9, 3, 3, 1, 0.6f}}},
        {"apart, sorted by score",
         {{50, 50, 20, 20, 0.4f, 0.0f}, {300, 300, 20, 20, 0.9f, 0.0f}, {500, 500, 20, 20, 0.0f, 0.6f}}, 0.45f,
         {{290, 290, 20, 20, 0, 0.9f}, {490, 490, 20, 20, 1, 0.6f}, {40, 40, 20, 20, 0, 0.4f}}},
        {"overlap equal to iou does not suppress", {{5, 5, 10, 10, 0.9f, 0.0f}, {10, 5, 10, 10, 0.8f, 0.0f}},
         overlap(Bbox{0, 0, 10, 10, 0, 0}, Bbox{5, 0, 10, 10, 0, 0}),
         {{0, 0, 10, 10, 0, 0.9f}, {5, 0, 10, 10, 0, 0.8f}}},
        {"a suppressed box suppresses nothing",
         {{50, 50, 20, 20, 0.9f, 0.0f}, {60, 50, 20, 20, 0.8f, 0.0f}, {70, 50, 20, 20, 0.7f, 0.0f}}, 0.3f,
         {{40, 40, 20, 20, 0, 0.9f}, {60, 40, 20, 20, 0, 0.7f}}},
    };
    for (const Case& c : cases) {
        auto results = decode({columns_output(c.columns)}, blank(640, 640), detect(2, 0.3f, c.iou));
        ASSERT_TRUE(results.at(0).bboxes) << c.name;
        EXPECT_EQ(*results[0].bboxes, c.expected) << c.name;
    }
}

TEST(DecodeBoxes, NoSurvivorGivesAnEmptyRecord) {
    auto results = decode({columns_output({{50, 50, 20, 20, 0.1f}, {60, 60, 5, 5, 0.2f}})}, blank(640, 640), detect(1));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].probs || results[0].bboxes || results[0].keypoints || results[0].masks);
}

TEST(DecodePose, ZeroesKeypointsBelowKconfAndKeepsAllOfThem) {
    // 1280 x 720, r = 0.5; kconf 0.55: a score equal to it passes.
    const Tensor out = columns_output({{320, 180, 100, 50, 0.9f,      //
                                        100, 50, 0.9f,                // kept, scaled
                                        10, 10, 0.4f,                 // below kconf
                                        700, -5, 0.55f}});            // equal to kconf, clamped
    DecodeSettings s{YOLOTask::Pose, 640, 640, 1, 3, 0, 0.3f, 0.55f, 0.45f};
    auto results = decode({out}, blank(1280, 720), s);
    ASSERT_TRUE(results.at(0).keypoints && results[0].bboxes);
    ASSERT_EQ(results[0].keypoints->size(), 1u);
    EXPECT_EQ((*results[0].keypoints)[0],
              (std::vector<Point2>{{200, 100, 0.9f}, {0, 0, 0}, {1280, 0, 0.55f}}));
    EXPECT_EQ(results[0].bboxes->size(), 1u);
    EXPECT_FALSE(results[0].masks);
}

// Segmentation with one prototype channel: the mask is round(clamp(coefficient x prototype) x 255).
TEST(DecodeSegment, BuildsMasksInsideTheInclusiveBox) {
    // 8 x 8 picture and model input, 8 x 8 prototypes of 1.0: no crop, no scaling.
    Tensor prototypes = Tensor::zeros({1, 1, 8, 8}, 1.0f);
    DecodeSettings s{YOLOTask::Segment, 8, 8, 1, 0, 1, 0.3f, 0.55f, 0.45f};
    struct Case {
        float coefficient;
        std::uint8_t inside;
    };
    for (Case c : {Case{1.0f, 255}, Case{0.5f, 128}, Case{7.0f, 255}, Case{-1.0f, 0}}) {
        // Box centre (3, 3), size 2 x 2: xmin = ymin = 2, limits 2..4 inclusive.
        auto results = decode({columns_output({{3, 3, 2, 2, 0.9f, c.coefficient}}), prototypes}, blank(8, 8), s);
        ASSERT_TRUE(results.at(0).masks && results[0].bboxes);
        ASSERT_EQ(results[0].masks->size(), 1u);
        const std::vector<std::uint8_t>& mask = (*results[0].masks)[0];
        ASSERT_EQ(mask.size(), 64u);
        for (std::size_t y = 0; y < 8; ++y) {
            for (std::size_t x = 0; x < 8; ++x) {
                const bool inside = x >= 2 && x <= 4 && y >= 2 && y <= 4;
                EXPECT_EQ(mask[y * 8 + x], inside ? c.inside : 0) << x << "," << y;
            }
        }
    }
}

TEST(DecodeSegment, CropsThePaddedPartOfThePrototypes) {
    // 16 x 8 picture into 8 x 8: it fills the top half. 4 x 4 prototypes: r2 = 0.25, so only the
    // top 4 x 2 region belongs to the picture. It holds 1.0 and the padded rows hold -5: without
    // the crop the resized mask would fade towards the bottom.
    Tensor prototypes = Tensor::zeros({1, 1, 4, 4}, -5.0f);
    for (std::size_t k = 0; k < 8; ++k) prototypes.data[k] = 1.0f;
    DecodeSettings s{YOLOTask::Segment, 8, 8, 1, 0, 1, 0.3f, 0.55f, 0.45f};
    // Box over the whole picture: centre (4, 2), size 8 x 4 in input pixels = 16 x 8 in source.
    auto results = decode({columns_output({{4, 2, 8, 4, 0.9f, 1.0f}}), prototypes}, blank(16, 8), s);
    ASSERT_TRUE(results.at(0).masks);
    EXPECT_EQ((*results[0].masks)[0], std::vector<std::uint8_t>(16 * 8, 255));
}

TEST(DecodeClassify, CopiesEachRowUnchanged) {
    const Tensor out{{2, 5}, {0.1f, 0.5f, -3.0f, 0.2f, 7.0f, 1, 2, 3, 4, 5}};
    auto decoded = decode_outputs(std::span(&out, 1), {}, DecodeSettings{YOLOTask::Classify});
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->size(), 2u);
    for (const YOLOResult& r : *decoded) {
        ASSERT_TRUE(r.probs);
        EXPECT_EQ(r.probs->scores.shape, std::vector<std::int64_t>{5});
        EXPECT_FALSE(r.bboxes || r.keypoints || r.masks);
    }
    EXPECT_EQ((*decoded)[0].probs->scores.data, (std::vector<float>{0.1f, 0.5f, -3.0f, 0.2f, 7.0f}));
    EXPECT_EQ((*decoded)[1].probs->scores.data, (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(DecodeOutputs, RejectsMalformedOutputsWithoutReadingPastThem) {
    const DecodeSettings segment{YOLOTask::Segment, 8, 8, 1, 0, 2, 0.3f, 0.55f, 0.45f};
    const Tensor seg_out = columns_output({{3, 3, 2, 2, 0.9f, 1.0f, 1.0f}});
    struct Case {
        const char* name;
        std::vector<Tensor> outputs;
        std::size_t images;
        DecodeSettings settings;
        std::string message;  // empty: any message
    };
    const Case cases[] = {
        {"no output", {}, 1, detect(1), "The model produced no output"},
        {"no output, classify", {}, 1, DecodeSettings{YOLOTask::Classify}, "The model produced no output"},
        {"fewer images than slices", {Tensor::zeros({2, 5, 3})}, 1, detect(1), "Detection output has 2 images, 1 given"},
        {"too few values per column", {Tensor::zeros({1, 6, 3})}, 1, detect(3),
         "Detection output has 6 values per candidate, 7 needed"},
        {"pose keypoints missing", {Tensor::zeros({1, 8, 3})}, 1,
         DecodeSettings{YOLOTask::Pose, 640, 640, 1, 17, 0, 0.3f, 0.55f, 0.45f}, ""},
        {"not three axes", {Tensor::zeros({1, 5})}, 1, detect(1), ""},
        {"data shorter than the shape", {Tensor{{1, 5, 4}, std::vector<float>(7)}}, 1, detect(1), ""},
        {"missing prototypes", {seg_out}, 1, segment, "Segmentation model has no mask prototype output"},
        {"prototypes of the wrong rank", {seg_out, Tensor::zeros({1, 2, 8})}, 1, segment, ""},
        {"coefficients do not fit", {seg_out, Tensor::zeros({1, 3, 8, 8})}, 1, segment,
         "ShapeError/IncompatibleShape: incompatible shapes"},
    };
    for (const Case& c : cases) {
        const std::vector<Picture> images(c.images, blank(8, 8));
        auto decoded = decode_outputs(c.outputs, images, c.settings);
        ASSERT_FALSE(decoded.ok()) << c.name;
        EXPECT_FALSE(decoded.error().message.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(decoded.error().message, c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace tillbrook
