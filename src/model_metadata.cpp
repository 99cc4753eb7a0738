/*
 * Extracts class names, the keypoint count, and class and mask counts from a model's metadata
 * strings and output shapes. scan compiles its pattern afresh on each call and holds the compiled
 * code and match data in owning pointers with PCRE2 deleters, so both are freed on every return
 * path. class_names_from and keypoint_count_from feed their strings through scan. class_count and
 * mask_count read dimension 1 of the first or second output through dimension(), which returns
 * nothing out of range; they turn a missing dimension into a failure.
 */
#include "model_metadata.h"

#include <charconv>
#include <memory>

// Must be defined before including pcre2.h so the unsuffixed names select the 8-bit code-unit API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tillbrook {
namespace {

// These deleters let unique_ptr release PCRE2 objects with PCRE2's own free functions.
struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Unicode-aware \w (letters, marks, decimal digits, connector punctuation of any script); a
// value that is not valid UTF-8 simply does not match where it is broken.
Code compile(std::string_view pattern) {
    // The error code and offset are filled by pcre2_compile but not read; a failure shows only as
    // a null Code.
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
}

// Calls `on_match(groups)` for each successive non-overlapping match, leftmost first; each group
// is a view into `subject`. Stops after the first match when `first_only`.
template <class OnMatch>
void scan(std::string_view pattern, std::string_view subject, bool first_only, OnMatch on_match) {
    Code code = compile(pattern);
    if (!code) return;  // the patterns are constants; a failure here is a programming error
    // Sized from the pattern, so the offset vector has room for every capture group.
    MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) return;
    PCRE2_SIZE start = 0;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // The `<=` still lets a match be tried at the very end of the subject.
    while (start <= subject.size()) {
        // The return value counts the captured pairs set, including group 0; zero or a negative
        // value (no match or an error) ends the scan.
        int groups = pcre2_match(code.get(), text, subject.size(), start, 0, data.get(), nullptr);
        if (groups <= 0) return;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        std::vector<std::string_view> captured;
        // Pair g of the offset vector holds start and end offsets; an unset group becomes an empty
        // view.
        for (int g = 0; g < groups; ++g) {
            captured.push_back(ovector[2 * g] == PCRE2_UNSET
                                   ? std::string_view()
                                   : subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]));
        }
        on_match(captured);
        if (first_only) return;
        // The patterns here never match empty text, so the scan always advances.
        start = ovector[1] > start ? ovector[1] : start + 1;
    }
}

std::optional<std::int32_t> dimension(const std::vector<std::vector<std::int32_t>>& shapes, std::size_t output,
                                      std::size_t axis) {
    // An output index or axis out of range gives nothing instead of reading past the vectors.
    if (output >= shapes.size() || axis >= shapes[output].size()) return std::nullopt;
    return shapes[output][axis];
}

}  // namespace

std::vector<std::string> class_names_from(std::string_view names_value) {
    std::vector<std::string> names;
    // Groups 1 and 3 are the quote marks and group 2 the name, so "{0: 'person', 1: 'sports
    // ball'}" yields "person" and "sports ball".
    scan(R"((['"])([-()\w '"]+)(['"]))", names_value, false,
         [&](const std::vector<std::string_view>& groups) { names.emplace_back(groups.at(2)); });
    return names;
}

std::optional<std::uint32_t> keypoint_count_from(std::string_view kpt_shape_value) {
    std::optional<std::uint32_t> count;
    // Only the first pair is read: "[17, 3]" gives 17.
    scan("([0-9]+), ([0-9]+)", kpt_shape_value, true, [&](const std::vector<std::string_view>& groups) {
        std::string_view digits = groups.at(1);
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A run too long for 32 bits makes from_chars report out of range, which leaves the count
        // empty, as with "99999999999, 3".
        if (ec == std::errc() && end == digits.data() + digits.size()) count = value;
    });
    return count;
}

Result<std::optional<std::uint32_t>> class_count(YOLOTask task, std::optional<std::size_t> name_count,
                                                 std::optional<std::uint32_t> nk,
                                                 const std::vector<std::vector<std::int32_t>>& output_shapes) {
    // A name count always wins over the shapes.
    if (name_count) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*name_count));
    std::optional<std::int32_t> d = dimension(output_shapes, 0, 1);
    if (!d) return fail("Failed to get num_classes: the model's first output has fewer than 2 dimensions");
    // Worked values: Detect with d 84 gives 80; Pose with d 56 and nk 17 gives 56 - 51 - 4 = 1;
    // Segment with d 116 and m 32 gives 80.
    const auto channels = static_cast<std::uint32_t>(*d);
    using Count = std::optional<std::uint32_t>;
    switch (task) {
        case YOLOTask::Classify: return Count(channels);
        case YOLOTask::Detect:
            if (*d == -1) return Count();
            return Count(channels - 4u);
        case YOLOTask::Pose:
            if (!nk || *d == -1) return Count();
            return Count(channels - 3u * *nk - 4u);
        case YOLOTask::Segment: {
            // m is read before d is checked, so Segment fails without a second output even when d
            // is dynamic.
            std::optional<std::int32_t> m = dimension(output_shapes, 1, 1);
            if (!m) return fail("Failed to get num_classes: the model has no second output with at least 2 dimensions");
            if (*d == -1) return Count();
            return Count(channels - static_cast<std::uint32_t>(*m) - 4u);
        }
    }
    // Reached only by a task value outside the cases above.
    return Count();
}

Result<std::optional<std::uint32_t>> mask_count(YOLOTask task,
                                                const std::vector<std::vector<std::int32_t>>& output_shapes) {
    using Count = std::optional<std::uint32_t>;
    // Non-Segment tasks get nothing without the shapes being examined.
    if (task != YOLOTask::Segment) return Count();
    std::optional<std::int32_t> m = dimension(output_shapes, 1, 1);
    if (!m) return fail("Failed to get num_masks: the model has no second output with at least 2 dimensions");
    return Count(static_cast<std::uint32_t>(*m));
}

}  // namespace tillbrook
