// Page geometry values: points, rectangles, matrices and quads.
//
// Results must be bit-identical to MuPDF's, which keeps geometry in single
// precision: every operation that MuPDF performs in C (transforms, matrix
// products, unions, intersections, point tests) rounds its inputs to float,
// computes in float and hands back the float result. Operations that
// PyMuPDF performs in Python (widths, areas, pre-rotation, emptiness tests)
// stay in double. Mixing the two in the wrong place makes equal-looking
// rectangles compare unequal, so each function below says which it is.
#pragma once

namespace pagora::types {

// The infinite rectangle's bounds (largest 32-bit ints exact in a float).
inline constexpr double kMinInfRect = -2147483648.0;
inline constexpr double kMaxInfRect = 2147483520.0;
// Tolerance of the shape tests (rectilinear, rectangular, empty quad).
inline constexpr double kEpsilon = 1e-5;

struct Point {
    double x = 0, y = 0;
};

// x' = a*x + c*y + e, y' = b*x + d*y + f
struct Matrix {
    double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
};

struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Corner order is the iteration order: upper left, upper right, lower left,
// lower right.
struct Quad {
    Point ul, ur, ll, lr;
};

// Coordinates beyond the infinite rectangle's bounds are pulled back onto
// them (NaN stays). MuPDF does this to rectangles before transforming them
// and to points that arrive as plain sequences rather than Points.
inline double clamp_coordinate(double v) {
    return v < kMinInfRect ? kMinInfRect : v > kMaxInfRect ? kMaxInfRect : v;
}
Point clamp_to_infinite(const Point &p);
Rect clamp_to_infinite(const Rect &r);

// --- points (double unless noted) ----------------------------------------
double length(const Point &p);
// Single precision.
Point transform(const Point &p, const Matrix &m);

// --- matrices ---------------------------------------------------------------
// Rotation by `degrees` with sine and cosine rounded to 8 decimals, so that
// quarter turns are exact.
Matrix rotation(double degrees);
// `one` applied first, then `two`; single precision.
Matrix concat(const Matrix &one, const Matrix &two);
// False for a matrix whose determinant is within double epsilon of zero.
bool invert(const Matrix &m, Matrix &out);
// In place, double precision.
void prerotate(Matrix &m, double degrees);
void prescale(Matrix &m, double sx, double sy);
void pretranslate(Matrix &m, double tx, double ty);
bool is_rectilinear(const Matrix &m);
double norm(const Matrix &m);

// --- rectangles ---------------------------------------------------------------
inline bool is_empty(const Rect &r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }
inline bool is_valid(const Rect &r) { return r.x0 <= r.x1 && r.y0 <= r.y1; }
inline bool is_infinite(const Rect &r) {
    return r.x0 == kMinInfRect && r.y0 == kMinInfRect && r.x1 == kMaxInfRect && r.y1 == kMaxInfRect;
}
inline Rect infinite_rect() { return {kMinInfRect, kMinInfRect, kMaxInfRect, kMaxInfRect}; }
inline double width(const Rect &r) { return r.x1 - r.x0 > 0 ? r.x1 - r.x0 : 0.0; }
inline double height(const Rect &r) { return r.y1 - r.y0 > 0 ? r.y1 - r.y0 : 0.0; }
// Zero for empty and infinite rectangles.
double area(const Rect &r);

// Single precision, after clamping; the infinite rectangle maps to itself.
Rect transform(const Rect &r, const Matrix &m);
// Extend to cover `p` (single precision); the infinite rectangle stays so.
void include_point(Rect &r, const Point &p);
// Union: an empty side gives way to the other, an infinite side wins.
void include_rect(Rect &r, const Rect &other);
// Intersection: an infinite side gives way to the other, an empty side wins.
void intersect(Rect &r, const Rect &other);
// True when both are finite, not empty, and overlap with positive area.
bool intersects(const Rect &a, const Rect &b);
// Half open: the right and bottom edges are outside. Single precision.
bool contains(const Rect &r, const Point &p);
// Closed, double precision; an invalid `inner` is never contained.
bool contains(const Rect &r, const Rect &inner);
void normalize(Rect &r);

// --- quads ------------------------------------------------------------------
Quad quad_from_rect(const Rect &r);
Rect bounding_rect(const Quad &q);
double quad_width(const Quad &q);
double quad_height(const Quad &q);
bool is_empty(const Quad &q);
bool is_rectangular(const Quad &q);
Quad transform(const Quad &q, const Matrix &m);

}  // namespace pagora::types
