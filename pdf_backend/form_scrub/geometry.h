// Stream geometry: six-number matrices (a, b, c, d, e, f) in PDF order, and
// whether a box or a glyph box touches the redaction rectangles, which are
// (x0, y0, x1, y1) in the page's default user space.
#pragma once

#include <array>
#include <utility>
#include <vector>

namespace pagora::form_scrub {

using Matrix = std::array<double, 6>;
using Rect = std::array<double, 4>;

inline constexpr Matrix kIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
// Vertical slack (em) by which a tall glyph box is pulled in before the hit
// test, so a font box tall enough to graze the next line does not delete it.
inline constexpr double kHitToleranceEm = 0.125;

// `first` applied, then `second`.
Matrix concat(const Matrix &first, const Matrix &second);
std::pair<double, double> apply(const Matrix &m, double x, double y);
// Edge-inclusive: a box that only shares an edge or a corner touches.
bool touches(double left, double bottom, double right, double top, const std::vector<Rect> &rects);
// The bounds (x0, y0, x1, y1) of the box [left, right] x [bottom, top]
// mapped by `m`: the least and greatest of its mapped corners.
Rect mapped_bounds(const Matrix &m, double left, double bottom, double right, double top);
// Whether those bounds touch a rectangle.
bool box_touches(const Matrix &m, double left, double bottom, double right, double top,
                 const std::vector<Rect> &rects);
// Whether the glyph box [0, width] x [descent, ascent] (em) mapped by `m`
// touches a rectangle; a box taller than 0.25 em is pulled in by 0.125 em at
// both ends first.
bool hits(const Matrix &m, double width, double ascent, double descent,
          const std::vector<Rect> &rects);
// MuPDF's rule for a glyph under a redaction: only the middle of the glyph
// box counts, each side pulled in by a tenth of the box's width and height,
// so a glyph merely grazed by a rectangle stays.
inline constexpr double kCoreMargin = 0.1;
bool hits_core(const Matrix &m, double width, double ascent, double descent,
               const std::vector<Rect> &rects);

}  // namespace pagora::form_scrub
