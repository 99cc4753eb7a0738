#pragma once
// Drawing a model run's results on copies of its images and saving them as JPEG files under
// "runs" in the working directory.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "console.h"
#include "image/draw.h"
#include "image/picture.h"
#include "result.h"
#include "yolo_result.h"

namespace tillbrook {

// What plotting reads of the model wrapper. Views: the caller keeps the lists alive.
struct PlotStyle {
    std::span<const std::string> names;  // class names, index = class id
    std::span<const Rgb> palette;        // one colour per class name, same index
    float kconf = 0.0f;                  // keypoints scoring at least this are drawn
};

// The COCO 17-keypoint person skeleton, 0-based keypoint indices, in drawing order.
inline constexpr std::array<std::pair<std::size_t, std::size_t>, 16> kSkeleton{{
    {0, 1}, {0, 2}, {1, 3}, {2, 4}, {5, 6}, {5, 11}, {6, 12}, {11, 12},
    {5, 7}, {6, 8}, {7, 9}, {8, 10}, {11, 13}, {12, 14}, {13, 15}, {14, 16},
}};

inline constexpr Rgb kLabelGreen{0, 255, 0};    // classification labels and keypoint dots
inline constexpr Rgb kSkeletonRed{233, 14, 57};  // skeleton lines
inline constexpr int kJpegQuality = 75;

// For each of the first min(images, results) pairs: draws the result on an RGB copy of the image
// and saves it as "runs/<UTC+08:00 time with nanoseconds>.jpg". The font is found or fetched
// first (find_or_fetch_font, whose messages go to `console`). Fails with the font's message, a mask's message or "Failed to
// create directory \"runs\": ..."; a JPEG that cannot be encoded or written is skipped silently.
Status draw_results(std::span<const Picture> images, std::span<const YOLOResult> results,
                    const PlotStyle& style, const ConsoleSink& console = standard_output());

// The drawing of one image, without saving: an RGB copy with, in this order, the
// classification labels, the boxes with their labels, the keypoints with their skeleton, and
// the mask tints. A class id beyond `names` is labelled with the number itself; one beyond
// `palette` takes the palette entry at id modulo the palette size. Boxes whose width or height
// truncates to 0 get no outline. Fails only on a mask shorter than the image.
Result<Picture> draw_result(const Picture& image, const YOLOResult& result, const PlotStyle& style,
                            Font& font);

// The file stem of a picture saved at `time`: the time at UTC+08:00 as
// "YYYY-MM-DD-HH-MM-SS-nnnnnnnnn", e.g. 2024-03-05-14-07-09-123456789.
std::string run_file_stem(std::chrono::system_clock::time_point time);

}  // namespace tillbrook
