/*
 * Reads text lines. recognize_text_lines turns each line's word rectangles into an outline polygon
 * and a target width at the model's height, and plan_batches groups lines of similar width. Each
 * batch is then cut from the image, padded, run through the model and CTC-decoded, with batches
 * running in parallel on one process-wide TBB arena. Results are put back into line order, and
 * recognized_line maps each decoded step back to page columns so every character gets a box cut
 * from the line outline. Batches share only the read-only image and settings, and each writes its
 * own outcome slot.
 */
#include "recognition.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <ostream>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "polygon_fill.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace parvex {

namespace {

// Value given to padding and to line pixels outside the outline. It equals the black level of the
// image prepare_image produces.
constexpr float kPadding = -0.5f;

// The thread sanitizer cannot see into oneTBB (an uninstrumented library); these mark its two
// hand-offs, caller to tasks and tasks to caller. The tokens have fixed addresses, so that a task
// reaches them without reading anything the caller wrote. Nothing in other builds.
enum class HandOff { ToTasks, ToCaller };

#if defined(__SANITIZE_THREAD__)
const char* hand_off_token(HandOff h) {
    static const char tokens[2] = {};
    return &tokens[static_cast<int>(h)];
}
#endif

void hand_off_release([[maybe_unused]] HandOff h) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<char*>(hand_off_token(h)));
#endif
}

void hand_off_acquire([[maybe_unused]] HandOff h) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<char*>(hand_off_token(h)));
#endif
}

// Converts a float to int32 without overflow. NaN gives 0, and the bounds are tested before the
// cast because INT32_MAX rounds up to 2^31 as a float, a value the cast could not represent.
std::int32_t saturate_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Same conversion for uint32; NaN and any value that is not positive give 0.
std::uint32_t saturate_u32(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// The data-parallel pool of recognition: one per process, one thread per logical processor.
tbb::task_arena& recognition_pool() {
    // A function-local static, so the arena is created once, on first use, even when the first
    // calls come from several threads.
    static tbb::task_arena arena(tbb::task_arena::automatic);
    return arena;
}

// Inclusive bounding box of the outline's vertices. It needs at least one vertex, which every
// caller here checks first.
Rect outline_box(std::span<const Point> outline) {
    Rect box{outline[0].x, outline[0].y, outline[0].x, outline[0].y};
    for (const Point& p : outline) {
        box.left = std::min(box.left, p.x);
        box.top = std::min(box.top, p.y);
        box.right = std::max(box.right, p.x);
        box.bottom = std::max(box.bottom, p.y);
    }
    return box;
}

std::int32_t round_i32(float v) { return saturate_i32(std::round(v)); }

// Bounding box of the outline's edges cut to the columns start_x..end_x.
Rect cut_outline_box(std::span<const Point> outline, std::int32_t start_x, std::int32_t end_x) {
    std::optional<Rect> box;
    auto add = [&](Point p) {
        if (!box) {
            box = Rect{p.x, p.y, p.x, p.y};
            return;
        }
        box->left = std::min(box->left, p.x);
        box->top = std::min(box->top, p.y);
        box->right = std::max(box->right, p.x);
        box->bottom = std::max(box->bottom, p.y);
    };
    // Each edge is oriented left to right, and edges wholly outside start_x..end_x are dropped. An
    // edge that crosses either limit is cut there by interpolation: the edge (0, 10)-(10, 20) cut
    // at start_x 4 starts at (4, 14). Vertical edges inside the range are kept whole.
    for (std::size_t i = 0; i < outline.size(); ++i) {
        Point a = outline[i];
        Point b = outline[(i + 1) % outline.size()];
        if (a.x > b.x) std::swap(a, b);
        if (b.x < start_x || a.x > end_x) continue;
        auto y_at = [&](std::int32_t x) {
            const float t = static_cast<float>(x - a.x) / static_cast<float>(b.x - a.x);
            return round_i32(static_cast<float>(a.y) + t * static_cast<float>(b.y - a.y));
        };
        Point from = a, to = b;
        if (a.x != b.x) {
            if (a.x <= start_x && start_x <= b.x) from = {start_x, y_at(start_x)};
            if (a.x <= end_x && end_x <= b.x) to = {end_x, y_at(end_x)};
        }
        add(from);
        add(to);
    }
    // When no edge lies in range, the result is a zero-height box at row 0 spanning the requested
    // columns.
    return box.value_or(Rect{start_x, 0, end_x, 0});
}

}  // namespace

// Checks run in this order: inputs, a declared input shape, outputs, then at least three
// dimensions. Dimension 2 is taken as the line height, and an unsized dimension keeps the default
// height.
Result<TextRecognizer> TextRecognizer::from_model(Model model) {
    if (model.inputs().empty()) return tillbrook::fail("recognition model has no inputs");
    const auto& shape = model.inputs().front().shape;
    if (!shape) return tillbrook::fail("recognition model does not specify input shape");
    if (model.outputs().empty()) return tillbrook::fail("recognition model has no outputs");
    if (shape->size() < 3) return tillbrook::fail("recognition model input has fewer than three dimensions");
    std::uint32_t height = kDefaultRecognitionHeight;
    if (std::optional<std::int64_t> h = (*shape)[2].size()) {
        if (*h <= 0 || *h > std::numeric_limits<std::uint32_t>::max())
            return tillbrook::fail("recognition model input height is out of range");
        height = static_cast<std::uint32_t>(*h);
    }
    return TextRecognizer(std::move(model), height);
}

// Builds one closed outline per line: the top corners of each word from left to right, then the
// bottom corners from right to left, four points per word. Of the two leftmost corners, the one
// with the smaller y is taken as top-left, and likewise for the other corners. Coordinates are
// truncated toward zero and saturated.
Polygon line_polygon(std::span<const RotatedRect> words) {
    Polygon outline;
    outline.reserve(words.size() * 4);
    auto to_point = [](PointF p) { return Point{saturate_i32(std::trunc(p.x)), saturate_i32(std::trunc(p.y))}; };
    for (const RotatedRect& w : words) {
        const auto c = corners_by_x(w);
        outline.push_back(to_point(c[1].y < c[0].y ? c[1] : c[0]));  // top-left
        outline.push_back(to_point(c[3].y < c[2].y ? c[3] : c[2]));  // top-right
    }
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
        const auto c = corners_by_x(*w);
        outline.push_back(to_point(c[2].y > c[3].y ? c[2] : c[3]));  // bottom-right
        outline.push_back(to_point(c[0].y > c[1].y ? c[0] : c[1]));  // bottom-left
    }
    return outline;
}

// Keeps the box's aspect ratio at the target height, clamped to kMinLineWidth..kMaxLineWidth. For
// example, a 200 x 40 box at height 48 gives a width of 240.
std::uint32_t scaled_line_width(const Rect& box, std::uint32_t height) {
    const float w = static_cast<float>(box.width()) / static_cast<float>(box.height()) * static_cast<float>(height);
    return saturate_u32(std::clamp(w, kMinLineWidth, kMaxLineWidth));
}

// Rounds up to the next multiple of kBatchWidthStep strictly above the width, so an exact multiple
// still gains a full step: 2 x step becomes 3 x step. A batch is therefore always wider than each
// of its lines.
std::uint32_t batch_width_for(std::uint32_t scaled_width) {
    return (scaled_width / kBatchWidthStep) * kBatchWidthStep + kBatchWidthStep;
}

// The map orders groups by ascending batch width. Each group is split into chunks of at most
// kMaxBatchLines, and lines are moved, not copied.
std::vector<RecognitionBatch> plan_batches(std::vector<TextRecLine> lines) {
    std::map<std::uint32_t, std::vector<TextRecLine>> groups;
    for (TextRecLine& line : lines) groups[batch_width_for(line.scaled_width)].push_back(std::move(line));
    std::vector<RecognitionBatch> batches;
    for (auto& [width, group] : groups) {
        for (std::size_t start = 0; start < group.size(); start += kMaxBatchLines) {
            const std::size_t end = std::min(start + kMaxBatchLines, group.size());
            batches.push_back({width, {std::make_move_iterator(group.begin() + static_cast<std::ptrdiff_t>(start)),
                                       std::make_move_iterator(group.begin() + static_cast<std::ptrdiff_t>(end))}});
        }
    }
    return batches;
}

// Copies the pixels inside the outline into a tensor the size of its bounding box, leaving the
// rest as padding, then resizes that tensor to height x scaled_width. A box with no width or no
// height gives a tensor of padding at the target size.
Result<Tensor> prepare_text_line(const TensorView& image, const Rect& page, std::span<const Point> outline,
                                 std::uint32_t scaled_width, std::uint32_t height) {
    if (outline.empty() || image.rank() != 3) return tillbrook::fail("line image needs an outline and a [C, H, W] image");
    const Rect box = outline_box(outline);
    if (box.width() <= 0 || box.height() <= 0) return Tensor({height, scaled_width}, kPadding);

    Tensor line({static_cast<std::size_t>(box.height()), static_cast<std::size_t>(box.width())}, kPadding);
    const std::span<float> out = line.data();
    const float* grey = image.data();
    const std::ptrdiff_t row_stride = image.strides()[1];
    const std::ptrdiff_t col_stride = image.strides()[2];
    const auto line_width = static_cast<std::size_t>(box.width());
    // Pixels come from the first channel only, addressed through the row and column strides. p is
    // the page position and q the position within the box.
    fill_polygon(outline, [&](Point p) {
        const Point q{p.x - box.left, p.y - box.top};
        if (!page.contains(p) || !page.contains(q)) return;
        out[static_cast<std::size_t>(q.y) * line_width + static_cast<std::size_t>(q.x)] =
            grey[p.y * row_stride + p.x * col_stride];
    });
    return resize_bilinear(line.view(), height, scaled_width);
}

Result<Tensor> prepare_text_line_batch(const TensorView& image, std::span<const TextRecLine> lines, const Rect& page,
                                       std::uint32_t height, std::uint32_t batch_width) {
    // One [1, height, batch_width] slice per line, pre-filled with padding.
    Tensor batch({lines.size(), 1, height, batch_width}, kPadding);
    const std::span<float> out = batch.data();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const TextRecLine& line = lines[k];
        // Each row copies the line's first width columns. Batch widths lie above line widths, so
        // the columns to the right stay padding.
        const std::uint32_t width = std::min(line.scaled_width, batch_width);
        Result<Tensor> cut = prepare_text_line(image, page, line.outline, line.scaled_width, height);
        if (!cut) return std::move(cut).error();
        const std::span<const float> src = cut->data();
        for (std::size_t y = 0; y < height; ++y)
            std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(y * line.scaled_width), width,
                        out.begin() + static_cast<std::ptrdiff_t>((k * height + y) * batch_width));
    }
    return batch;
}

// The model's first output is [steps, lines, classes]. It is permuted to [lines, steps, classes]
// and made contiguous so each line's scores form one block. Every failure, the model's own error
// included, is reported as "recognition failed".
Result<Tensor> TextRecognizer::run(const Tensor& batch) const {
    Result<RunOutput> output = model_.run_first(batch.view());
    if (!output) return tillbrook::fail("recognition failed");
    if (output->outputs.empty()) return tillbrook::fail("recognition failed");
    const Tensor& scores = output->outputs.front();
    if (scores.rank() != 3 || scores.size(1) != batch.size(0)) return tillbrook::fail("recognition failed");
    Result<TensorView> permuted = scores.view().permuted({1, 0, 2});
    if (!permuted) return tillbrook::fail("recognition failed");
    return permuted->to_tensor();
}

// Maps each CTC step back to page columns. downsample is the batch width per output step, e.g. 320
// / 80 = 4, so step position 10 is column 40 of the scaled line. x_scale undoes the line scaling,
// e.g. 200 / 240, giving box.left + trunc(40 * 0.833) = box.left + 33. Each character runs to
// where the next one starts, and the last runs to the end of the scaled line.
std::optional<RecognizedLine> recognized_line(const LineRecResult& result) {
    const TextRecLine& line = result.source_line;
    if (line.outline.empty() || result.output_length == 0) return std::nullopt;
    const Rect box = outline_box(line.outline);
    const float x_scale = static_cast<float>(box.width()) / static_cast<float>(line.scaled_width);
    const std::uint32_t downsample =
        saturate_u32(std::round(static_cast<float>(result.batch_width) / static_cast<float>(result.output_length)));

    RecognizedLine chars;
    for (std::size_t i = 0; i < result.steps.size(); ++i) {
        const CtcStep& step = result.steps[i];
        const std::uint32_t start = step.position * downsample;
        const std::uint32_t end = i + 1 < result.steps.size() ? result.steps[i + 1].position * downsample : line.scaled_width;
        const std::int32_t start_x = box.left + saturate_i32(std::trunc(static_cast<float>(start) * x_scale));
        const std::int32_t end_x = box.left + saturate_i32(std::trunc(static_cast<float>(end) * x_scale));
        if (start_x >= box.right) continue;  // in the batch padding
        // Labels are offset by one against the alphabet; a label outside 1..size becomes '?'.
        const char32_t ch = step.label >= 1 && step.label <= RECOGNITION_ALPHABET.size()
                                ? static_cast<char32_t>(RECOGNITION_ALPHABET[step.label - 1])
                                : U'?';
        chars.push_back({ch, cut_outline_box(line.outline, start_x, end_x)});
    }
    // A line whose steps all fall outside its box gives no result, just like an empty outline or
    // an empty output.
    if (chars.empty()) return std::nullopt;
    return chars;
}

Result<std::vector<std::optional<RecognizedLine>>> TextRecognizer::recognize_text_lines(
    const TensorView& image, std::span<const TextLine> lines, const RecognitionSettings& settings) const {
    if (image.rank() != 3) return tillbrook::fail("expected a [1, H, W] image");
    // The page is the image's own extent; prepare_text_line skips line pixels outside it.
    const Rect page{0, 0, static_cast<std::int32_t>(image.size(2)), static_cast<std::int32_t>(image.size(1))};

    std::vector<TextRecLine> prepared;
    prepared.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Any line without words fails the whole call before recognition starts.
        if (lines[i].empty()) return tillbrook::fail("line has no words");
        RectF united = word_box(lines[i].front());
        for (const RotatedRect& w : lines[i]) {
            const RectF b = word_box(w);
            united = {std::min(united.left, b.left), std::min(united.top, b.top), std::max(united.right, b.right),
                      std::max(united.bottom, b.bottom)};
        }
        // The line's index i travels with it through batching so that results can be put back in
        // input order.
        prepared.push_back({line_polygon(lines[i]), i, scaled_line_width(integral_box(united), height_)});
    }

    const std::vector<RecognitionBatch> batches = plan_batches(std::move(prepared));
    // One slot per batch, written only by that batch's task, so tasks need no locking. A slot
    // stays empty until its task finishes.
    std::vector<std::optional<Result<std::vector<LineRecResult>>>> outcomes(batches.size());
    auto read_batch = [&](std::size_t b) -> Result<std::vector<LineRecResult>> {
        const RecognitionBatch& batch = batches[b];
        if (settings.debug_output && settings.progress) {
            // One write per line so that lines of parallel batches do not interleave.
            const std::string text = "Processing group of " + std::to_string(batch.lines.size()) + " lines of width " +
                                     std::to_string(batch.width) + "\n";
            settings.progress->write(text.data(), static_cast<std::streamsize>(text.size()));
            settings.progress->flush();
        }
        Result<Tensor> input = prepare_text_line_batch(image, batch.lines, page, height_, batch.width);
        if (!input) return std::move(input).error();
        Result<Tensor> scores = run(*input);
        if (!scores) return std::move(scores).error();
        const std::size_t steps = scores->size(1);
        const std::size_t classes = scores->size(2);
        std::vector<LineRecResult> results;
        for (std::size_t k = 0; k < batch.lines.size(); ++k) {
            const auto row = scores->data().subspan(k * steps * classes, steps * classes);
            CtcHypothesis decoded = ctc_search(row, classes, settings.ctc_search);
            results.push_back({batch.lines[k], std::move(decoded.steps), decoded.score,
                               static_cast<std::int32_t>(batch.width), steps});
        }
        return results;
    };
    const auto read_into_outcome = [&](std::size_t b) {
        hand_off_acquire(HandOff::ToTasks);
        outcomes[b] = read_batch(b);
        hand_off_release(HandOff::ToCaller);
    };
    // Tells the thread sanitizer that everything written so far is visible to the tasks. It pairs
    // with the acquire inside each task and the one after execute.
    hand_off_release(HandOff::ToTasks);
    try {
        // execute runs the loop inside the shared arena, limiting it to the arena's threads. An
        // exception escaping a task propagates out of parallel_for and is reported as "recognition
        // failed".
        recognition_pool().execute(
            [&] { tbb::parallel_for(std::size_t{0}, batches.size(), read_into_outcome); });
    } catch (const std::exception&) {
        return tillbrook::fail("recognition failed");
    }
    hand_off_acquire(HandOff::ToCaller);

    std::vector<LineRecResult> results;
    results.reserve(lines.size());
    // After a normal return every slot is filled. The first failed batch, in batch order, decides
    // the error.
    for (auto& outcome : outcomes) {
        if (!*outcome) return std::move(*outcome).error();
        for (LineRecResult& r : outcome->value()) results.push_back(std::move(r));
    }
    // Batches come in width order, not input order. Sorting on line index restores input order, so
    // out has one entry per input line.
    std::stable_sort(results.begin(), results.end(), [](const LineRecResult& a, const LineRecResult& b) {
        return a.source_line.line_index < b.source_line.line_index;
    });

    std::vector<std::optional<RecognizedLine>> out;
    out.reserve(results.size());
    for (const LineRecResult& r : results) out.push_back(recognized_line(r));
    return out;
}

}  // namespace parvex
