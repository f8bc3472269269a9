/*
 * Turns a PDF font dictionary into a Font record, then answers per-code questions from that
 * record. read_font calls read_record, which first takes the descriptor's ascent and descent and
 * then branches on the subtype. A Type0 font reads its CMap (named, or embedded with /UseCMap
 * chains) for code ranges and a CID mapping, and reads its first descendant for /DW, /W and
 * vertical metrics. A Type3 or simple font reads /Widths, scaled by /FontMatrix for Type3, and may
 * be read as GBK or fall back to standard-14 metrics. read_font then sets the band extent, and
 * callers split strings with next_code and measure each code with advance, width, measured_width
 * or vertical_metric.
 */
#include "form_scrub/fonts.h"

#include "form_scrub/cmaps.h"

#include <algorithm>
#include <cmath>

namespace pagora::form_scrub {

namespace {

// The CID a composite font's code shows; nullopt when its CMap's tables are
// not carried.
std::optional<long long> cid_of(const Font &font, long long code) {
    // Returning nullopt makes every caller fall back to the font's default width or fallback
    // vertical metric.
    if (font.cids == Font::Cids::unknown) return std::nullopt;
    // Identity: the code is the CID, so the two bytes 0x01 0x02 (code 0x0102) show CID 258.
    if (font.cids == Font::Cids::identity) return code;
    // The first mapping whose range holds the code wins, so earlier entries shadow later
    // overlapping ones; e.g. {low 0x20, high 0x7E, cid 1} maps code 0x41 to 1 + 0x21 = 34.
    for (auto &m : font.cid_map)
        if (code >= m.low && code <= m.high) return m.cid + (code - m.low);
    return 0;  // unmapped codes show CID 0
}

// A width the font gives as a fraction of a thousandth (/Widths, /W, /DW)
// as each reader takes it: MuPDF rounds it, the engine cuts it.
Font::Advance given(double w) { return {w, std::floor(w + 0.5), std::trunc(w)}; }

// A simple font's advance of one byte's code.
Font::Advance simple_advance(const Font &font, long long code) {
    // /Widths is indexed from /FirstChar: with first 32, code 65 reads entry 33; a code below
    // first gives a negative index and falls through.
    long long index = code - font.first;
    // A NaN entry marks a malformed width and is treated as absent, so the standard face or the
    // default width decides instead.
    if (index >= 0 && index < (long long)font.widths.size() &&
        !std::isnan(font.widths[size_t(index)])) {
        double w = font.widths[size_t(index)];
        // Type3 widths were already scaled by /FontMatrix and both readers take them as is; other
        // fonts split, e.g. 556.6 gives written 556.6, mupdf 557, engine 556.
        return font.type3 ? Font::Advance{w, w, w} : given(w);
    }
    // Only reached when /Widths does not cover the code; the standard-14 table gives one exact
    // value for all three readers.
    if (font.standard)
        if (auto w = font.standard->advance(code)) return {*w, *w, *w};
    // Both readers cut /MissingWidth.
    double w = font.default_width;
    // Type3 keeps the default unchanged; otherwise e.g. a default of 333.7 gives written 333.7 and
    // 333 for both readers.
    return font.type3 ? Font::Advance{w, w, w} : Font::Advance{w, std::trunc(w), std::trunc(w)};
}

}  // namespace

// Composite fonts measure by CID: a /W entry for the CID, else the default (/DW), both passed
// through the rounding and truncating split; an unknown CID goes straight to the default.
Font::Advance Font::advance(long long code) const {
    if (two_byte) {
        auto cid = cid_of(*this, code);
        std::optional<double> w;
        if (cid) w = cid_widths.width(*cid);
        return given(w.value_or(default_width));
    }
    // A GBK code above 0xFF is two bytes the engine draws one by one, so its advance is the sum of
    // each byte's simple advance; e.g. code 0xB0A1 adds the advances of 0xB0 and 0xA1.
    if (gbk && code > 0xFF) {
        Advance high = simple_advance(*this, code >> 8), low = simple_advance(*this, code & 0xFF);
        return {high.written + low.written, high.mupdf + low.mupdf, high.engine + low.engine};
    }
    return simple_advance(*this, code);
}

// The as-written value only, with no rounding or truncation.
double Font::width(long long code) const { return advance(code).written; }

// Only GBK fonts differ: MuPDF measures by the width of the code's GB CID, taken from the table
// read_record built; a code the table lacks measures gbk_missing.
double Font::measured_width(long long code) const {
    if (!gbk) return width(code);
    auto it = gbk_widths.find(code);
    return it == gbk_widths.end() ? gbk_missing : it->second;
}

// Simple fonts and composite fonts with unknown CIDs get the fallback metric built from w0 alone.
VerticalMetric Font::vertical_metric(long long code, double w0) const {
    auto cid = two_byte ? cid_of(*this, code) : std::nullopt;
    return cid ? vertical_widths.metric(*cid, w0) : vertical_widths.fallback(w0);
}

// `pos` must not exceed data.size(): `left` is unsigned. The returned count is the code's byte
// length, and `code` holds its bytes big-endian.
size_t Font::next_code(std::string_view data, size_t pos, long long &code) const {
    size_t left = data.size() - pos;
    auto byte = [&](size_t i) { return uint8_t(data[pos + i]); };
    // A simple font that is not GBK has one byte per code whatever its ranges say.
    if (!two_byte && !gbk) {
        if (left < 1) return 0;
        code = byte(0);
        return 1;
    }
    // With no code-space ranges (Identity CMaps, a missing GBK table), codes are two bytes; one
    // trailing byte returns 0.
    if (code_ranges.empty()) {
        if (left < 2) return 0;
        code = (byte(0) << 8) | byte(1);
        return 2;
    }
    // The shortest full match wins; while some longer range still matches
    // the bytes read so far, read on. Bytes no range can start are one code.
    for (size_t n = 1; n <= 4; ++n) {
        // Returning 0 lets callers stop at a truncated multi-byte code instead of reading past the
        // string.
        if (n > left) return 0;  // a longer code is cut off at the end
        bool partial = false;
        for (auto &r : code_ranges) {
            bool inside = true;
            // Only the first n bytes are compared, and never beyond the range's size; a range of
            // size 0 never equals n and never sets partial, so it matches nothing.
            for (size_t i = 0; i < n && i < size_t(r.size); ++i)
                if (byte(i) < r.low[i] || byte(i) > r.high[i]) inside = false;
            if (!inside) continue;
            if (size_t(r.size) == n) {
                code = 0;
                for (size_t i = 0; i < n; ++i) code = (code << 8) | byte(i);
                return n;
            }
            if (size_t(r.size) > n) partial = true;
        }
        // No range can still grow from these n bytes, so they are taken as one code even when no
        // range fully matched.
        if (!partial) {
            code = 0;
            for (size_t i = 0; i < n; ++i) code = (code << 8) | byte(i);
            return n;
        }
    }
    // Only reached when a range claims more than four bytes and still matches the first four;
    // those four bytes are then one code.
    code = 0;
    for (size_t i = 0; i < 4; ++i) code = (code << 8) | byte(i);
    return 4;
}

// Strips leading slashes, then drops a subset tag: a '+' within the first eight characters cuts
// everything up to the last '+'. E.g. "/ABCDEF+Arial" gives "Arial", while "/LongFontName+X" keeps
// its '+' because it lies past the eighth character.
std::string normalise_base_font(const std::string &name) {
    std::string s = name;
    size_t start = s.find_first_not_of('/');
    s = start == std::string::npos ? std::string() : s.substr(start);
    size_t plus = s.substr(0, 8).find('+');
    if (plus != std::string::npos) return s.substr(s.rfind('+') + 1);
    return s;
}

// Unlike normalise_base_font, any '+' anywhere cuts the name to the text after the last one before
// base14::find looks it up; e.g. "/X+Helvetica" looks up "Helvetica".
const base14::Face *standard_metrics(std::string base_font) {
    size_t start = base_font.find_first_not_of('/');
    base_font = start == std::string::npos ? std::string() : base_font.substr(start);
    size_t plus = base_font.rfind('+');
    if (plus != std::string::npos) base_font = base_font.substr(plus + 1);
    return base14::find(base_font);
}

namespace {

// Code-space ranges and CID mappings of an embedded CMap stream; nullopt when
// it cannot be read. `depth` bounds chains of /UseCMap.
struct CMapInfo {
    // Ranges from used CMaps come first when /UseCMap is in the dictionary; a usecmap operator
    // inserts its ranges where it appears in the program.
    std::vector<CodeRange> ranges;
    // Searched first-match by cid_of, so an entry appended earlier wins over a later overlapping
    // one.
    std::vector<CidMapping> mapping;
    // Set when any CMap in the chain is Identity-H or Identity-V.
    bool identity = false;
    // Set when a predefined CMap's code space is known but its code-to-CID tables are not carried.
    bool unknown = false;
    bool vertical = false;  // writing mode 1
};

// True for names ending in "-V", e.g. "/UniGB-UCS2-V"; a name of two characters or fewer is never
// vertical.
bool vertical_name(const std::string &name) {
    return name.size() > 2 && name.compare(name.size() - 2, 2, "-V") == 0;
}

// Identity CMaps carry no ranges, so next_code reads two bytes per code. Other names look up their
// code space without the slash: an unknown name gives nullopt, and a known one gives its ranges
// with unknown CIDs.
std::optional<CMapInfo> predefined_cmap(const std::string &name) {
    CMapInfo info;
    info.vertical = vertical_name(name);
    if (name == "/Identity-H" || name == "/Identity-V") {
        info.identity = true;
        return info;
    }
    auto ranges = cmaps::code_space(name.empty() ? name : name.substr(1));
    if (!ranges) return std::nullopt;
    info.ranges = *ranges;
    info.unknown = true;
    return info;
}

// Width comes from the low string, capped at four bytes; a high string shorter than low pads with
// 0xFF. E.g. <8140> <FEFE> gives size 2, low {81,40}, high {FE,FE}.
CodeRange code_range(const std::string &low, const std::string &high) {
    CodeRange r;
    r.size = int(std::min<size_t>(4, low.size()));
    for (int i = 0; i < r.size; ++i) {
        r.low[i] = uint8_t(low[i]);
        r.high[i] = i < (int)high.size() ? uint8_t(high[i]) : 0xFF;
    }
    return r;
}

// Big-endian value of at most four bytes, e.g. "\x81\x40" gives 0x8140; an empty string gives 0.
long long code_value(const std::string &s) {
    long long v = 0;
    for (size_t i = 0; i < s.size() && i < 4; ++i) v = (v << 8) | uint8_t(s[i]);
    return v;
}

// A CID operand: a whole number from 0 to the largest CID; anything else
// is malformed (and would overflow the code-to-CID sums).
bool is_cid(Object o) {
    return o.isInteger() && o.getIntValue() >= 0 && o.getIntValue() <= qpdf::CidWidths::kMaxCid;
}

std::optional<CMapInfo> embedded_cmap(Object stream, int depth) {
    // Depth 0 is the font's own CMap, so at most five embedded CMaps are read along a chain; a
    // deeper one returns nullopt, and inherit then just skips it.
    if (depth > 4) return std::nullopt;
    auto data = qpdf::stream_data(stream);
    QPDF *owner = stream.getOwningQPDF();
    // A stream without readable data or an owning document cannot be parsed as a CMap.
    if (!data || !owner) return std::nullopt;
    auto parsed = qpdf::parse_stream(stream);
    if (!parsed) return std::nullopt;
    CMapInfo info;
    Object use = qpdf::get(stream, "/UseCMap");
    // Used CMaps add their ranges and mappings after what has been gathered so far, and their
    // flags are OR-ed in, so one vertical or identity CMap anywhere in the chain sets that flag.
    auto inherit = [&](Object base) {
        std::optional<CMapInfo> got;
        if (base.isName())
            got = predefined_cmap(base.getName());
        else if (base.isStream())
            got = embedded_cmap(base, depth + 1);
        if (!got) return;
        info.ranges.insert(info.ranges.end(), got->ranges.begin(), got->ranges.end());
        info.mapping.insert(info.mapping.end(), got->mapping.begin(), got->mapping.end());
        info.identity = info.identity || got->identity;
        info.unknown = info.unknown || got->unknown;
        info.vertical = info.vertical || got->vertical;
    };
    // The dictionary's /UseCMap is merged before any operator of the program is read.
    if (!use.isNull()) inherit(use);
    // The CMap's own writing mode, from its dictionary or its program, wins
    // over the one it uses.
    std::optional<bool> wmode;
    if (auto mode = qpdf::number_of(qpdf::get(stream, "/WMode"))) wmode = *mode == 1.0;
    for (auto &in : *parsed) {
        auto &ops = in.operands;
        // A "/WMode n def" in the program is read after the dictionary's /WMode and so replaces
        // it; the last such def wins, and any value other than 1 means horizontal.
        if (in.op == "def" && ops.size() == 2 && qpdf::name_of(ops[0]) == "/WMode") {
            if (auto mode = qpdf::number_of(ops[1])) wmode = *mode == 1.0;
        } else if (in.op == "usecmap" && !ops.empty()) {
            inherit(ops.back());
        } else if (in.op == "endcodespacerange") {
            // Operands come in low/high string pairs; a trailing odd operand or a non-string pair
            // is skipped.
            for (size_t i = 0; i + 1 < ops.size(); i += 2)
                if (ops[i].isString() && ops[i + 1].isString())
                    info.ranges.push_back(
                        code_range(ops[i].getStringValue(), ops[i + 1].getStringValue()));
        } else if (in.op == "endcidrange") {
            // Triples of low code, high code and first CID; a triple with a bad CID is skipped
            // whole.
            for (size_t i = 0; i + 2 < ops.size(); i += 3)
                if (ops[i].isString() && ops[i + 1].isString() && is_cid(ops[i + 2]))
                    info.mapping.push_back({code_value(ops[i].getStringValue()),
                                            code_value(ops[i + 1].getStringValue()),
                                            ops[i + 2].getIntValue()});
        } else if (in.op == "endcidchar") {
            // Pairs of one code and its CID, stored as a one-code range.
            for (size_t i = 0; i + 1 < ops.size(); i += 2)
                if (ops[i].isString() && is_cid(ops[i + 1])) {
                    long long c = code_value(ops[i].getStringValue());
                    info.mapping.push_back({c, c, ops[i + 1].getIntValue()});
                }
        }
    }
    // An explicit writing mode overrides what was inherited: using a "-V" CMap while declaring
    // /WMode 0 gives a horizontal font.
    if (wmode) info.vertical = *wmode;
    return info;
}

}  // namespace

namespace {

Font read_record(Object font) {
    Font record;
    std::string subtype = qpdf::name_of(qpdf::get(font, "/Subtype"));
    Object base = qpdf::get(font, "/BaseFont");
    record.basefont = normalise_base_font(qpdf::name_of(base));
    Object desc = qpdf::font_descriptor(font);
    bool has_descriptor = desc.isDictionary();
    if (has_descriptor) {
        // A missing /Ascent or /Descent reads as the fallback. Worked cases: ascent 0 with descent
        // 0 gives 750/-250; ascent 800 with descent 0 keeps 0; ascent 0 with descent -200 gives
        // 750/-200.
        double a = as_float(qpdf::get(desc, "/Ascent"), kFallbackAscent);
        double d = as_float(qpdf::get(desc, "/Descent"), kFallbackDescent);
        record.ascent = a != 0.0 ? a : kFallbackAscent;
        // Beside a real ascent, a zero descent is what the font says: its
        // glyphs stand on the baseline. Falling back there would hang a box a
        // quarter em below the line, into a rectangle over the line beneath.
        record.descent = d == 0.0 && a == 0.0 ? kFallbackDescent : d;
    }
    // Composite fonts start at a default width of 1000 until a descendant's /DW says otherwise.
    if (subtype == "/Type0") {
        record.two_byte = true;
        record.default_width = 1000.0;
        Object encoding = qpdf::get(font, "/Encoding");
        std::optional<CMapInfo> cmap;
        // An /Encoding that is neither a name nor a stream leaves identity CIDs and two bytes per
        // code.
        if (encoding.isName())
            cmap = predefined_cmap(encoding.getName());
        else if (encoding.isStream())
            cmap = embedded_cmap(encoding, 0);
        if (cmap) {
            record.vertical = cmap->vertical;
            record.code_ranges = cmap->ranges;
            // A mapping read from the CMap is used even when a used predefined CMap also set
            // unknown.
            if (!cmap->mapping.empty()) {
                record.cids = Font::Cids::mapped;
                record.cid_map = cmap->mapping;
            } else if (cmap->unknown && !cmap->identity) {
                record.cids = Font::Cids::unknown;
            }
        }
        auto descendants = qpdf::items(qpdf::get(font, "/DescendantFonts"));
        // Without a usable first descendant, the record keeps the default width of 1000 set above.
        if (descendants.empty() || !qpdf::dict_of(descendants[0]).isDictionary()) return record;
        Object cid_font = descendants[0];
        record.default_width = as_float(qpdf::get(cid_font, "/DW"), 1000.0);
        record.cid_widths = qpdf::CidWidths(qpdf::get(cid_font, "/W"));
        // Vertical metrics are only read for fonts whose CMap is vertical; horizontal fonts keep
        // the default VerticalWidths.
        if (record.vertical)
            record.vertical_widths =
                VerticalWidths(qpdf::get(cid_font, "/DW2"), qpdf::get(cid_font, "/W2"));
        return record;
    }
    // Type3 glyph space maps to text space through /FontMatrix.
    double x_scale = 1.0, y_scale = 1.0;
    // /FontMatrix entries a and d times 1000 turn glyph-space units into thousandths of text
    // space: [0.01 0 0 0.01 0 0] gives scale 10, so a /Widths entry of 50 becomes 500.
    if (subtype == "/Type3") {
        record.type3 = true;
        auto fm = qpdf::items(qpdf::get(font, "/FontMatrix"));
        // All six entries must be numbers; otherwise both scales stay 1.
        bool usable = fm.size() == 6;
        for (auto &v : fm) usable = usable && qpdf::number_of(v).has_value();
        if (usable) {
            x_scale = *qpdf::number_of(fm[0]) * 1000.0;
            y_scale = *qpdf::number_of(fm[3]) * 1000.0;
        }
        // Descriptor values are in glyph space and are scaled; a zero or missing value takes the
        // unscaled fallback.
        if (has_descriptor) {
            double a = qpdf::number_of(qpdf::get(desc, "/Ascent")).value_or(0.0);
            double d = qpdf::number_of(qpdf::get(desc, "/Descent")).value_or(0.0);
            record.ascent = a != 0.0 ? a * y_scale : kFallbackAscent;
            record.descent = d != 0.0 ? d * y_scale : kFallbackDescent;
        } else {
            // Without a descriptor, the /FontBBox y extent gives the larger y as ascent; e.g. bbox
            // [0 -10 60 80] at y_scale 10 gives 800 and -100. A degenerate or short box keeps the
            // fallbacks.
            auto bbox = qpdf::items(qpdf::get(font, "/FontBBox"));
            if (bbox.size() == 4) {
                auto y0 = qpdf::number_of(bbox[1]), y1 = qpdf::number_of(bbox[3]);
                if (y0 && y1 && *y1 != *y0) {
                    record.ascent = std::max(*y0, *y1) * y_scale;
                    record.descent = std::min(*y0, *y1) * y_scale;
                }
            }
        }
    }
    // Read before the GBK test because the GBK width table is built from these widths.
    auto simple = qpdf::read_simple_widths(font);
    Object encoding = qpdf::get(font, "/Encoding");
    std::string base_name = qpdf::name_of(base);
    // A simple non-Type3 font with a descriptor, named /WinAnsiEncoding and a base name
    // gbk_font_name accepts (without its slash) is read as GBK.
    if (subtype != "/Type3" && has_descriptor && encoding.isName() &&
        encoding.getName() == "/WinAnsiEncoding" && !base_name.empty() &&
        qpdf::gbk_font_name(base_name.substr(1))) {
        record.gbk = true;
        // If the GBK-EUC-H table is unknown the ranges stay empty, and next_code then reads two
        // bytes per code.
        record.code_ranges = cmaps::code_space("GBK-EUC-H").value_or(std::vector<CodeRange>{});
        // Each run pairs code run.code + k with CID run.cid + k; only codes whose CID gets a width
        // enter the table.
        for (const qpdf::GbkRun &run : qpdf::kGbkRuns)
            for (unsigned k = 0; k < run.count; ++k)
                if (auto w = qpdf::gbk_cid_width(simple, run.cid + k))
                    record.gbk_widths[run.code + k] = *w;
        // gbk_missing is /MissingWidth rounded to a whole number when finite and below 1e6 in
        // size, e.g. 499.5 becomes 500; otherwise it stays 0.
        auto missing = qpdf::number_of(qpdf::get(desc, "/MissingWidth"));
        if (missing && std::isfinite(*missing) && std::fabs(*missing) < 1e6)
            record.gbk_missing = std::floor(*missing + 0.5);
    }
    record.first = simple.first;
    record.widths = std::move(simple.widths);
    // Only Type3 fonts have a scale other than 1 here.
    for (double &w : record.widths) w *= x_scale;
    if (!record.widths.empty()) {
        // Codes outside /Widths measure /MissingWidth (0 when not given).
        record.default_width =
            has_descriptor
                ? qpdf::number_of(qpdf::get(desc, "/MissingWidth")).value_or(0.0) * x_scale
                : 0.0;
        return record;
    }
    // With no /Widths, the default comes from /MissingWidth, or 500 when it is absent or there is
    // no descriptor.
    if (has_descriptor)
        record.default_width = as_float(qpdf::get(desc, "/MissingWidth"), kFallbackWidth);
    // Looked up even with a descriptor; simple_advance prefers the standard table over the default
    // width.
    record.standard = standard_metrics(qpdf::name_of(base));
    // The standard face's AFM extent only replaces the fallbacks when no descriptor gave an
    // extent.
    if (record.standard && !has_descriptor) {
        record.ascent = record.standard->ascent;
        record.descent = record.standard->descent;
    }
    return record;
}

}  // namespace

// The band starts as the measuring extent and is adjusted below; Type3 fonts keep it as it is.
Font read_font(Object font) {
    Font record = read_record(font);
    record.band_ascent = record.ascent;
    record.band_descent = record.descent;
    if (qpdf::name_of(qpdf::get(font, "/Subtype")) == "/Type3") return record;
    Object desc = qpdf::font_descriptor(font);
    if (desc.isDictionary()) {
        // A descriptor whose /Ascent is present and not above 0 gets the fixed band 800/-200
        // whatever its descent says; a missing /Ascent takes the next branch.
        if (auto a = qpdf::number_of(qpdf::get(desc, "/Ascent")); a && *a <= 0.0) {
            record.band_ascent = 800.0;
            record.band_descent = -200.0;
        } else if (record.band_descent > 0.0) {
            // MuPDF turns a descent given as a positive number downwards: a
            // band that stops above the baseline would keep, beside a turned
            // line, glyphs MuPDF erases.
            record.band_descent = -record.band_descent;
        }
    } else if (auto band = base14::band_of_alias(base14::alias_of(record.basefont))) {
        record.band_ascent = band->ascender * 1000.0;
        record.band_descent = band->descender * 1000.0;
    }
    return record;
}

}  // namespace pagora::form_scrub
