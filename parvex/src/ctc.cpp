/*
 * Decodes a [T, C] score matrix into labels with their start steps, either greedily or by CTC
 * prefix beam search. Greedy takes the arg-max of each row and drops repeats and blanks. Beam
 * search keeps, for each distinct label sequence, the log-probability of the paths ending in a
 * blank and in its last label, merges prefixes that reach the same labels through a map, and keeps
 * the best `width` of them after every step. ctc_search only picks between the two.
 */
#include "ctc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace parvex {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Computes log(e^a + e^b) by factoring out the larger term so exp never overflows; negative
// infinity stands for probability zero. For a = b = 0 the result is log 2, about 0.693.
float log_add(float a, float b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    float hi = std::max(a, b);
    return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

// A prefix with the log-probabilities of the paths that end in a blank and in its last label.
struct Beam {
    std::vector<CtcStep> steps;
    float blank = kNegInf;
    float label = kNegInf;

    float total() const { return log_add(blank, label); }
};

std::vector<std::uint32_t> labels_of(const std::vector<CtcStep>& steps) {
    std::vector<std::uint32_t> labels;
    labels.reserve(steps.size());
    for (const CtcStep& s : steps) labels.push_back(s.label);
    return labels;
}

}  // namespace

CtcHypothesis ctc_greedy(std::span<const float> scores, std::size_t classes) {
    CtcHypothesis out;
    if (classes == 0) return out;
    // Scores that do not fill a whole row are ignored: 10 scores with 3 classes give 3 steps.
    const std::size_t steps = scores.size() / classes;
    // Starting from the blank means a label that wins the first row is always emitted.
    std::uint32_t previous = 0;
    for (std::size_t t = 0; t < steps; ++t) {
        const float* row = scores.data() + t * classes;
        const auto best = static_cast<std::uint32_t>(std::max_element(row, row + classes) - row);
        out.score += row[best];
        if (best != previous && best != 0) out.steps.push_back({best, static_cast<std::uint32_t>(t)});
        previous = best;
    }
    return out;
}

CtcHypothesis ctc_beam(std::span<const float> scores, std::size_t classes, std::uint32_t width) {
    if (classes == 0) return {};
    // A width of 0 is treated as 1.
    const std::size_t keep = std::max<std::uint32_t>(width, 1);
    const std::size_t steps = scores.size() / classes;

    std::vector<Beam> beams(1);
    beams[0].blank = 0.0f;
    for (std::size_t t = 0; t < steps; ++t) {
        const float* row = scores.data() + t * classes;
        // Keyed by labels only, so prefixes with the same labels but different start positions
        // share one beam, which keeps the steps of whichever reached it first.
        std::map<std::vector<std::uint32_t>, Beam> next;
        auto slot = [&](const std::vector<CtcStep>& steps_of) -> Beam& {
            auto [it, inserted] = next.try_emplace(labels_of(steps_of));
            if (inserted) it->second.steps = steps_of;
            return it->second;
        };
        for (const Beam& beam : beams) {
            const float total = beam.total();
            // Blank: the prefix stays and now ends in a blank.
            Beam& same = slot(beam.steps);
            same.blank = log_add(same.blank, total + row[0]);
            const std::uint32_t last = beam.steps.empty() ? 0 : beam.steps.back().label;
            for (std::uint32_t c = 1; c < classes; ++c) {
                const float p = row[c];
                if (c == last) {
                    // Repeating the last label merges with it unless a blank separated them.
                    same.label = log_add(same.label, beam.label + p);
                    std::vector<CtcStep> extended = beam.steps;
                    extended.push_back({c, static_cast<std::uint32_t>(t)});
                    Beam& grown = slot(extended);
                    // A new copy of the label can grow only from paths ending in a blank, so "a a"
                    // without a blank stays one "a".
                    grown.label = log_add(grown.label, beam.blank + p);
                } else {
                    std::vector<CtcStep> extended = beam.steps;
                    extended.push_back({c, static_cast<std::uint32_t>(t)});
                    Beam& grown = slot(extended);
                    grown.label = log_add(grown.label, total + p);
                }
            }
        }
        beams.clear();
        for (auto& [labels, beam] : next) beams.push_back(std::move(beam));
        // A stable sort keeps the map's label order among equal totals, so ties resolve the same
        // way on every run.
        std::stable_sort(beams.begin(), beams.end(),
                         [](const Beam& a, const Beam& b) { return a.total() > b.total(); });
        if (beams.size() > keep) beams.resize(keep);
    }
    CtcHypothesis out;
    // With no full rows the empty prefix comes back with score 0; every step yields at least the
    // blank-extended beam, so front() always exists.
    out.steps = std::move(beams.front().steps);
    out.score = beams.front().total();
    return out;
}

CtcHypothesis ctc_search(std::span<const float> scores, std::size_t classes, const CtcSearch& search) {
    if (search.kind == CtcSearch::Kind::Beam) return ctc_beam(scores, classes, search.beam_width);
    return ctc_greedy(scores, classes);
}

}  // namespace parvex
