/*
 * Implements the canvas primitives: channel conversion to RGB, clipped line and circle
 * rasterisation, FreeType glyph rendering with coverage blending, and mask tinting. Line, circle
 * and text drawing check each pixel against the canvas bounds, so off-image coordinates are
 * skipped instead of written. Font keeps its FreeType objects in Font::Handles, whose cached pixel
 * height lets ascent and draw_text skip repeated size requests. Both calls change that shared face
 * state, so one Font serves one thread at a time.
 */
#include "image/draw.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace tillbrook {

namespace {

// A canvas must have 3 channels and at least width*height*3 bytes. Surplus trailing bytes are
// tolerated.
bool is_canvas(const Picture& canvas) {
    return canvas.channels == 3 &&
           canvas.pixels.size() >= std::size_t(canvas.width) * canvas.height * 3;
}

// Drops pixels outside the canvas. x and y are 64-bit, so far-off line and circle positions reach
// this check without wrapping.
void put(Picture& canvas, std::int64_t x, std::int64_t y, Rgb colour) {
    if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
    std::uint8_t* p = canvas.pixels.data() + (std::size_t(y) * canvas.width + std::size_t(x)) * 3;
    p[0] = colour[0];
    p[1] = colour[1];
    p[2] = colour[2];
}

// Rounds halves upward, e.g. 2.5 becomes 3 and -2.5 becomes -2.
std::int64_t nearest(double v) { return std::int64_t(std::floor(v + 0.5)); }

// Narrows [t0, t1] to the parameters where p + t * d stays within [lo, hi]; false when empty.
bool clip_axis(double p, double d, double lo, double hi, double& t0, double& t1) {
    // With a zero direction the parameter range is kept whole only when the fixed coordinate
    // already lies inside.
    if (d == 0.0) return p >= lo && p <= hi;
    double a = (lo - p) / d;
    double b = (hi - p) / d;
    // A negative direction produces entry and exit in reverse order.
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    return t0 <= t1;
}

// Next code point of UTF-8 text; malformed bytes read as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return std::uint8_t(text[k]); };
    std::uint8_t b0 = byte(i);
    // Classifies the lead byte as ASCII or a 2-, 3- or 4-byte sequence. Stray continuation bytes
    // and bytes from 0xF8 up get -1.
    int extra = b0 < 0x80 ? 0 : (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : -1;
    if (extra == 0) {
        ++i;
        return b0;
    }
    // Bytes i through i+extra must lie inside the text. A truncated tail yields U+FFFD and
    // consumes one byte.
    if (extra < 0 || i + extra >= text.size()) {
        ++i;
        return U'\uFFFD';
    }
    // Keeps the lead byte's payload bits, masking with 0x1F for extra=1, 0x0F for extra=2 and 0x07
    // for extra=3.
    char32_t cp = b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        std::uint8_t b = byte(i + k);
        // A non-continuation byte invalidates the sequence. Only the lead byte is consumed, so the
        // offending byte is decoded again on the next call.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    return cp;
}

}  // namespace

Result<Picture> to_rgb(const Picture& picture) {
    std::uint32_t c = picture.channels;
    // The pixel count is formed in size_t, so width*height cannot wrap in 32 bits.
    std::size_t count = std::size_t(picture.width) * picture.height;
    if (c < 1 || c > 4) return fail("Unsupported picture with " + std::to_string(c) + " channels");
    if (picture.pixels.size() < count * c) return fail("Picture holds fewer bytes than its size");
    // RGB input is copied trimmed to exactly width*height*3 bytes, dropping any surplus.
    if (c == 3) return Picture{picture.width, picture.height, 3, {picture.pixels.begin(), picture.pixels.begin() + count * 3}};
    Picture rgb{picture.width, picture.height, 3, std::vector<std::uint8_t>(count * 3)};
    const std::uint8_t* src = picture.pixels.data();
    std::uint8_t* dst = rgb.pixels.data();
    for (std::size_t i = 0; i < count; ++i, src += c, dst += 3) {
        // Alpha, the second of two or the fourth of four channels, is never read; the stride c
        // steps over it.
        if (c <= 2) {
            dst[0] = dst[1] = dst[2] = src[0];
        } else {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    }
    return rgb;
}

void draw_line(Picture& canvas, double x0, double y0, double x1, double y1, Rgb colour) {
    if (!is_canvas(canvas) || canvas.width == 0 || canvas.height == 0) return;
    // Far beyond any image: such ends only come from saturated conversions and would overflow
    // the step count.
    constexpr double kFar = 1e12;
    // The negated comparison also rejects NaN and infinite ends.
    for (double v : {x0, y0, x1, y1})
        if (!(std::abs(v) < kFar)) return;
    double dx = x1 - x0;
    double dy = y1 - y0;
    // Steps equal the longer axis length, rounded, with a minimum of 1. E.g. (0,0) to (10,3) takes
    // 10 steps at t = i/10, lighting one pixel per column.
    std::int64_t steps = std::max<std::int64_t>(1, nearest(std::max(std::abs(dx), std::abs(dy))));
    // Only the part whose nearest pixels can lie on the canvas is walked; the step positions
    // stay those of the whole line, so clipping never moves a drawn pixel.
    double t0 = 0.0, t1 = 1.0;
    // Bounds reach half a pixel past each edge, since a position within 0.5 of a pixel centre
    // rounds onto that pixel.
    if (!clip_axis(x0, dx, -0.5, canvas.width - 0.5, t0, t1) ||
        !clip_axis(y0, dy, -0.5, canvas.height - 0.5, t0, t1))
        return;
    // Widens the clipped step range by one on each side, so rounding t0*steps and t1*steps loses
    // no edge pixel. E.g. steps=10 and t0=0.23 start at step 1. Extra steps off the canvas are
    // dropped by put.
    std::int64_t first = std::max<std::int64_t>(0, std::int64_t(std::floor(t0 * steps)) - 1);
    std::int64_t last = std::min<std::int64_t>(steps, std::int64_t(std::ceil(t1 * steps)) + 1);
    for (std::int64_t i = first; i <= last; ++i) {
        // Positions come from the unclipped ends, so the same pixels light whether or not clipping
        // narrowed the range.
        double t = double(i) / double(steps);
        put(canvas, nearest(x0 + dx * t), nearest(y0 + dy * t), colour);
    }
}

void draw_filled_circle(Picture& canvas, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                        Rgb colour) {
    // Radius 0 lights only the centre pixel. Negative radii draw nothing.
    if (!is_canvas(canvas) || radius < 0) return;
    std::int64_t r = radius;
    // Rows are clamped to the canvas first, so a huge radius costs at most height rows. The 64-bit
    // sums keep cy plus or minus r from overflowing.
    std::int64_t y_lo = std::max<std::int64_t>(std::int64_t(cy) - r, 0);
    std::int64_t y_hi = std::min<std::int64_t>(std::int64_t(cy) + r, std::int64_t(canvas.height) - 1);
    for (std::int64_t y = y_lo; y <= y_hi; ++y) {
        std::int64_t dy = y - cy;
        // Integer square root of r*r - dy*dy. The two loops correct the float estimate to the
        // largest half with half*half <= r*r - dy*dy. E.g. r=5 and dy=3 give half=4.
        std::int64_t half = std::int64_t(std::sqrt(double(r * r - dy * dy)));
        while (half * half > r * r - dy * dy) --half;
        while ((half + 1) * (half + 1) <= r * r - dy * dy) ++half;
        // Columns are clamped the same way, so each put in the row lands on the canvas.
        std::int64_t x_lo = std::max<std::int64_t>(std::int64_t(cx) - half, 0);
        std::int64_t x_hi = std::min<std::int64_t>(std::int64_t(cx) + half, std::int64_t(canvas.width) - 1);
        for (std::int64_t x = x_lo; x <= x_hi; ++x) put(canvas, x, y, colour);
    }
}

// Gathers the font bytes, the FreeType library and the face behind a pointer, so the public header
// needs no FreeType includes.
struct Font::Handles {
    struct LibraryDone {
        void operator()(FT_Library library) const { FT_Done_FreeType(library); }
    };
    struct FaceDone {
        void operator()(FT_Face face) const { FT_Done_Face(face); }
    };
    // Declared in this order so that the face goes first, then the library, then the bytes the
    // face reads from.
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<FT_LibraryRec_, LibraryDone> library;
    std::unique_ptr<FT_FaceRec_, FaceDone> face;
    double size = -1.0;  // pixel height currently set on the face

    // Skips FreeType when the height is unchanged; the initial -1 forces the first request. size
    // is updated only after a successful request.
    bool set_pixel_height(double pixel_height) {
        if (size == pixel_height) return true;
        FT_Size_RequestRec request{};
        // REAL_DIM makes the requested height the ascender-to-descender extent rather than the em
        // size.
        request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
        // Height in 26.6 fixed point, e.g. 12.5 px becomes 800.
        request.height = FT_Long(std::lround(pixel_height * 64.0));
        if (FT_Request_Size(face.get(), &request) != 0) return false;
        size = pixel_height;
        return true;
    }
};

// The special members are defined here, where Handles is complete, because unique_ptr needs the
// full type to destroy it.
Font::Font(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

Result<Font> Font::from_bytes(std::vector<std::uint8_t> bytes) {
    auto handles = std::make_unique<Handles>();
    // The bytes are stored in Handles first, so the face receives the address of the stored
    // buffer.
    handles->bytes = std::move(bytes);
    FT_Library library = nullptr;
    if (FT_Error e = FT_Init_FreeType(&library); e != 0)
        return fail("Failed to load font: FreeType initialisation failed (error " + std::to_string(e) + ")");
    // Each handle is owned as soon as it exists, so any later failure return releases what was
    // already created.
    handles->library.reset(library);
    FT_Face face = nullptr;
    FT_Error e = FT_New_Memory_Face(library, handles->bytes.data(), FT_Long(handles->bytes.size()), 0, &face);
    if (e != 0) return fail("Failed to load font: not a usable font file (FreeType error " + std::to_string(e) + ")");
    handles->face.reset(face);
    // Faces without outlines, or without a positive ascender-to-descender extent, are refused.
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0)
        return fail("Failed to load font: not a scalable font");
    return Font(std::move(handles));
}

double Font::ascent(double pixel_height) {
    // Heights below one pixel, or a size FreeType refuses, give 0.
    if (pixel_height < 1.0 || !handles_->set_pixel_height(pixel_height)) return 0.0;
    FT_Face face = handles_->face.get();
    // FT_MulFix scales the font-unit ascender to 26.6 pixels; dividing by 64 yields pixels.
    return double(FT_MulFix(face->ascender, face->size->metrics.y_scale)) / 64.0;
}

void draw_text(Picture& canvas, Font& font, std::int32_t x, std::int32_t y, double pixel_height,
               std::string_view text, Rgb colour) {
    // The negated comparison also rejects NaN heights. Heights above 1e5 are refused.
    if (!is_canvas(canvas) || !(pixel_height >= 1.0) || pixel_height > 1e5) return;
    Font::Handles& h = *font.handles_;
    if (!h.set_pixel_height(pixel_height)) return;
    FT_Face face = h.face.get();

    // Positions in 26.6 fixed point. The baseline lies one ascent below the top y.
    std::int64_t pen_x = std::int64_t(x) * 64;
    // Baseline in 26.6 units. E.g. y=10 and an ascender scaling to 12 px give 640 + 768 = 1408.
    std::int64_t baseline = std::int64_t(y) * 64 + FT_MulFix(face->ascender, face->size->metrics.y_scale);
    // Glyph index 0 marks that there is no previous glyph, so the first glyph gets no kerning.
    FT_UInt previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        FT_UInt glyph = FT_Get_Char_Index(face, FT_ULong(next_code_point(text, i)));
        if (previous != 0 && FT_HAS_KERNING(face)) {
            FT_Vector kern{};
            // Unfitted kerning is in 26.6 units, added straight to the unhinted pen.
            if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &kern) == 0) pen_x += kern.x;
        }
        previous = glyph;
        // Whole pixels place the bitmap; the fractions shift the outline before rendering, so
        // glyphs keep their exact positions. FreeType's y axis points up.
        std::int64_t origin_x = pen_x >> 6;  // floor, also for negative positions
        std::int64_t origin_y = baseline >> 6;
        // The offset is the 0..63 sub-pixel remainder, with y negated for FreeType's upward axis.
        // E.g. pen_x=-70 gives origin_x=-2 and delta.x=58.
        FT_Vector delta{FT_Pos(pen_x - origin_x * 64), -FT_Pos(baseline - origin_y * 64)};
        FT_Set_Transform(face, nullptr, &delta);
        // A glyph that fails to load is skipped and does not advance the pen.
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) continue;
        FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        // Only 8-bit grey coverage bitmaps are blended. Other pixel modes draw nothing but still
        // advance the pen.
        if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
            std::int64_t left = origin_x + slot->bitmap_left;
            std::int64_t top = origin_y - slot->bitmap_top;
            for (unsigned row = 0; row < bitmap.rows; ++row) {
                std::int64_t py = top + row;
                if (py < 0 || py >= canvas.height) continue;
                // Each row starts pitch bytes after the previous one, and pitch may exceed the
                // bitmap width.
                const unsigned char* coverage = bitmap.buffer + std::ptrdiff_t(row) * bitmap.pitch;
                for (unsigned col = 0; col < bitmap.width; ++col) {
                    std::int64_t px = left + col;
                    unsigned a = coverage[col];
                    if (a == 0 || px < 0 || px >= canvas.width) continue;
                    std::uint8_t* p = canvas.pixels.data() + (std::size_t(py) * canvas.width + std::size_t(px)) * 3;
                    // Rounded blend by coverage a out of 255. E.g. colour 255 over 0 with a=128
                    // gives (32640 + 127) / 255 = 128.
                    for (int k = 0; k < 3; ++k) p[k] = std::uint8_t((colour[k] * a + p[k] * (255 - a) + 127) / 255);
                }
            }
        }
        // The shift by 10 turns a 16.16 advance into 26.6, e.g. 0x80000 (8 px) becomes 512.
        pen_x += slot->linearHoriAdvance >> 10;  // 16.16 unhinted advance to 26.6
    }
    // Clears the transform, so later loads on this face are not shifted by the last glyph's
    // offset.
    FT_Set_Transform(face, nullptr, nullptr);
}

Status tint_mask(Picture& canvas, std::span<const std::uint8_t> mask) {
    std::size_t count = std::size_t(canvas.width) * canvas.height;
    // The mask length is checked before the canvas type, so a short mask is reported first.
    if (mask.size() < count)
        return fail("Failed to build mask image: " + std::to_string(mask.size()) + " bytes for a " +
                    std::to_string(canvas.width) + " x " + std::to_string(canvas.height) + " image");
    if (!is_canvas(canvas)) return fail("Failed to build mask image: the canvas is not RGB");
    std::uint8_t* pixels = canvas.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        // Masks are mostly empty: skip eight zero bytes at a time.
        if ((i & 7) == 0 && i + 8 <= count) {
            std::uint64_t word;
            std::memcpy(&word, mask.data() + i, sizeof word);
            if (word == 0) {
                // Adds 7; the loop's increment supplies the eighth.
                i += 7;
                continue;
            }
        }
        if (mask[i] == 0) continue;
        std::uint8_t* p = pixels + i * 3;
        // Halves red and blue and compresses green into 128..191, e.g. (200, 100, 50) becomes
        // (100, 153, 25).
        p[0] = p[0] / 2;
        p[1] = std::uint8_t(p[1] / 4 + 128);
        p[2] = p[2] / 2;
    }
    return success();
}

}  // namespace tillbrook
