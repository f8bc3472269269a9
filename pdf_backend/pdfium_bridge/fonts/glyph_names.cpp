/*
 * Turns glyph names into Unicode values by a binary search of a sorted glyph list, then by the
 * numeric naming conventions. It also offers bounds-checked reads of fixed name tables and a
 * right-to-left test over sorted code ranges. The tables come from an included file, private to
 * this file.
 */
#include "pdfium_bridge/fonts/glyph_names.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

namespace pagora::bridge::glyphs {

namespace {

#include "pdfium_bridge/fonts/glyph_tables.inc"

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// Digits of `base` making up all of `s` (at least one), as a value; a value
// past the Unicode range is reported as such without overflowing.
std::optional<unsigned long> digits(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    unsigned long v = 0;
    for (char c : s) {
        if (base == 16 ? !is_hex(c) : !is_dec(c)) return std::nullopt;
        int d = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * base + d;
        // Pinning the value at 0x110000 keeps each later step at most 0x110000 * 16 + 15, so a
        // string of any length reads as out of range without overflowing.
        if (v > 0x10FFFFul) v = 0x110000ul;  // stays out of range
    }
    return v;
}

char32_t in_range(unsigned long v) {
    return v > 0 && v <= 0x10FFFFul ? static_cast<char32_t>(v) : kReplacement;
}

}  // namespace

// kAglNames has to be sorted by byte comparison for lower_bound to find a name; the code comes
// from kAglCodes at the same index.
char32_t agl_unicode(std::string_view name) {
    auto less = [](const char *a, std::string_view b) {
        return std::string_view(a).compare(b) < 0;
    };
    const char *const *end = kAglNames + kAglCount;
    const char *const *it = std::lower_bound(kAglNames, end, name, less);
    if (it == end || std::string_view(*it) != name) return 0;
    return kAglCodes[it - kAglNames];
}

// "f_i.alt" is cut to "f_i" and gives U+FB01; "A_B" is cut to "A"; ".notdef" is left empty and
// gives kReplacement.
char32_t unicode_from_name(std::string_view name) {
    std::string_view n = name.substr(0, name.find('.'));
    if (n.find('_') != std::string_view::npos) {
        // Producers that name ligatures by their parts.
        if (n == "f_f") return 0xFB00;
        if (n == "f_i") return 0xFB01;
        if (n == "f_l") return 0xFB02;
        if (n == "f_f_i") return 0xFB03;
        if (n == "f_f_l") return 0xFB04;
        n = n.substr(0, n.find('_'));
    }
    if (n.empty()) return kReplacement;
    // A name in the list wins over every numeric reading below.
    if (char32_t u = agl_unicode(n)) return u;
    // A "uni" name with non-hex digits stops here rather than trying the 'u' reading; "uni12345",
    // being eight characters long, falls to the 'u' branch and fails there on the 'n'.
    if (n.size() == 7 && n.substr(0, 3) == "uni") {
        if (auto v = digits(n.substr(3), 16)) return in_range(*v);
        return kReplacement;
    }
    if (n[0] == 'u') {
        if (auto v = digits(n.substr(1), 16)) return in_range(*v);
        return kReplacement;
    }
    // "a65" gives U+0041; "a1" is too short and falls to the decimal reading, which fails on the
    // 'a'.
    if (n[0] == 'a' && n.size() >= 3) {
        if (auto v = digits(n.substr(1), 10)) return in_range(*v);
        return kReplacement;
    }
    // "65" and "+65" both give U+0041; "0" gives kReplacement through in_range.
    std::string_view number = n[0] == '+' ? n.substr(1) : n;
    if (auto v = digits(number, 10)) return in_range(*v);
    return kReplacement;
}

const char *mac_glyph_name(unsigned index) {
    return index < std::size(kMacGlyphNames) ? kMacGlyphNames[index] : nullptr;
}

const char *cff_standard_string(unsigned sid) {
    return sid < std::size(kCffStandardStrings) ? kCffStandardStrings[sid] : nullptr;
}

const char *standard_encoding_name(unsigned code) {
    return code < std::size(kStandardEncoding) ? kStandardEncoding[code] : nullptr;
}

const char *cff_expert_charset_name(int charset, unsigned gid) {
    // Any other charset number, including 0, gives nullptr.
    if (charset == 1) return gid < std::size(kCffExpertCharset) ? kCffExpertCharset[gid] : nullptr;
    if (charset == 2)
        return gid < std::size(kCffExpertSubsetCharset) ? kCffExpertSubsetCharset[gid] : nullptr;
    return nullptr;
}

// kRtlRanges has to hold inclusive [start, end] pairs sorted by start and not overlapping.
// upper_bound finds the first range starting past c, so the one before it is the only one that can
// hold c.
bool right_to_left(char32_t c) {
    if (c < 0x590) return false;
    const auto *end = kRtlRanges + sizeof kRtlRanges / sizeof kRtlRanges[0];
    const auto *it = std::upper_bound(kRtlRanges, end, c,
                                      [](char32_t v, const char32_t(&r)[2]) { return v < r[0]; });
    return it != kRtlRanges && c <= (*(it - 1))[1];
}

}  // namespace pagora::bridge::glyphs
