#include "pdfium_bridge/fonts/font_facts.h"

#include "pdfium_bridge/fonts/font_programs.h"
#include "pdfium_bridge/fonts/glyph_names.h"

#include <algorithm>
#include <cmath>

namespace pagora::bridge::fonts {

namespace {

// The descriptor's flag of a symbolic font.
constexpr int kSymbolic = 4;

// WinAnsiEncoding's codes 128 to 159 (zero where it has none).
constexpr char16_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// What WinAnsiEncoding's glyph name for a code reads as. Codes 160 and 173
// name the space and the hyphen again; the codes above 32 it leaves unused
// name the bullet.
char32_t win_ansi_unicode(uint32_t code) {
    if (code == 160) return U' ';
    if (code == 173) return U'-';
    if ((code >= 32 && code <= 126) || (code > 160 && code < 256)) return code;
    if (code < 32 || code > 255) return glyphs::kReplacement;
    return code >= 128 && kWinAnsiHigh[code - 128] ? char32_t(kWinAnsiHigh[code - 128]) : U'\u2022';
}

// What a simple font's base encoding names a code as: WinAnsiEncoding's
// names, MacRoman's and MacExpert's only in the ASCII range, else
// StandardEncoding's.
char32_t base_encoding_unicode(const std::string &encoding, uint32_t code);

// Unicode values of simple fonts are kept in 16 bits, as MuPDF keeps them:
// a name beyond the Basic Multilingual Plane reads as its low 16 bits.
char32_t simple_unicode(const std::string &name) {
    char32_t u = glyphs::unicode_from_name(name);
    return u == glyphs::kReplacement ? u : (u & 0xFFFF);
}

// The Unicode the engine reads each code of qpdf::kGbkRuns as, in run
// order.
constexpr char16_t kGbkLowUnicode[] = {
    0x3000, 0x3001, 0x3002, 0x00B7, 0x02C9, 0x02C7, 0x00A8, 0x3003, 0x3005, 0x2014, 0xFF5E, 0x2016,
    0x2026, 0x2018, 0x2019, 0x201C, 0x201D, 0x3014, 0x3015, 0x3008, 0x3009, 0x300A, 0x300B, 0x300C,
    0x300D, 0x300E, 0x300F, 0x3016, 0x3017, 0x3010, 0x3011, 0x00B1, 0x00D7, 0x00F7, 0x2236, 0x2227,
    0x2228, 0x2211, 0x220F, 0x222A, 0x2229, 0x2208, 0x2237, 0x221A, 0x22A5, 0x2225, 0x2220, 0x2312,
    0x2299, 0x222B, 0x222E, 0x2261, 0x224C, 0x2248, 0x223D, 0x221D, 0x2260, 0x226E, 0x226F, 0x2264,
    0x2265, 0x221E, 0x2235, 0x2234, 0x2642, 0x2640, 0x00B0, 0x2032, 0x2033, 0x2103, 0xFF04, 0x00A4,
    0xFFE0, 0xFFE1, 0x2030, 0x00A7, 0x2116, 0x2606, 0x2605, 0x25CB, 0x25CF, 0x25CE, 0x25C7, 0x25C6,
    0x25A1, 0x25A0, 0x25B3, 0x25B2, 0x203B, 0x2192, 0x2190, 0x2191, 0x2193, 0x3013, 0x2488, 0x2489,
    0x248A, 0x248B, 0x248C, 0x248D, 0x248E, 0x248F, 0x2490, 0x2491, 0x2492, 0x2493, 0x2494, 0x2495,
    0x2496, 0x2497, 0x2498, 0x2499, 0x249A, 0x249B, 0x2474, 0x2475, 0x2476, 0x2477, 0x2478, 0x2479,
    0x247A, 0x247B, 0x247C, 0x247D, 0x247E, 0x247F, 0x2480, 0x2481, 0x2482, 0x2483, 0x2484, 0x2485,
    0x2486, 0x2487, 0x2460, 0x2461, 0x2462, 0x2463, 0x2464, 0x2465, 0x2466, 0x2467, 0x2468, 0x2469,
    0x3220, 0x3221, 0x3222, 0x3223, 0x3224, 0x3225, 0x3226, 0x3227, 0x3228, 0x3229, 0x2160, 0x2161,
    0x2162, 0x2163, 0x2164, 0x2165,
};
static_assert(std::size(kGbkLowUnicode) == 94 + 50 + 10 + 6);

}  // namespace

bool reads_gbk_cids(const FontRecord &r) {
    return !r.cid && !r.type3() && r.has_descriptor && r.encoding_named &&
           r.base_encoding == "WinAnsiEncoding" && gbk_font_name(r.base_font);
}

VMetrics descriptor_vertical(double ascent, double descent) {
    // MuPDF keeps no band whose top is not above the baseline.
    if (ascent <= 0.0) return {0.8, -0.2};
    if (descent > 0) descent = -descent;
    return {ascent / 1000.0, descent / 1000.0};
}

namespace {

// The band a glyph box spans across the line through a font matrix:
// (top, bottom) of its corners' y.
VMetrics box_through(const std::array<double, 6> &m, const std::array<double, 4> &b) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : {b[0], b[2]})
        for (double y : {b[1], b[3]}) {
            double ty = m[1] * x + m[3] * y + m[5];
            lo = std::min(lo, ty);
            hi = std::max(hi, ty);
        }
    return {hi, lo};
}

}  // namespace

VMetrics type3_vertical(const std::array<double, 6> &m,
                        const std::optional<std::array<double, 4>> &bbox) {
    if (!bbox || !((*bbox)[0] < (*bbox)[2] && (*bbox)[1] < (*bbox)[3])) return {0.9, -0.1};
    return box_through(m, *bbox);
}

std::optional<double> FontFacts::advance(uint32_t code) const {
    if (!record) return std::nullopt;
    // A CID is the code under an identity encoding, else what an embedded
    // CMap makes it; a predefined CMap is not read.
    if (record->cid && !record->identity_encoding && record->codespace.empty()) return std::nullopt;
    auto w = record->width(code);
    if (!w) return std::nullopt;
    if (type3) {
        // Kept as whole thousandths of the em, cut towards zero, computed in
        // single precision as MuPDF computes it.
        float units = static_cast<float>(*w) * static_cast<float>(font_matrix[0]) * 1000.0f;
        // An advance past int range (or NaN) is malformed: no advance.
        if (!(std::fabs(units) < 2147483520.0f)) return std::nullopt;
        return static_cast<double>(static_cast<int>(units)) / 1000.0;
    }
    return std::floor(*w + 0.5) / 1000.0;
}

char32_t FontFacts::unicode_of(uint32_t code) const {
    if (identity_unicode && code > 0 && code <= 0xFFFF && !(code >= 0xD800 && code <= 0xDFFF))
        return static_cast<char32_t>(code);
    if (code_unicode && record) {
        if (int bytes = record->code_bytes(code)) {
            std::u32string mapped = code_unicode->lookup(code, bytes);
            if (!mapped.empty()) return mapped.front();
        }
    }
    auto it = recovered.find(code);
    return it == recovered.end() ? glyphs::kReplacement : it->second;
}

std::optional<double> FontFacts::engine_advance(uint32_t code) const {
    if (!type3 || !record) return std::nullopt;
    auto w = record->width(code);
    if (!w) return std::nullopt;
    return std::round(*w * font_matrix[0] * 1000.0) / 1000.0;
}

namespace {

bool unicode_unknown(const FontRecord &r) {
    if (!r.cid || !r.embedded || !r.identity_encoding || r.to_unicode || r.identity_unicode)
        return false;
    for (const char *collection : {"GB1", "CNS1", "Japan1", "Korea1"})
        if (r.ordering == collection) return false;
    return true;
}

}  // namespace

FontFacts vertical_facts(const FontRecord &r) {
    FontFacts f;
    f.no_unicode = unicode_unknown(r);
    if (r.has_descriptor && !r.type3()) f.vertical = descriptor_vertical(r.ascent, r.descent);
    return f;
}

FontFacts font_facts(const FontRecord &r, const std::string &program) {
    FontFacts f;
    f.record = &r;
    if (r.type3()) {
        f.type3 = true;
        f.font_matrix = r.font_matrix;
        f.vertical = type3_vertical(r.font_matrix, r.font_bbox);
        if (r.font_bbox) {
            VMetrics band = box_through(r.font_matrix, *r.font_bbox);
            if (band.ascender > band.descender) f.box_band = band;
        }
    } else if (r.has_descriptor) {
        f.vertical = descriptor_vertical(r.ascent, r.descent);
    }

    if (r.cid) {
        f.identity_unicode = r.identity_unicode;
        f.no_unicode = unicode_unknown(r);
        // The engine cuts /W widths too; codes are CIDs under an identity
        // encoding only.
        if (r.identity_encoding)
            r.cid_widths.for_each([&](long long first, long long last, double w) {
                if (!std::isfinite(w) || std::fabs(w) > 1e6) return;
                double delta = std::floor(w + 0.5) - std::trunc(w);
                if (delta == 0.0) return;
                for (long long cid = first; cid <= std::min(last, 0xFFFFLL); ++cid)
                    f.code_rounding[static_cast<uint32_t>(cid)] = delta / 1000.0;
            });
        // A CID font the document does not embed, set by glyph index: the
        // indices follow the standard Macintosh order in practice.
        if (!r.embedded && r.identity_encoding && !r.to_unicode)
            for (unsigned cid = 1; cid < 258; ++cid)
                f.recovered[cid] = glyphs::unicode_from_name(glyphs::mac_glyph_name(cid));
        return f;
    }
    if (reads_gbk_cids(r)) {
        f.gbk_cids = true;
        f.gbk_missing = std::floor(r.missing_width + 0.5) / 1000.0;
        size_t at = 0;
        for (const qpdf::GbkRun &run : qpdf::kGbkRuns)
            for (unsigned k = 0; k < run.count; ++k, ++at)
                if (auto w = qpdf::gbk_cid_width(r.simple_widths, run.cid + k))
                    f.gbk_widths[kGbkLowUnicode[at]] = *w / 1000.0;
    }
    // Widths by CID leave the per-code rounding nothing to say.
    for (unsigned code = 0; code < 256 && !r.type3() && !f.gbk_cids; ++code) {
        auto w = r.width(code);
        if (!w || !std::isfinite(*w) || std::fabs(*w) > 1e6) continue;
        // The engine keeps the whole part, MuPDF the nearest whole number.
        double delta = std::floor(*w + 0.5) - std::trunc(*w);
        if (delta != 0.0) f.code_rounding[code] = delta / 1000.0;
    }
    std::optional<CodeNames> builtin;
    // A TrueType program's codes are named by the glyphs its cmap gives
    // them: post names, or WinAnsiEncoding's where it has none.
    std::optional<TrueTypeCodes> truetype;
    if (r.embedded && r.base_encoding.empty()) {
        builtin = builtin_encoding(program);
        if (!builtin) truetype = truetype_codes(program, r.flags & kSymbolic);
    }
    for (unsigned code = 0; code < 256; ++code) {
        auto d = r.differences.find(static_cast<int>(code));
        const std::string *name = nullptr;
        if (d != r.differences.end())
            name = &d->second;
        else if (builtin && !(*builtin)[code].empty())
            name = &(*builtin)[code];
        else if (truetype && truetype->names && !(*truetype->names)[code].empty())
            name = &(*truetype->names)[code];
        if (name)
            f.recovered[code] = simple_unicode(*name);
        else if (truetype && !truetype->names && truetype->mapped[code])
            f.recovered[code] = win_ansi_unicode(code);
        else if (!r.base_encoding.empty() && !r.type3())
            // Differences over a base encoding: the codes they leave keep
            // the base's names, also where the program gives the engine
            // nothing to map them by.
            f.recovered[code] = base_encoding_unicode(r.base_encoding, code);
        // A Type 3 code whose name says nothing is read as ASCII.
        if (r.type3() && code >= 32 && code <= 126) {
            auto it = f.recovered.find(code);
            if (it == f.recovered.end() || it->second == glyphs::kReplacement)
                f.recovered[code] = static_cast<char32_t>(code);
        }
    }
    return f;
}

bool is_presentation_form(char32_t u) {
    return (u >= 0xFB50 && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF);
}

char32_t content_unicode(FontCatalog &catalog, int id, const FontRecord *record,
                         const std::function<const FontFacts &()> &facts, uint32_t code,
                         int bytes) {
    // The standard font the engine stands in reads by StandardEncoding.
    if (!record) return base_encoding_unicode("", code);
    std::u32string mapped = catalog.mapped_unicode(id, code, bytes);
    if (!mapped.empty()) return mapped.front();
    if (record->identity_unicode && bytes == 2) return facts().unicode_of(code);
    if (!record->differences.empty() || record->type3() ||
        (record->embedded && record->base_encoding.empty()) || (record->cid && !record->embedded)) {
        const FontFacts &f = facts();
        auto known = f.recovered.find(code);
        if (known != f.recovered.end()) return known->second;
    }
    if (record->cid || record->type3() || code > 255) return glyphs::kReplacement;
    return base_encoding_unicode(record->base_encoding, code);
}

namespace {

char32_t base_encoding_unicode(const std::string &encoding, uint32_t code) {
    if (encoding == "WinAnsiEncoding") return win_ansi_unicode(code);
    if (encoding == "MacRomanEncoding" || encoding == "MacExpertEncoding")
        return code >= 32 && code <= 126 ? char32_t(code) : glyphs::kReplacement;
    const char *name = code < 256 ? glyphs::standard_encoding_name(code) : nullptr;
    return name ? simple_unicode(name) : glyphs::kReplacement;
}

}  // namespace

}  // namespace pagora::bridge::fonts
