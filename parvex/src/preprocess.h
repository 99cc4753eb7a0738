#pragma once
// Input preparation: a colour or grey image tensor -> the engine's greyscale working image.

#include "result.h"
#include "tensor.h"

namespace parvex {

// [C, H, W] with C = 1, 3 or 4 (samples 0..1) -> [1, H, W] from -0.5 (black) to +0.5 (white).
// Colour uses the ITU-R BT.601 luma weights 0.299, 0.587, 0.114, summed in that order in
// 32-bit floats (white sums to exactly 1.0); a grey channel is taken as is; alpha is ignored.
// One pass over the pixels, one output tensor. Fails with
// "expected greyscale, RGB or RGBA input image" for any other channel count.
Result<Tensor> prepare_image(const TensorView& image);

}  // namespace parvex
