#pragma once
// Text recognition: each text line is cut out of the prepared image along its outline, scaled
// to the model's line height, batched with lines of similar width, run through the recognition
// model and decoded by CTC into characters with rectangles in image coordinates.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ctc.h"
#include "geometry.h"
#include "layout_analysis.h"
#include "model.h"
#include "result.h"
#include "tensor.h"

namespace parvex {

// Model class k >= 1 reads as RECOGNITION_ALPHABET[k - 1]; class 0 is the CTC blank. The
// model's classes carry a second "E" before the capitals, so there are 96 characters.
inline constexpr std::string_view RECOGNITION_ALPHABET =
    " 0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~E"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Line height fed to a model whose declared height is not a fixed size.
inline constexpr std::uint32_t kDefaultRecognitionHeight = 50;
// Scaled line widths are clamped to this range...
inline constexpr float kMinLineWidth = 10.0f;
inline constexpr float kMaxLineWidth = 2400.0f;
// ...and padded up to the next multiple of this step (10..49 -> 50, 50 -> 100).
inline constexpr std::uint32_t kBatchWidthStep = 50;
inline constexpr std::size_t kMaxBatchLines = 20;

struct RecognitionSettings {
    bool debug_output = false;
    CtcSearch ctc_search;
    // Where the per-batch progress lines go when `debug_output` is set.
    std::ostream* progress = nullptr;
};

// A line prepared for recognition.
struct TextRecLine {
    Polygon outline;
    std::size_t line_index = 0;
    std::uint32_t scaled_width = 0;
};

struct LineRecResult {
    TextRecLine source_line;
    std::vector<CtcStep> steps;
    float path_score = 0.0f;
    std::int32_t batch_width = 0;   // padded input width of the batch
    std::size_t output_length = 0;  // model output time steps
};

struct RecognizedChar {
    char32_t ch = 0;
    Rect rect;  // image coordinates
    friend bool operator==(const RecognizedChar&, const RecognizedChar&) = default;
};
// Never empty; left to right.
using RecognizedLine = std::vector<RecognizedChar>;

// Lines of equal batch width, read in one model run.
struct RecognitionBatch {
    std::uint32_t width = 0;
    std::vector<TextRecLine> lines;  // at most kMaxBatchLines, in line order
};

class TextRecognizer {
public:
    // Takes the model; fails when it lists no inputs, declares no input shape, lists no outputs,
    // or declares an input of fewer than three dimensions or a line height beyond 32 bits.
    static Result<TextRecognizer> from_model(Model model);

    // Fixed third input dimension, else kDefaultRecognitionHeight.
    std::uint32_t recognition_height() const { return height_; }

    // One entry per line, in line order: the characters read, or nothing when none was.
    // `image` is the prepared [1, H, W] image. Batches run in parallel on the process-wide
    // recognition pool; the caller blocks until all are done. Any failing batch fails the call.
    Result<std::vector<std::optional<RecognizedLine>>> recognize_text_lines(
        const TensorView& image, std::span<const TextLine> lines, const RecognitionSettings& settings) const;

    // Runs one [n, 1, height, B] batch; returns the scores as [n, T, C].
    Result<Tensor> run(const Tensor& batch) const;

private:
    TextRecognizer(Model model, std::uint32_t height) : model_(std::move(model)), height_(height) {}
    Model model_;
    std::uint32_t height_;
};

// Outline of a line: the top-left and top-right corner of each word left to right, then the
// bottom-right and bottom-left corner of each word right to left; 4 points a word.
Polygon line_polygon(std::span<const RotatedRect> words);

// Width of a line box scaled to `height`, clamped to kMinLineWidth..kMaxLineWidth.
std::uint32_t scaled_line_width(const Rect& box, std::uint32_t height);
// The padded width of the batch a line of this scaled width goes into.
std::uint32_t batch_width_for(std::uint32_t scaled_width);
// Groups lines by batch width (ascending) and splits each group into batches of at most
// kMaxBatchLines, keeping line order within a group.
std::vector<RecognitionBatch> plan_batches(std::vector<TextRecLine> lines);

// The pixels of `outline` cut from channel 0 of `image` (others -0.5) and resized
// bilinearly to [height, scaled_width]. A pixel p of the outline, at q relative to the
// outline's box, is copied only when `page` contains both p and q.
Result<Tensor> prepare_text_line(const TensorView& image, const Rect& page, std::span<const Point> outline,
                                 std::uint32_t scaled_width, std::uint32_t height);
// [n, 1, height, batch_width] filled with -0.5, line k's image at its left.
Result<Tensor> prepare_text_line_batch(const TensorView& image, std::span<const TextRecLine> lines, const Rect& page,
                                       std::uint32_t height, std::uint32_t batch_width);

// Characters of one decoded line with their rectangles; nothing when no step lands inside
// the line (steps in the batch padding are dropped). A label beyond the alphabet reads "?".
std::optional<RecognizedLine> recognized_line(const LineRecResult& result);

}  // namespace parvex
