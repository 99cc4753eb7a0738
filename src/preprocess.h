#pragma once
// Turns the request pictures into the model's input batch.

#include <cstdint>
#include <span>

#include "image/picture.h"
#include "yolo_task.h"
#include "tensor.h"

namespace tillbrook {

// The value of the unused part of every input slot: a mid grey, 144 / 255.
inline constexpr float input_padding = 144.0f / 255.0f;

// The scale of the top-left placement of a w0 x h0 picture into a W x H input, in 32-bit floats:
// min(W / w0, H / h0), where a NaN W / w0 (0 / 0) gives H / h0. Postprocessing recomputes it
// with this same function to map boxes back, so both sides agree bit for bit.
float placement_scale(std::uint32_t w0, std::uint32_t h0, std::uint32_t width, std::uint32_t height);

// Rounds halves away from zero and saturates into unsigned 32 bits (negative or NaN gives 0).
std::uint32_t round_to_u32(float value);

// [n, 3, height, width] floats in 0..1 (red, green, blue planes), n = images.size().
// Classify stretches each picture to the whole slot (triangle filter). The other tasks keep the
// aspect ratio: the picture is scaled by placement_scale() into the slot's top-left corner
// (Catmull-Rom for Segment, triangle otherwise) and the rest of the slot keeps input_padding.
// A picture of zero width or height (or with too few bytes for its size) leaves its slot padded.
Tensor build_input_batch(std::span<const Picture> images, std::uint32_t height, std::uint32_t width, YOLOTask task);

}  // namespace tillbrook
