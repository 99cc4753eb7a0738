#pragma once
// The OCR engine's geometry: points, rectangles, rotated rectangles, segments, polygons,
// and the kit text detection is built from (border tracing, simplification, hull,
// minimum-area rectangle).
//
// Conventions, everywhere in parvex: x is the column (growing to the right), y the row
// (growing downwards), in pixels of the prepared image.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace parvex {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct PointF {
    float x = 0.0f;
    float y = 0.0f;
    friend bool operator==(const PointF&, const PointF&) = default;
};

// Integer rectangle: a pixel (x, y) is inside when left <= x <= right - 1 and
// top <= y <= bottom - 1; width = right - left, height = bottom - top.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool contains(Point p) const {
        return left <= p.x && p.x <= right - 1 && top <= p.y && p.y <= bottom - 1;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Float rectangle, same edge convention as Rect (used for bounding boxes of rotated rectangles).
struct RectF {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;

    float width() const { return right - left; }
    float height() const { return bottom - top; }
    PointF centre() const { return {(left + right) * 0.5f, (top + bottom) * 0.5f}; }
    friend bool operator==(const RectF&, const RectF&) = default;
};

// A rectangle at any angle. `up` is a unit vector; `height` is the extent along it and
// `width` the extent across it. With an up axis of (0, 1), width runs along x and height
// along y.
struct RotatedRect {
    PointF centre;
    PointF up{0.0f, 1.0f};
    float width = 0.0f;
    float height = 0.0f;

    // With a = (up.y, -up.x): centre - up*h/2 - a*w/2, centre - up*h/2 + a*w/2,
    // centre + up*h/2 + a*w/2, centre + up*h/2 - a*w/2, in this order.
    std::array<PointF, 4> corners() const;
    // The axis-aligned box spanned by the corners.
    RectF bounding_rect() const;
    float area() const { return width * height; }
    friend bool operator==(const RotatedRect&, const RotatedRect&) = default;
};

struct LineSegment {
    PointF start;
    PointF end;
    friend bool operator==(const LineSegment&, const LineSegment&) = default;
};

// A closed polygon: the last point joins the first.
using Polygon = std::vector<Point>;
using PolygonF = std::vector<PointF>;

// A binary mask of width x height pixels framed by one row and column of background on every
// side, as border tracing works on it; built in place so that large masks are written once.
class FramedMask {
public:
    FramedMask(std::int32_t width, std::int32_t height);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // Row y (0 <= y < height) of the mask itself: `width` cells, 1 for foreground, 0 for background.
    std::int32_t* row(std::int32_t y) { return cells_.data() + std::size_t(y + 1) * stride() + 1; }

private:
    friend std::vector<Polygon> find_outer_contours(FramedMask mask);
    std::size_t stride() const { return std::size_t(width_) + 2; }

    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::int32_t> cells_;
};

// Outer borders of the outermost 8-connected foreground regions of a binary mask
// (Suzuki-Abe border following). Regions inside a hole of another region, and holes
// themselves, yield no contour. Contours come in the order their first pixel is met scanning
// rows from the top, each row from the left; each is the closed list of its border pixels in
// tracing order, in mask coordinates.
std::vector<Polygon> find_outer_contours(FramedMask mask);
// The same for `width * height` values in row order, non-zero for foreground.
std::vector<Polygon> find_outer_contours(std::span<const std::int32_t> mask, std::int32_t width,
                                         std::int32_t height);

// Douglas-Peucker simplification of a closed polygon: the ring is closed by repeating its first
// point, simplified as a polyline (a point survives when its distance to the chord segment is
// strictly greater than `tolerance`; of equally distant points the last is taken), and the
// repeated closing point is dropped again.
PolygonF simplify_polygon(std::span<const PointF> points, float tolerance);

// Douglas-Peucker simplification of an open polyline (first and last points always kept).
PolygonF simplify_polyline(std::span<const PointF> points, float tolerance);

// Convex hull without repeated or collinear points, starting at the point with the smallest x
// (smallest y among those) and turning with positive cross products, which on screen (y down)
// is clockwise. Empty for an empty input.
PolygonF convex_hull(std::span<const PointF> points);

// Minimum-area rotated rectangle of a point set. The axis-aligned bounding box is the first
// candidate; each hull edge in order (the last one closing the hull) gives the rectangle
// whose width runs along it, which replaces the candidate only when its area is strictly
// smaller. Empty input gives nothing.
std::optional<RotatedRect> min_area_rect(std::span<const PointF> points);

// Whether two segments cross or touch; parallel segments never intersect.
bool segments_intersect(const LineSegment& a, const LineSegment& b);

}  // namespace parvex
