/*
 * Checks how word rectangles become text lines. group_into_lines chains a word to its nearest
 * neighbour on the right only when every spacing condition holds and no separator crosses between
 * them. find_block_separators finds empty bands between columns, and find_text_lines uses them to
 * order the lines as paragraphs.
 */
#include "layout_analysis.h"

#include <vector>

#include <gtest/gtest.h>

namespace parvex {
namespace {

// An axis-aligned word covering left..right, top..bottom.
RotatedRect word(float left, float top, float right, float bottom) {
    // The rectangle is stored as centre, an up axis of (0, 1), width and height; word(0, 10, 40,
    // 30) is centred at (20, 20) and is 40 by 20.
    return RotatedRect{{(left + right) * 0.5f, (top + bottom) * 0.5f}, {0.0f, 1.0f}, right - left, bottom - top};
}

// Each line as the left edges of its words, for compact expectations.
std::vector<std::vector<float>> lefts(const std::vector<TextLine>& lines) {
    std::vector<std::vector<float>> out;
    for (const TextLine& line : lines) {
        out.emplace_back();
        for (const RotatedRect& w : line) out.back().push_back(w.bounding_rect().left);
    }
    return out;
}

TEST(GroupIntoLines, ChainsNeighboursOnlyWhenTheyMeetEveryCondition) {
    const RotatedRect first = word(0, 10, 40, 30);
    struct Case {
        const char* what;
        RotatedRect second;
        std::size_t lines;
    };
    const Case cases[] = {
        {"3 px gap", word(43, 10, 83, 30), 1},
        {"5 px overlap", word(35, 10, 75, 30), 1},
        {"6 px overlap", word(34, 10, 74, 30), 2},
        {"far apart on the same baseline", word(400, 10, 440, 30), 1},
        {"5 px of shared height", word(43, 25, 83, 45), 1},
        {"4 px of shared height", word(43, 26, 83, 46), 2},
    };
    for (const Case& c : cases) {
        // The right-hand word comes first in the input. Against first (0..40 by 10..30), a 5 px
        // horizontal overlap still chains and 6 px does not, and the pair needs at least 5 px of
        // shared height.
        const std::vector<RotatedRect> words = {c.second, first};
        EXPECT_EQ(group_into_lines(words, {}).size(), c.lines) << c.what;
    }
}

TEST(GroupIntoLines, NeverChainsAWordWithTheSameCentreX) {
    // Narrow enough to pass the overlap test; only the centre condition keeps them apart.
    const std::vector<RotatedRect> words = {word(18, 10, 22, 30), word(18, 12, 22, 32)};
    EXPECT_EQ(group_into_lines(words, {}).size(), 2u);
}

TEST(GroupIntoLines, PicksTheNearestCandidateAndStopsAtSeparators) {
    const std::vector<RotatedRect> words = {word(100, 0, 140, 20), word(50, 0, 90, 20), word(0, 0, 40, 20)};
    // The words are given right to left, yet they come out as one line ordered by x.
    EXPECT_EQ(lefts(group_into_lines(words, {})), (std::vector<std::vector<float>>{{0, 50, 100}}));

    // A vertical segment at x = 95 lies in the gap between 50..90 and 100..140, so the line breaks
    // there.
    const std::vector<LineSegment> wall = {{{95.0f, -10.0f}, {95.0f, 30.0f}}};
    EXPECT_EQ(lefts(group_into_lines(words, wall)), (std::vector<std::vector<float>>{{0, 50}, {100}}));
}

TEST(FindTextLines, HandlesEmptyAndSingleWordInput) {
    EXPECT_TRUE(find_text_lines({}).empty());
    const std::vector<RotatedRect> one = {word(5, 5, 50, 25)};
    const auto lines = find_text_lines(one);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], one);
}

// Two columns of six rows, each row two words 10 px apart; the columns are 100 px apart.
std::vector<RotatedRect> two_columns() {
    std::vector<RotatedRect> words;
    for (int row = 0; row < 6; ++row) {
        const float top = 30.0f * row;
        // The left column holds words at 0..45 and 55..100, and the right one at 200..245 and
        // 255..300; rows start every 30 px, so the last row ends at 170.
        for (float left : {0.0f, 55.0f, 200.0f, 255.0f}) words.push_back(word(left, top, left + 45, top + 20));
    }
    return words;
}

TEST(FindTextLines, AColumnGapSeparatesLinesAndOrdersColumnsAsParagraphs) {
    const auto words = two_columns();
    // Without separators every row chains across the gap.
    EXPECT_EQ(group_into_lines(words, {}).size(), 6u);

    const std::vector<Rect> separators = find_block_separators(words);
    ASSERT_FALSE(separators.empty());
    // The empty band between x = 100 and 200, spanning every row from 0 to 170.
    EXPECT_EQ(separators.front(), (Rect{100, 0, 200, 170}));

    const auto lines = find_text_lines(words);
    ASSERT_EQ(lines.size(), 12u);
    // The left column's six lines come first, top to bottom, then the right column's.
    for (std::size_t i = 0; i < 12; ++i) {
        const float left = i < 6 ? 0.0f : 200.0f;
        const float top = 30.0f * static_cast<float>(i % 6);
        EXPECT_EQ(lefts({lines[i]}), (std::vector<std::vector<float>>{{left, left + 55}})) << i;
        EXPECT_EQ(lines[i][0].bounding_rect().top, top) << i;
    }
}

TEST(FindTextLines, LinesWhoseAxesOnlyTouchStartNewParagraphs) {
    const std::vector<RotatedRect> words = {word(0, 0, 100, 20), word(100, 30, 200, 50), word(0, 60, 100, 80)};
    const auto lines = find_text_lines(words);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0][0], words[0]);
    EXPECT_EQ(lines[1][0], words[2]);
    EXPECT_EQ(lines[2][0], words[1]);
}

}  // namespace
}  // namespace parvex
