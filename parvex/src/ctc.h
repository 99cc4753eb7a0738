#pragma once
// Connectionist temporal classification decoding of a recognition model's output.
// Scores are a row-major [T, C] matrix: T time steps, C classes, class 0 the blank.
// Beam search treats the scores as log-probabilities; greedy search only compares them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parvex {

// One decoded label and the time step at which it starts. `label` is never the blank.
struct CtcStep {
    std::uint32_t label = 0;
    std::uint32_t position = 0;

    bool operator==(const CtcStep&) const = default;
};

struct CtcHypothesis {
    std::vector<CtcStep> steps;  // in time order
    float score = 0.0f;          // sum of the chosen step scores (greedy) or path log-probability (beam)
};

// How recognition output is decoded: `Greedy`, or prefix `Beam` search with `beam_width` beams.
struct CtcSearch {
    enum class Kind { Greedy, Beam };
    Kind kind = Kind::Greedy;
    std::uint32_t beam_width = 0;

    static CtcSearch greedy() { return {}; }
    static CtcSearch beam(std::uint32_t width) { return {Kind::Beam, width}; }
};

// Best class per step (first of equal scores); a step is emitted when its class differs from
// the previous step's and is not the blank, so "a a blank a" reads as two a's.
CtcHypothesis ctc_greedy(std::span<const float> scores, std::size_t classes);

// CTC prefix beam search in the log domain keeping `width` prefixes (at least 1).
CtcHypothesis ctc_beam(std::span<const float> scores, std::size_t classes, std::uint32_t width);

CtcHypothesis ctc_search(std::span<const float> scores, std::size_t classes, const CtcSearch& search);

}  // namespace parvex
