#pragma once
// Scan-line filling of integer polygons.

#include <functional>
#include <span>

#include "geometry.h"

namespace parvex {

// Calls `visit` once for every pixel inside the closed polygon by the even-odd rule, row by
// row from the top, each row from the left. Only the polygon's half-open bounding box
// (min x <= x < max x, min y <= y < max y) is visited; a pixel counts as inside when its
// centre (x + 0.5, y + 0.5) is, so an axis-aligned rectangle outline fills exactly its box.
void fill_polygon(std::span<const Point> polygon, const std::function<void(Point)>& visit);

}  // namespace parvex
