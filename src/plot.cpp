/*
 * Turns a model run's results into annotated pictures. draw_result paints classification labels,
 * boxes with labels, keypoints with skeleton lines and mask tints onto an RGB copy. draw_results
 * feeds each image and result pair through it and writes the drawing to a timestamped JPEG. The
 * font is looked up once per draw_results call and shared by every drawing. Only a failed
 * conversion, directory creation or mask tint stops the loop partway; a failed save loses just
 * that picture.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "font.h"
#include "image/jpeg.h"

namespace tillbrook {

namespace fs = std::filesystem;

namespace {

// Relative to the working directory, and created on demand before each save.
constexpr const char* kRunsDirectory = "runs";
constexpr std::int64_t kLabelRowsPerSide = 32;  // classification label step: max(w, h) / 32
constexpr std::int64_t kBoxLabelsPerSide = 40;  // box label height: max(w, h) / 40
constexpr int kClassLabels = 5;
constexpr std::int32_t kKeypointRadius = 2;

// Float to integer: truncation toward zero, saturating at the range, NaN gives 0.
std::int32_t to_i32(double v) {
    // Saturating keeps far-off or infinite coordinates from overflowing the cast: 3e9 gives
    // 2147483647 and -7.9 gives -7.
    if (std::isnan(v)) return 0;
    if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(v);
}

std::uint32_t to_u32(double v) {
    // The negated test sends both negatives and NaN to 0, so a negative box side counts as empty:
    // -3.5 gives 0 and 12.9 gives 12.
    if (!(v > 0.0)) return 0;
    if (v >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(v);
}

std::int32_t clamp_i32(std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// "<name> <score with two decimals>%": the raw score, not multiplied by 100.
std::string label(std::span<const std::string> names, std::uint64_t id, float score) {
    char number[64];
    // A score of 0.876 becomes " 0.88%" after the name.
    std::snprintf(number, sizeof number, " %.2f%%", double(score));
    // An id past the name list falls back to its decimal text, so id 91 with 80 names reads "91
    // 0.50%".
    return (id < names.size() ? names[id] : std::to_string(id)) + number;
}

Rgb colour_of(std::span<const Rgb> palette, std::uint64_t id) {
    // An empty palette draws every box green instead of taking a modulo by zero.
    if (palette.empty()) return kLabelGreen;
    // Works out to id modulo the palette size, so id 7 with 5 colours takes entry 2.
    return palette[id < palette.size() ? id : id % palette.size()];
}

// Encodes the drawing and writes it to `path`; false when either fails.
bool save_jpeg(const Picture& rgb, const fs::path& path) {
    auto jpeg = encode_jpeg(rgb, kJpegQuality);
    if (!jpeg) return false;
    // trunc overwrites a file already at the path; a failed open leaves the stream failed, so the
    // flush result reports it as well.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    return bool(out.flush());
}

// Inclusive, so a keypoint scoring exactly kconf is drawn; the same test gates the dots and both
// ends of every skeleton line.
bool keypoint_shown(const Point2& point, float kconf) { return point.confidence >= kconf; }

}  // namespace

std::string run_file_stem(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Eight hours are added before splitting, so the date and clock fields read as UTC+08:00;
    // nanosecond precision feeds the nine-digit tail.
    const auto local = time_point_cast<nanoseconds>(time) + hours(8);
    // Flooring to days gives local midnight; the rest of the day becomes the clock fields.
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss<nanoseconds> clock(local - day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u-%02d-%02d-%02d-%09lld", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

Result<Picture> draw_result(const Picture& image, const YOLOResult& result, const PlotStyle& style,
                            Font& font) {
    // Drawing goes on a converted copy so the caller's image is left as it was; a failed
    // conversion ends the call before anything is drawn.
    auto copy = to_rgb(image);
    if (!copy) return std::move(copy).error();
    Picture& canvas = *copy;
    const std::int64_t w = canvas.width;
    const std::int64_t h = canvas.height;
    const std::int64_t side = std::max(w, h);

    if (result.probs) {
        // For a 640 by 480 picture the step is 20: the labels start at x 32, y 24, each row 20
        // pixels lower, with text 19 pixels high, for at most five top-ranked classes.
        const std::int64_t step = side / kLabelRowsPerSide;
        const auto ranked = result.probs->topk(kClassLabels);
        for (std::size_t j = 0; j < ranked.size(); ++j) {
            draw_text(canvas, font, clamp_i32(w / 20), clamp_i32(h / 20 + std::int64_t(j) * step),
                      double(step - 1), label(style.names, ranked[j].first, ranked[j].second), kLabelGreen);
        }
    }

    if (result.bboxes) {
        // For a longest side of 640, labels are 16 pixels tall and drawn at height 15.
        const std::int64_t label_height = side / kBoxLabelsPerSide;
        for (const Bbox& box : *result.bboxes) {
            const Rgb colour = colour_of(style.palette, box.id);
            const std::int64_t left = to_i32(box.xmin);
            const std::int64_t top = to_i32(box.ymin);
            const std::int64_t bw = to_u32(box.width);
            const std::int64_t bh = to_u32(box.height);
            // A side that truncates to 0 leaves no rectangle to outline.
            if (bw > 0 && bh > 0) {
                const double l = double(left), t = double(top);
                // The far edges are inclusive: left 10 with width 5 outlines columns 10 to 14.
                const double r = double(left + bw - 1), b = double(top + bh - 1);
                draw_line(canvas, l, t, r, t, colour);
                draw_line(canvas, l, b, r, b, colour);
                draw_line(canvas, l, t, l, b, colour);
                draw_line(canvas, r, t, r, b, colour);
            }
            // Just above the box; the part above the image is clipped away.
            const std::int32_t label_top = to_i32(box.ymin - float(label_height));
            draw_text(canvas, font, std::int32_t(left), label_top, double(label_height - 1),
                      label(style.names, box.id, box.confidence), colour);
        }
    }

    if (result.keypoints) {
        for (const std::vector<Point2>& points : *result.keypoints) {
            for (const Point2& point : points) {
                if (keypoint_shown(point, style.kconf))
                    draw_filled_circle(canvas, to_i32(point.x), to_i32(point.y), kKeypointRadius, kLabelGreen);
            }
            // Pairs that point past a short keypoint list are skipped.
            for (auto [a, b] : kSkeleton) {
                if (a >= points.size() || b >= points.size()) continue;
                if (!keypoint_shown(points[a], style.kconf) || !keypoint_shown(points[b], style.kconf)) continue;
                draw_line(canvas, points[a].x, points[a].y, points[b].x, points[b].y, kSkeletonRed);
            }
        }
    }

    if (result.masks) {
        // A mask is tinted only when a box of the same index exists, so with no boxes no mask is
        // drawn.
        const std::size_t boxes = result.bboxes ? result.bboxes->size() : 0;
        const std::size_t count = std::min(result.masks->size(), boxes);
        for (std::size_t i = 0; i < count; ++i) {
            // A mask that does not fit the canvas aborts the whole drawing, discarding the labels
            // already drawn.
            if (Status tinted = tint_mask(canvas, (*result.masks)[i]); !tinted) return std::move(tinted).error();
        }
    }
    return std::move(canvas);
}

Status draw_results(std::span<const Picture> images, std::span<const YOLOResult> results,
                    const PlotStyle& style, const ConsoleSink& console) {
    // Looked up before the loop, so a missing font fails the call before any file is created.
    auto font = find_or_fetch_font(default_font_source(), console);
    if (!font) return std::move(font).error();
    const std::size_t count = std::min(images.size(), results.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto drawn = draw_result(images[i], results[i], style, *font);
        if (!drawn) return std::move(drawn).error();
        std::error_code error;
        // Checked again for every picture, so a directory removed during the run is recreated.
        fs::create_directories(kRunsDirectory, error);  // mode 0777, narrowed by the umask
        if (error) return fail("Failed to create directory \"runs\": " + error.message());
        // Each stem comes from the clock at the moment that picture is saved.
        const fs::path path = fs::path(kRunsDirectory) / (run_file_stem(std::chrono::system_clock::now()) + ".jpg");
        // The drawing is a by-product of the run: a picture that cannot be saved is skipped.
        save_jpeg(*drawn, path);
    }
    return success();
}

}  // namespace tillbrook
