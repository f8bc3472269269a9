// The small geometry text extraction shares: page-space points, boxes and
// directions, and the measures MuPDF's records are made of.
//
// Spaces: the engine's text and boxes are in PDF user space (y up); every
// result is in the neutral page space (origin at the visible page's top-left
// corner, y down), through the page frame (fx, fy).
#pragma once

#include "pdfium_bridge/page/geometry.h"

#include <algorithm>
#include <array>
#include <string>

namespace pagora::bridge::text {

struct Point {
    double x = 0, y = 0;
};

// Page space, x0 <= x1 and y0 <= y1 for real boxes.
struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool is_empty() const { return x0 >= x1 || y0 >= y1; }
};

// A unit vector (dx, dy) in page space: the advance direction.
using Dir = std::array<double, 2>;

// (fx, fy): the visible page's left and top edges in PDF user space.
using Frame = std::array<double, 2>;

inline Dir normal(const Dir &d) { return {-d[1], d[0]}; }
inline double dot(const Dir &a, const Dir &b) { return a[0] * b[0] + a[1] * b[1]; }
// (min, max) of the box's corners projected on `axis`. In line, with the
// tests below: they are asked of every character in several passes.
inline std::array<double, 2> project(const Rect &box, const Dir &axis) {
    double lo = 0, hi = 0;
    bool first = true;
    for (double x : {box.x0, box.x1}) {
        for (double y : {box.y0, box.y1}) {
            double v = x * axis[0] + y * axis[1];
            if (first) {
                lo = hi = v;
                first = false;
            } else {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    return {lo, hi};
}
// The ink box widened to the band from size*ascender above the baseline to
// size*descender below it, along the advance direction.
Rect typeset_box(const Rect &box, const Point &origin, double size, const Dir &dir, double ascender,
                 double descender);
// The font size times the matrix's expansion; the Tf size for a degenerate
// matrix.
double drawn_size(double font_size, const Mat &m);
// The advance direction of a text matrix, y turned downwards; (1, 0) for a
// degenerate matrix.
Dir text_direction(const Mat &m);
// Rectangle union as the shared Rect type does it: an empty side gives way
// to the other, and the result is kept in single precision.
void include(Rect &into, const Rect &other);
// The clip test of a character box: a box without area is tested as a point
// (edges included), any other box by overlap.
inline bool touches(const Rect &box, const Rect &clip) {
    if (box.is_empty())
        return clip.x0 <= box.x0 && box.x0 <= clip.x1 && clip.y0 <= box.y0 && box.y0 <= clip.y1;
    return !clip.is_empty() && box.x0 < clip.x1 && clip.x0 < box.x1 && box.y0 < clip.y1 &&
           clip.y0 < box.y1;
}
// Unicode white space: general category Zs, or bidirectional class WS, B or S.
bool whitespace_beyond_ascii(char32_t c);
inline bool is_whitespace(char32_t c) {
    if (c < 0x80) return (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x20);
    return whitespace_beyond_ascii(c);
}
// MuPDF span flags guessed from a font name: 16 bold, 2 italic, 8 monospaced.
int font_flags(const std::string &name);
// Rounding to `digits` decimal places, exactly as the host's round() does
// (nearest multiple of 10^-digits to the exact value, ties to even).
double round_to(double value, int digits);

inline Rect rect_from_pdf(const Box &b, const Frame &f) {
    return {b[0] - f[0], f[1] - b[3], b[2] - f[0], f[1] - b[1]};
}
inline Point point_from_pdf(double x, double y, const Frame &f) { return {x - f[0], f[1] - y}; }

}  // namespace pagora::bridge::text
