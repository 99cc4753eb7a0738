#pragma once
// Reading class names and counts from a YOLOv8 model's metadata and output shapes. Pure
// functions over the texts and shapes; `OrtBackend` feeds them from its session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "yolo_task.h"

namespace tillbrook {

// The names of a "names" value such as {0: 'person', 1: 'bicycle', 2: 'sports ball'}: every
// quoted run of word characters (any script), hyphens, parentheses, spaces and quote marks,
// scanned left to right without overlap; the written indices are not read. A name holding any
// other character (comma, dot, colon, ...) is dropped or split: {0: 'a, b', 1: 'c'} gives [c].
// A value without any match gives an empty list.
std::vector<std::string> class_names_from(std::string_view names_value);

// The keypoint count of a "kpt_shape" value such as [17, 3]: the first of two digit runs
// separated by a comma and one space. Nothing when there is no such pair or the number does not
// fit in 32 bits.
std::optional<std::uint32_t> keypoint_count_from(std::string_view kpt_shape_value);

// The class count: the number of names when there are names; otherwise from dimension 1 (d) of
// the first output by task: Classify d; Detect d - 4; Pose d - 3 nk - 4 (nothing without nk);
// Segment d - m - 4 with m dimension 1 of the second output. Detect, Pose and Segment give
// nothing when d is dynamic (-1). Unsigned 32-bit arithmetic throughout (a dynamic d of Classify
// reads 4294967295; a too small d wraps around).
// Fails when the outputs lack a dimension the rule reads.
Result<std::optional<std::uint32_t>> class_count(YOLOTask task, std::optional<std::size_t> name_count,
                                                 std::optional<std::uint32_t> nk,
                                                 const std::vector<std::vector<std::int32_t>>& output_shapes);

// The mask-coefficient count: for Segment dimension 1 of the second output (unsigned, so a
// dynamic one reads 4294967295); nothing for the other tasks. Fails when Segment lacks it.
Result<std::optional<std::uint32_t>> mask_count(YOLOTask task,
                                                const std::vector<std::vector<std::int32_t>>& output_shapes);

}  // namespace tillbrook
