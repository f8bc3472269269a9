/*
 * Helpers over parsed content operators: they classify XObjects by /Subtype, map path-building
 * operands into page space for hit tests, and format numbers back into short operand text.
 */
#include "form_scrub/instructions.h"

#include "form_scrub/geometry.h"

#include <cmath>
#include <cstdio>

namespace pagora::form_scrub {

bool is_form(Object o) {
    return o.isStream() && qpdf::name_of(qpdf::get(o, "/Subtype")) == "/Form";
}
bool is_image(Object o) {
    return o.isStream() && qpdf::name_of(qpdf::get(o, "/Subtype")) == "/Image";
}

double as_float(Object o, double fallback) {
    auto v = qpdf::number_of(o);
    return v ? *v : fallback;
}

// A non-numeric operand takes as_float's fallback. Too few operands yield no points, and extra
// operands are ignored.
std::vector<std::pair<double, double>> path_points(const std::string &op,
                                                   const std::vector<Object> &operands,
                                                   const Matrix &ctm) {
    std::vector<double> v;
    v.reserve(operands.size());
    for (auto &o : operands) v.push_back(as_float(o));
    std::vector<std::pair<double, double>> pts;
    if (op == "m" || op == "l") {
        if (v.size() >= 2) pts = {{v[0], v[1]}};
    } else if (op == "c") {
        if (v.size() >= 6) pts = {{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}};
    } else if (op == "v" || op == "y") {
        if (v.size() >= 4) pts = {{v[0], v[1]}, {v[2], v[3]}};
    } else if (op == "re") {
        // re gives all four corners, so a negative width or height still bounds the right area
        // once mapped.
        if (v.size() >= 4)
            pts = {
                {v[0], v[1]}, {v[0] + v[2], v[1]}, {v[0] + v[2], v[1] + v[3]}, {v[0], v[1] + v[3]}};
    }
    for (auto &p : pts) p = apply(ctm, p.first, p.second);
    return pts;
}

// The 400-byte buffer holds the widest double with six decimals. For example, 1.5 gives
// "1.500000", which is trimmed to "1.5", and 2.0 becomes "2".
std::string fixed(double x, int decimals) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s.empty() ? std::string("0") : s;
}

std::string number_text(double x) {
    // Tiny values are zeroed first, so -1e-10 prints as "0" and not "-0".
    if (!std::isfinite(x) || std::fabs(x) < 1e-9) x = 0.0;
    return fixed(x, 6);
}

// The object is built from the printed text, so it holds exactly the rounded value that is written
// out.
Object number(double value) { return qpdf::number_from_text(number_text(value)); }

std::string number_bytes(double value) {
    if (!std::isfinite(value)) return "0";
    return fixed(value, 4);
}

}  // namespace pagora::form_scrub
