/*
 * Table tests for the helpers that read YOLO model metadata. class_names_from takes names from a
 * dictionary text, and keypoint_count_from takes the keypoint count from a shape text. class_count
 * and mask_count work the counts out from the task, optional metadata and the output dimensions.
 * Each table pairs an input with its exact result, including the odd ones the code gives: wrapped
 * unsigned values, and names dropped for a comma or a dot.
 */
#include "model_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tillbrook {
namespace {

using Names = std::vector<std::string>;
using Count = std::optional<std::uint32_t>;
using Shapes = std::vector<std::vector<std::int32_t>>;

// A quoted name made of word characters of any script, spaces, hyphens, parentheses, underscores
// or an apostrophe inside double quotes is kept. A name holding a comma, a dot or invalid UTF-8 is
// dropped whole. Names come out in written order, whatever index stands before them.
TEST(ClassNames, QuotedNamesInTheOrderWritten) {
    const struct {
        const char* value;
        Names names;
    } cases[] = {
        {"{0: 'person', 1: 'bicycle', 2: 'sports ball'}", {"person", "bicycle", "sports ball"}},
        {R"({0: "lady's slipper", 1: 'rose'})", {"lady's slipper", "rose"}},
        {"{0: 'a, b', 1: 'c'}", {"c"}},                      // a comma breaks the name; later indices shift
        {"{0: 'traffic.light', 1: 'stop sign'}", {"stop sign"}},
        {"{0: 'hot-dog', 1: 'pepper (red)', 2: 'x_1'}", {"hot-dog", "pepper (red)", "x_1"}},
        {"{0: '苹果', 1: 'café', 2: 'Ωmega'}", {"苹果", "café", "Ωmega"}},  // word characters of any script
        {"{5: 'b', 2: 'a'}", {"b", "a"}},                     // the written indices are not read
        {"{}", {}},
        {"no quotes at all", {}},
        {"{0: 'bad\xff' , 1: 'ok'}", {"ok"}},                 // broken UTF-8 does not match
    };
    // The streamed input names the failing case.
    for (const auto& c : cases) EXPECT_EQ(class_names_from(c.value), c.names) << c.value;
}

// Only the exact form "[a, b" with one comma and one space yields a. 4294967295 still fits, but
// 4294967296 gives no count rather than wrapping. A missing space, a double space or a lone number
// gives none.
TEST(KeypointCount, FirstOfTwoNumbersSeparatedByCommaAndSpace) {
    const struct {
        const char* value;
        Count count;
    } cases[] = {
        {"[17, 3]", 17}, {"[5, 2, 9]", 5}, {"[0, 3]", 0}, {"[4294967295, 3]", 4294967295u},
        {"[4294967296, 3]", {}}, {"[17,3]", {}}, {"[17,  3]", {}}, {"", {}}, {"[17]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keypoint_count_from(c.value), c.count) << c.value;
}

// A names count wins whenever it is present, even 0. Otherwise the count comes from dim 1 of the
// first output. Detect uses dim 1 minus 4 (84 gives 80). Classify uses dim 1 as is. Pose uses dim
// 1 minus 4 minus 3 per keypoint (56 - 4 - 51 = 1). Segment uses dim 1 minus 4 minus the second
// output's dim 1 (116 - 4 - 32 = 80).
TEST(ClassCount, NamesFirstThenTheOutputShapeByTask) {
    const struct {
        YOLOTask task;
        std::optional<std::size_t> names;
        Count nk;
        Shapes shapes;
        Count nc;
    } cases[] = {
        {YOLOTask::Detect, 80, {}, {{1, 6, 3}}, 80},
        {YOLOTask::Detect, 0, {}, {{1, 84, 8400}}, 0},
        {YOLOTask::Detect, {}, {}, {{1, 84, 8400}}, 80},
        {YOLOTask::Detect, {}, {}, {{1, -1, 8400}}, {}},
        {YOLOTask::Detect, {}, {}, {{1, 2, 8400}}, 4294967294u},  // unguarded subtraction wraps
        {YOLOTask::Classify, {}, {}, {{1, 1000}}, 1000},
        {YOLOTask::Classify, {}, {}, {{1, -1}}, 4294967295u},
        {YOLOTask::Pose, {}, 17, {{1, 56, 8400}}, 1},
        {YOLOTask::Pose, {}, {}, {{1, 56, 8400}}, {}},
        {YOLOTask::Pose, {}, 17, {{1, -1, 8400}}, {}},
        {YOLOTask::Segment, {}, {}, {{1, 116, 8400}, {1, 32, 160, 160}}, 80},
        {YOLOTask::Segment, {}, {}, {{1, -1, 8400}, {1, 32, 160, 160}}, {}},
    };
    for (const auto& c : cases) {
        // Every case here succeeds; a count that cannot be worked out comes back as an empty
        // optional, not an error.
        auto nc = class_count(c.task, c.names, c.nk, c.shapes);
        ASSERT_TRUE(nc.ok()) << nc.error().message;
        EXPECT_EQ(*nc, c.nc) << task_name(c.task);
    }
}

// Errors are kept for shapes that lack a dimension the task reads: a first output below two
// dimensions, or, for Segment, a missing or one-dimensional second output.
TEST(ClassCount, FailsWithoutTheDimensionsItReads) {
    EXPECT_EQ(class_count(YOLOTask::Detect, {}, {}, {}).error().message,
              "Failed to get num_classes: the model's first output has fewer than 2 dimensions");
    EXPECT_EQ(class_count(YOLOTask::Classify, {}, {}, {{5}}).error().message,
              "Failed to get num_classes: the model's first output has fewer than 2 dimensions");
    EXPECT_EQ(class_count(YOLOTask::Segment, {}, {}, {{1, 116, 8400}, {32}}).error().message,
              "Failed to get num_classes: the model has no second output with at least 2 dimensions");
}

// Classify, Detect and Pose give an empty count even when a second output exists. Segment takes
// dim 1 of the second output, and a -1 there converts unchecked to 4294967295.
TEST(MaskCount, OnlySegmentationHasMasks) {
    const Shapes two{{1, 116, 8400}, {1, 32, 160, 160}};
    for (YOLOTask task : {YOLOTask::Classify, YOLOTask::Detect, YOLOTask::Pose}) {
        auto nm = mask_count(task, two);
        ASSERT_TRUE(nm.ok());
        EXPECT_EQ(*nm, Count()) << task_name(task);
    }
    EXPECT_EQ(*mask_count(YOLOTask::Segment, two), Count(32));
    EXPECT_EQ(*mask_count(YOLOTask::Segment, {{1, 116, 8400}, {1, -1, 160, 160}}), Count(4294967295u));
    EXPECT_EQ(mask_count(YOLOTask::Segment, {{1, 116, 8400}}).error().message,
              "Failed to get num_masks: the model has no second output with at least 2 dimensions");
}

}  // namespace
}  // namespace tillbrook
