/*
 * Checks CTC decoding of per-step class scores, where class 0 is the blank. Greedy decoding takes
 * each step's best class, merges runs of one label, drops blanks, and records each label with the
 * step where its run starts, summing the chosen scores. Beam search is checked to prefer the
 * labelling with the highest total probability over the single best path, and to match greedy
 * decoding when the scores are confident.
 */
#include "ctc.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace parvex {
namespace {

// One row per time step with score 1 for the given class and 0 elsewhere.
std::vector<float> one_hot(const std::vector<std::uint32_t>& classes_per_step, std::size_t classes) {
    // Row-major with one row per step: path {1, 1, 0, 1} over 5 classes gives 20 floats with ones
    // at indices 1, 6, 10 and 16.
    std::vector<float> scores(classes_per_step.size() * classes, 0.0f);
    for (std::size_t t = 0; t < classes_per_step.size(); ++t) scores[t * classes + classes_per_step[t]] = 1.0f;
    return scores;
}

TEST(CtcGreedy, EmitsLabelChangesWithTheirStartStep) {
    struct Case {
        std::vector<std::uint32_t> path;
        std::vector<CtcStep> steps;
    };
    // Each expected CtcStep holds the label first, then the step where its run begins.
    const Case cases[] = {
        {{0, 0, 0}, {}},
        {{1, 1, 0, 1}, {{1, 0}, {1, 3}}},   // a blank separates a repeated label
        {{0, 2, 2, 3}, {{2, 1}, {3, 3}}},   // a repeat without blank is one label
        {{4, 0, 0, 4, 4, 0}, {{4, 0}, {4, 3}}},
    };
    for (const Case& c : cases) {
        const auto scores = one_hot(c.path, 5);
        const CtcHypothesis h = ctc_greedy(scores, 5);
        EXPECT_EQ(h.steps, c.steps);
        // Every step's chosen class scores 1, so the summed score equals the number of steps.
        EXPECT_FLOAT_EQ(h.score, static_cast<float>(c.path.size()));
    }
}

TEST(CtcGreedy, SumsTheChosenScores) {
    const std::vector<float> scores = {-0.1f, -2.0f, -3.0f,   // blank
                                       -4.0f, -0.5f, -1.0f};  // label 1 at step 1
    const CtcHypothesis h = ctc_search(scores, 3, CtcSearch::greedy());
    EXPECT_EQ(h.steps, (std::vector<CtcStep>{{1, 1}}));
    // The blank at step 0 (-0.1) plus label 1 at step 1 (-0.5) gives -0.6.
    EXPECT_FLOAT_EQ(h.score, -0.6f);
}

TEST(CtcBeam, PrefersTheMostProbableLabellingOverTheBestPath) {
    // The best single path is two blanks (0.36), but "a" collects 0.24 + 0.24 + 0.16 = 0.64.
    const std::vector<float> scores = {std::log(0.6f), std::log(0.4f), std::log(0.6f), std::log(0.4f)};
    EXPECT_TRUE(ctc_search(scores, 2, CtcSearch::greedy()).steps.empty());
    const CtcHypothesis h = ctc_search(scores, 2, CtcSearch::beam(4));
    ASSERT_EQ(h.steps.size(), 1u);
    EXPECT_EQ(h.steps[0].label, 1u);
    // The score is the log of the probability summed over the three paths, not of any single path.
    EXPECT_NEAR(h.score, std::log(0.64f), 1e-5);
}

TEST(CtcBeam, AgreesWithGreedyOnConfidentOutput) {
    auto scores = one_hot({0, 3, 3, 0, 3, 1, 0, 2}, 4);
    // Mapping to 0.98 for the chosen class and 0.01 for the rest keeps every log finite.
    for (float& s : scores) s = std::log(s * 0.97f + 0.01f);
    const CtcHypothesis beam = ctc_search(scores, 4, CtcSearch::beam(5));
    EXPECT_EQ(beam.steps, ctc_greedy(scores, 4).steps);
    // The blank at step 3 splits the two 3s into separate labels starting at steps 1 and 4.
    EXPECT_EQ(beam.steps, (std::vector<CtcStep>{{3, 1}, {3, 4}, {1, 5}, {2, 7}}));
}

}  // namespace
}  // namespace parvex
