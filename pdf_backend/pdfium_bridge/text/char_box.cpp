#include "pdfium_bridge/text/entries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace pagora::bridge::text {

namespace {

Rect bounds(const std::array<Point, 4> &quad) {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Point &p : quad) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1, y1};
}

// Whether hypot(v) > 0, without working out the length (asked for every
// character's box): an infinite part has length, a NaN otherwise none.
bool has_length(const std::array<double, 2> &v) {
    if (std::isinf(v[0]) || std::isinf(v[1])) return true;
    if (std::isnan(v[0]) || std::isnan(v[1])) return false;
    return v[0] != 0.0 || v[1] != 0.0;
}

// The glyph's advance as offsets from its origin along `dir`.
std::array<double, 2> advance_span(const CharEntry &e) {
    if (e.extent >= 0) return {0.0, e.extent};
    double along = e.origin.x * e.dir[0] + e.origin.y * e.dir[1];
    auto [lo, hi] = project(e.box, e.dir);
    return {lo - along, hi - along};
}

// One em along the glyph matrix's vertical, page space; the normal of the
// advance direction times the drawn size where the matrix is not known.
std::array<double, 2> em_up(const CharEntry &e) {
    if (has_length(e.up)) return e.up;
    Dir n = normal(e.dir);
    return {-n[0] * e.size, -n[1] * e.size};
}

}  // namespace

std::optional<std::array<Point, 4>> char_quad(const CharEntry &e) {
    // A font whose band is under one em is measured one em tall across the
    // drawn size; any other along the glyph matrix's vertical, so that a
    // sheared, mirrored or unevenly scaled matrix moves and stretches the
    // band with it, as MuPDF measures it.
    double ascender = e.box_asc, descender = e.box_desc;
    if (e.size <= 0 || (ascender == 0.0 && descender == 0.0)) return std::nullopt;
    std::array<double, 2> up = e.up;
    double height = ascender - descender;
    if (!has_length(up) || height < 1.0) {
        if (height > 0 && height < 1.0) {
            ascender /= height;
            descender /= height;
        }
        Dir n = normal(e.dir);
        up = {-n[0] * e.size, -n[1] * e.size};
    }
    double along = e.origin.x * e.dir[0] + e.origin.y * e.dir[1];
    auto [lo, hi] =
        e.extent >= 0 ? std::array<double, 2>{along, along + e.extent} : project(e.box, e.dir);
    // The band alone: the engine's box across the line is the engine's own
    // ascent and descent, which need not be the font's.
    std::array<Point, 4> corners;
    int k = 0;
    for (double value : {lo, hi}) {
        double offset = value - along;
        for (double h : {ascender, descender})
            corners[k++] = {e.origin.x + e.dir[0] * offset + up[0] * h,
                            e.origin.y + e.dir[1] * offset + up[1] * h};
    }
    return corners;
}

std::optional<RedactionFrame> redaction_frame(const CharEntry &e) {
    if (e.generated || e.extent < 0 || !(e.size > 0) || (e.asc == 0.0 && e.desc == 0.0))
        return std::nullopt;
    std::array<double, 2> up = em_up(e);
    return RedactionFrame{
        {e.dir[0] * e.extent, e.dir[1] * e.extent, up[0], up[1], e.origin.x, e.origin.y},
        e.asc,
        e.desc};
}

// The bounds of the measured quad; the engine's box widened to the band where
// the font gives none.
static Rect quad_box(const CharEntry &e) {
    auto quad = char_quad(e);
    if (!quad) return typeset_box(e.box, e.origin, e.size, e.dir, e.box_asc, e.box_desc);
    return bounds(*quad);
}

Rect char_box(const CharEntry &e) {
    double ascender = e.box_asc, descender = e.box_desc;
    double height = ascender - descender;
    // A band of one em or more, or none at all, is measured as the quad
    // the glyph is drawn in.
    if (e.size <= 0 || (ascender == 0.0 && descender == 0.0) || !(height > 0) ||
        height + FLT_EPSILON >= 1.0)
        return quad_box(e);
    // A band under one em: the glyph's quad is turned upright along the
    // advance direction, its edges across the line are put at the band
    // stretched to one em of the drawn size, and a lower edge that leans
    // back before the origin is cut off at the origin, upper edge with it.
    // Along the line the quad keeps its slant, so a sheared glyph's box
    // reaches forward by the slant of its ascender.
    std::array<double, 2> up = em_up(e);
    auto [lo, hi] = advance_span(e);
    const double c = e.dir[0], s = e.dir[1];
    // MuPDF holds the direction in single precision: only text horizontal
    // in float counts as unturned or mirrored (mirrored text is turned over
    // left to right, not turned round).
    const bool forward = static_cast<float>(c) == 1.0f, mirrored = static_cast<float>(c) == -1.0f;
    auto upright = [&](double x, double y) -> Point {
        return {x * c + y * s, -x * s + y * (mirrored ? 1.0 : c)};
    };
    auto turned = [&](const Point &p) -> Point {
        return {e.origin.x + p.x * c - p.y * s, e.origin.y + p.x * s + p.y * (mirrored ? 1.0 : c)};
    };
    Point ll = upright(e.dir[0] * lo + up[0] * descender, e.dir[1] * lo + up[1] * descender);
    Point ul = upright(e.dir[0] * lo + up[0] * ascender, e.dir[1] * lo + up[1] * ascender);
    Point lr = upright(e.dir[0] * hi + up[0] * descender, e.dir[1] * hi + up[1] * descender);
    Point ur = upright(e.dir[0] * hi + up[0] * ascender, e.dir[1] * hi + up[1] * ascender);
    double top = ascender * e.size / height, bottom = descender * e.size / height;
    // Upside down (glyphs hanging below a left-to-right baseline): the band
    // hangs below the baseline too.
    double sign = forward && ul.y > 0 ? 1.0 : -1.0;
    ul.y = ur.y = sign * top;
    ll.y = lr.y = sign * bottom;
    if (ll.x < 0) ll.x = ul.x = 0;
    return bounds({turned(ll), turned(ul), turned(lr), turned(ur)});
}
}  // namespace pagora::bridge::text
