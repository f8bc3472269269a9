#include "pdfium_bridge/text/entries.h"

#include <algorithm>
#include <cmath>

namespace pagora::bridge::text {

std::optional<std::array<Point, 4>> char_quad(const CharEntry &e) {
    // A font whose band is under one em is measured one em tall across the
    // drawn size; any other along the glyph matrix's vertical, so that a
    // sheared, mirrored or unevenly scaled matrix moves and stretches the
    // band with it, as MuPDF measures it.
    double up_len = std::hypot(e.up[0], e.up[1]);
    double ascender = e.box_asc, descender = e.box_desc;
    if (e.size <= 0 || (ascender == 0.0 && descender == 0.0)) return std::nullopt;
    std::array<double, 2> up = e.up;
    double height = ascender - descender;
    if (!(up_len > 0) || height < 1.0) {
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

Rect char_box(const CharEntry &e) {
    auto quad = char_quad(e);
    if (!quad) return typeset_box(e.box, e.origin, e.size, e.dir, e.box_asc, e.box_desc);
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Point &p : *quad) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1, y1};
}
}  // namespace pagora::bridge::text
