// What text extraction reports about a page font where the engine's own
// reading differs from MuPDF's: vertical metrics from the font descriptor,
// Unicode for glyphs the engine cannot map (from glyph names), and the
// exact advances of Type 3 glyphs. Built from a font dictionary record and,
// for embedded fonts, the program's own encoding.
#pragma once

#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "support/font_widths.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace pagora::bridge::fonts {

struct FontFacts {
    // MuPDF's ascender and descender for the font; nullopt when the
    // dictionary does not decide them (no descriptor, not Type 3).
    std::optional<VMetrics> vertical;
    // Unicode by character code (simple fonts) or CID (Type 0 with an
    // identity encoding) for glyphs the engine reports without one. A code
    // missing here reads as U+FFFD.
    std::unordered_map<uint32_t, char32_t> recovered;
    // A Type 0 font whose /ToUnicode names the identity CMap: an unmapped
    // code reads as the Unicode value it is.
    bool identity_unicode = false;
    // A Type 0 font with an embedded encoding CMap and a ToUnicode map: the
    // engine splits the codes by the CMap but reads no map entry of a code
    // longer than it expects; the map is read with each code's length.
    std::shared_ptr<const ToUnicodeMap> code_unicode;
    // An embedded composite font set by glyph id with nothing that gives
    // its glyphs Unicode (no ToUnicode map, no character collection): MuPDF
    // reads every glyph as U+FFFD, where the engine reads some through the
    // program's own character map.
    bool no_unicode = false;
    // Codes whose ToUnicode value is one Arabic presentation form (U+FB50
    // to U+FDFF, U+FE70 to U+FEFF): the engine folds the form into its
    // base letters (U+FCCB into two), MuPDF keeps the map's value.
    std::unordered_map<uint32_t, char32_t> presentation_forms;

    // The Unicode MuPDF reads an unmapped code as (U+FFFD for none).
    char32_t unicode_of(uint32_t code) const;
    // Type 3: the font matrix and the widths by code, in glyph space.
    bool type3 = false;
    // Type 3: the band a glyph's box spans across the line, in em: the
    // FontBBox through the FontMatrix even where the box is upside down
    // (the reported ascender and descender then fall back).
    std::optional<VMetrics> box_band;
    std::array<double, 6> font_matrix{0.001, 0, 0, 0.001, 0, 0};
    // Type 3: the code behind a Unicode value its ToUnicode map gives, where
    // the codes that map to it share one width (the engine reports the
    // Unicode of a mapped glyph, not its code).
    std::unordered_map<char32_t, uint32_t> type3_codes;
    const FontRecord *record = nullptr;
    // MuPDF reads a ligature glyph as the ligature character (from its
    // name): false for a font whose ToUnicode map spells ligatures as their
    // letters.
    bool ligature_glyphs = true;
    // A simple font whose widths are no whole numbers: the engine cuts
    // each to whole thousandths of the em where MuPDF rounds it. What
    // MuPDF's width exceeds the engine's by (em), by code, and by the
    // Unicode the engine reads a code as where that Unicode is one code's.
    std::unordered_map<uint32_t, double> code_rounding;
    std::unordered_map<char32_t, double> unicode_rounding;
    // A simple font named in GBK bytes over WinAnsiEncoding: MuPDF reads
    // its codes as GB CIDs and looks /Widths up by CID, so only the
    // punctuation of rows A1 and A2 (CIDs up to 255) finds an entry and
    // every other code takes /MissingWidth. The engine reads the same
    // characters but gives each its bytes' widths. MuPDF's advance (em)
    // by the Unicode the engine reads a code as, `gbk_missing` for the
    // rest.
    bool gbk_cids = false;
    double gbk_missing = 0;
    std::unordered_map<char32_t, double> gbk_widths;
    double gbk_advance(char32_t u) const {
        auto it = gbk_widths.find(u);
        return it == gbk_widths.end() ? gbk_missing : it->second;
    }
    // Some code of the font reads as the soft hyphen U+00AD (through its
    // ToUnicode map, its encoding's glyph names or its program's own
    // encoding).
    bool soft_hyphen = false;

    // The advance of a code in text space units (Type 3 through the font
    // matrix, other fonts in thousandths, rounded to whole ones as MuPDF
    // keeps them); nullopt when the dictionary has no width for it.
    std::optional<double> advance(uint32_t code) const;
    // Type 3: the advance the engine lays the glyph out with (its widths are
    // rounded to thousandths of the em where MuPDF's are cut).
    std::optional<double> engine_advance(uint32_t code) const;
};

// The ascender and descender MuPDF takes from a font descriptor's Ascent and
// Descent: thousandths of the em, a positive descent turned downwards, and
// 0.8 and -0.2 for a descriptor whose Ascent is not above zero.
VMetrics descriptor_vertical(double ascent, double descent);

// A Type 3 font's: its FontBBox through its FontMatrix, or 0.9 and -0.1 for
// a box without area.
VMetrics type3_vertical(const std::array<double, 6> &matrix,
                        const std::optional<std::array<double, 4>> &bbox);

// `program` is the record's decoded embedded program ("" when none). The
// vertical metrics alone need only what matching read of the record; the
// rest needs the whole record.
FontFacts font_facts(const FontRecord &record, const std::string &program);
FontFacts vertical_facts(const FontRecord &record);

// Whether a font's /BaseFont is one of the GBK-encoded names that make
// MuPDF read a simple font by GB CIDs (qpdf::gbk_font_name);
// reads_gbk_cids() tells whether the rest of the record (a descriptor,
// /Encoding the name WinAnsiEncoding) does too.
using qpdf::gbk_font_name;
bool reads_gbk_cids(const FontRecord &record);

// Whether `u` is an Arabic presentation form.
bool is_presentation_form(char32_t u);

// The Unicode MuPDF reads a code shown in a font as: what the font's
// ToUnicode map gives, else what the glyph name its encoding gives reads
// as, else U+FFFD. `record` is the catalog's record `id`, null for the
// standard font the engine stands in for a missing one; `facts` gives its
// facts, asked only when the ToUnicode map does not say.
char32_t content_unicode(FontCatalog &catalog, int id, const FontRecord *record,
                         const std::function<const FontFacts &()> &facts, uint32_t code, int bytes);

}  // namespace pagora::bridge::fonts
