// Matrix arithmetic, page-space conversion and colour helpers of the PDFium
// backend. Pure functions, no engine calls.
#pragma once

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace pagora::bridge {

// (a, b, c, d, e, f) in PDF order: x' = a*x + c*y + e, y' = b*x + d*y + f.
using Mat = std::array<double, 6>;
// (left, bottom, right, top) in PDF user space.
using Box = std::array<double, 4>;

constexpr Mat kIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

// The matrix that applies `first`, then `second`.
inline Mat compose(const Mat &m1, const Mat &m2) {
    return {m1[0] * m2[0] + m1[1] * m2[2],         m1[0] * m2[1] + m1[1] * m2[3],
            m1[2] * m2[0] + m1[3] * m2[2],         m1[2] * m2[1] + m1[3] * m2[3],
            m1[4] * m2[0] + m1[5] * m2[2] + m2[4], m1[4] * m2[1] + m1[5] * m2[3] + m2[5]};
}

inline std::array<double, 2> apply(const Mat &m, double x, double y) {
    return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

// Round half to even, as the host's round() does.
inline long long round_half_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

inline int clamp_byte(double v) {
    long long r = round_half_even(v * 255.0);
    return static_cast<int>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// MuPDF-style colour components (grey, RGB or CMYK in 0..1) to 8-bit RGB.
inline std::array<int, 3> rgb_bytes(const std::vector<double> &c) {
    double r, g, b;
    switch (c.size()) {
        case 1: r = g = b = c[0]; break;
        case 3: r = c[0], g = c[1], b = c[2]; break;
        case 4:
            r = (1.0 - c[0]) * (1.0 - c[3]);
            g = (1.0 - c[1]) * (1.0 - c[3]);
            b = (1.0 - c[2]) * (1.0 - c[3]);
            break;
        default:
            throw std::invalid_argument(
                "PDFium backend: a colour needs 1, 3 or 4 components, got " +
                std::to_string(c.size()) + ".");
    }
    return {clamp_byte(r), clamp_byte(g), clamp_byte(b)};
}

}  // namespace pagora::bridge
