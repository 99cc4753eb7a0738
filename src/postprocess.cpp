/*
 * Turns raw model outputs into one YOLOResult per image. decode_outputs checks every tensor's
 * shape against its data, then dispatches by task. Classification slices the first output per
 * image into an embedding. Detection, pose and segmentation read a [batch, values, candidates]
 * tensor, keep the columns whose best class score reaches the threshold, and map boxes and
 * keypoints back to each source picture with placement_scale. They then order the candidates by
 * confidence and prune overlaps with suppress_overlaps. Segmentation also builds a byte mask for
 * every kept box from the prototype output; the pictures supply only their sizes.
 */
#include "postprocess.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "image/resample.h"
#include "preprocess.h"

namespace tillbrook {
namespace {

// The text of the array library's shape error, which callers have always seen for a mask whose
// coefficients do not fit its prototypes.
constexpr const char* incompatible_shapes = "ShapeError/IncompatibleShape: incompatible shapes";

// Formats a shape for error messages, such as [1, 84, 8400]; an empty shape gives [].
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// Negative dimensions are rejected first; then the data must hold exactly the shape's product, so
// later slicing by shape stays inside the data.
bool well_formed(const Tensor& t) {
    for (std::int64_t d : t.shape) {
        if (d < 0) return false;
    }
    return t.data.size() == Tensor::element_count(t.shape);
}

// Raises to `low` (NaN included) then lowers to `high`.
float clamp_into(float v, float low, float high) {
    // The negated test also catches NaN, which compares false with everything.
    if (!(v >= low)) v = low;
    if (v > high) v = high;
    return v;
}

// Truncates toward zero into unsigned 32 bits, saturating (negative or NaN gives 0).
std::uint32_t truncate_to_u32(float v) {
    if (!(v > 0.0f)) return 0;
    // 4294967296 is 2^32, the first float past the unsigned range.
    if (v >= 4294967296.0f) return 0xFFFFFFFFu;
    return std::uint32_t(v);
}

Result<std::vector<YOLOResult>> decode_classify(const Tensor& scores) {
    if (scores.rank() == 0) return fail("Classification output has no batch axis: " + shape_text(scores.shape));
    const std::size_t n = std::size_t(scores.shape[0]);
    // With shape [2, 1000], each image gets 1000 scores and the slice shape [1000]; a zero batch
    // yields an empty list instead of dividing by zero.
    const std::size_t per_image = n ? scores.data.size() / n : 0;
    const std::vector<std::int64_t> slice_shape(scores.shape.begin() + 1, scores.shape.end());
    std::vector<YOLOResult> results;
    for (std::size_t i = 0; i < n; ++i) {
        auto first = scores.data.begin() + std::ptrdiff_t(i * per_image);
        YOLOResult r;
        r.probs = Embedding{Tensor{slice_shape, std::vector<float>(first, first + std::ptrdiff_t(per_image))}};
        results.push_back(std::move(r));
    }
    return results;
}

// Mask of one kept candidate: coefficients x prototypes [p, mh, mw], cropped to the part that
// covers the picture, resized to w0 x h0, mapped to bytes, zeroed outside the (inclusive) box.
Result<std::vector<std::uint8_t>> build_mask(const Candidate& c, const float* prototypes, std::uint32_t p,
                                             std::uint32_t mh, std::uint32_t mw, std::uint32_t w0, std::uint32_t h0) {
    // A candidate must carry exactly one coefficient per prototype plane; any other count fails
    // with the shape error text.
    if (c.coefficients.size() != p) return fail(incompatible_shapes);
    const std::size_t area = std::size_t(mh) * mw;
    FloatImage response{mw, mh, 1, std::vector<float>(area, 0.0f)};
    // Weighted sum of the p prototype planes, accumulated plane by plane into one mh by mw
    // response.
    for (std::uint32_t j = 0; j < p; ++j) {
        const float k = c.coefficients[j];
        const float* row = prototypes + j * area;
        for (std::size_t at = 0; at < area; ++at) response.samples[at] += k * row[at];
    }
    const float r2 = placement_scale(w0, h0, mw, mh);
    // Each side of the kept region is capped at the grid, so the row copy below stays inside the
    // response even when rounding goes up.
    const std::uint32_t cw = std::min(round_to_u32(float(w0) * r2), mw);
    const std::uint32_t ch = std::min(round_to_u32(float(h0) * r2), mh);
    FloatImage crop{cw, ch, 1, {}};
    crop.samples.reserve(std::size_t(cw) * ch);
    // Copies the top-left cw by ch samples, stepping by the full grid width mw from row to row.
    for (std::uint32_t y = 0; y < ch; ++y) {
        const float* row = &response.samples[std::size_t(y) * mw];
        crop.samples.insert(crop.samples.end(), row, row + cw);
    }
    // Catmull-Rom resampling can overshoot the input range, so the samples are clamped before they
    // are mapped to bytes.
    const FloatImage full = resize(crop, w0, h0, Filter::CatmullRom);
    // Box ends truncate toward zero, negatives to 0, and the loops include x1 and y1: a box from
    // 10.7 that is 4.6 wide covers columns 10 to 15.
    const std::uint32_t x0 = truncate_to_u32(c.box.xmin), x1 = truncate_to_u32(c.box.xmin + c.box.width);
    const std::uint32_t y0 = truncate_to_u32(c.box.ymin), y1 = truncate_to_u32(c.box.ymin + c.box.height);
    std::vector<std::uint8_t> mask(std::size_t(w0) * h0, 0);
    for (std::uint32_t y = y0; y < h0 && y <= y1; ++y) {
        for (std::uint32_t x = x0; x < w0 && x <= x1; ++x) {
            const std::size_t at = std::size_t(y) * w0 + x;
            // 0.5 maps to 128 because std::round rounds halves away from zero; every pixel outside
            // the box stays 0.
            mask[at] = std::uint8_t(std::round(clamp_into(full.samples[at], 0.0f, 1.0f) * 255.0f));
        }
    }
    return mask;
}

Result<std::vector<YOLOResult>> decode_boxes(std::span<const Tensor> outputs, std::span<const Picture> images,
                                             const DecodeSettings& s) {
    const Tensor& out = outputs[0];
    if (out.rank() != 3) return fail("Detection output must be [batch, values, candidates], got " + shape_text(out.shape));
    const std::size_t n = std::size_t(out.shape[0]), rows = std::size_t(out.shape[1]), columns = std::size_t(out.shape[2]);
    // Rows past the class scores: three per keypoint (x, y, score) for pose, one per mask
    // coefficient for segmentation, none otherwise.
    const std::size_t extra = s.task == YOLOTask::Pose ? 3 * std::size_t(s.nk) : s.task == YOLOTask::Segment ? s.nm : 0;
    // For example, 80 classes with 32 coefficients need 116 rows, and one class with 17 keypoints
    // needs 56; extra rows are allowed because the task data is read from the last rows.
    const std::size_t needed = 4 + std::size_t(s.nc) + extra;
    if (rows < needed) {
        return fail("Detection output has " + std::to_string(rows) + " values per candidate, " +
                    std::to_string(needed) + " needed");
    }
    // Each batch entry needs its source picture for size and scale; extra pictures are ignored.
    if (images.size() < n) {
        return fail("Detection output has " + std::to_string(n) + " images, " + std::to_string(images.size()) +
                    " given");
    }
    const Tensor* prototypes = nullptr;
    if (s.task == YOLOTask::Segment) {
        if (outputs.size() < 2) return fail("Segmentation model has no mask prototype output");
        prototypes = &outputs[1];
        if (prototypes->rank() != 4 || std::size_t(prototypes->shape[0]) < n) {
            return fail("Mask prototypes must be [batch, masks, height, width], got " + shape_text(prototypes->shape));
        }
    }

    std::vector<YOLOResult> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t w0 = images[i].width, h0 = images[i].height;
        // Model-input coordinates are divided by r to land on the source picture.
        const float r = placement_scale(w0, h0, s.width, s.height);
        const float* slice = &out.data[i * rows * columns];
        auto at = [&](std::size_t row, std::size_t column) { return slice[row * columns + column]; };
        // Best class of every column, scanning the score rows in memory order; a later class
        // replaces the best only when strictly greater, so the lowest index wins a tie.
        std::vector<float> best_score(columns, std::nanf(""));
        std::vector<std::uint32_t> best_class(columns, 0);
        // With no classes every best score stays NaN, so every column is dropped below.
        if (s.nc > 0) std::copy(slice + 4 * columns, slice + 5 * columns, best_score.begin());
        for (std::uint32_t k = 1; k < s.nc; ++k) {
            const float* row = slice + (4 + std::size_t(k)) * columns;
            for (std::size_t j = 0; j < columns; ++j) {
                if (row[j] > best_score[j]) {
                    best_score[j] = row[j];
                    best_class[j] = k;
                }
            }
        }
        std::vector<Candidate> candidates;
        for (std::size_t j = 0; j < columns; ++j) {
            const float best = best_score[j];
            const std::uint64_t id = best_class[j];
            // Inclusive threshold; a NaN best score carries no evidence and is dropped too.
            if (!(best >= s.conf)) continue;
            Candidate c;
            // Sides are divided by r but not clamped; only the corner is kept inside the picture.
            // With r 0.5, centre x 100 and width 40, the width becomes 80 and xmin 160.
            const float w = at(2, j) / r, h = at(3, j) / r;
            c.box = Bbox{clamp_into(at(0, j) / r + (-0.5f * w), 0.0f, float(w0)),
                         clamp_into(at(1, j) / r + (-0.5f * h), 0.0f, float(h0)), w, h, id, best};
            if (s.task == YOLOTask::Pose) {
                // The keypoint triples fill the last 3*nk rows, whatever lies between them and the
                // class scores.
                const std::size_t first = rows - 3 * std::size_t(s.nk);
                for (std::size_t k = 0; k < s.nk; ++k) {
                    const float kx = at(first + 3 * k, j), ky = at(first + 3 * k + 1, j), ks = at(first + 3 * k + 2, j);
                    // A keypoint below kconf is stored as all zeros, so every candidate keeps nk
                    // entries in order.
                    if (ks < s.kconf) {
                        c.keypoints.push_back(Point2{0.0f, 0.0f, 0.0f});
                    } else {
                        c.keypoints.push_back(
                            Point2{clamp_into(kx / r, 0.0f, float(w0)), clamp_into(ky / r, 0.0f, float(h0)), ks});
                    }
                }
            } else if (s.task == YOLOTask::Segment) {
                for (std::size_t k = rows - s.nm; k < rows; ++k) c.coefficients.push_back(at(k, j));
            }
            candidates.push_back(std::move(c));
        }
        // Stable, so equal confidences keep their column order; suppress_overlaps expects this
        // falling-confidence order.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.box.confidence > b.box.confidence;
        });
        suppress_overlaps(candidates, s.iou);

        YOLOResult result;
        std::vector<Bbox> boxes;
        std::vector<std::vector<Point2>> keypoints;
        std::vector<std::vector<std::uint8_t>> masks;
        // Masks are built only for the candidates that survived suppression, and boxes, keypoints
        // and masks stay index-aligned.
        for (Candidate& c : candidates) {
            if (s.task == YOLOTask::Pose) keypoints.push_back(std::move(c.keypoints));
            if (prototypes) {
                const auto p = std::uint32_t(prototypes->shape[1]);
                const auto mh = std::uint32_t(prototypes->shape[2]), mw = std::uint32_t(prototypes->shape[3]);
                const float* slice_i = &prototypes->data[i * std::size_t(p) * mh * mw];
                Result<std::vector<std::uint8_t>> mask = build_mask(c, slice_i, p, mh, mw, w0, h0);
                // One failing mask fails the whole batch.
                if (!mask) return std::move(mask).error();
                masks.push_back(std::move(mask).value());
            }
            boxes.push_back(c.box);
        }
        // Empty lists leave the fields unset, so an image with no detections gets an empty result.
        if (!boxes.empty()) result.bboxes = std::move(boxes);
        if (!keypoints.empty()) result.keypoints = std::move(keypoints);
        if (!masks.empty()) result.masks = std::move(masks);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace

// Greedy suppression over candidates already sorted by falling confidence, comparing boxes without
// their class ids. Each candidate is dropped when its overlap with any kept one is strictly
// greater than iou; otherwise it is swapped to the end of the kept front range. Kept candidates
// keep their relative order, and the final resize discards the rest.
void suppress_overlaps(std::vector<Candidate>& candidates, float iou) {
    std::size_t kept = 0;
    for (std::size_t p = 0; p < candidates.size(); ++p) {
        bool suppressed = false;
        // Only candidates already kept are compared, so a suppressed candidate never suppresses
        // another.
        for (std::size_t k = 0; k < kept && !suppressed; ++k) {
            suppressed = overlap(candidates[k].box, candidates[p].box) > iou;
        }
        if (!suppressed) {
            std::swap(candidates[p], candidates[kept]);
            ++kept;
        }
    }
    candidates.resize(kept);
}

Result<std::vector<YOLOResult>> decode_outputs(std::span<const Tensor> outputs, std::span<const Picture> images,
                                               const DecodeSettings& settings) {
    if (outputs.empty()) return fail("The model produced no output");
    // Every output is validated before any is decoded, so a malformed second output fails even
    // classification.
    for (const Tensor& t : outputs) {
        if (!well_formed(t)) return fail("Model output holds " + std::to_string(t.data.size()) +
                                         " values for the shape " + shape_text(t.shape));
    }
    // Classification reads only the first output and ignores the pictures.
    if (settings.task == YOLOTask::Classify) return decode_classify(outputs[0]);
    return decode_boxes(outputs, images, settings);
}

}  // namespace tillbrook
