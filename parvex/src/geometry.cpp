/*
 * Implements the planar geometry that text detection builds on: corners and boxes of rotated
 * rectangles, Suzuki-Abe border tracing of a framed binary mask, Douglas-Peucker simplification, a
 * monotone-chain convex hull, a minimum-area rectangle and a segment intersection test. Border
 * tracing works on its by-value FramedMask, writing signed border numbers into the cells. It keeps
 * a table of borders indexed by those numbers to decide each border's parent. simplify_polygon
 * reuses simplify_polyline by closing the ring, and min_area_rect builds on convex_hull.
 */
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace parvex {

// Example: centre (0, 0), up (0, 1), width 4, height 2 gives a = (1, 0), u = (0, 1), v = (2, 0)
// and corners (-2, -1), (2, -1), (2, 1), (-2, 1).
std::array<PointF, 4> RotatedRect::corners() const {
    // a is up turned a quarter turn; for a unit up it is the unit axis that width is measured
    // along.
    const PointF a{up.y, -up.x};
    const float hh = height / 2.0f;
    const float hw = width / 2.0f;
    const PointF u{up.x * hh, up.y * hh};
    const PointF v{a.x * hw, a.y * hw};
    return {{
        {centre.x - u.x - v.x, centre.y - u.y - v.y},
        {centre.x - u.x + v.x, centre.y - u.y + v.y},
        {centre.x + u.x + v.x, centre.y + u.y + v.y},
        {centre.x + u.x - v.x, centre.y + u.y - v.y},
    }};
}

RectF RotatedRect::bounding_rect() const {
    const auto c = corners();
    // Seeding with a real corner keeps the box right whatever the signs of the coordinates.
    RectF r{c[0].x, c[0].y, c[0].x, c[0].y};
    for (const auto& p : c) {
        r.left = std::min(r.left, p.x);
        r.top = std::min(r.top, p.y);
        r.right = std::max(r.right, p.x);
        r.bottom = std::max(r.bottom, p.y);
    }
    return r;
}

namespace {

// Neighbour offsets around a pixel, counter-clockwise on screen (y grows downwards):
// east, north-east, north, north-west, west, south-west, south, south-east.
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
// Decreasing an index turns clockwise and increasing it turns counter-clockwise; the tracing steps
// below rely on this.
constexpr int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// Any offset that is not one of the eight, including (0, 0), yields 0, the east neighbour.
int direction_of(int dx, int dy) {
    for (int d = 0; d < 8; ++d) {
        if (kDx[d] == dx && kDy[d] == dy) return d;
    }
    return 0;
}

// One traced border, stored at the index equal to its border number: whether it is a hole border,
// and the number of its parent border.
struct Border {
    bool hole = false;
    int parent = 0;
};

}  // namespace

// Negative sizes clamp to 0. The cells are zero-filled, so the one-cell frame is background and
// neighbour lookups around any mask pixel stay inside the vector.
FramedMask::FramedMask(std::int32_t width, std::int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_((std::size_t(width_) + 2) * (std::size_t(height_) + 2), 0) {}

std::vector<Polygon> find_outer_contours(std::span<const std::int32_t> mask, std::int32_t width,
                                         std::int32_t height) {
    // A non-positive size, or fewer than width * height values, yields no contours.
    if (width <= 0 || height <= 0 || mask.size() < std::size_t(width) * std::size_t(height)) return {};
    FramedMask framed(width, height);
    for (std::int32_t y = 0; y < height; ++y) {
        const std::int32_t* in = mask.data() + std::size_t(y) * std::size_t(width);
        std::int32_t* out = framed.row(y);
        // Any non-zero value becomes 1, which tracing treats as a foreground pixel not yet on a
        // border.
        for (std::int32_t x = 0; x < width; ++x) out[x] = in[x] != 0;
    }
    return find_outer_contours(std::move(framed));
}

// Suzuki & Abe (1985), algorithm 1. Every border, outer and hole, is traced so that the labels
// tell which region a later border start lies in; only outer borders whose parent is the frame
// are reported.
std::vector<Polygon> find_outer_contours(FramedMask mask) {
    std::vector<Polygon> contours;
    if (mask.width_ == 0 || mask.height_ == 0) return contours;
    // fw and fh are the framed sizes; coordinates from here on are framed, so mask pixel (x, y)
    // sits at (x + 1, y + 1).
    const int fw = int(mask.stride());
    const int fh = mask.height_ + 2;
    std::vector<std::int32_t>& f = mask.cells_;
    auto at = [&](int x, int y) -> std::int32_t& { return f[std::size_t(y) * fw + x]; };

    // Border 1 is the frame, which counts as a hole border.
    std::vector<Border> borders{Border{}, Border{true, 0}};
    // Each new border takes the next number and appends its Border, so borders[n] always describes
    // border n.
    int nbd = 1;

    // Only interior cells are scanned; the frame stays 0 and never starts a border.
    for (int y = 1; y < fh - 1; ++y) {
        // LNBD, the last border met on this row, restarts at the frame's number.
        int lnbd = 1;
        const std::int32_t* row = f.data() + std::size_t(y) * fw;
        for (int x = 1; x < fw - 1; ++x) {
            if (row[x] == 0) continue;
            const std::int32_t v = row[x];
            bool outer = false;
            int fromx = 0, fromy = 0;
            // An unlabelled pixel with background to its left starts an outer border, traced from
            // its west neighbour.
            if (v == 1 && at(x - 1, y) == 0) {
                outer = true;
                fromx = x - 1;
                fromy = y;
            } else if (v >= 1 && at(x + 1, y) == 0) {
                fromx = x + 1;
                fromy = y;
                if (v > 1) lnbd = v;
            } else {
                if (v != 1) lnbd = std::abs(v);
                continue;
            }

            ++nbd;
            // A new outer border next to a hole border lies in that hole, so the hole is its
            // parent; next to an outer border it shares that border's parent. Hole borders take
            // the opposite choice.
            const Border& prior = borders[std::size_t(lnbd)];
            Border border{!outer, 0};
            if (outer) {
                border.parent = prior.hole ? lnbd : prior.parent;
            } else {
                border.parent = prior.hole ? prior.parent : lnbd;
            }
            borders.push_back(border);
            // Borders that are not reported are still traced, because their labels steer the
            // parent choice of later borders.
            const bool report = outer && border.parent == 1;
            Polygon points;

            // (3.1) Clockwise from the starting neighbour, find the first non-zero neighbour.
            const int start_dir = direction_of(fromx - x, fromy - y);
            int found = -1;
            for (int k = 0; k < 8; ++k) {
                // Subtracting k walks clockwise from the starting neighbour; the + 8 keeps the
                // modulo non-negative.
                const int d = (start_dir - k + 8) % 8;
                if (at(x + kDx[d], y + kDy[d]) != 0) {
                    found = d;
                    break;
                }
            }
            if (found < 0) {
                // An isolated pixel gets the negative number and yields a one-point contour,
                // shifted back out of framed coordinates.
                at(x, y) = -nbd;
                if (report) contours.push_back({{x - 1, y - 1}});
            } else {
                const int x1 = x + kDx[found], y1 = y + kDy[found];
                int x2 = x1, y2 = y1;
                int x3 = x, y3 = y;
                while (true) {
                    // A pixel passed more than once, as on one-pixel-wide strokes, is appended
                    // each time.
                    if (report) points.push_back({x3 - 1, y3 - 1});
                    // (3.3) Counter-clockwise from the neighbour after (x2, y2).
                    const int back = direction_of(x2 - x3, y2 - y3);
                    bool east_zero_examined = false;
                    int x4 = x3, y4 = y3;
                    // k runs 1..8, so the search starts just after (x2, y2) and ends at (x2, y2)
                    // itself.
                    for (int k = 1; k <= 8; ++k) {
                        const int d = (back + k) % 8;
                        const int nx = x3 + kDx[d], ny = y3 + kDy[d];
                        if (at(nx, ny) != 0) {
                            x4 = nx;
                            y4 = ny;
                            break;
                        }
                        // d == 0 is the east neighbour; reaching it here means it is background.
                        if (d == 0) east_zero_examined = true;
                    }
                    // (3.4)
                    if (east_zero_examined) {
                        // A negative label keeps the row scan from starting another border at this
                        // pixel; in the other branch only unlabelled pixels are marked, so labels
                        // from earlier borders stay.
                        at(x3, y3) = -nbd;
                    } else if (at(x3, y3) == 1) {
                        at(x3, y3) = nbd;
                    }
                    // (3.5)
                    if (x4 == x && y4 == y && x3 == x1 && y3 == y1) break;
                    x2 = x3;
                    y2 = y3;
                    x3 = x4;
                    y3 = y4;
                }
                if (report) contours.push_back(std::move(points));
            }
            // (4)
            if (at(x, y) != 1) lnbd = std::abs(at(x, y));
        }
    }
    return contours;
}

namespace {

// Squared distance from p to the segment a-b (to a when the segment is a point).
double squared_distance_to_segment(PointF p, PointF a, PointF b) {
    const double abx = double(b.x) - a.x, aby = double(b.y) - a.y;
    const double apx = double(p.x) - a.x, apy = double(p.y) - a.y;
    const double len2 = abx * abx + aby * aby;
    if (len2 == 0.0) return apx * apx + apy * apy;
    // t places the projection of p on the line through a and b, in segment lengths; outside [0, 1]
    // the nearest point is an endpoint.
    const double t = (apx * abx + apy * aby) / len2;
    if (t <= 0.0) return apx * apx + apy * apy;
    if (t >= 1.0) {
        const double bpx = double(p.x) - b.x, bpy = double(p.y) - b.y;
        return bpx * bpx + bpy * bpy;
    }
    // Example: p (1, 1), a (0, 0), b (2, 0): len2 = 4, t = 0.5, cross = -2, result 4 / 4 = 1.
    const double cross = apx * aby - apy * abx;
    return cross * cross / len2;
}

void simplify_range(std::span<const PointF> points, std::size_t first, std::size_t last, double tol2,
                    std::vector<bool>& keep) {
    // With no point strictly between first and last there is nothing to test.
    if (last <= first + 1) return;
    // best starts below any distance, so the first point is always a candidate.
    double best = -1.0;
    std::size_t index = first;
    for (std::size_t i = first + 1; i < last; ++i) {
        const double d = squared_distance_to_segment(points[i], points[first], points[last]);
        if (d >= best) {  // the last of equally distant points wins
            best = d;
            index = i;
        }
    }
    // Distances are squared, so the tolerance arrives squared. The split point is kept and shared
    // as an end by both halves.
    if (best > tol2) {
        keep[index] = true;
        simplify_range(points, first, index, tol2, keep);
        simplify_range(points, index, last, tol2, keep);
    }
}

}  // namespace

PolygonF simplify_polyline(std::span<const PointF> points, float tolerance) {
    // Zero, one or two points come back unchanged.
    if (points.size() <= 2) return PolygonF(points.begin(), points.end());
    std::vector<bool> keep(points.size(), false);
    keep.front() = true;
    keep.back() = true;
    simplify_range(points, 0, points.size() - 1, double(tolerance) * double(tolerance), keep);
    PolygonF out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i]) out.push_back(points[i]);
    }
    return out;
}

PolygonF simplify_polygon(std::span<const PointF> points, float tolerance) {
    if (points.empty()) return {};
    PolygonF ring(points.begin(), points.end());
    // The closed ring's first chord runs from the first point to its copy, a zero-length segment,
    // so the first split keeps the point farthest from the first vertex.
    ring.push_back(points.front());
    PolygonF out = simplify_polyline(ring, tolerance);
    // The copy of the first point is always kept as the last point and is removed here; a single
    // input point comes back as itself.
    out.pop_back();
    return out;
}

namespace {

double cross(PointF o, PointF a, PointF b) {
    // Positive or negative by the turn from o through a to b; zero for collinear points.
    return (double(a.x) - o.x) * (double(b.y) - o.y) - (double(a.y) - o.y) * (double(b.x) - o.x);
}

}  // namespace

PolygonF convex_hull(std::span<const PointF> points) {
    PolygonF pts(points.begin(), points.end());
    // Lexicographic order, so the hull starts at the smallest x, smallest y among ties.
    std::sort(pts.begin(), pts.end(), [](PointF a, PointF b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // After sorting, exact duplicates are adjacent and collapse to one.
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    // Zero, one or two distinct points come back sorted.
    if (pts.size() <= 2) return pts;
    // Andrew's monotone chain; strict turns only, so collinear points are dropped.
    PolygonF hull(2 * pts.size());
    std::size_t k = 0;
    for (const auto& p : pts) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0.0) --k;
        hull[k++] = p;
    }
    // The upper chain walks from the next-to-last point back to the first; lower = k + 1 keeps its
    // pops out of the lower chain. At most 2n - 1 points are written, within the 2n slots.
    for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0.0) --k;
        hull[k++] = pts[i];
    }
    // The upper chain ends on the first point again, and resizing drops that copy; distinct
    // collinear points reduce to their two extremes.
    hull.resize(k - 1);
    return hull;
}

std::optional<RotatedRect> min_area_rect(std::span<const PointF> points) {
    if (points.empty()) return std::nullopt;
    float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
    for (const auto& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The axis-aligned candidate has up (0, 1), so its width runs along x.
    RotatedRect best{{(min_x + max_x) / 2.0f, (min_y + max_y) / 2.0f}, {0.0f, 1.0f}, max_x - min_x, max_y - min_y};
    float best_area = best.width * best.height;

    const PolygonF hull = convex_hull(points);
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const PointF a = hull[i];
        const PointF b = hull[(i + 1) % hull.size()];
        const float ex = b.x - a.x, ey = b.y - a.y;
        const float len = std::hypot(ex, ey);
        // Zero-length edges, as from a one-point hull, are skipped.
        if (len == 0.0f) continue;
        const PointF along{ex / len, ey / len};
        // up is along turned a quarter turn; dot products with the pair give each point's extent
        // along and across the edge.
        const PointF up{-along.y, along.x};
        float lo_a = 0, hi_a = 0, lo_u = 0, hi_u = 0;
        bool first = true;
        for (const auto& p : hull) {
            const float pa = p.x * along.x + p.y * along.y;
            const float pu = p.x * up.x + p.y * up.y;
            if (first) {
                lo_a = hi_a = pa;
                lo_u = hi_u = pu;
                first = false;
            } else {
                lo_a = std::min(lo_a, pa);
                hi_a = std::max(hi_a, pa);
                lo_u = std::min(lo_u, pu);
                hi_u = std::max(hi_u, pu);
            }
        }
        const float w = hi_a - lo_a, h = hi_u - lo_u;
        const float area = w * h;
        // Strictly smaller, so on equal areas the earlier candidate stays.
        if (area < best_area) {
            const float ma = (lo_a + hi_a) / 2.0f, mu = (lo_u + hi_u) / 2.0f;
            // As along and up are orthonormal, the middles of both projection ranges map back to
            // image coordinates this way. Example: points (0, 0), (2, 2): the box has area 4; the
            // edge gives along ≈ (0.707, 0.707), w ≈ 2.83, h = 0, area 0, centre (1, 1).
            best = RotatedRect{{along.x * ma + up.x * mu, along.y * ma + up.y * mu}, up, w, h};
            best_area = area;
        }
    }
    return best;
}

bool segments_intersect(const LineSegment& s, const LineSegment& t) {
    const double rx = double(s.end.x) - s.start.x, ry = double(s.end.y) - s.start.y;
    const double qx = double(t.end.x) - t.start.x, qy = double(t.end.y) - t.start.y;
    // denom is the cross product of the directions; it is zero for parallel, collinear or
    // zero-length segments, which all return false.
    const double denom = rx * qy - ry * qx;
    if (denom == 0.0) return false;
    const double px = double(t.start.x) - s.start.x, py = double(t.start.y) - s.start.y;
    const double u = (px * qy - py * qx) / denom;  // along s
    const double v = (px * ry - py * rx) / denom;  // along t
    // Inclusive bounds, so touching endpoints count. Example: (0, 0)-(2, 0) and (1, -1)-(1, 1):
    // denom 4, u = v = 0.5.
    return u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0;
}

}  // namespace parvex
