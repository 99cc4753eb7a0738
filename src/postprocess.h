#pragma once
// Turns the raw outputs of one model run into one YOLOResult per image, undoing the placement
// of build_input_batch() so that every coordinate is in source-image pixels.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/picture.h"
#include "yolo_task.h"
#include "result.h"
#include "tensor.h"
#include "yolo_result.h"

namespace tillbrook {

// What the decoding needs of the model wrapper.
struct DecodeSettings {
    YOLOTask task = YOLOTask::Classify;
    std::uint32_t width = 0;   // model input W
    std::uint32_t height = 0;  // model input H
    std::uint32_t nc = 0;      // class scores per candidate
    std::uint32_t nk = 0;      // keypoints per candidate (pose)
    std::uint32_t nm = 0;      // mask coefficients per candidate (segment)
    float conf = 0.0f;         // a best class score >= conf keeps the candidate
    float kconf = 0.0f;        // a keypoint score >= kconf keeps the keypoint
    float iou = 0.0f;          // an overlap > iou with a kept box suppresses
};

// One decoded column of a box-producing output, before suppression.
struct Candidate {
    Bbox box;
    std::vector<Point2> keypoints;    // nk points for pose, else empty
    std::vector<float> coefficients;  // nm mask coefficients for segment, else empty
};

// Keeps, in place, the candidates that overlap no better-scoring kept one by more than `iou`
// (across classes). `candidates` must be sorted by descending confidence; the kept ones stay
// in that order at the front and the rest are dropped.
void suppress_overlaps(std::vector<Candidate>& candidates, float iou);

// Outputs in the model's order: output 0 is [n, classes...] for Classify and [n, C, A] for the
// box tasks (C = 4 + nc, + 3 nk for Pose, + nm for Segment, A candidate columns); Segment also
// needs output 1, the prototypes [n, nm, mh, mw]. Only the sizes of `images` are read; it must
// hold at least n pictures for the box tasks. Malformed outputs are errors, never partial results.
Result<std::vector<YOLOResult>> decode_outputs(std::span<const Tensor> outputs, std::span<const Picture> images,
                                               const DecodeSettings& settings);

}  // namespace tillbrook
