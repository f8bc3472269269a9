/*
 * Decodes a PDF text string into code points. A UTF-16 byte-order mark selects UTF-16 in that byte
 * order. Otherwise the bytes are read as UTF-8, and only when they are not entirely valid UTF-8
 * and carry no UTF-8 mark is each byte mapped through PDFDocEncoding instead.
 */
#include "support/text_string.h"

#include <cstdint>
#include <optional>

namespace pagora::content {

namespace {

// PDFDocEncoding where it differs from Latin-1: codes 0x18 to 0x1F and 0x80
// to 0xA0 (0x9F undefined), and 0xAD undefined.
constexpr char16_t kLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char16_t kHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0x0000, 0x20AC};

// Every byte outside the two tabled ranges, other than 0xAD, maps to the same value.
char32_t pdf_doc(unsigned char b) {
    if (b >= 0x18 && b <= 0x1F) return kLow[b - 0x18];
    if (b >= 0x80 && b <= 0xA0) return kHigh[b - 0x80];
    if (b == 0xAD) return 0;
    return b;
}

// One UTF-8 sequence at `at` (moved past it), nullopt where the bytes there
// are not one (a stray or cut byte, an overlong form, a surrogate, a value
// past U+10FFFF).
std::optional<char32_t> utf8_at(std::string_view s, size_t &at) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = b(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    // Lead bytes 0x80 to 0xC1 get -1 and leads from 0xF5 up are rejected. A sequence whose last
    // byte would lie at or past the end is cut and also rejected.
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
    if (more < 0 || lead >= 0xF5 || at + static_cast<size_t>(more) >= s.size()) return std::nullopt;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For example, C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t u = lead & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
        unsigned char c = b(at + k);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        u = (u << 6) | (c & 0x3F);
    }
    static constexpr char32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    // A value below the least needing that many bytes is an overlong form.
    if (u < kLeast[more] || u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return std::nullopt;
    at += static_cast<size_t>(more) + 1;
    return u;
}

std::u32string utf16(std::string_view s, bool big_endian) {
    std::u32string out;
    auto unit = [&](size_t k) -> char32_t {
        auto hi = static_cast<unsigned char>(s[big_endian ? k : k + 1]);
        auto lo = static_cast<unsigned char>(s[big_endian ? k + 1 : k]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    // An odd trailing byte is dropped, and a high surrogate with no low surrogate after it is kept
    // as it is. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    for (size_t k = 0; k + 1 < s.size(); k += 2) {
        char32_t u = unit(k);
        if (u >= 0xD800 && u < 0xDC00 && k + 3 < s.size()) {
            char32_t low = unit(k + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                k += 2;
            }
        }
        out.push_back(u);
    }
    return out;
}

}  // namespace

std::u32string pdf_text_string(std::string_view s) {
    if (s.size() >= 2 && s[0] == '\xFE' && s[1] == '\xFF') return utf16(s.substr(2), true);
    if (s.size() >= 2 && s[0] == '\xFF' && s[1] == '\xFE') return utf16(s.substr(2), false);
    bool marked = s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF";
    std::u32string out;
    out.reserve(s.size());
    size_t at = marked ? 3 : 0;
    while (at < s.size()) {
        if (auto u = utf8_at(s, at)) {
            out.push_back(*u);
        } else if (marked) {
            out.push_back(0xFFFD);
            ++at;
        } else {
            break;
        }
    }
    if (marked || at == s.size()) return out;
    // The partial UTF-8 result is discarded, and every byte of the string, including any leading
    // bytes, is mapped one to one.
    out.clear();
    for (char c : s) out.push_back(pdf_doc(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace pagora::content
