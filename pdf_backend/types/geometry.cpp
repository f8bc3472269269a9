/*
 * Geometry over double-precision points, rectangles, matrices and quads, with most arithmetic done
 * by narrowing inputs to float, computing in float and widening the result, so results carry
 * single-precision rounding. The narrow/apply/fconcat helpers in the unnamed namespace are the
 * shared core that the public transform, concat, invert and rectangle functions route through.
 * Rectangle operations treat the infinite rectangle and empty rectangles as special cases before
 * any arithmetic. A few helpers reproduce Python semantics (round to 8 places, min/max tie order,
 * compensated sum) so values agree bit for bit with a Python computation.
 */
#include "types/geometry.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <numbers>
#include <utility>

namespace pagora::types {

namespace {

// Narrowing to float is where the single-precision results come from; out of
// range values become infinities (IEEE rounding, no trap).
inline float f32(double v) { return static_cast<float>(v); }

// Single-precision mirrors of the public types; every intermediate computed in these is rounded to
// float.
struct FPoint {
    float x, y;
};
struct FMatrix {
    float a, b, c, d, e, f;
};
struct FRect {
    float x0, y0, x1, y1;
};

FMatrix narrow(const Matrix &m) {
    return {f32(m.a), f32(m.b), f32(m.c), f32(m.d), f32(m.e), f32(m.f)};
}
FRect narrow(const Rect &r) { return {f32(r.x0), f32(r.y0), f32(r.x1), f32(r.y1)}; }
Rect widen(const FRect &r) { return {r.x0, r.y0, r.x1, r.y1}; }

// Row vector times the affine matrix: m = {2,0,0,3,10,20} maps (1,1) to (12,23).
FPoint apply(float x, float y, const FMatrix &m) {
    return {x * m.a + y * m.c + m.e, x * m.b + y * m.d + m.f};
}

// Applies `one` first, then `two`: translate {1,0,0,1,5,0} then scale {2,0,0,2,0,0} gives
// {2,0,0,2,10,0}, so (0,0) lands on (10,0).
FMatrix fconcat(const FMatrix &one, const FMatrix &two) {
    return {one.a * two.a + one.b * two.c,         one.a * two.b + one.b * two.d,
            one.c * two.a + one.d * two.c,         one.c * two.b + one.d * two.d,
            one.e * two.a + one.f * two.c + two.e, one.e * two.b + one.f * two.d + two.f};
}

// Compares against the float-narrowed infinite bounds, because the rectangle tested has already
// been narrowed.
bool finfinite(const FRect &r) {
    return r.x0 == static_cast<float>(kMinInfRect) && r.y0 == static_cast<float>(kMinInfRect) &&
           r.x1 == static_cast<float>(kMaxInfRect) && r.y1 == static_cast<float>(kMaxInfRect);
}
bool fvalid(const FRect &r) { return r.x0 <= r.x1 && r.y0 <= r.y1; }

float fmin2(float a, float b) { return a < b ? a : b; }
float fmax2(float a, float b) { return a > b ? a : b; }

// A zero vector is returned unchanged, so no division by zero happens.
FPoint fnormalize(FPoint p) {
    float len = p.x * p.x + p.y * p.y;
    if (len != 0) {
        len = std::sqrt(len);
        p.x /= len;
        p.y /= len;
    }
    return p;
}

// Sine of the angle at P between the lines to C and to Q.
double sine_between(const Point &C, const Point &P, const Point &Q) {
    FPoint c{f32(C.x), f32(C.y)}, p{f32(P.x), f32(P.y)}, q{f32(Q.x), f32(Q.y)};
    // The difference is taken in double and then narrowed, so it is rounded once.
    FPoint s = fnormalize({f32(double(q.x) - double(p.x)), f32(double(q.y) - double(p.y))});
    FMatrix to_origin{1, 0, 0, 1, -p.x, -p.y};
    // This rotation maps direction s onto the positive x-axis; once P is at the origin, the
    // normalized y of C is the sine of the angle.
    FMatrix turn{s.x, -s.y, s.y, s.x, 0, 0};
    FMatrix m = fconcat(to_origin, turn);
    FPoint t = fnormalize(apply(c.x, c.y, m));
    return t.y;
}

// Round half even to 8 decimals on the exact binary value, as the
// interpreter's round(x, 8) does.
double round8(double v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
    // Fixed notation with 8 digits gives the correctly rounded decimal: cos(pi/2), about 6.1e-17,
    // becomes "0.00000000" and reads back as 0.0.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 8);
    // Values too large for 64 characters in fixed notation, such as 1e300, make to_chars fail and
    // are returned unrounded.
    if (ec != std::errc()) return v;
    double out = v;
    std::from_chars(buf, end, out);
    return out;
}

// Python's min/max over the arguments: the first of equal values wins.
double pymin4(double a, double b, double c, double d) {
    // Strict comparison keeps the first of equal values, so between 0.0 and -0.0 the sign of the
    // earlier argument survives.
    double m = a;
    for (double v : {b, c, d})
        if (v < m) m = v;
    return m;
}
double pymax4(double a, double b, double c, double d) {
    double m = a;
    for (double v : {b, c, d})
        if (v > m) m = v;
    return m;
}

}  // namespace

Point clamp_to_infinite(const Point &p) { return {clamp_coordinate(p.x), clamp_coordinate(p.y)}; }

Rect clamp_to_infinite(const Rect &r) {
    return {clamp_coordinate(r.x0), clamp_coordinate(r.y0), clamp_coordinate(r.x1),
            clamp_coordinate(r.y1)};
}

double length(const Point &p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// Both the point and the matrix are narrowed; the float result is widened.
Point transform(const Point &p, const Matrix &m) {
    FPoint r = apply(f32(p.x), f32(p.y), narrow(m));
    return {r.x, r.y};
}

// Rounding makes quarter turns exact: rotation(90) gives {0,1,-1,0}.
Matrix rotation(double degrees) {
    double theta = degrees * (std::numbers::pi / 180.0);
    double c = round8(std::cos(theta));
    double s = round8(std::sin(theta));
    return {c, s, -s, c, 0.0, 0.0};
}

Matrix concat(const Matrix &one, const Matrix &two) {
    FMatrix m = fconcat(narrow(one), narrow(two));
    return {m.a, m.b, m.c, m.d, m.e, m.f};
}

bool invert(const Matrix &m, Matrix &out) {
    // Determinant and reciprocal in double from the single-precision
    // entries; each result entry is stored back in single precision.
    FMatrix s = narrow(m);
    double a = s.a;
    double det = a * s.d - double(s.b) * s.c;
    // The negated test also rejects a NaN determinant; on false, `out` is left untouched.
    if (!(det < -DBL_EPSILON || det > DBL_EPSILON)) return false;
    double rdet = 1 / det;
    float da = f32(s.d * rdet);
    float db = f32(-s.b * rdet);
    float dc = f32(-s.c * rdet);
    float dd = f32(a * rdet);
    // Uses the already narrowed da and dc: {2,0,0,4,6,8} inverts to {0.5,0,0,0.25,-3,-2}.
    double e = -double(s.e) * da - double(s.f) * dc;
    float df = f32(-double(s.e) * db - double(s.f) * dd);
    out = {da, db, dc, dd, f32(e), df};
    return true;
}

void prerotate(Matrix &m, double theta) {
    // Bring theta into [0, 360); step by whole turns like the reference for
    // ordinary angles, and by fmod for huge ones, where stepping never ends.
    if (std::fabs(theta) < 360.0 * 64) {
        while (theta < 0) theta += 360;
        while (theta >= 360) theta -= 360;
    } else {
        theta = std::fmod(theta, 360.0);
        if (theta < 0) theta += 360;
    }
    // An angle within kEpsilon of zero leaves the matrix unchanged.
    if (std::fabs(0 - theta) < kEpsilon) return;
    double a = m.a, b = m.b;
    // Quarter turns are exact swaps and negations, avoiding sine and cosine rounding; for 90, a
    // takes c and c takes -a.
    if (std::fabs(90.0 - theta) < kEpsilon) {
        m.a = m.c;
        m.b = m.d;
        m.c = -a;
        m.d = -b;
    } else if (std::fabs(180.0 - theta) < kEpsilon) {
        m.a = -m.a;
        m.b = -m.b;
        m.c = -m.c;
        m.d = -m.d;
    } else if (std::fabs(270.0 - theta) < kEpsilon) {
        m.a = -m.c;
        m.b = -m.d;
        m.c = a;
        m.d = b;
    } else {
        // The rotation is applied before m: the new first row is c·(a,b) + s·(c,d).
        double rad = theta * (std::numbers::pi / 180.0);
        double s = std::sin(rad), c = std::cos(rad);
        m.a = c * a + s * m.c;
        m.b = c * b + s * m.d;
        m.c = -s * a + c * m.c;
        m.d = -s * b + c * m.d;
    }
}

// Scales the x row by sx and the y row by sy in double; the translation is unchanged.
void prescale(Matrix &m, double sx, double sy) {
    m.a *= sx;
    m.b *= sx;
    m.c *= sy;
    m.d *= sy;
}

// Moves the origin by (tx,ty) in m's own coordinates: a scale by 2 pretranslated by (1,1) gains e
// = f = 2.
void pretranslate(Matrix &m, double tx, double ty) {
    m.e += tx * m.a + ty * m.c;
    m.f += tx * m.b + ty * m.d;
}

// True for axis-aligned or quarter-turned linear parts, within kEpsilon.
bool is_rectilinear(const Matrix &m) {
    return (std::fabs(m.b) < kEpsilon && std::fabs(m.c) < kEpsilon) ||
           (std::fabs(m.a) < kEpsilon && std::fabs(m.d) < kEpsilon);
}

// Covers all six entries, translation included: the identity gives sqrt(2).
double norm(const Matrix &m) {
    // Compensated (Neumaier) sum, as the interpreter's sum() of floats, so
    // that the last bit agrees with a norm computed in Python.
    double sum = 0, comp = 0;
    for (double v : {m.a, m.b, m.c, m.d, m.e, m.f}) {
        double x = v * v;
        double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x))
            comp += (sum - t) + x;
        else
            comp += (x - t) + sum;
        sum = t;
    }
    // Once the sum overflows, comp becomes NaN (inf minus inf); skipping it keeps the result
    // infinite rather than NaN.
    if (comp != 0 && std::isfinite(comp)) sum += comp;
    return std::sqrt(sum);
}

// Empty and infinite rectangles both give zero; the product is in double.
double area(const Rect &r) {
    if (is_empty(r) || is_infinite(r)) return 0.0;
    return (r.x1 - r.x0) * (r.y1 - r.y0);
}

Rect transform(const Rect &rect, const Matrix &matrix) {
    // Clamping first makes huge coordinates the infinite bounds, so an infinite rectangle passes
    // through unchanged.
    FRect r = narrow(clamp_to_infinite(rect));
    if (finfinite(r)) return widen(r);
    FMatrix m = narrow(matrix);
    // Axis-aligned and quarter-turn matrices map corner to corner; order the
    // corners so that a valid rectangle stays valid and an invalid one
    // stays invalid.
    bool straight = std::fabs(m.b) < FLT_EPSILON && std::fabs(m.c) < FLT_EPSILON;
    bool turned = !straight && std::fabs(m.a) < FLT_EPSILON && std::fabs(m.d) < FLT_EPSILON;
    if (straight || turned) {
        if ((straight ? m.a : m.b) < 0) std::swap(r.x0, r.x1);
        if ((straight ? m.d : m.c) < 0) std::swap(r.y0, r.y1);
        FPoint s = apply(r.x0, r.y0, m);
        FPoint t = apply(r.x1, r.y1, m);
        return widen({s.x, s.y, t.x, t.y});
    }
    // The general case takes min and max over all four corners; an invalid input has its result
    // swapped afterwards so that it stays invalid.
    bool invalid = r.x0 > r.x1 || r.y0 > r.y1;
    FPoint s = apply(r.x0, r.y0, m);
    FPoint t = apply(r.x0, r.y1, m);
    FPoint u = apply(r.x1, r.y1, m);
    FPoint v = apply(r.x1, r.y0, m);
    FRect out{fmin2(fmin2(s.x, t.x), fmin2(u.x, v.x)), fmin2(fmin2(s.y, t.y), fmin2(u.y, v.y)),
              fmax2(fmax2(s.x, t.x), fmax2(u.x, v.x)), fmax2(fmax2(s.y, t.y), fmax2(u.y, v.y))};
    if (invalid) {
        std::swap(out.x0, out.x1);
        std::swap(out.y0, out.y1);
    }
    return widen(out);
}

// An infinite rectangle is left as it is; otherwise the rectangle is rounded to float even when
// the point is already inside.
void include_point(Rect &rect, const Point &point) {
    FRect r = narrow(rect);
    if (!finfinite(r)) {
        float x = f32(point.x), y = f32(point.y);
        if (x < r.x0) r.x0 = x;
        if (x > r.x1) r.x1 = x;
        if (y < r.y0) r.y0 = y;
        if (y > r.y1) r.y1 = y;
    }
    rect = widen(r);
}

// Infinite on either side wins and an empty side adds nothing; after narrowing, a side that is
// invalid in float is dropped.
void include_rect(Rect &r, const Rect &other) {
    if (is_infinite(other) || is_infinite(r)) {
        r = infinite_rect();
    } else if (is_empty(other)) {
        // nothing to add
    } else if (is_empty(r)) {
        r = other;
    } else {
        FRect a = narrow(r), b = narrow(other);
        if (finfinite(a) || finfinite(b)) {
            r = infinite_rect();
            return;
        }
        if (!fvalid(a)) {
            r = widen(b);
            return;
        }
        if (!fvalid(b)) {
            r = widen(a);
            return;
        }
        r = widen({fmin2(a.x0, b.x0), fmin2(a.y0, b.y0), fmax2(a.x1, b.x1), fmax2(a.y1, b.y1)});
    }
}

// Disjoint rectangles give an inverted result: (0,0,1,1) cut by (2,2,3,3) becomes (2,2,1,1).
void intersect(Rect &r, const Rect &other) {
    if (is_infinite(other)) {
        // nothing to cut
    } else if (is_infinite(r)) {
        r = other;
    } else if (is_empty(other)) {
        r = other;
    } else if (is_empty(r)) {
        // stays empty
    } else {
        FRect a = narrow(r), b = narrow(other);
        if (finfinite(b)) {
            r = widen(a);
            return;
        }
        if (finfinite(a)) {
            r = widen(b);
            return;
        }
        r = widen({fmax2(a.x0, b.x0), fmax2(a.y0, b.y0), fmin2(a.x1, b.x1), fmin2(a.y1, b.y1)});
    }
}

// Strict comparisons: rectangles that only share an edge, such as (0,0,1,1) and (1,0,2,1), do not
// intersect.
bool intersects(const Rect &a, const Rect &b) {
    return !is_empty(a) && !is_infinite(a) && !is_empty(b) && !is_infinite(b) && a.x0 < b.x1 &&
           b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Half-open and compared in float: points on the x1 or y1 edge are outside.
bool contains(const Rect &rect, const Point &point) {
    FRect r = narrow(rect);
    float x = f32(point.x), y = f32(point.y);
    return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
}

// Inclusive, in double; `in` must itself be valid.
bool contains(const Rect &r, const Rect &in) {
    return r.x0 <= in.x0 && in.x0 <= in.x1 && in.x1 <= r.x1 && r.y0 <= in.y0 && in.y0 <= in.y1 &&
           in.y1 <= r.y1;
}

void normalize(Rect &r) {
    if (r.x1 < r.x0) std::swap(r.x0, r.x1);
    if (r.y1 < r.y0) std::swap(r.y0, r.y1);
}

Quad quad_from_rect(const Rect &r) {
    return {{r.x0, r.y0}, {r.x1, r.y0}, {r.x0, r.y1}, {r.x1, r.y1}};
}

// Corners are taken in the order ul, ur, lr, ll, which decides ties.
Rect bounding_rect(const Quad &q) {
    return {pymin4(q.ul.x, q.ur.x, q.lr.x, q.ll.x), pymin4(q.ul.y, q.ur.y, q.lr.y, q.ll.y),
            pymax4(q.ul.x, q.ur.x, q.lr.x, q.ll.x), pymax4(q.ul.y, q.ur.y, q.lr.y, q.ll.y)};
}

namespace {
double distance(const Point &p, const Point &q) { return length({p.x - q.x, p.y - q.y}); }
double pymax2(double a, double b) { return b > a ? b : a; }
}  // namespace

// The longer of the top and bottom edges; quad_height takes the longer of the two sides.
double quad_width(const Quad &q) { return pymax2(distance(q.ul, q.ur), distance(q.ll, q.lr)); }
double quad_height(const Quad &q) { return pymax2(distance(q.ul, q.ll), distance(q.ur, q.lr)); }

// A quad is empty when either its width or its height falls below kEpsilon.
bool is_empty(const Quad &q) { return quad_width(q) < kEpsilon || quad_height(q) < kEpsilon; }

bool is_rectangular(const Quad &q) {
    // Written as "no angle is off by more than epsilon": a corner at
    // infinity gives a NaN sine, which does not count against the quad.
    return !(std::fabs(sine_between(q.ul, q.ur, q.lr) - 1) > kEpsilon) &&
           !(std::fabs(sine_between(q.ur, q.lr, q.ll) - 1) > kEpsilon) &&
           !(std::fabs(sine_between(q.lr, q.ll, q.ul) - 1) > kEpsilon);
}

// Each corner goes through the float point transform.
Quad transform(const Quad &q, const Matrix &m) {
    return {transform(q.ul, m), transform(q.ur, m), transform(q.ll, m), transform(q.lr, m)};
}

}  // namespace pagora::types
