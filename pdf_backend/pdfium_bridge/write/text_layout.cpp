/*
 * Turns rotations into text-matrix axes, splits text at line boundaries, wraps a paragraph
 * greedily using a width function the caller supplies, finds the axis-aligned box of a turned run,
 * and searches for the scale at which content fits. Wrapping relies on tokens, rstrip and has_ink
 * all using is_white's set, so a token's trailing white space never counts toward a line's width.
 */
#include "pdfium_bridge/write/text_layout.h"

#include <algorithm>

namespace pagora::bridge::write {

std::optional<int> quarter_turn(long long degrees) {
    long long n = degrees % 360;
    // C++ keeps the dividend's sign, so -90 % 360 is -90; adding 360 brings it to 270.
    if (n < 0) n += 360;
    if (n % 90 != 0) return std::nullopt;
    return static_cast<int>(n);
}

std::array<double, 4> rotation_axes(int rotation) {
    switch (rotation) {
        case 90: return {0.0, 1.0, -1.0, 0.0};
        case 180: return {-1.0, 0.0, 0.0, -1.0};
        case 270: return {0.0, -1.0, 1.0, 0.0};
        // Covers 0 and any value that is not a quarter turn, giving the identity axes.
        default: return {1.0, 0.0, 0.0, 1.0};
    }
}

namespace {

bool is_boundary(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029: return true;
        default: return false;
    }
}

}  // namespace

std::vector<std::u32string> split_lines(std::u32string_view text) {
    std::vector<std::u32string> out;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        if (!is_boundary(text[i])) {
            ++i;
            continue;
        }
        out.emplace_back(text.substr(start, i - start));
        // "\r\n" is taken as one boundary two characters wide, so "a\r\nb" yields {"a", "b"} with
        // no empty line between.
        size_t width = (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ? 2 : 1;
        i += width;
        start = i;
    }
    // After a trailing boundary, start equals the size and nothing is added; empty text yields no
    // lines at all.
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view rstrip(std::u32string_view s) {
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    return s;
}

namespace {

bool has_ink(std::u32string_view s) {
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return !is_white(c); });
}

// "\s+|[^\s]+\s*" from left to right.
std::vector<std::u32string_view> tokens(std::u32string_view p) {
    std::vector<std::u32string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t start = i;
        if (is_white(p[i])) {
            while (i < p.size() && is_white(p[i])) ++i;
        } else {
            while (i < p.size() && !is_white(p[i])) ++i;
            while (i < p.size() && is_white(p[i])) ++i;
        }
        // Tokens are either a white run or a word with its trailing white, so joining them gives
        // back p.
        out.push_back(p.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<std::u32string> break_lines(std::u32string_view paragraph, double max_width,
                                        const std::function<double(std::u32string_view)> &width) {
    std::vector<std::u32string> lines;
    std::u32string current;
    for (std::u32string_view token : tokens(paragraph)) {
        std::u32string joined = current + std::u32string(token);
        // Width is measured with trailing white stripped, so spaces after a word never push it
        // onto the next line.
        if (width(rstrip(joined)) <= max_width) {
            current = std::move(joined);
            continue;
        }
        // A pending line holding only white space is not emitted; the next assignment to current
        // replaces it.
        if (has_ink(current)) {
            lines.push_back(current);
            current.clear();
        }
        std::u32string_view word = rstrip(token);
        std::u32string_view trailing = token.substr(word.size());
        // An empty word means the token is all white space, which is kept as it is.
        if (word.empty() || width(word) <= max_width) {
            current = std::u32string(token);
            continue;
        }
        // A word wider than a line is cut between characters.
        for (char32_t ch : word) {
            // The non-empty check puts at least one character on each line, even when that single
            // character is wider than max_width.
            if (!current.empty() && width(current + ch) > max_width) {
                lines.push_back(current);
                current.clear();
            }
            current += ch;
        }
        current += trailing;
    }
    // An empty or all-white paragraph still yields one line, so the result is never empty.
    if (has_ink(current) || lines.empty()) lines.push_back(current);
    for (auto &line : lines) line.resize(rstrip(line).size());
    return lines;
}

Box run_box(double x, double y, double advance, double size, double ascender, double descender,
            const std::array<double, 4> &axes) {
    auto [a, b, c, d] = axes;
    // The four corners pair u in {0, advance} with v in {below, ascent}; with 90-degree axes (0,
    // 1, -1, 0) a corner maps to (x - v, y + u).
    double below = size * descender, ascent = ascender * size;
    double xs[4], ys[4];
    int k = 0;
    for (double u : {0.0, advance})
        for (double v : {below, ascent}) {
            xs[k] = x + a * u + c * v;
            ys[k] = y + b * u + d * v;
            ++k;
        }
    return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
            *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
}

}  // namespace pagora::bridge::write

namespace pagora::bridge::write {

std::optional<double> fit_search(double scale_low, const std::function<bool(double)> &fits) {
    // Content that fits at full size returns 1 without any search.
    if (fits(1.0)) return 1.0;
    double lo = 1.0, hi;
    if (scale_low == 0.0) {
        hi = 2.0;
        while (!fits(hi)) {
            lo = hi;
            hi = 2 * hi;
            // Doubling gives up once hi passes 1e9, about thirty steps from 2.
            if (hi > 1e9) return std::nullopt;
        }
    } else {
        hi = 1.0 / scale_low;
        if (!fits(hi)) return std::nullopt;
    }
    // Each step keeps fits(hi) true and fits(lo) false, so hi is the smallest fitting scale found
    // to within 0.001.
    while (hi - lo >= 0.001) {
        double mid = (lo + hi) * 0.5;
        if (fits(mid))
            hi = mid;
        else
            lo = mid;
    }
    fits(hi);  // the layout drawn is the one at hi
    return hi;
}

}  // namespace pagora::bridge::write
