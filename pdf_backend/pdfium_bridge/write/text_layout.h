// Text placement as MuPDF's page methods lay it out: rotations, line
// boundaries, the token model and greedy breaking of text boxes, and the
// box an inserted run covers.
#pragma once

#include "pdfium_bridge/page/geometry.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::bridge::write {

// A rotation in whole degrees brought to 0, 90, 180 or 270; nothing when it
// is no multiple of 90.
std::optional<int> quarter_turn(long long degrees);

// The text objects' matrix axes (a, b, c, d) of a quarter turn.
std::array<double, 4> rotation_axes(int rotation);

// Lines of a text split at line boundaries ("\n", "\r", "\r\n", U+000B,
// U+000C, U+001C..U+001E, U+0085, U+2028, U+2029); a trailing boundary adds
// no empty line.
std::vector<std::u32string> split_lines(std::u32string_view text);

// White space of the text box's token model (29 characters).
bool is_white(char32_t c);
std::u32string_view rstrip(std::u32string_view s);

// Greedy breaking of one paragraph into lines at most `max_width` wide;
// `width` measures a text. Never empty; each line right-stripped.
std::vector<std::u32string> break_lines(std::u32string_view paragraph, double max_width,
                                        const std::function<double(std::u32string_view)> &width);

// The axis-aligned box of a run starting at (x, y) with the given advance,
// size, ascender and descender (em), turned by `axes`.
Box run_box(double x, double y, double advance, double size, double ascender, double descender,
            const std::array<double, 4> &axes);

}  // namespace pagora::bridge::write

namespace pagora::bridge::write {

// The fit search of an HTML box: the parameter p (>= 1) at which the
// content fits a frame p times as large, MuPDF's way: full size first,
// then doubling up to 1e9 (scale_low 0) or straight to 1 / scale_low, then
// bisection to 0.001. Nothing when it does not fit within the limit. The
// layout `fits(p)` made last is the one at the answer.
std::optional<double> fit_search(double scale_low, const std::function<bool(double)> &fits);

}  // namespace pagora::bridge::write
