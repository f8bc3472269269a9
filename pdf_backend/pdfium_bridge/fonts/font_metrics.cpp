/*
 * Reads a font's ascender and descender in em from three sources: a Type 1 program's /FontBBox
 * text, a bare CFF program's Top DICT, or the engine's own font queries. program_bbox_vertical
 * declines sfnt programs, tries the Type 1 text scan unless the bytes carry a CFF header, then
 * falls back to CFF parsing. CFF parsing goes header, Name INDEX, Top DICT INDEX, then
 * walk_cff_dict over the first Top DICT. Its results sit in one process-wide, mutex-guarded list
 * ordered most recently used first. read_metrics picks between descriptor metrics and a
 * standard-font alias lookup supplied by the caller.
 */
#include "pdfium_bridge/fonts/font_metrics.h"
#include "base14_advances/base14_advances.h"
#include "support/pdfium/edit.h"

#include "support/engine_optional.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace pagora::bridge::fonts {

namespace {

// Only this many leading bytes are searched for /FontBBox; a box further in is not seen.
constexpr size_t kFontBBoxWindow = 8000;
// How many distinct programs cff_vertical remembers; past this the least recently used is dropped.
constexpr size_t kCffCacheSize = 64;

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A decimal number as written in a font dictionary ("-12", "0.5", "3."):
// digits with at most one point and at least one digit.
std::optional<double> parse_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int points = 0, digits = 0;
    for (char c : s) {
        if (c == '.')
            ++points;
        else
            ++digits;
    }
    if (points > 1 || digits == 0) return std::nullopt;
    std::string text(s);
    // A leading point gets a zero, so ".5" converts as "0.5".
    if (text.front() == '.') text.insert(text.begin(), '0');
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Unread trailing text, such as a letter, rejects the whole number rather than truncating it.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return negative ? -v : v;
}

// Matches "/FontBBox\s*\{?\s*\[?\s*" followed by four numbers at `pos`;
// on success fills `numbers` with their texts.
bool match_fontbbox(std::string_view w, size_t pos, std::string_view numbers[4]) {
    static constexpr std::string_view kKey = "/FontBBox";
    if (w.compare(pos, kKey.size(), kKey) != 0) return false;
    size_t i = pos + kKey.size();
    auto skip_space = [&] {
        while (i < w.size() && is_space(w[i])) ++i;
    };
    skip_space();
    // The brace and the bracket are each optional, so "{0 -200 1000 900}", "[0 -200 1000 900]" and
    // the bare numbers all match; nothing after the fourth number is checked.
    if (i < w.size() && w[i] == '{') ++i;
    skip_space();
    if (i < w.size() && w[i] == '[') ++i;
    skip_space();
    for (int n = 0; n < 4; ++n) {
        if (n > 0) {
            // At least one blank between numbers.
            if (i >= w.size() || !is_space(w[i])) return false;
            skip_space();
        }
        size_t start = i;
        // A number here is an optional minus, then digits and points in any order, so "1.2.3"
        // matches and is rejected later by parse_decimal.
        if (i < w.size() && w[i] == '-') ++i;
        size_t body = i;
        while (i < w.size() && (is_digit(w[i]) || w[i] == '.')) ++i;
        if (i == body) return false;
        numbers[n] = w.substr(start, i - start);
    }
    return true;
}

// ---- CFF ----------------------------------------------------------------------

struct Reader {
    std::string_view data;
    bool ok = true;

    // Big-endian read of `size` bytes; a read out of range clears `ok`, which stays false, so a
    // caller can check once after several reads.
    uint32_t uint(size_t pos, int size) {
        if (size < 1 || size > 4 || pos + size > data.size()) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int k = 0; k < size; ++k) v = (v << 8) | static_cast<unsigned char>(data[pos + k]);
        return v;
    }
};

// An INDEX at `pos`: the byte range of its first object and the offset just
// past the whole INDEX.
struct IndexInfo {
    size_t count = 0;
    size_t first_begin = 0, first_end = 0;
    size_t end = 0;
};

std::optional<IndexInfo> read_index(Reader &r, size_t pos) {
    IndexInfo info;
    info.count = r.uint(pos, 2);
    if (!r.ok) return std::nullopt;
    if (info.count == 0) {
        info.end = pos + 2;
        return info;
    }
    int off_size = static_cast<int>(r.uint(pos + 2, 1));
    if (!r.ok || off_size < 1 || off_size > 4) return std::nullopt;
    size_t offsets = pos + 3;
    // Offsets count from 1, so data_base is one byte before the data: with count 2 and off_size 1
    // at pos 0, offsets span bytes 3 to 5, data_base is 5 and offset 1 lands on byte 6.
    size_t data_base = offsets + (info.count + 1) * off_size - 1;  // offsets are 1-based
    uint32_t first = r.uint(offsets, off_size);
    uint32_t second = r.uint(offsets + off_size, off_size);
    // Only the first, second and last offsets are read; offsets of the objects in between are
    // never checked.
    uint32_t last = r.uint(offsets + info.count * off_size, off_size);
    if (!r.ok || first < 1 || second < first || last < second) return std::nullopt;
    info.first_begin = data_base + first;
    info.first_end = data_base + second;
    info.end = data_base + last;
    // Since last is at least second, this bound also keeps the first object inside the data.
    if (info.end > r.data.size()) return std::nullopt;
    return info;
}

// A real operand (nibble-coded) at `i`; advances past it.
std::optional<double> read_real(std::string_view d, size_t &i) {
    std::string text;
    bool done = false;
    while (!done) {
        if (i >= d.size()) return std::nullopt;
        unsigned char b = static_cast<unsigned char>(d[i++]);
        // Two nibbles per byte, high first; 0xF may end the number in the high nibble. The bytes
        // 0x1A 0x5F read "1.5".
        for (int nibble : {b >> 4, b & 0xF}) {
            if (nibble <= 9)
                text += static_cast<char>('0' + nibble);
            else if (nibble == 0xA)
                text += '.';
            else if (nibble == 0xB)
                text += 'E';
            else if (nibble == 0xC)
                text += "E-";
            else if (nibble == 0xE)
                text += '-';
            else if (nibble == 0xF) {
                done = true;
                break;
            } else {
                return std::nullopt;  // 0xD is reserved
            }
        }
    }
    // A real made only of the end nibble reads as zero.
    if (text.empty()) return 0.0;
    double v = 0;
    const char *begin = text.data();
    // from_chars takes no leading '+' and reads "-.5" fine.
    auto [ptr, ec] = std::from_chars(begin, begin + text.size(), v);
    if (ec != std::errc() || ptr != begin + text.size()) return std::nullopt;
    return v;
}

struct TopDict {
    std::vector<double> bbox;    // empty when absent
    std::vector<double> matrix;  // empty when absent
};

std::optional<TopDict> parse_top_dict(std::string_view d) {
    TopDict top;
    // walk_cff_dict numbers escaped operators as 1200 plus the second byte, so 1207 is the
    // two-byte operator 12 7 (FontMatrix) and 5 is FontBBox.
    bool ok = walk_cff_dict(d, [&](int op, const std::vector<double> &operands) {
        if (op == 5)
            top.bbox = operands;
        else if (op == 1207)
            top.matrix = operands;
    });
    if (!ok) return std::nullopt;
    return top;
}

std::optional<VMetrics> parse_cff_vertical(std::string_view data) {
    Reader r{data};
    if (!is_bare_cff(data)) return std::nullopt;
    // Byte 2 of the header gives its length, which is where the Name INDEX starts.
    size_t header_size = r.uint(2, 1);
    auto names = read_index(r, header_size);
    if (!names || names->count == 0) return std::nullopt;
    auto tops = read_index(r, names->end);
    if (!tops || tops->count == 0) return std::nullopt;
    // Only the first font of the set, the first Top DICT, is read.
    auto top = parse_top_dict(data.substr(tops->first_begin, tops->first_end - tops->first_begin));
    if (!top) return std::nullopt;
    // An absent FontBBox reads as all zeros, which has no height.
    std::vector<double> bbox = top->bbox.empty() ? std::vector<double>{0, 0, 0, 0} : top->bbox;
    if (bbox.size() < 4) return std::nullopt;
    double scale = 0.001;
    // An absent matrix is the CFF default, whose scale is 0.001 as well.
    if (!top->matrix.empty() && top->matrix[0] > 0) scale = top->matrix[0];
    // Top of the box over its bottom: a box [-100 -250 1000 900] at scale 0.001 gives 0.9 and
    // -0.25.
    VMetrics m{scale * bbox[3], scale * bbox[1]};
    // A box without height, including an absent one, gives no metrics.
    if (m.ascender <= m.descender) return std::nullopt;
    return m;
}

struct CffCache {
    std::mutex lock;
    // Most recently used first.
    std::list<std::pair<std::string, std::optional<VMetrics>>> items;
};

CffCache &cff_cache() {
    // Function-local static initialisation runs once even with several threads; the cache is never
    // freed.
    static CffCache *cache = new CffCache();  // lives for the process
    return *cache;
}

}  // namespace

bool walk_cff_dict(std::string_view d,
                   const std::function<void(int op, const std::vector<double> &operands)> &on_op) {
    // Operands gather until an operator byte hands them to on_op and clears them; operands left at
    // the end without an operator are dropped.
    std::vector<double> operands;
    size_t i = 0;
    while (i < d.size()) {
        unsigned char b0 = static_cast<unsigned char>(d[i]);
        if (b0 <= 21) {
            int op = b0;
            ++i;
            // Escape byte: 12 followed by 7 reports operator 1207.
            if (b0 == 12) {
                if (i >= d.size()) return false;
                op = 1200 + static_cast<unsigned char>(d[i++]);
            }
            on_op(op, operands);
            operands.clear();
        } else if (b0 == 28) {
            if (i + 3 > d.size()) return false;
            int16_t v = static_cast<int16_t>((static_cast<unsigned char>(d[i + 1]) << 8) |
                                             static_cast<unsigned char>(d[i + 2]));
            operands.push_back(v);
            i += 3;
        } else if (b0 == 29) {
            if (i + 5 > d.size()) return false;
            uint32_t u = 0;
            for (int k = 1; k <= 4; ++k) u = (u << 8) | static_cast<unsigned char>(d[i + k]);
            operands.push_back(static_cast<int32_t>(u));
            i += 5;
        } else if (b0 == 30) {
            ++i;
            auto v = read_real(d, i);
            if (!v) return false;
            operands.push_back(*v);
        } else if (b0 >= 32 && b0 <= 246) {
            // One byte covers -107 to 107: byte 139 is zero.
            operands.push_back(static_cast<int>(b0) - 139);
            ++i;
        } else if (b0 >= 247 && b0 <= 250) {
            if (i + 2 > d.size()) return false;
            // Two bytes cover 108 to 1131: 247 0 gives 108, 250 255 gives 1131.
            operands.push_back((b0 - 247) * 256 + static_cast<unsigned char>(d[i + 1]) + 108);
            i += 2;
        } else if (b0 >= 251 && b0 <= 254) {
            if (i + 2 > d.size()) return false;
            // The negative counterpart: 251 0 gives -108, 254 255 gives -1131.
            operands.push_back(-(b0 - 251) * 256 - static_cast<unsigned char>(d[i + 1]) - 108);
            i += 2;
        } else {
            return false;  // 22..27, 31, 255: not valid in a DICT
        }
    }
    return true;
}

bool is_sfnt(std::string_view d) {
    if (d.size() < 4) return false;
    std::string_view tag = d.substr(0, 4);
    return tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "true" || tag == "ttcf" ||
           tag == "OTTO";
}

bool is_bare_cff(std::string_view d) {
    // CFF header: major version 1, minor 0 and an offset size of 1 to 4 in byte 3.
    return d.size() >= 5 && d[0] == 1 && d[1] == 0 && d[3] >= 1 && d[3] <= 4;
}

std::optional<VMetrics> type1_bbox_vertical(std::string_view data) {
    std::string_view window = data.substr(0, std::min(data.size(), kFontBBoxWindow));
    for (size_t pos = window.find("/FontBBox"); pos != std::string_view::npos;
         pos = window.find("/FontBBox", pos + 1)) {
        std::string_view numbers[4];
        // An occurrence that fails to match, such as a longer key, moves the search on; the first
        // one that matches decides.
        if (!match_fontbbox(window, pos, numbers)) continue;
        // A box whose numbers are not numbers (1.2.3) counts as no box.
        auto bottom = parse_decimal(numbers[1]);
        auto top = parse_decimal(numbers[3]);
        // The first matched box with any unparsable number ends the search with no metrics.
        if (!bottom || !top || !parse_decimal(numbers[0]) || !parse_decimal(numbers[2]))
            return std::nullopt;
        // Type 1 box values are read as thousandths of the em; no font matrix is consulted.
        return VMetrics{*top / 1000.0, *bottom / 1000.0};
    }
    return std::nullopt;
}

std::optional<VMetrics> cff_vertical(std::string_view data) {
    CffCache &cache = cff_cache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        for (auto it = cache.items.begin(); it != cache.items.end(); ++it) {
            // Keys are whole programs; the size check is the cheap test before comparing bytes.
            if (it->first.size() == data.size() && it->first == data) {
                // A hit moves to the front, keeping the list most recently used first.
                cache.items.splice(cache.items.begin(), cache.items, it);
                return it->second;
            }
        }
    }
    // Parsed outside the lock; two threads missing the same program both
    // parse it and store equal results.
    std::optional<VMetrics> result = parse_cff_vertical(data);
    std::lock_guard<std::mutex> guard(cache.lock);
    // A failed parse is stored too, so a program without metrics is not parsed again.
    cache.items.emplace_front(std::string(data), result);
    while (cache.items.size() > kCffCacheSize) cache.items.pop_back();
    return result;
}

std::optional<VMetrics> program_bbox_vertical(std::string_view data) {
    if (data.empty() || is_sfnt(data)) return std::nullopt;
    // A CFF header skips the text scan; anything else tries the Type 1 box first, and cff_vertical
    // then yields nothing unless the header checks pass.
    if (!is_bare_cff(data)) {
        if (auto m = type1_bbox_vertical(data)) return m;
    }
    return cff_vertical(data);
}

const char *font_ext(std::string_view p) {
    if (p.empty()) return "n/a";
    if (p.size() >= 4) {
        std::string_view tag = p.substr(0, 4);
        if (tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "true" || tag == "ttcf")
            return "ttf";
        if (tag == "OTTO") return "otf";
    }
    // Either a segment marker 0x80 0x01 or a leading "%!" labels the program "pfa"; anything
    // unrecognised is labelled "cff".
    if (p.size() >= 2 && ((static_cast<unsigned char>(p[0]) == 0x80 && p[1] == 0x01) ||
                          (p[0] == '%' && p[1] == '!')))
        return "pfa";
    return "cff";
}

std::string strip_subset_tag(std::string_view name) {
    size_t plus = name.find('+');
    // A six-character tag and '+' are cut: "ABCDEF+Helvetica" gives "Helvetica". Without such a
    // tag, leading slashes are stripped instead.
    if (plus == 6 && plus + 1 < name.size()) return std::string(name.substr(plus + 1));
    size_t start = 0;
    while (start < name.size() && name[start] == '/') ++start;
    return std::string(name.substr(start));
}

std::string base_font_name_bytes(FPDF_FONT font) {
    // The name query may be absent from the engine build; then, as on any empty reply, the name is
    // "". The first call asks for the size, the second fills the buffer.
    auto fn = pdfium::engine_optional::font_base_name();
    if (!fn || !font) return "";
    size_t n = fn(font, nullptr, 0);
    if (n == 0) return "";
    std::vector<char> buf(n, 0);
    size_t got = fn(font, buf.data(), n);
    if (got == 0) return "";
    size_t len = 0;
    while (len < n && buf[len] != 0) ++len;
    return std::string(buf.data(), len);
}

VMetrics font_vertical(FPDF_FONT font) {
    float ascent = 0.0f, descent = 0.0f;
    // Size 1.0 asks for values in em; a value the engine does not report keeps 0.9 or -0.25.
    VMetrics m{0.9, -0.25};
    if (font && FPDFFont_GetAscent(font, 1.0f, &ascent)) m.ascender = ascent;
    if (font && FPDFFont_GetDescent(font, 1.0f, &descent)) m.descender = descent;
    return m;
}

std::string embedded_font_bytes(FPDF_FONT font) {
    if (!font) return "";
    size_t size = 0;
    // The first call sizes the buffer; an empty program reads as none.
    if (!FPDFFont_GetFontData(font, nullptr, 0, &size) || size == 0) return "";
    std::string data(size, '\0');
    size_t again = 0;
    if (!FPDFFont_GetFontData(font, reinterpret_cast<unsigned char *>(data.data()), size, &again))
        return "";
    return data;
}

size_t embedded_font_size(FPDF_FONT font) {
    size_t size = 0;
    if (!font || !FPDFFont_GetFontData(font, nullptr, 0, &size)) return 0;
    return size;
}

bool is_embedded(FPDF_FONT font) { return font && FPDFFont_GetIsEmbedded(font) == 1; }

// Order: an embedded font, then a font whose descriptor shows a weight, use the engine's
// descriptor values; otherwise a standard-font alias asks the caller's lookup; otherwise the
// engine's values stand unfiltered.
VMetrics read_metrics(FPDF_FONT font, const StandardVertical &standard) {
    // The engine reports a descriptor's Ascent and Descent as they stand;
    // MuPDF keeps no band whose top is not above the baseline.
    auto described = [font] {
        VMetrics m = font_vertical(font);
        // A reported ascent not above zero is replaced by 0.8 and -0.2.
        return m.ascender > 0 ? m : VMetrics{0.8, -0.2};
    };
    if (is_embedded(font)) return described();
    // A font with a descriptor. The engine knows no other sign of one than
    // the weight its StemV gives.
    if (font && FPDFFont_GetWeight(font) > 0) return described();
    std::string alias = base14::alias_of(base_font_name_bytes(font));
    if (!alias.empty() && standard) {
        if (auto m = standard(alias)) return *m;
    }
    // Reached also when the lookup has no entry for the alias or no lookup was given.
    return font_vertical(font);
}

}  // namespace pagora::bridge::fonts
