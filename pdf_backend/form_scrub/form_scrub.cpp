/*
 * Removes what falls inside given rectangles from a page's content and from the form XObjects that
 * content draws: glyphs, painted paths and images. rewrite_page builds a Walker over the page's
 * resources, and Walker::walk parses each stream (cached by object identity) while tracking the
 * CTM and text state through q/Q, cm and text operators. Each shown glyph is measured with a Font
 * record cached per font object; show operators with hit glyphs become TJ arrays, hit path paints
 * become "n", and covered images are dropped. Forms are walked recursively, each walk memoised by
 * its state, and changed forms are cloned under fresh names. The public document functions parse
 * saved bytes, edit chosen pages and write the document anew.
 */
#include "form_scrub/form_scrub.h"

#include "form_scrub/cmaps.h"
#include "support/content_scan.h"
#include "support/page_tree.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

namespace pagora::form_scrub {

namespace {

// Path construction operators are held back until the painting operator decides whether the path
// is drawn.
const std::set<std::string> kPathBuild = {"m", "l", "c", "v", "y", "re", "h"};
// A clip operator marks the pending path so that its paint is never dropped.
const std::set<std::string> kClip = {"W", "W*"};
const std::set<std::string> kPathPaint = {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*"};

// The four operators that show text: Tj, TJ, ' and ".
bool is_show(const std::string &op) { return op == "Tj" || op == "TJ" || op == "'" || op == "\""; }

}  // namespace

// --- geometry -------------------------------------------------------------------------

Matrix concat(const Matrix &a, const Matrix &b) {
    // Row-vector product a then b: a point p maps to p·a·b. So concat(translate(tx, ty), line)
    // moves within the line's own space, and concat(matrix, ctm) carries text space to device
    // space.
    return {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
            a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
}

std::pair<double, double> apply(const Matrix &m, double x, double y) {
    // x' = a·x + c·y + e and y' = b·x + d·y + f.
    return {(m[0] * x + m[2] * y) + m[4], (m[1] * x + m[3] * y) + m[5]};
}

// Intervals are closed, so a box sharing only an edge with a rectangle counts; rectangles are read
// as [x0, y0, x1, y1] with x0 ≤ x1 and y0 ≤ y1.
bool touches(double left, double bottom, double right, double top, const std::vector<Rect> &rects) {
    for (auto &r : rects)
        if (left <= r[2] && right >= r[0] && bottom <= r[3] && top >= r[1]) return true;
    return false;
}

namespace {

// Whether the box [left, right] x [bottom, top] mapped by `m` touches a
// rectangle: its mapped corners' bounds are tested.
bool box_touches(const Matrix &m, double left, double bottom, double right, double top,
                 const std::vector<Rect> &rects) {
    // A rotated or skewed glyph is tested by the axis-aligned bounds of its four mapped corners,
    // which may cover more than the glyph.
    std::pair<double, double> corners[] = {apply(m, left, bottom), apply(m, left, top),
                                           apply(m, right, bottom), apply(m, right, top)};
    double x0 = corners[0].first, x1 = x0, y0 = corners[0].second, y1 = y0;
    for (auto &[x, y] : corners) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    return touches(x0, y0, x1, y1, rects);
}

}  // namespace

bool hits(const Matrix &m, double width, double ascent, double descent,
          const std::vector<Rect> &rects) {
    // With no rectangles nothing is hit, whatever the flags.
    if (rects.empty()) return false;
    // A box taller than twice the tolerance loses the tolerance at top and bottom, so a rectangle
    // grazing the next line does not take the glyph; a shorter box is kept whole so it never turns
    // inside out.
    if (ascent - descent > 2 * kHitToleranceEm) {
        ascent -= kHitToleranceEm;
        descent += kHitToleranceEm;
    }
    // The box runs from the pen (x = 0) to the glyph's width, and from descent to ascent.
    return box_touches(m, 0.0, descent, width, ascent, rects);
}

bool hits_core(const Matrix &m, double width, double ascent, double descent,
               const std::vector<Rect> &rects) {
    if (rects.empty()) return false;
    // Only the glyph's core counts: each side is inset by kCoreMargin of the width horizontally
    // and of the height vertically, so a rectangle must reach past the margins.
    double dx = kCoreMargin * width, dy = kCoreMargin * (ascent - descent);
    return box_touches(m, dx, descent + dy, width - dx, ascent - dy, rects);
}

// --- instruction helpers ----------------------------------------------------------------

bool is_form(Object o) {
    // Only streams qualify; a dictionary with /Subtype /Form that is not a stream is neither a
    // form nor an image.
    return o.isStream() && qpdf::name_of(qpdf::get(o, "/Subtype")) == "/Form";
}
bool is_image(Object o) {
    return o.isStream() && qpdf::name_of(qpdf::get(o, "/Subtype")) == "/Image";
}

// A non-number operand yields the fallback.
double as_float(Object o, double fallback) {
    auto v = qpdf::number_of(o);
    return v ? *v : fallback;
}

// Gives the device-space points a path operator names, control points included. Their bounds
// enclose any curve drawn, so a path box is never smaller than the painted shape.
std::vector<std::pair<double, double>> path_points(const std::string &op,
                                                   const std::vector<Object> &operands,
                                                   const Matrix &ctm) {
    std::vector<double> v;
    v.reserve(operands.size());
    for (auto &o : operands) v.push_back(as_float(o));
    std::vector<std::pair<double, double>> pts;
    if (op == "m" || op == "l") {
        // Too few operands give no points, and "h" gives none at all.
        if (v.size() >= 2) pts = {{v[0], v[1]}};
    } else if (op == "c") {
        if (v.size() >= 6) pts = {{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}};
    } else if (op == "v" || op == "y") {
        if (v.size() >= 4) pts = {{v[0], v[1]}, {v[2], v[3]}};
    } else if (op == "re") {
        // "re" contributes all four corners, so a negative width or height still yields correct
        // bounds.
        if (v.size() >= 4)
            pts = {
                {v[0], v[1]}, {v[0] + v[2], v[1]}, {v[0] + v[2], v[1] + v[3]}, {v[0], v[1] + v[3]}};
    }
    // Points go through the CTM current when the operator was met, so a later cm does not move
    // them.
    for (auto &p : pts) p = apply(ctm, p.first, p.second);
    return pts;
}

namespace {

std::string fixed(double x, int decimals) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s.empty()) s = "0";
    return s;
}

}  // namespace

// Non-finite values and values within 1e-9 of zero print as "0", e.g. 1e-12 gives "0".
std::string number_text(double x) {
    if (!std::isfinite(x) || std::fabs(x) < 1e-9) x = 0.0;
    return fixed(x, 6);
}

Object number(double value) { return qpdf::number_from_text(number_text(value)); }

// Content-stream numbers for cover rectangles, at four decimals; non-finite values give "0".
std::string number_bytes(double value) {
    if (!std::isfinite(value)) return "0";
    return fixed(value, 4);
}

// --- fonts --------------------------------------------------------------------------------

namespace {

// The CID a composite font's code shows; nullopt when its CMap's tables are
// not carried.
std::optional<long long> cid_of(const Font &font, long long code) {
    // Unknown CIDs give nullopt so the caller measures the default width.
    if (font.cids == Font::Cids::unknown) return std::nullopt;
    // Identity: the code is the CID.
    if (font.cids == Font::Cids::identity) return code;
    // The first mapping holding the code wins; a code no mapping holds shows CID 0.
    for (auto &m : font.cid_map)
        if (code >= m.low && code <= m.high) return m.cid + (code - m.low);
    return 0;  // unmapped codes show CID 0
}

}  // namespace

// Composite fonts: the CID's /W width, else the default (/DW). Simple fonts: the /Widths entry
// (NaN skipped), then the standard-14 table, then the default width.
double Font::width(long long code) const {
    if (two_byte) {
        auto cid = cid_of(*this, code);
        if (!cid) return default_width;
        return cid_widths.width(*cid).value_or(default_width);
    }
    long long index = code - first;
    if (index >= 0 && index < (long long)widths.size() && !std::isnan(widths[size_t(index)]))
        return widths[size_t(index)];
    if (standard)
        if (auto w = standard->advance(code)) return *w;
    return default_width;
}

VerticalMetric Font::vertical_metric(long long code, double w0) const {
    // Simple fonts and unknown CIDs get the fallback metric derived from w0 alone.
    auto cid = two_byte ? cid_of(*this, code) : std::nullopt;
    return cid ? vertical_widths.metric(*cid, w0) : vertical_widths.fallback(w0);
}

// `pos` must not exceed data.size(). Simple fonts read one byte per code; composite fonts with no
// ranges read two, and return 0 on a lone trailing byte.
size_t Font::next_code(std::string_view data, size_t pos, long long &code) const {
    size_t left = data.size() - pos;
    auto byte = [&](size_t i) { return uint8_t(data[pos + i]); };
    if (!two_byte) {
        if (left < 1) return 0;
        code = byte(0);
        return 1;
    }
    if (code_ranges.empty()) {
        if (left < 2) return 0;
        code = (byte(0) << 8) | byte(1);
        return 2;
    }
    // The shortest full match wins; while some longer range still matches
    // the bytes read so far, read on. Bytes no range can start are one code.
    for (size_t n = 1; n <= 4; ++n) {
        if (n > left) return 0;  // a longer code is cut off at the end
        bool partial = false;
        for (auto &r : code_ranges) {
            bool inside = true;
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
        if (!partial) {
            code = 0;
            for (size_t i = 0; i < n; ++i) code = (code << 8) | byte(i);
            return n;
        }
    }
    // Reached only when a range claims more than four bytes and still matches the first four.
    code = 0;
    for (size_t i = 0; i < 4; ++i) code = (code << 8) | byte(i);
    return 4;
}

// "/ABCDEF+Arial" gives "Arial"; a '+' past the eighth character, as in "/LongFontName+X", is
// kept.
std::string normalise_base_font(const std::string &name) {
    std::string s = name;
    size_t start = s.find_first_not_of('/');
    s = start == std::string::npos ? std::string() : s.substr(start);
    size_t plus = s.substr(0, 8).find('+');
    if (plus != std::string::npos) return s.substr(s.rfind('+') + 1);
    return s;
}

// Cuts at the last '+' anywhere in the name before looking up the standard-14 face.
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
    // Inherited ranges land before or between the CMap's own, in the order /UseCMap and usecmap
    // are met.
    std::vector<CodeRange> ranges;
    // Searched first-match, so an entry added earlier wins over a later overlapping one.
    std::vector<CidMapping> mapping;
    bool identity = false;
    bool unknown = false;
    bool vertical = false;  // writing mode 1
};

// True for names ending in "-V"; "-V" alone is too short to count.
bool vertical_name(const std::string &name) {
    return name.size() > 2 && name.compare(name.size() - 2, 2, "-V") == 0;
}

// Identity CMaps have no ranges, so next_code reads two bytes per code; other known names give
// their code space with CIDs marked unknown; an unknown name gives nullopt.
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

// Size follows the low string up to four bytes; missing high bytes pad with 0xFF. E.g. <8140>
// <FEFE> gives size 2.
CodeRange code_range(const std::string &low, const std::string &high) {
    CodeRange r;
    r.size = int(std::min<size_t>(4, low.size()));
    for (int i = 0; i < r.size; ++i) {
        r.low[i] = uint8_t(low[i]);
        r.high[i] = i < (int)high.size() ? uint8_t(high[i]) : 0xFF;
    }
    return r;
}

// Big-endian over at most four bytes, e.g. "\x81\x40" gives 0x8140.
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
    // Depth 0 is the font's own CMap; chains deeper than four used CMaps are cut off and simply
    // not inherited.
    if (depth > 4) return std::nullopt;
    auto data = qpdf::stream_data(stream);
    QPDF *owner = stream.getOwningQPDF();
    if (!data || !owner) return std::nullopt;
    auto parsed = qpdf::parse_stream(stream);
    if (!parsed) return std::nullopt;
    CMapInfo info;
    Object use = qpdf::get(stream, "/UseCMap");
    // Merges a used CMap: its ranges and mappings are appended, and its identity, unknown and
    // vertical flags OR into this CMap's.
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
    if (!use.isNull()) inherit(use);
    // The CMap's own writing mode, from its dictionary or its program, wins
    // over the one it uses.
    std::optional<bool> wmode;
    // The dictionary's /WMode is read first, so a "def" of /WMode in the program replaces it; the
    // last one wins.
    if (auto mode = qpdf::number_of(qpdf::get(stream, "/WMode"))) wmode = *mode == 1.0;
    for (auto &in : *parsed) {
        auto &ops = in.operands;
        if (in.op == "def" && ops.size() == 2 && qpdf::name_of(ops[0]) == "/WMode") {
            if (auto mode = qpdf::number_of(ops[1])) wmode = *mode == 1.0;
        } else if (in.op == "usecmap" && !ops.empty()) {
            inherit(ops.back());
        } else if (in.op == "endcodespacerange") {
            // String pairs only; a trailing odd operand is ignored.
            for (size_t i = 0; i + 1 < ops.size(); i += 2)
                if (ops[i].isString() && ops[i + 1].isString())
                    info.ranges.push_back(
                        code_range(ops[i].getStringValue(), ops[i + 1].getStringValue()));
        } else if (in.op == "endcidrange") {
            // Triples of low code, high code and first CID; a triple with a malformed CID is
            // skipped.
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
    // An explicit writing mode beats anything inherited from a used CMap.
    if (wmode) info.vertical = *wmode;
    return info;
}

}  // namespace

// Reads the same record as the font loader: descriptor extent, then a Type0 branch via the CMap
// and first descendant, or a Type3/simple branch via /Widths, the standard table and
// /MissingWidth. Here a zero ascent and a zero descent each fall back on their own.
Font read_font(Object font) {
    Font record;
    std::string subtype = qpdf::name_of(qpdf::get(font, "/Subtype"));
    Object base = qpdf::get(font, "/BaseFont");
    record.basefont = normalise_base_font(qpdf::name_of(base));
    Object desc = qpdf::font_descriptor(font);
    bool has_descriptor = desc.isDictionary();
    if (has_descriptor) {
        double a = as_float(qpdf::get(desc, "/Ascent"), kFallbackAscent);
        double d = as_float(qpdf::get(desc, "/Descent"), kFallbackDescent);
        record.ascent = a != 0.0 ? a : kFallbackAscent;
        record.descent = d != 0.0 ? d : kFallbackDescent;
    }
    if (subtype == "/Type0") {
        record.two_byte = true;
        // 1000 stays the default width when no descendant gives /DW.
        record.default_width = 1000.0;
        Object encoding = qpdf::get(font, "/Encoding");
        std::optional<CMapInfo> cmap;
        if (encoding.isName())
            cmap = predefined_cmap(encoding.getName());
        else if (encoding.isStream())
            cmap = embedded_cmap(encoding, 0);
        if (cmap) {
            record.vertical = cmap->vertical;
            record.code_ranges = cmap->ranges;
            if (!cmap->mapping.empty()) {
                record.cids = Font::Cids::mapped;
                record.cid_map = cmap->mapping;
            } else if (cmap->unknown && !cmap->identity) {
                record.cids = Font::Cids::unknown;
            }
        }
        auto descendants = qpdf::items(qpdf::get(font, "/DescendantFonts"));
        // A missing or non-dictionary first descendant leaves every code at the default width.
        if (descendants.empty() || !qpdf::dict_of(descendants[0]).isDictionary()) return record;
        Object cid_font = descendants[0];
        record.default_width = as_float(qpdf::get(cid_font, "/DW"), 1000.0);
        record.cid_widths = qpdf::CidWidths(qpdf::get(cid_font, "/W"));
        if (record.vertical)
            record.vertical_widths =
                VerticalWidths(qpdf::get(cid_font, "/DW2"), qpdf::get(cid_font, "/W2"));
        return record;
    }
    // Type3 glyph space maps to text space through /FontMatrix.
    double x_scale = 1.0, y_scale = 1.0;
    // Type3 glyph units are scaled to thousandths by /FontMatrix a and d times 1000: [0.01 0 0
    // 0.01 0 0] gives scale 10.
    if (subtype == "/Type3") {
        auto fm = qpdf::items(qpdf::get(font, "/FontMatrix"));
        bool usable = fm.size() == 6;
        for (auto &v : fm) usable = usable && qpdf::number_of(v).has_value();
        if (usable) {
            x_scale = *qpdf::number_of(fm[0]) * 1000.0;
            y_scale = *qpdf::number_of(fm[3]) * 1000.0;
        }
        if (has_descriptor) {
            double a = qpdf::number_of(qpdf::get(desc, "/Ascent")).value_or(0.0);
            double d = qpdf::number_of(qpdf::get(desc, "/Descent")).value_or(0.0);
            record.ascent = a != 0.0 ? a * y_scale : kFallbackAscent;
            record.descent = d != 0.0 ? d * y_scale : kFallbackDescent;
        } else {
            // Without a descriptor, the larger bbox y is the ascent; a degenerate or malformed box
            // keeps the fallbacks.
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
    auto simple = qpdf::read_simple_widths(font);
    record.first = simple.first;
    record.widths = std::move(simple.widths);
    for (double &w : record.widths) w *= x_scale;
    // With /Widths, codes outside the array measure /MissingWidth scaled, or 0.
    if (!record.widths.empty()) {
        // Codes outside /Widths measure /MissingWidth (0 when not given).
        record.default_width =
            has_descriptor
                ? qpdf::number_of(qpdf::get(desc, "/MissingWidth")).value_or(0.0) * x_scale
                : 0.0;
        return record;
    }
    if (has_descriptor)
        record.default_width = as_float(qpdf::get(desc, "/MissingWidth"), kFallbackWidth);
    // Only fonts without /Widths reach here; the standard table then precedes the default width in
    // Font::width.
    record.standard = standard_metrics(qpdf::name_of(base));
    if (record.standard && !has_descriptor) {
        record.ascent = record.standard->ascent;
        record.descent = record.standard->descent;
    }
    return record;
}

// --- text state --------------------------------------------------------------------------

void set_text_state(const std::string &op, const Instruction &in, Text &state) {
    // Only called for Tc, Tw, Tz, TL and Ts; the last branch is Ts. A missing operand sets 0, and
    // Tz is a percentage: "50 Tz" gives hscale 0.5.
    double value = in.operands.empty() ? 0.0 : as_float(in.operands[0]);
    if (op == "Tc")
        state.char_space = value;
    else if (op == "Tw")
        state.word_space = value;
    else if (op == "Tz")
        state.hscale = value / 100.0;
    else if (op == "TL")
        state.leading = value;
    else
        state.rise = value;
}

// T* moves the line start down by the leading. Td translates within the line's space. TD does the
// same and sets leading to -ty, so "0 -14 TD" gives leading 14. Tm replaces the line matrix
// outright.
void move_text(const std::string &op, const Instruction &in, Text &state) {
    auto &o = in.operands;
    if (op == "T*") {
        state.line = concat({1, 0, 0, 1, 0, -state.leading}, state.line);
    } else if (op == "Tm" && o.size() == 6) {
        state.line = {as_float(o[0]), as_float(o[1]), as_float(o[2]),
                      as_float(o[3]), as_float(o[4]), as_float(o[5])};
    } else if ((op == "Td" || op == "TD") && o.size() == 2) {
        double tx = as_float(o[0]), ty = as_float(o[1]);
        if (op == "TD") state.leading = -ty;
        state.line = concat({1, 0, 0, 1, tx, ty}, state.line);
    }
    // Every line-moving operator starts the text matrix anew at the line start, even one whose
    // operands were malformed.
    state.matrix = state.line;
}

void advance(Text &state, double shift) {
    // Moves the pen along the text space's x axis by `shift` text-space units.
    state.matrix = concat({1, 0, 0, 1, shift, 0}, state.matrix);
}

// --- the walker --------------------------------------------------------------------------

LimitExceeded::LimitExceeded()
    : std::runtime_error("content too complex: more than " +
                         std::to_string(kMaxWalkedInstructions) + " instructions on one page") {}

// Per-rectangle modes are fixed once here, since options_ does not change while the walker lives.
Walker::Walker(QPDF &pdf, Options options, Object page_resources)
    : pdf_(pdf), options_(std::move(options)), page_resources_(page_resources) {
    modes_ = modes();
}

// Each rectangle gets a (line-art mode, image mode) pair: the caller's list when its length
// matches the rectangles, otherwise the global graphics and image modes for every one.
std::vector<std::pair<int, int>> Walker::modes() const {
    if (options_.modes && options_.modes->size() == options_.rects.size()) return *options_.modes;
    return std::vector<std::pair<int, int>>(options_.rects.size(),
                                            {options_.graphics, options_.images});
}

// Fonts are read once per font object and shared via shared_ptr, so a Text holding one keeps it
// alive after the cache. A missing /Font table, name or non-dictionary entry gives nullptr, and
// show then measures with fallbacks.
std::shared_ptr<const Font> Walker::metrics(Object resources, const std::string &name) {
    if (!resources.isDictionary()) return nullptr;
    Object table = qpdf::get(resources, "/Font");
    if (!table.isDictionary()) return nullptr;
    Object font = table.getKey(name);
    // A font entry that is no dictionary counts as absent.
    if (!font.isDictionary()) return nullptr;
    auto key = qpdf::identity(font);
    // An indirect object, identified by its object number and generation, is cached by that
    // identity.
    if (key.first != 0) {
        auto found = fonts_.find(key);
        if (found != fonts_.end()) return found->second;
        auto record = std::make_shared<const Font>(read_font(font));
        fonts_[key] = record;
        return record;
    }
    // Direct font dictionaries are keyed by the object they are.
    const void *id = font.getObjectPtr();
    auto found = direct_fonts_.find(id);
    if (found != direct_fonts_.end()) return found->second;
    auto record = std::make_shared<const Font>(read_font(font));
    direct_fonts_[id] = record;
    pinned_.push_back(font);  // the key stays this object's while the walker lives
    return record;
}

// A /Contents array may draw the same streams many times: each stream is
// parsed once and the pieces are joined, as many as the walk may visit. A
// piece that does not read alone (an instruction across two streams, a
// direct stream) sends the array to the parse of its joined bytes.
std::shared_ptr<const Instructions> Walker::parsed_pieces(Object contents) {
    // Non-stream entries are skipped. The join is checked against the instruction limit as it
    // grows and throws LimitExceeded once it would pass it.
    auto joined = std::make_shared<Instructions>();
    for (auto &piece : contents.getArrayAsVector()) {
        if (!piece.isStream()) continue;
        auto key = qpdf::identity(piece);
        // A direct stream has no identity to cache by, so the whole array goes to the joined
        // parse.
        if (key.first == 0) return nullptr;
        auto found = pieces_.find(key);
        if (found == pieces_.end()) {
            auto list = qpdf::parse_piece(piece);
            ++stats_.streams_parsed;
            // A piece that fails to parse alone is cached as null, so every later array holding it
            // falls back at once without parsing it again.
            auto one = list ? std::make_shared<const Instructions>(std::move(*list)) : nullptr;
            found = pieces_.emplace(key, std::move(one)).first;
        }
        if (!found->second) return nullptr;
        if (joined->size() + found->second->size() > options_.limit) throw LimitExceeded();
        joined->insert(joined->end(), found->second->begin(), found->second->end());
    }
    return joined;
}

// Arrays try the per-piece path first. Streams with an object identity are cached, including a
// failed parse stored as null, so they are parsed at most once. Direct streams and arrays that
// fall back are parsed on each call.
std::shared_ptr<const Instructions> Walker::parsed(Object stream) {
    if (stream.isArray())
        if (auto joined = parsed_pieces(stream)) return joined;
    auto key = qpdf::identity(stream);
    if (key.first != 0 && stream.isStream()) {
        auto found = parsed_.find(key);
        if (found != parsed_.end()) return found->second;
    }
    auto list = qpdf::parse_contents(pdf_, stream);
    ++stats_.streams_parsed;
    std::shared_ptr<const Instructions> result =
        list ? std::make_shared<const Instructions>(std::move(*list)) : nullptr;
    if (key.first != 0 && stream.isStream()) parsed_[key] = result;
    return result;
}

// A path with no points gives no box and is kept. kLineArtNone rectangles never drop.
// kLineArtRemoveIfCovered drops only a box lying wholly inside the rectangle. Other modes drop on
// any overlap with area: rectangle [0,0,10,10] and box [10,0,20,5] share only an edge and do not
// drop.
bool Walker::drop_path(const std::optional<Rect> &box) const {
    if (!box) return false;
    auto [left, bottom, right, top] = *box;
    for (size_t i = 0; i < options_.rects.size(); ++i) {
        auto &r = options_.rects[i];
        int mode = modes_[i].first;
        if (mode == kLineArtNone) continue;
        if (mode == kLineArtRemoveIfCovered) {
            if (r[0] <= left && r[1] <= bottom && r[2] >= right && r[3] >= top) return true;
            continue;
        }
        if (!(right <= r[0] || left >= r[2] || top <= r[1] || bottom >= r[3])) return true;
    }
    return false;
}

// An image fills the unit square of its CTM, so the square's mapped bounds are tested. Only
// rectangles in kImageRemove mode that cover those bounds fully remove the image.
bool Walker::drop_image(const Matrix &ctm) const {
    std::pair<double, double> c[] = {apply(ctm, 0, 0), apply(ctm, 0, 1), apply(ctm, 1, 0),
                                     apply(ctm, 1, 1)};
    double left = c[0].first, right = left, bottom = c[0].second, top = bottom;
    for (auto &[x, y] : c) {
        left = std::min(left, x);
        right = std::max(right, x);
        bottom = std::min(bottom, y);
        top = std::max(top, y);
    }
    for (size_t i = 0; i < options_.rects.size(); ++i) {
        if (modes_[i].second != kImageRemove) continue;
        auto &r = options_.rects[i];
        if (r[0] <= left && r[1] <= bottom && r[2] >= right && r[3] >= top) return true;
    }
    return false;
}

// Keep runs only apply to page-level text in a font with a base name. A run matches the same base
// font at a size within 0.05 whose origin lies within 0.5 in each direction of the render origin.
const KeepRun *Walker::own_run(const Text &state, const Matrix &render) const {
    if (state.in_form || options_.keep_runs.empty() || !state.font) return nullptr;
    const std::string &base = state.font->basefont;
    if (base.empty()) return nullptr;
    double x = render[4], y = render[5];
    for (auto &run : options_.keep_runs) {
        if (run.basefont != base) continue;
        if (std::fabs(state.size - run.size) > 0.05) continue;
        if (std::fabs(x - run.x) <= 0.5 && std::fabs(y - run.y) <= 0.5) return &run;
    }
    return nullptr;
}

namespace {

struct ShowItem {
    // True for a shown code; false for a TJ number.
    bool glyph;
    // The code's bytes exactly as they stood in the string; empty for a TJ number.
    std::string raw;
    // The displacement in text-space units: a glyph's advance with spacing, or a TJ number
    // converted by the unit.
    double advance;
    // Whether the glyph is written back; TJ numbers are always true but still go through the
    // pending displacement.
    bool keep;
};

// `scale` turns a displacement into thousandths of the text unit a "TJ"
// number counts in.
Instruction rebuild(const std::vector<ShowItem> &items, double scale) {
    // Runs of kept glyph bytes merge into one string. Everything between them (dropped glyphs and
    // TJ numbers) sums into one number, -pending·1000/scale, so the pen lands where it did. With
    // size 12, hscale 1 and a dropped advance of 6, the number is -500; a TJ number of -250 at
    // unit 10 shifts 2.5 and comes back as -250. A zero or non-finite scale writes no numbers at
    // all.
    bool usable = scale != 0.0 && std::isfinite(scale);
    std::vector<Object> elements;
    std::string buffer;
    double pending = 0.0;
    auto flush = [&] {
        if (pending != 0.0 && usable) elements.push_back(number(-pending * 1000.0 / scale));
        pending = 0.0;
    };
    for (auto &item : items) {
        if (item.glyph && item.keep) {
            flush();
            buffer += item.raw;
        } else {
            if (!buffer.empty()) {
                elements.push_back(Object::newString(buffer));
                buffer.clear();
            }
            pending += item.advance;
        }
    }
    if (!buffer.empty()) elements.push_back(Object::newString(buffer));
    // The trailing displacement is written too, so text shown after this TJ keeps its place.
    flush();
    return Instruction("TJ", {Object::newArray(elements)});
}

}  // namespace

std::optional<Instructions> Walker::show(const Instruction &in, Text &state, const Matrix &ctm) {
    const std::string &op = in.op;
    auto &operands = in.operands;
    Instructions prefix;
    std::vector<Object> payload;
    // The " operator sets Tw and Tc and moves to the next line, so the replacement must re-emit
    // those as separate operators before the TJ.
    if (op == "\"" && operands.size() == 3) {
        double word = as_float(operands[0]), chr = as_float(operands[1]);
        state.word_space = word;
        state.char_space = chr;
        state.line = concat({1, 0, 0, 1, 0, -state.leading}, state.line);
        state.matrix = state.line;
        prefix.emplace_back("Tw", std::vector<Object>{number(word)});
        prefix.emplace_back("Tc", std::vector<Object>{number(chr)});
        prefix.emplace_back("T*");
        payload = {operands[2]};
    } else if (op == "'" && !operands.empty()) {
        state.line = concat({1, 0, 0, 1, 0, -state.leading}, state.line);
        state.matrix = state.line;
        prefix.emplace_back("T*");
        payload = {operands[0]};
    } else if (op == "TJ" && !operands.empty()) {
        // An operand that is no array lays out nothing.
        payload = qpdf::items(operands[0]);
    } else if (!operands.empty()) {
        payload = {operands[0]};
    } else {
        // A show without operands draws nothing and stays as written.
        return std::nullopt;
    }

    std::vector<ShowItem> items;
    size_t dropped = 0, glyphs = 0;
    double extent = 0.0;
    const KeepRun *own = nullptr;
    bool own_tested = false;
    Matrix render = kIdentity;
    const Font *font = state.font.get();
    // In a vertical font displacements run down the text space's y axis and
    // carry no horizontal scaling.
    bool vertical = font && font->vertical;
    // E.g. size 12 with hscale 0.9 gives a unit of 10.8 for horizontal text, while vertical text
    // uses 12.
    double unit = vertical ? state.size : state.size * state.hscale;
    auto move = [&](double shift) {
        if (vertical)
            state.matrix = concat({1, 0, 0, 1, 0, shift}, state.matrix);
        else
            advance(state, shift);
    };
    for (auto &element : payload) {
        if (auto n = qpdf::number_of(element)) {
            // TJ numbers move against the writing direction: -120 at unit 10 shifts the pen +1.2.
            double shift = -*n / 1000.0 * unit;
            move(shift);
            items.push_back({false, {}, shift, true});
            continue;
        }
        if (!element.isString()) continue;  // nothing a viewer would draw
        std::string data = element.getStringValue();
        size_t index = 0;
        while (index < data.size()) {
            long long code = 0;
            size_t step = 1;
            // Without a font, each byte is a code measured by the fallback width and extent.
            if (font)
                step = font->next_code(data, index, code);
            else
                code = uint8_t(data[index]);
            // Bytes that cannot complete a code stop the string; they enter no item and so are
            // absent from any rebuilt array.
            if (step == 0) break;
            std::string raw = data.substr(index, step);
            index += step;
            double width = font ? font->width(code) : kFallbackWidth;
            double ascent = font ? font->ascent : kFallbackAscent;
            double descent = font ? font->descent : kFallbackDescent;
            // Word spacing only applies to the single-byte code 32; in a two-byte font, code
            // 0x0020 gets character spacing alone.
            bool space = step == 1 && code == 32;
            double spacing = state.char_space + (space ? state.word_space : 0.0);
            // E.g. width 500, size 10, Tc 1, Tw 0 and hscale 1 give (5 + 1)·1 = 6 text-space
            // units.
            double adv = (width / 1000.0 * state.size + spacing) * state.hscale;
            // The text rendering matrix: [size·hscale 0 0 size 0 rise] × text matrix × CTM. Glyph
            // boxes are then given in ems, hence the division by 1000 below.
            render = concat({state.size * state.hscale, 0, 0, state.size, 0, state.rise},
                            concat(state.matrix, ctm));
            // The glyph box: from the pen in horizontal writing; in vertical
            // writing the glyph's origin lies at the pen less its position
            // vector.
            Matrix box = render;
            if (vertical) {
                auto metric = font->vertical_metric(code, width);
                // A vertical advance is w1 scaled by size plus spacing, with no horizontal
                // scaling, and the box shifts back by the glyph's position vector.
                adv = metric.w1 / 1000.0 * state.size + spacing;
                box = concat({1, 0, 0, 1, -metric.vx / 1000.0, -metric.vy / 1000.0}, render);
            }
            // Tested once, at the first glyph, and only when no item precedes it; a TJ that opens
            // with a number never matches a keep run.
            if (!own_tested && items.empty()) {
                own = own_run(state, render);
                own_tested = true;
            }
            // The aggressive pass empties forms only: page-level text outside
            // the rectangles is never its business.
            auto *glyph_hits = options_.glyph_core ? hits_core : hits;
            // In aggressive mode every glyph inside a form is dropped; page-level glyphs still go
            // by the rectangles.
            bool hit = (options_.aggressive && state.in_form) ||
                       glyph_hits(box, width / 1000.0, ascent / 1000.0, descent / 1000.0,
                                  options_.rects) ||
                       // MuPDF's text extraction reports a vertical glyph as the em
                       // square hanging below its origin, so a rectangle drawn over
                       // that reading takes the glyph too.
                       (vertical && glyph_hits(box, 1.0, 0.0, -1.0, options_.rects));
            items.push_back({true, std::move(raw), adv, !hit});
            ++glyphs;
            extent += adv;
            if (hit) ++dropped;
            // The pen moves for dropped glyphs too, so the text state stays right whether or not
            // this show is rebuilt.
            move(adv);
        }
    }
    // No glyph hit: the original instruction stays, while the already-advanced state carries on.
    if (dropped == 0) return std::nullopt;
    if (own) {
        // The render matrix's scale per unit turns the text-space extent into device space for
        // comparison with the keep run.
        double scale = 1.0;
        if (unit != 0.0)
            scale =
                (vertical ? std::hypot(render[2], render[3]) : std::hypot(render[0], render[1])) /
                unit;
        double width = extent * scale;
        // A run with the same glyph count and a width within max(1, 2%) of the recorded one is
        // left whole; e.g. a recorded width of 100 tolerates 2.
        if ((long long)glyphs == own->count &&
            std::fabs(width - own->width) <= std::max(1.0, 0.02 * own->width))
            return std::nullopt;
    }
    Instruction rebuilt = rebuild(items, unit);
    // When every element was dropped with no usable scale the array is empty, and only the prefix
    // (T* and the spacing operators) remains.
    if (rebuilt.operands[0].getArrayNItems() > 0) prefix.push_back(std::move(rebuilt));
    return prefix;
}

namespace {

// The bytes of a key for one form walk: the same form drawn under the same
// matrix, text state, depth and path walks the same way.
std::string memo_key(std::pair<int, int> form, const Matrix &ctm, const Text &t, int depth,
                     const std::vector<std::pair<int, int>> &seen) {
    // Keys are raw bytes, so the font counts by its record's address and every number by its exact
    // bit pattern.
    std::string key;
    auto put = [&key](const void *p, size_t n) { key.append(static_cast<const char *>(p), n); };
    put(&form, sizeof form);
    put(ctm.data(), sizeof(double) * 6);
    const void *font = t.font.get();
    put(&font, sizeof font);
    double fields[] = {t.size, t.hscale, t.char_space, t.word_space, t.rise, t.leading};
    put(fields, sizeof fields);
    put(t.matrix.data(), sizeof(double) * 6);
    put(t.line.data(), sizeof(double) * 6);
    put(&t.in_form, sizeof t.in_form);
    put(&depth, sizeof depth);
    // The path of forms being drawn is part of the key, since it decides which nested draws are
    // refused as cycles.
    for (auto &s : seen) put(&s, sizeof s);
    return key;
}

// A /Matrix that is not six finite numbers gives nullopt, and the caller uses the identity.
std::optional<Matrix> form_matrix(Object form) {
    auto m = qpdf::items(qpdf::get(form, "/Matrix"));
    if (m.size() != 6) return std::nullopt;
    Matrix out;
    for (size_t i = 0; i < 6; ++i) {
        auto v = qpdf::number_of(m[i]);
        if (!v || !std::isfinite(*v)) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

}  // namespace

// The copy holds the given bytes as they are, so the source's /Filter, /DecodeParms and /Length
// are left out; every other key, /Resources and /BBox included, is shared with the source.
Object Walker::clone(Object form, const std::string *data) {
    std::string bytes;
    if (data)
        bytes = *data;
    else
        bytes = qpdf::stream_data_or_throw(form);
    Object copy = pdf_.newStream(bytes);
    Object dict = copy.getDict();
    Object source = form.getDict();
    for (auto &key : source.getKeys()) {
        if (key == "/Filter" || key == "/DecodeParms" || key == "/Length") continue;
        dict.replaceKey(key, source.getKey(key));
    }
    return copy;
}

std::optional<Object> Walker::descend(Object form, const Matrix &ctm, const Text &text, int depth,
                                      const std::vector<std::pair<int, int>> &seen,
                                      std::pair<int, int> key) {
    // The form's matrix applies before the CTM of the drawing context.
    Matrix matrix = form_matrix(form).value_or(kIdentity);
    Matrix inner_ctm = concat(matrix, ctm);
    // Outside aggressive mode, a form whose /BBox maps clear of every rectangle is not walked at
    // all; a missing or malformed /BBox means it is walked.
    if (!options_.aggressive) {
        // Nothing the form draws outside its /BBox is visible: a draw whose
        // box touches no rectangle has nothing to lose.
        auto bbox = qpdf::items(qpdf::get(form, "/BBox"));
        bool usable = bbox.size() == 4;
        double b[4] = {};
        for (size_t i = 0; usable && i < 4; ++i) {
            auto v = qpdf::number_of(bbox[i]);
            usable = v && std::isfinite(*v);
            if (usable) b[i] = *v;
        }
        if (usable) {
            std::pair<double, double> c[] = {
                apply(inner_ctm, b[0], b[1]), apply(inner_ctm, b[0], b[3]),
                apply(inner_ctm, b[2], b[1]), apply(inner_ctm, b[2], b[3])};
            double x0 = c[0].first, x1 = x0, y0 = c[0].second, y1 = y0;
            for (auto &[x, y] : c) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y),
                y1 = std::max(y1, y);
            }
            if (!touches(x0, y0, x1, y1, options_.rects)) {
                ++stats_.draws_skipped;
                return std::nullopt;
            }
        }
    }
    Object own_resources = qpdf::get(form, "/Resources");
    // A form without its own resources draws with the page's.
    Object resources = own_resources.isDictionary() ? own_resources : page_resources_;
    // A form starts with a fresh text matrix but inherits the font, size and spacing of the
    // drawing context, and is marked in_form.
    Text inner = text;
    inner.matrix = kIdentity;
    inner.line = kIdentity;
    inner.in_form = true;
    std::vector<std::pair<int, int>> path = seen;
    path.push_back(key);

    std::string memo = memo_key(key, inner_ctm, inner, depth + 1, path);
    auto found = memo_.find(memo);
    // The first walk under a given key is stored as unparsed bytes (only when changed) plus the
    // nested rewrites; later draws with the same key reuse it.
    if (found == memo_.end()) {
        Result result = walk(form, resources, inner_ctm, inner, depth + 1, path);
        Memo entry;
        if (result.instructions) entry.data = qpdf::unparse(*result.instructions);
        entry.rewrites = std::move(result.rewrites);
        found = memo_.emplace(std::move(memo), std::move(entry)).first;
    } else {
        ++stats_.walks_reused;
    }
    const Memo &walked = found->second;
    // Nothing changed inside: the caller keeps the original draw.
    if (!walked.data && walked.rewrites.empty()) return std::nullopt;
    // Only nested rewrites changed: the copy keeps the original bytes and gets new resources.
    Object copy = clone(form, walked.data ? &*walked.data : nullptr);
    if (!walked.rewrites.empty()) {
        Object own = qpdf::get(copy, "/Resources");
        Object base = own.isDictionary() ? own : page_resources_;
        // Nested rewritten forms are installed over the copy's own resources, or over the page's
        // when it has none.
        copy.getDict().replaceKey("/Resources", install(base, walked.rewrites));
    }
    return copy;
}

Object Walker::install(Object resources,
                       const std::vector<std::pair<std::string, Object>> &rewrites) {
    // Shallow copies leave the original resource and /XObject dictionaries, which other pages or
    // forms may share, as they were.
    Object base = resources.isDictionary() ? resources.shallowCopy() : Object::newDictionary();
    Object old = base.getKey("/XObject");
    Object table = old.isDictionary() ? old.shallowCopy() : Object::newDictionary();
    for (auto &[name, form] : rewrites) table.replaceKey(name, form);
    base.replaceKey("/XObject", table);
    return base;
}

namespace {

// A free name is only needed when the name is occupied; candidates "/Fm0_1", "/Fm0_2" and so on
// are tried until one is neither among this walk's rewrites nor in the /XObject table.
std::string unique_name(const std::string &name, Object resources,
                        const std::vector<std::pair<std::string, Object>> &rewrites,
                        bool occupied) {
    if (!occupied) return name;
    Object table = qpdf::get(resources, "/XObject");
    for (long long index = 1;; ++index) {
        std::string candidate = name + "_" + std::to_string(index);
        bool made = std::any_of(rewrites.begin(), rewrites.end(),
                                [&](auto &r) { return r.first == candidate; });
        if (made) continue;
        if (table.isDictionary() && table.hasKey(candidate)) continue;
        return candidate;
    }
}

Object find_xobject(Object resources, const std::string &name) {
    Object table = qpdf::get(resources, "/XObject");
    // A missing table, an empty name or a missing key all give null, which is neither form nor
    // image.
    if (!table.isDictionary() || name.empty()) return Object::newNull();
    return table.getKey(name);
}

}  // namespace

Walker::Result Walker::walk(Object stream, Object resources, const Matrix &ctm, Text text,
                            int depth, const std::vector<std::pair<int, int>> &seen) {
    Result result;
    // Content that cannot be parsed is left alone: an empty result.
    auto instructions = parsed(stream);
    if (!instructions) return result;
    ++stats_.streams_walked;
    // The limit counts instructions across all streams this walker visits, forms and memo misses
    // included, and throws before counting past it.
    if (stats_.instructions_walked + instructions->size() > options_.limit) throw LimitExceeded();
    stats_.instructions_walked += instructions->size();

    // A name drawn more than once here may walk differently at each draw, so each rewritten draw
    // of it takes its own name and undrawn uses keep the original form.
    std::map<std::string, int> uses;
    for (auto &in : *instructions)
        if (in.op == "Do" && !in.operands.empty()) ++uses[qpdf::name_of(in.operands[0])];

    content::StateStack<std::pair<Matrix, Text>> saved;
    Matrix current = ctm;
    Text state = std::move(text);
    Instructions out;
    out.reserve(instructions->size());
    bool changed = false;
    // Path operators wait here with their device-space points until a painting operator or "n"
    // decides their fate.
    Instructions pending;
    std::vector<std::pair<double, double>> points;
    bool clipped = false;

    for (auto &in : *instructions) {
        const std::string &op = in.op;
        // Operators inside inline-image data never count as path, clip or paint operators.
        if (!in.inline_image && kPathBuild.count(op)) {
            pending.push_back(in);
            auto p = path_points(op, in.operands, current);
            points.insert(points.end(), p.begin(), p.end());
            continue;
        }
        if (!in.inline_image && kClip.count(op)) {
            pending.push_back(in);
            clipped = true;
            continue;
        }
        bool paint = !in.inline_image && kPathPaint.count(op);
        if (paint || (!in.inline_image && op == "n")) {
            std::optional<Rect> box;
            if (!points.empty()) {
                // The box covers every point of the path, including subpaths and curve control
                // points.
                Rect b{points[0].first, points[0].second, points[0].first, points[0].second};
                for (auto &[x, y] : points) {
                    b[0] = std::min(b[0], x), b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x), b[3] = std::max(b[3], y);
                }
                box = b;
            }
            for (auto &p : pending) out.push_back(std::move(p));
            // A path that is also a clip is always painted as written, since dropping its paint
            // would not remove the clip. A dropped paint becomes "n", which ends the path without
            // drawing it.
            if (paint && !clipped && drop_path(box)) {
                out.emplace_back("n");
                changed = true;
            } else {
                out.push_back(in);
            }
            pending.clear();
            points.clear();
            clipped = false;
            continue;
        }
        // Any other operator flushes a pending path unchanged.
        if (!pending.empty()) {
            for (auto &p : pending) out.push_back(std::move(p));
            pending.clear();
            points.clear();
            clipped = false;
        }
        if (in.inline_image) {
            out.push_back(in);
        } else if (op == "q" || op == "Q") {
            std::pair<Matrix, Text> graphics{current, std::move(state)};
            saved.step(op, graphics);
            current = graphics.first;
            state = std::move(graphics.second);
            out.push_back(in);
        } else if (op == "cm" && in.operands.size() == 6) {
            auto &o = in.operands;
            // The new matrix is pre-multiplied onto the current CTM.
            current = concat({as_float(o[0]), as_float(o[1]), as_float(o[2]), as_float(o[3]),
                              as_float(o[4]), as_float(o[5])},
                             current);
            out.push_back(in);
        } else if (op == "BT") {
            // BT resets both text matrices; the font and spacing carry over.
            state.matrix = kIdentity;
            state.line = kIdentity;
            out.push_back(in);
        } else if (op == "Tf" && in.operands.size() == 2) {
            state.font = metrics(resources, qpdf::name_of(in.operands[0]));
            // A non-number size keeps the previous size.
            state.size = as_float(in.operands[1], state.size);
            out.push_back(in);
        } else if (op == "Tc" || op == "Tw" || op == "Tz" || op == "TL" || op == "Ts") {
            set_text_state(op, in, state);
            out.push_back(in);
        } else if (op == "Td" || op == "TD" || op == "Tm" || op == "T*") {
            move_text(op, in, state);
            out.push_back(in);
        } else if (is_show(op)) {
            auto replacement = show(in, state, current);
            if (replacement) {
                changed = true;
                for (auto &r : *replacement) out.push_back(std::move(r));
            } else {
                out.push_back(in);
            }
        } else if (op == "Do" && !in.operands.empty()) {
            std::string name = qpdf::name_of(in.operands[0]);
            Object form = find_xobject(resources, name);
            // A covered image's Do is dropped from the output.
            if (is_image(form) && drop_image(current)) {
                changed = true;
                continue;
            }
            // Forms nested at kMaxDepth or deeper are drawn as they are.
            if (is_form(form) && depth < kMaxDepth) {
                auto key = qpdf::identity(form);
                // A form already on the drawing path is a cycle and is left as drawn.
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                    out.push_back(in);
                    continue;
                }
                auto copy = descend(form, current, state, depth, seen, key);
                if (!copy) {
                    out.push_back(in);
                    continue;
                }
                // The name is occupied when this stream already rewrote it or when it is drawn
                // more than once here.
                bool occupied = std::any_of(result.rewrites.begin(), result.rewrites.end(),
                                            [&](auto &r) { return r.first == name; }) ||
                                uses[name] > 1;
                std::string target = unique_name(name, resources, result.rewrites, occupied);
                result.rewrites.emplace_back(target, *copy);
                changed = true;
                if (target == name)
                    out.push_back(in);
                else
                    out.emplace_back("Do", std::vector<Object>{Object::newName(target)});
                continue;
            }
            out.push_back(in);
        } else {
            out.push_back(in);
        }
    }
    // A path no painting or ending operator closed is left out.
    if (changed) result.instructions = std::move(out);
    return result;
}

// --- page-level operations ----------------------------------------------------------------

std::string cover_ops(const std::vector<Cover> &covers, const LineSink &sink) {
    // With no covers, cover_only declines and nothing is prepended.
    if (covers.empty()) return {};
    // The debug environment variable prints each cover's corners to one decimal and its colour
    // components in full precision, as a tuple; one-component colours end with a comma.
    if (const char *debug = std::getenv("DBG_COVER"); debug && *debug) {
        auto one = [](double v) {
            std::string s = fixed(std::round(v * 10.0) / 10.0, 1);
            if (s.find('.') == std::string::npos) s += ".0";
            return s;
        };
        for (auto &c : covers) {
            std::string line = "[COVER] (" + one(c.x0) + ", " + one(c.y0) + ", " + one(c.x1) +
                               ", " + one(c.y1) + ", (";
            for (size_t i = 0; i < c.colour.size(); ++i) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.17g", c.colour[i]);
                std::string s = buf;
                if (s.find_first_of(".eE") == std::string::npos) s += ".0";
                line += (i ? ", " : "") + s;
            }
            line += c.colour.size() == 1 ? ",))" : "))";
            if (sink)
                sink(line);
            else
                std::cout << line << std::endl;
        }
    }
    // Covers sit inside q…Q so their fill colour does not leak into the page's content.
    std::string out = "q\n";
    for (auto &c : covers) {
        for (size_t i = 0; i < c.colour.size(); ++i)
            out += (i ? " " : "") + number_bytes(c.colour[i]);
        out += " rg\n";
        // "re" takes x, y, width and height, hence the differences of the corners.
        out += number_bytes(c.x0) + " " + number_bytes(c.y0) + " " + number_bytes(c.x1 - c.x0) +
               " " + number_bytes(c.y1 - c.y0) + " re f\n";
    }
    out += "Q\n";
    return out;
}

bool rewrite_page(QPDF &pdf, Object page, const PageRequest &request, WalkStats *stats,
                  const LineSink &sink) {
    if (!page.isDictionary()) return false;
    Object contents = page.getKey("/Contents");
    if (contents.isNull()) return false;
    // What the caller appended after the page's own content is neither
    // walked nor changed.
    std::string appended;
    // When the caller lists the page's own pieces and the concatenated page streams begin with
    // them byte for byte, the rest is held aside. Only a new stream of the own pieces joined by
    // newlines is walked.
    if (request.own_content) {
        std::string own_flat, own_joined;
        for (size_t i = 0; i < request.own_content->size(); ++i) {
            own_flat += (*request.own_content)[i];
            if (i) own_joined += '\n';
            own_joined += (*request.own_content)[i];
        }
        std::string flat;
        bool readable = true;
        std::vector<Object> pieces =
            contents.isArray() ? contents.getArrayAsVector() : std::vector<Object>{contents};
        for (Object piece : pieces) {
            auto data = qpdf::stream_data(piece);
            if (!data) {
                readable = false;
                break;
            }
            flat += *data;
        }
        // The page must be strictly longer than its own content; equal bytes leave nothing
        // appended.
        if (readable && flat.size() > own_flat.size() &&
            flat.compare(0, own_flat.size(), own_flat) == 0) {
            appended = flat.substr(own_flat.size());
            contents = pdf.newStream(own_joined);
        }
    }
    // The appended bytes go back as a separate stream after the rewritten one, so they keep
    // drawing last and unchanged.
    auto set_contents = [&](Object own) {
        if (appended.empty()) {
            page.replaceKey("/Contents", own);
            return;
        }
        page.replaceKey("/Contents", QPDFObjectHandle::newArray(
                                         std::vector<Object>{own, pdf.newStream(appended)}));
    };
    // Cover bytes are prepended, so covers paint before, and so beneath, the page's content.
    std::string cover = cover_ops(request.covers, sink);
    auto cover_only = [&] {
        if (cover.empty()) return false;
        set_contents(pdf.newStream(cover + content_bytes(contents)));
        return true;
    };
    // No rectangles and no aggressive pass: only covers, if any, are added.
    if (request.rects.empty() && !request.aggressive) return cover_only();
    Object resources = qpdf::inherited_resources(page);
    Walker::Options options;
    options.rects = request.rects;
    options.aggressive = request.aggressive;
    options.graphics = request.graphics;
    options.images = request.images;
    options.modes = request.modes;
    options.keep_runs = request.keep_runs;
    options.limit = request.limit;
    options.glyph_core = request.glyph_core;
    Walker walker(pdf, std::move(options), resources);
    // The page is walked from the identity CTM and a default text state.
    auto result = walker.walk(contents, resources, kIdentity, Text{});
    if (stats) *stats = walker.stats();
    // The walk changed nothing: fall back to adding covers only.
    if (!result.instructions && result.rewrites.empty()) return cover_only();
    // Rewritten forms go into a copy of the page's effective resources, inherited ones included,
    // set directly on the page.
    if (!result.rewrites.empty())
        page.replaceKey("/Resources", Walker::install(resources, result.rewrites));
    if (result.instructions)
        set_contents(pdf.newStream(cover + qpdf::unparse(*result.instructions)));
    return true;
}

namespace {

// An error as the failure lines show it: its kind and its text, quoted.
std::string error_repr(const std::exception &e) {
    // Renders as Kind('text'): backslashes and quotes escaped, newlines as \n. E.g. the text bad
    // 'x' gives RuntimeError('bad \'x\''); a content error is shown as ValueError.
    std::string text = e.what();
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted.push_back('\\');
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted.push_back(c);
    }
    quoted += "'";
    const char *kind = dynamic_cast<const LimitExceeded *>(&e)        ? "RuntimeError"
                       : dynamic_cast<const qpdf::ContentError *>(&e) ? "ValueError"
                                                                      : "RuntimeError";
    return std::string(kind) + "(" + quoted + ")";
}

// Lines go to the sink when one is given, else to standard output.
void emit(const LineSink &sink, const std::string &line) {
    if (sink)
        sink(line);
    else
        std::cout << line << std::endl;
}

}  // namespace

namespace {

// The document of `data` as `edit` leaves it, written anew; nothing when
// `edit` changed nothing or the bytes cannot be read or written.
std::optional<std::string> edited_copy(const std::string &data,
                                       const std::function<bool(qpdf::Document &)> &edit) {
    // A document that cannot be parsed, an edit that reports no change, or any exception while
    // editing or saving all give nullopt.
    std::unique_ptr<qpdf::Document> doc;
    try {
        doc = std::make_unique<qpdf::Document>(data);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    try {
        if (!edit(*doc)) return std::nullopt;
        return doc->save();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

// Pages are indexed from 0; out-of-range indices are skipped. A page with a failure text logs it
// and is skipped, and a page with nothing to do is skipped too. A page whose rewrite throws is
// logged with its one-based number, and the other pages still go on.
std::optional<std::string> redact_streams(const std::string &data, const RedactRequest &request,
                                          const LineSink &sink) {
    return edited_copy(data, [&](qpdf::Document &document) {
        qpdf::Document *doc = &document;
        auto pages = doc->pages();
        bool changed = false;
        for (auto &[index, page_request] : request.pages) {
            if (index < 0 || index >= (long long)pages.size()) continue;
            if (!page_request.failure.empty()) {
                emit(sink, "[pdfium] " + request.label + " 改写失败（页 " +
                               std::to_string(index + 1) + "）：" + page_request.failure);
                continue;
            }
            if (!page_request.aggressive && page_request.rects.empty() &&
                page_request.covers.empty())
                continue;
            try {
                if (rewrite_page(doc->pdf(), pages[size_t(index)], page_request, nullptr, sink))
                    changed = true;
            } catch (const std::exception &e) {
                emit(sink, "[pdfium] " + request.label + " 改写失败（页 " +
                               std::to_string(index + 1) + "）：" + error_repr(e));
            }
        }
        return changed;
    });
}

// --- balancing and termination ---------------------------------------------------------------

GraphicsDepth graphics_depth(const Instructions &instructions) {
    // Net q/Q balance and the lowest depth reached; q and Q bytes inside inline-image data are
    // ignored.
    content::QDepth depth;
    for (auto &instruction : instructions)
        if (!instruction.inline_image) depth.step(instruction.op);
    return {depth.net, depth.lowest};
}

// A page without contents counts as balanced; an unowned page or unparsable content throws
// ContentError, which the caller logs.
GraphicsDepth graphics_depth(Object page) {
    Object contents = qpdf::get(page, "/Contents");
    if (contents.isNull()) return {};
    QPDF *owner = page.getOwningQPDF();
    if (!owner) throw qpdf::ContentError("page belongs to no document");
    auto instructions = qpdf::parse_contents(*owner, contents);
    if (!instructions) throw qpdf::ContentError("page content cannot be parsed");
    return graphics_depth(*instructions);
}

std::string content_bytes(Object contents) { return qpdf::contents_bytes(contents); }

namespace {

std::vector<long long> sorted_unique(std::vector<long long> pages) {
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

}  // namespace

// With no page list every page is checked; a list is sorted and deduplicated first. An unbalanced
// page gets reopen() q's before its content and close() Q's after it, e.g. 1 and 2 give "q\n" +
// body + "\nQ\nQ", as one new stream.
std::optional<std::string> balance_page_streams(const std::string &data,
                                                const std::optional<std::vector<long long>> &pages,
                                                const LineSink &sink) {
    return edited_copy(data, [&](qpdf::Document &document) {
        qpdf::Document *doc = &document;
        auto all = doc->pages();
        std::vector<long long> indices;
        if (pages)
            indices = sorted_unique(*pages);
        else
            for (long long i = 0; i < (long long)all.size(); ++i) indices.push_back(i);
        bool changed = false;
        for (long long index : indices) {
            if (index < 0 || index >= (long long)all.size()) continue;
            Object page = all[size_t(index)];
            Object contents = qpdf::get(page, "/Contents");
            if (contents.isNull()) continue;
            GraphicsDepth depth;
            try {
                depth = graphics_depth(page);
            } catch (const std::exception &e) {
                // An unparsable page is logged and skipped; the others are still balanced.
                emit(sink, "[pdfium] 内容流无法解析，跳过自洽修复（页 " +
                               std::to_string(index + 1) + "）：" + error_repr(e));
                continue;
            }
            if (depth.reopen() == 0 && depth.close() == 0) continue;
            std::string body = content_bytes(contents);
            std::string bytes;
            for (long long i = 0; i < depth.reopen(); ++i) bytes += "q\n";
            bytes += body;
            for (long long i = 0; i < depth.close(); ++i) bytes += "\nQ";
            page.replaceKey("/Contents", doc->pdf().newStream(bytes));
            changed = true;
        }
        return changed;
    });
}

// Each stream piece ending in a byte other than whitespace or NUL gets a newline, so its last
// token cannot run into the next piece's first when a viewer joins them.
std::optional<std::string> terminate_page_streams(const std::string &data,
                                                  const std::vector<long long> &pages) {
    return edited_copy(data, [&](qpdf::Document &document) {
        qpdf::Document *doc = &document;
        auto all = doc->pages();
        bool changed = false;
        for (long long index : sorted_unique(pages)) {
            if (index < 0 || index >= (long long)all.size()) continue;
            Object contents = qpdf::get(all[size_t(index)], "/Contents");
            if (contents.isNull()) continue;
            std::vector<Object> pieces =
                contents.isArray() ? contents.getArrayAsVector() : std::vector<Object>{contents};
            for (auto &piece : pieces) {
                if (!piece.isStream()) continue;
                std::string bytes = qpdf::stream_data_or_throw(piece);
                if (bytes.empty()) continue;
                char last = bytes.back();
                if (last == ' ' || last == '\t' || last == '\r' || last == '\n' || last == '\f' ||
                    last == '\0')
                    continue;
                bytes.push_back('\n');
                // Null filter and decode parameters store the new bytes without a filter.
                piece.replaceStreamData(bytes, Object::newNull(), Object::newNull());
                changed = true;
            }
        }
        return changed;
    });
}

}  // namespace pagora::form_scrub
