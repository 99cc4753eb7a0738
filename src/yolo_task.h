#pragma once
// The task of the image model. Written "classify", "detect", "pose", "segment" on the command line
// and in model metadata (exact, case-sensitive); printed under the member names.

#include <optional>
#include <string_view>

namespace tillbrook {

enum class YOLOTask { Classify, Detect, Pose, Segment };

// The task a command-line or metadata word names; nothing for any other text.
std::optional<YOLOTask> task_from_word(std::string_view word);

// "Classify", "Detect", "Pose" or "Segment".
std::string_view task_name(YOLOTask task);

}  // namespace tillbrook
