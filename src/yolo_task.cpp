/*
 * Maps the four lowercase words to the enum, and the enum to its member name. Matching is exact,
 * so "Detect" or " detect" yields nothing.
 */
#include "yolo_task.h"

namespace tillbrook {

std::optional<YOLOTask> task_from_word(std::string_view word) {
    if (word == "classify") return YOLOTask::Classify;
    if (word == "detect") return YOLOTask::Detect;
    if (word == "pose") return YOLOTask::Pose;
    if (word == "segment") return YOLOTask::Segment;
    return std::nullopt;
}

std::string_view task_name(YOLOTask task) {
    switch (task) {
        case YOLOTask::Classify: return "Classify";
        case YOLOTask::Detect: return "Detect";
        case YOLOTask::Pose: return "Pose";
        case YOLOTask::Segment: return "Segment";
    }
    // Reached only for a value outside the four enumerators, such as one made by a cast; it then
    // prints as Classify.
    return "Classify";
}

}  // namespace tillbrook
