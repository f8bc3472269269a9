// Font widths and extents: one record per font resource with the advance of
// every code (from /Widths, the CID /W array or the standard-14 table), the
// vertical extent and, for composite fonts, how its CMap splits strings into
// codes.
#pragma once

#include "base14_advances/base14_advances.h"
#include "form_scrub/instructions.h"
#include "form_scrub/vertical_metrics.h"
#include "support/font_widths.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::form_scrub {

inline constexpr double kFallbackWidth = 500.0;  // thousandths of an em
inline constexpr double kFallbackAscent = 750.0;
inline constexpr double kFallbackDescent = -250.0;

// One code-space range of a composite font's CMap: codes of `size` bytes
// whose every byte lies between the bytes of `low` and `high`.
struct CodeRange {
    int size = 2;
    std::array<uint8_t, 4> low{}, high{};
};

// A code-to-CID mapping read from an embedded CMap.
struct CidMapping {
    long long low = 0, high = 0, cid = 0;  // codes low..high map to cid + (code - low)
};

// Advance and extent data for one font resource.
struct Font {
    std::vector<double> widths;  // simple font: advance of code first + i (NaN: malformed)
    long long first = 0;
    double default_width = kFallbackWidth;
    double ascent = kFallbackAscent;
    double descent = kFallbackDescent;
    // The extent MuPDF measures the font's glyphs by when a redaction takes
    // them: the descriptor's (a top not above the baseline replaced), for a
    // font without one that of the program MuPDF draws its standard face
    // with, which is not the AFM's `ascent` and `descent`.
    double band_ascent = kFallbackAscent;
    double band_descent = kFallbackDescent;
    bool two_byte = false;               // composite (Type0) font: codes follow its CMap
    std::vector<CodeRange> code_ranges;  // empty: two bytes per code
    // How codes become CIDs: identity (Identity-H/V or no CMap information),
    // an embedded mapping, or unknown (a predefined CMap whose tables we do
    // not carry: every CID then measures the default width).
    enum class Cids { identity, mapped, unknown } cids = Cids::identity;
    std::vector<CidMapping> cid_map;
    qpdf::CidWidths cid_widths;
    const base14::Face *standard = nullptr;  // simple font without /Widths
    std::string basefont;                    // no slash, no subset prefix
    // Writing mode 1 (a vertical CMap): glyphs stack down the text space's y
    // axis, placed and advanced by the descendant's /DW2 and /W2.
    bool vertical = false;
    VerticalWidths vertical_widths;

    // A simple font MuPDF reads by GB CIDs (qpdf::gbk_font_name): its
    // strings split into GBK-EUC codes. The pen moves by the bytes' widths,
    // as the engine draws them; MuPDF measures a glyph by the width /Widths
    // gives its CID, /MissingWidth for a CID the array cannot reach.
    bool gbk = false;
    double gbk_missing = 0.0;
    std::map<long long, double> gbk_widths;  // by code, where /Widths gives one

    bool type3 = false;  // widths scaled by /FontMatrix, read as given

    // The advance of one code in thousandths of an em, as each reader
    // takes it.
    struct Advance {
        // As written: what a rebuilt "TJ" moves by in place of a glyph it
        // drops.
        double written;
        // What MuPDF moves its pen by: a width /Widths, /W or /DW gives is
        // rounded to a whole number of thousandths, /MissingWidth cut to one.
        double mupdf;
        // What the engine moves its pen by: every width cut to a whole
        // number. Where it differs from `mupdf`, the engine reads a glyph
        // off the place MuPDF draws it at, more so along a run.
        double engine;
    };
    Advance advance(long long code) const;
    double width(long long code) const;  // advance(code).written
    // The width MuPDF's redaction measures the glyph of `code` by.
    double measured_width(long long code) const;
    // The vertical metrics of `code` in a vertical font; `w0` is width(code).
    VerticalMetric vertical_metric(long long code, double w0) const;
    // Reads the next code at `pos`: its value and byte count; 0 when the
    // bytes left cannot complete a code.
    size_t next_code(std::string_view data, size_t pos, long long &code) const;
};

Font read_font(Object font);
std::string normalise_base_font(const std::string &name);
const base14::Face *standard_metrics(std::string base_font);

}  // namespace pagora::form_scrub
