#pragma once
// Drawing on an 8-bit RGB canvas: straight lines, filled circles, anti-aliased TrueType text and
// mask tinting. A canvas is a Picture with channels == 3 (three interleaved bytes a pixel, rows
// from the top); the primitives leave any other picture untouched.
//
// Coordinates are pixels, origin top-left, x to the right, y downwards; pixel (x, y) is inside
// when 0 <= x < width and 0 <= y < height. Every primitive clips: whatever falls outside the
// canvas is skipped, so callers may pass positions far off the image.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "image/picture.h"
#include "result.h"

namespace tillbrook {

// A colour as (red, green, blue) bytes.
using Rgb = std::array<std::uint8_t, 3>;

// An 8-bit RGB copy of a grey (1), grey+alpha (2), RGB (3) or RGBA (4) picture. Grey is
// replicated into the three channels; alpha is dropped, not blended.
Result<Picture> to_rgb(const Picture& picture);

// A one-pixel line from (x0, y0) to (x1, y1), both ends included. Each step along the longer
// axis lights the pixel nearest to the exact line.
void draw_line(Picture& canvas, double x0, double y0, double x1, double y1, Rgb colour);

// Every pixel (x, y) with (x - cx)^2 + (y - cy)^2 <= radius^2.
void draw_filled_circle(Picture& canvas, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                        Rgb colour);

// A TrueType/OpenType font loaded with FreeType. Owns its bytes and FreeType handles; one font
// must not be used by two threads at once (rendering sets its size).
class Font {
public:
    // Fails with "Failed to load font: ..." when FreeType cannot read the bytes as a scalable font.
    static Result<Font> from_bytes(std::vector<std::uint8_t> bytes);

    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    // The distance from the top of a text line to its baseline at `pixel_height`.
    double ascent(double pixel_height);

private:
    struct Handles;
    explicit Font(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;

    friend void draw_text(Picture&, Font&, std::int32_t, std::int32_t, double, std::string_view,
                          Rgb);
};

// UTF-8 `text` with its top at y and its baseline one ascent below, starting at x. The pixel
// height is the font's ascender-to-descender extent (the line height without gap). Each glyph
// pixel is blended by its coverage: new = colour * coverage + old * (1 - coverage). A height
// below one pixel draws nothing.
void draw_text(Picture& canvas, Font& font, std::int32_t x, std::int32_t y, double pixel_height,
               std::string_view text, Rgb colour);

// Tints every pixel whose mask byte (at y * width + x) is not 0: (R, G, B) becomes
// (R / 2, G / 4 + 128, B / 2). Fails when the mask holds fewer than width * height bytes.
Status tint_mask(Picture& canvas, std::span<const std::uint8_t> mask);

}  // namespace tillbrook
