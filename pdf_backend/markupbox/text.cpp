/*
 * Implements Python-compatible string helpers over code-point strings: stripping and splitting on
 * Unicode whitespace, lower-casing with a final-sigma check, float() and int(x, 16) parsing,
 * repr(), UTF-8 conversion in both directions, and a compensated float sum. Both number parsers
 * first fold the input to ASCII with to_number_ascii and then check a strict grammar on that ASCII
 * text. to_float runs that folding, then drop_underscores, then parse_ascii_float;
 * to_float_or_raise wraps it and builds its message with repr. The only state kept between calls
 * is the running sum and correction inside FloatSum.
 */
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ucd.h"

namespace pagora::markupbox::text {

// Two indices close in from both ends, so an empty or all-space input ends with a equal to b and
// yields an empty view; the result points into s, which must outlive it.
View strip(View s) {
    size_t a = 0, b = s.size();
    while (a < b && ucd::is_space(s[a])) ++a;
    while (b > a && ucd::is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Runs of whitespace only separate tokens, so leading, trailing or repeated spaces never produce
// empty entries: "  a  b " gives ["a", "b"], and "" or "   " gives an empty vector.
std::vector<View> split_ws(View s) {
    std::vector<View> out;
    size_t i = 0, n = s.size();
    while (i < n) {
        while (i < n && ucd::is_space(s[i])) ++i;
        if (i == n) break;
        size_t j = i;
        while (j < n && !ucd::is_space(s[j])) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

namespace {

// Capital sigma lower-cases to the final form when a cased letter precedes
// it and none follows (case-ignorable characters skipped on both sides).
bool final_sigma(View s, size_t i) {
    size_t j = i;
    char32_t c = 0;
    bool found = false;
    // Walks back over case-ignorable characters; found stays false when i is 0 or everything
    // before i is ignorable, and then the sigma cannot be final.
    while (j > 0) {
        c = s[--j];
        if (!ucd::is_case_ignorable(c)) {
            found = true;
            break;
        }
    }
    if (!found || !ucd::is_cased(c)) return false;
    // The first non-ignorable character after i decides: a cased letter there means the sigma is
    // inside a word. Reaching the end means it is final, as for the last letter of "ΟΔΟΣ", which
    // is preceded by a cased letter.
    for (j = i + 1; j < s.size(); ++j) {
        c = s[j];
        if (!ucd::is_case_ignorable(c)) return !ucd::is_cased(c);
    }
    return true;
}

}  // namespace

String lower(View s) {
    String out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Capital sigma is handled here because append_lower maps without context; every other
        // code point goes through the table mapping, which may append several characters.
        if (c == 0x3A3)
            out.push_back(final_sigma(s, i) ? 0x3C2 : 0x3C3);
        else
            ucd::append_lower(out, c);
    }
    return out;
}

// Each byte of ascii is compared as unsigned char, so any byte at or above 0x80 can only match the
// code point with that same value.
bool equals_ascii(View s, std::string_view ascii) {
    if (s.size() != ascii.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

namespace {

// The interpreter first maps every Unicode space to ' ', every decimal
// digit of any script to its ASCII digit and everything else outside ASCII
// to '?', then parses the ASCII text.
std::string to_number_ascii(View s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c < 128) {
            out.push_back(static_cast<char>(c));
        } else if (ucd::is_space(c)) {
            out.push_back(' ');
        } else {
            // Any other non-ASCII character becomes '?', which no later grammar accepts, so such
            // text always fails to parse; a NUL below 128 is copied through unchanged.
            int d = ucd::decimal_value(c);
            out.push_back(d >= 0 ? static_cast<char>('0' + d) : '?');
        }
    }
    return out;
}

// ASCII whitespace only: space and the controls tab through carriage return; Unicode spaces were
// already turned into ' ' before this runs.
bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool c_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so lower_b must already be lower-case ASCII.
bool iequals(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower_b[i]) return false;
    }
    return true;
}

// Removes the underscores the interpreter accepts inside number literals
// (only between two digits); false when one is misplaced.
bool drop_underscores(std::string &s) {
    if (s.find('_') == std::string::npos) return true;
    std::string out;
    char prev = '\0';
    for (char c : s) {
        // An underscore must follow a digit and be followed by one: "1_000" becomes "1000", while
        // "_1", "1__0" and "1_.5" are rejected.
        if (c == '_') {
            if (!c_digit(prev)) return false;
        } else {
            if (prev == '_' && !c_digit(c)) return false;
            out.push_back(c);
        }
        prev = c;
    }
    if (prev == '_') return false;
    s = std::move(out);
    return true;
}

// Trims ASCII space, takes the sign off separately, accepts inf, infinity and nan in any case, and
// checks the full grammar before handing the unsigned body to from_chars.
std::optional<double> parse_ascii_float(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && c_space(s[a])) ++a;
    while (b > a && c_space(s[b - 1])) --b;
    s = s.substr(a, b - a);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    std::string_view body = s.substr(i);
    if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
    // digits [. digits] [e [sign] digits], with at least one mantissa digit
    size_t p = 0, n = body.size(), mantissa = 0;
    while (p < n && c_digit(body[p])) ++p, ++mantissa;
    if (p < n && body[p] == '.') {
        ++p;
        while (p < n && c_digit(body[p])) ++p, ++mantissa;
    }
    // A mantissa needs at least one digit on either side of the point: "5." and ".5" pass, "." and
    // "e5" do not.
    if (mantissa == 0) return std::nullopt;
    if (p < n && (body[p] == 'e' || body[p] == 'E')) {
        size_t q = p + 1;
        if (q < n && (body[q] == '+' || body[q] == '-')) ++q;
        size_t digits = 0;
        while (q < n && c_digit(body[q])) ++q, ++digits;
        // The exponent is optional, but once an 'e' appears it needs digits, so "1e" and "1e+" are
        // rejected.
        if (digits == 0) return std::nullopt;
        p = q;
    }
    // Anything left over, such as a '?' from folding or a second '.', makes the whole string
    // invalid.
    if (p != n) return std::nullopt;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, value);
    // Out-of-range input such as "1e400" is recomputed with strtod, which returns HUGE_VAL, so the
    // result is infinity. The copy is needed because body is not NUL-terminated.
    if (ec == std::errc::result_out_of_range) {
        // Correctly rounded overflow or underflow, as strtod gives it.
        std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + n) {
        return std::nullopt;
    }
    // The sign is applied after parsing, so "-0" yields negative zero and "-1e400" yields negative
    // infinity.
    return negative ? -value : value;
}

}  // namespace

// Any NUL rejects the whole string before underscores are removed; underscores are dropped before
// the grammar check, so "1_0.5" parses as 10.5.
std::optional<double> to_float(View s) {
    std::string ascii = to_number_ascii(s);
    if (ascii.find('\0') != std::string::npos) return std::nullopt;
    if (!drop_underscores(ascii)) return std::nullopt;
    return parse_ascii_float(ascii);
}

double to_float_or_raise(View s) {
    if (auto v = to_float(s)) return *v;
    // For input abc the message reads: could not convert string to float: 'abc'.
    throw ValueError("could not convert string to float: " + repr(s));
}

std::optional<long long> to_int16(View s) {
    std::string t = to_number_ascii(s);
    size_t i = 0, n = t.size();
    while (i < n && c_space(t[i])) ++i;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // The prefix is taken only when at least two characters remain, so a bare "0" parses as zero
    // and a bare "0x" ends with no digits and fails.
    if (i + 1 < n && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        i += 2;
        // "0x_1f" is accepted; a second underscore right after the prefix is caught by the next
        // check, so "0x__1" fails.
        if (i < n && t[i] == '_') ++i;  // one underscore may follow the prefix
    }
    // Without a prefix, a leading underscore such as "_1f" is rejected.
    if (i < n && t[i] == '_') return std::nullopt;
    unsigned long long value = 0;
    size_t digits = 0;
    char prev = '\0';
    for (; i < n; ++i) {
        char c = t[i];
        int d = c_digit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (c == '_') {
            if (prev == '_') return std::nullopt;
        } else if (d >= 0) {
            // Above 2^60 - 1, multiplying by 16 would overflow 64 bits, so at most 16 hex digits
            // are accepted.
            if (value > (~0ull >> 4)) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(d);
            ++digits;
        } else {
            // The first character that is neither a hex digit nor an underscore ends the number;
            // only trailing whitespace may follow it.
            break;
        }
        prev = c;
    }
    if (prev == '_' || digits == 0) return std::nullopt;
    while (i < n && c_space(t[i])) ++i;
    if (i != n) return std::nullopt;
    // Magnitudes above INT64_MAX fail even when negative, so "-8000000000000000" returns nullopt;
    // "-ff" gives -255.
    if (value > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    long long v = static_cast<long long>(value);
    return negative ? -v : v;
}

std::string repr(View s) {
    bool has_single = s.find(U'\'') != View::npos;
    bool has_double = s.find(U'"') != View::npos;
    // Double quotes are chosen only when the text holds ' and no ", so it's is shown as "it's";
    // otherwise single quotes are used.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    static const char hex[] = "0123456789abcdef";
    for (char32_t c : s) {
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // Here c is below 0x80, so c >> 4 is 0 to 7 and stays inside the hex table.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out += to_utf8(View(&c, 1));
        }
    }
    out.push_back(quote);
    return out;
}

// Each lead byte selects a length from its high bits. An invalid lead byte or a bad continuation
// byte yields one U+FFFD and moves on by a single byte, so the following byte is retried as a lead
// byte.
String from_utf8(std::string_view s) {
    String out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b >> 5) == 6) {
            c = b & 0x1F;
            len = 2;
        } else if ((b >> 4) == 14) {
            c = b & 0x0F;
            len = 3;
        } else if ((b >> 3) == 30) {
            c = b & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off at the end of the input gives one U+FFFD, and the bytes after it are
        // dropped.
        if (i + len > n) {
            out.push_back(0xFFFD);
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb >> 6) != 2) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Chooses one to four bytes by code-point range; for example, U+20AC becomes E2 82 AC.
std::string to_utf8(View s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Neumaier summation: the rounding error of each addition goes into c_, computed from whichever
// operand has the larger magnitude. Adding 1.0 to 1e16 leaves sum_ at 1e16 and adds 1 to c_.
void FloatSum::add(double x) {
    double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x))
        c_ += (sum_ - t) + x;
    else
        c_ += (x - t) + sum_;
    sum_ = t;
}

double FloatSum::value() const {
    // The correction is skipped when it is not finite, so a sum that has overflowed returns sum_
    // as it is. After adding 1e16, 1.0 and -1e16, this returns 0 + 1 = 1.0.
    if (c_ != 0.0 && std::isfinite(c_)) return sum_ + c_;
    return sum_;
}

}  // namespace pagora::markupbox::text
