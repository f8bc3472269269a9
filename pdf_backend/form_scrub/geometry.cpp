/*
 * Maps points and boxes through PDF matrices and tests them against redaction rectangles. A box's
 * four corners are mapped, their axis-aligned bounds are taken, and those bounds are compared
 * edge-inclusively with each rectangle. Glyph tests first shrink the em box, either slightly
 * (hits) or to its middle (hits_core).
 */
#include "form_scrub/geometry.h"

#include <algorithm>

namespace pagora::form_scrub {

// This uses the row-vector form, so a point goes through a first, then b. Scale 2 then translate
// (5, 0) gives {2,0,0,2,5,0}, which maps the point (1, 1) to (7, 2).
Matrix concat(const Matrix &a, const Matrix &b) {
    return {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
            a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
}

std::pair<double, double> apply(const Matrix &m, double x, double y) {
    return {(m[0] * x + m[2] * y) + m[4], (m[1] * x + m[3] * y) + m[5]};
}

bool touches(double left, double bottom, double right, double top, const std::vector<Rect> &rects) {
    // r[0], r[1] are read as the low corner and r[2], r[3] as the high one. An empty list never
    // touches.
    for (auto &r : rects)
        if (left <= r[2] && right >= r[0] && bottom <= r[3] && top >= r[1]) return true;
    return false;
}

// Rotation {0,1,-1,0,0,0} maps the box [0,2]x[0,1] to the corners (0,0), (-1,0), (0,2) and (-1,2),
// so the bounds are (-1, 0, 0, 2).
Rect mapped_bounds(const Matrix &m, double left, double bottom, double right, double top) {
    std::pair<double, double> corners[] = {apply(m, left, bottom), apply(m, left, top),
                                           apply(m, right, bottom), apply(m, right, top)};
    Rect out{corners[0].first, corners[0].second, corners[0].first, corners[0].second};
    for (auto &[x, y] : corners) {
        out[0] = std::min(out[0], x);
        out[1] = std::min(out[1], y);
        out[2] = std::max(out[2], x);
        out[3] = std::max(out[3], y);
    }
    return out;
}

bool box_touches(const Matrix &m, double left, double bottom, double right, double top,
                 const std::vector<Rect> &rects) {
    auto [x0, y0, x1, y1] = mapped_bounds(m, left, bottom, right, top);
    return touches(x0, y0, x1, y1, rects);
}

bool hits(const Matrix &m, double width, double ascent, double descent,
          const std::vector<Rect> &rects) {
    if (rects.empty()) return false;
    // An ascent of 0.9 and a descent of -0.2 give a height of 1.1, which becomes [-0.075, 0.775].
    // A box of 0.25 em or less is left alone, so it can never invert.
    if (ascent - descent > 2 * kHitToleranceEm) {
        ascent -= kHitToleranceEm;
        descent += kHitToleranceEm;
    }
    return box_touches(m, 0.0, descent, width, ascent, rects);
}

bool hits_core(const Matrix &m, double width, double ascent, double descent,
               const std::vector<Rect> &rects) {
    if (rects.empty()) return false;
    // A width of 0.5 with ascent 0.8 and descent -0.2 gives dx 0.05 and dy 0.1, so the core is
    // [0.05, 0.45] x [-0.1, 0.7].
    double dx = kCoreMargin * width, dy = kCoreMargin * (ascent - descent);
    return box_touches(m, dx, descent + dy, width - dx, ascent - dy, rects);
}

}  // namespace pagora::form_scrub
