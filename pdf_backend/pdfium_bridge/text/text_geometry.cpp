#include "pdfium_bridge/text/text_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pagora::bridge::text {

Rect typeset_box(const Rect &box, const Point &origin, double size, const Dir &dir, double ascender,
                 double descender) {
    if (size <= 0 || (ascender == 0.0 && descender == 0.0)) return box;
    // MuPDF measures a character at least one em tall: a font whose
    // ascender and descender lie closer together is stretched to one em.
    double height = ascender - descender;
    if (height > 0 && height < 1.0) {
        ascender /= height;
        descender /= height;
    }
    Dir n = normal(dir);
    auto [lo, hi] = project(box, dir);
    double along = origin.x * dir[0] + origin.y * dir[1];
    double x0 = std::min(box.x0, box.x1), x1 = std::max(box.x0, box.x1);
    double y0 = std::min(box.y0, box.y1), y1 = std::max(box.y0, box.y1);
    for (double value : {lo, hi}) {
        double offset = value - along;
        for (double h : {-size * ascender, -size * descender}) {
            double x = origin.x + dir[0] * offset + n[0] * h;
            double y = origin.y + dir[1] * offset + n[1] * h;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    return {x0, y0, x1, y1};
}

// The corners of the quad MuPDF measures a character with; nullopt when
double drawn_size(double font_size, const Mat &m) {
    double expansion = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
    if (!(expansion > 0)) return font_size;
    return font_size * expansion;
}

Dir text_direction(const Mat &m) {
    double h = std::hypot(m[0], m[1]);
    if (!(h > 0)) return {1.0, 0.0};
    return {m[0] / h, -m[1] / h};
}

void include(Rect &r, const Rect &other) {
    if (other.is_empty()) return;
    if (r.is_empty()) {
        r = other;
        return;
    }
    auto f = [](double v) { return static_cast<float>(v); };
    float ax0 = f(r.x0), ay0 = f(r.y0), ax1 = f(r.x1), ay1 = f(r.y1);
    float bx0 = f(other.x0), by0 = f(other.y0), bx1 = f(other.x1), by1 = f(other.y1);
    r = {std::min(ax0, bx0), std::min(ay0, by0), std::max(ax1, bx1), std::max(ay1, by1)};
}

bool whitespace_beyond_ascii(char32_t c) {
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

int font_flags(const std::string &name) {
    std::string n = name;
    for (char &c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto any = [&](std::initializer_list<const char *> words) {
        for (const char *w : words)
            if (n.find(w) != std::string::npos) return true;
        return false;
    };
    int flags = 0;
    if (any({"bold", "heavy", "black", "demi", "semibold"})) flags |= 16;
    if (any({"italic", "oblique", "ital"})) flags |= 2;
    if (any({"mono", "courier"})) flags |= 8;
    return flags;
}

double round_to(double value, int digits) {
    if (!std::isfinite(value)) return value;
    // The nearest multiple, unless the scaled value lies too close to a
    // halfway point for the product's rounding error to be ruled out.
    static const double scales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    if (digits >= 0 && digits <= 4) {
        double scaled = value * scales[digits];
        double whole = std::nearbyint(scaled);
        if (std::fabs(scaled) < 1e9 && std::fabs(std::fabs(scaled - whole) - 0.5) > 1e-4)
            return whole / scales[digits];
    }
    // printf rounds the exact binary value to nearest, ties to even, which
    // is the host's rule; reading the text back gives the nearest double.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return value;
    return std::strtod(buf, nullptr);
}

}  // namespace pagora::bridge::text
