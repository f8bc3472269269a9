// Text primitives with the interpreter's semantics: the layout engine's
// rules were written against Python strings (code-point indexed, Unicode
// stripping, splitting and lower-casing, float() and int(x, 16) for CSS
// numbers), and callers rely on getting exactly the same answers.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::markupbox {

using String = std::u32string;
using View = std::u32string_view;

// Raised for a malformed number inside a CSS length; the binding maps it
// to ValueError with the same message.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace text {

inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// str.strip() / str.split() with no arguments.
View strip(View s);
std::vector<View> split_ws(View s);

// str.lower(): full mappings, with the final-sigma rule.
String lower(View s);

// float(s) for a str s; nullopt where the interpreter raises ValueError.
std::optional<double> to_float(View s);
// float(s), raising ValueError with the interpreter's message.
double to_float_or_raise(View s);
// int(s, 16) for a short str s; nullopt where the interpreter raises (and
// for values beyond 64 bits, which the callers never produce).
std::optional<long long> to_int16(View s);

// The interpreter's repr() of a str, for error messages.
std::string repr(View s);

String from_utf8(std::string_view s);
std::string to_utf8(View s);
inline String u32(std::string_view ascii) { return String(ascii.begin(), ascii.end()); }

bool equals_ascii(View s, std::string_view ascii);

// Python's min(a, b) and max(a, b) on floats (NaN handling included).
inline double py_min(double a, double b) { return b < a ? b : a; }
inline double py_max(double a, double b) { return b > a ? b : a; }

// sum() of floats as the interpreter computes it (compensated summation).
class FloatSum {
public:
    void add(double x);
    double value() const;

private:
    double sum_ = 0.0;
    double c_ = 0.0;
};

}  // namespace text
}  // namespace pagora::markupbox
