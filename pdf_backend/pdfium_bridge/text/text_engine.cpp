#include "pdfium_bridge/text/text_engine.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include "support/engine_optional.h"
#include "pdfium_bridge/fonts/glyph_names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace pagora::bridge::text {

namespace {

bool keep_control(unsigned code) { return code >= 9 && code <= 13; }

// The identity of a run key as bytes, for hashing.
std::string key_bytes(const RunKey &k) {
    std::string out = k.font;
    out.push_back('\0');
    out.append(reinterpret_cast<const char *>(&k.size), sizeof k.size);
    out.append(reinterpret_cast<const char *>(k.matrix.data()), sizeof(double) * 6);
    return out;
}

// Round a value that came from a single-precision float: the product with
// 10^4 is exact in double precision, so rounding it to an integer is exact
// as well, and the quotient is the double nearest to the decimal result.
double round4_of_float(float v) {
    double scaled = static_cast<double>(v) * 10000.0;
    if (!std::isfinite(scaled)) return static_cast<double>(v);
    return std::nearbyint(scaled) / 10000.0;
}

// The engine spells a ligature glyph (U+FB00 to U+FB06) as its letters, one
// entry each with the glyph's box; MuPDF keeps the ligature as one
// character. Folds `next` into `last` when together they spell one.
bool recompose_ligature(CharEntry &last, const CharEntry &next) {
    if (last.generated || next.generated || last.object != next.object || last.raw != next.raw)
        return false;
    char32_t joined = 0;
    switch (last.c) {
        case U'f':
            if (next.c == U'f') joined = 0xFB00;
            else if (next.c == U'i') joined = 0xFB01;
            else if (next.c == U'l') joined = 0xFB02;
            break;
        case 0xFB00:
            if (next.c == U'i') joined = 0xFB03;
            else if (next.c == U'l') joined = 0xFB04;
            break;
        case 0x17F:
            if (next.c == U't') joined = 0xFB05;
            break;
        case U's':
            if (next.c == U't') joined = 0xFB06;
            break;
        default:
            break;
    }
    if (!joined) return false;
    if (!last.letters[0]) last.letters[0] = last.c;
    if (last.letters[2]) return false;
    last.letters[last.letters[1] ? 2 : 1] = next.c;
    last.c = joined;
    return true;
}

// A glyph of a Type 3 font: the only fonts without a base font name.
bool is_type3_glyph(FPDF_TEXTPAGE tp, int index) {
    FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(tp, index);
    if (!obj) return false;
    FPDF_FONT font = FPDFTextObj_GetFont(obj);
    return font && fonts::base_font_name_bytes(font).empty();
}

}  // namespace

// ---- geometry -----------------------------------------------------------------------

std::array<double, 2> project(const Rect &box, const Dir &axis) {
    double lo = 0, hi = 0;
    bool first = true;
    for (double x : {box.x0, box.x1}) {
        for (double y : {box.y0, box.y1}) {
            double v = x * axis[0] + y * axis[1];
            if (first) {
                lo = hi = v;
                first = false;
            } else {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    return {lo, hi};
}

Rect typeset_box(const Rect &box, const Point &origin, double size, const Dir &dir,
                 double ascender, double descender) {
    if (size <= 0 || (ascender == 0.0 && descender == 0.0)) return box;
    // MuPDF measures a character at least one em tall: a font whose
    // ascender and descender lie closer together is stretched to one em.
    double height = ascender - descender;
    if (height > 0 && height < 1.0) {
        ascender /= height;
        descender /= height;
    }
    Dir n = normal(dir);
    auto [lo, hi] = project(box, dir);
    double along = origin.x * dir[0] + origin.y * dir[1];
    double x0 = std::min(box.x0, box.x1), x1 = std::max(box.x0, box.x1);
    double y0 = std::min(box.y0, box.y1), y1 = std::max(box.y0, box.y1);
    for (double value : {lo, hi}) {
        double offset = value - along;
        for (double h : {-size * ascender, -size * descender}) {
            double x = origin.x + dir[0] * offset + n[0] * h;
            double y = origin.y + dir[1] * offset + n[1] * h;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    return {x0, y0, x1, y1};
}

// The corners of the quad MuPDF measures a character with; nullopt when
// the font gives no band (the engine's box stands then).
std::optional<std::array<Point, 4>> char_quad(const CharEntry &e) {
    // A font whose band is under one em is measured one em tall across the
    // drawn size; any other along the glyph matrix's vertical, so that a
    // sheared, mirrored or unevenly scaled matrix moves and stretches the
    // band with it, as MuPDF measures it.
    double up_len = std::hypot(e.up[0], e.up[1]);
    double ascender = e.box_asc, descender = e.box_desc;
    if (e.size <= 0 || (ascender == 0.0 && descender == 0.0)) return std::nullopt;
    std::array<double, 2> up = e.up;
    double height = ascender - descender;
    if (!(up_len > 0) || height < 1.0) {
        if (height > 0 && height < 1.0) {
            ascender /= height;
            descender /= height;
        }
        Dir n = normal(e.dir);
        up = {-n[0] * e.size, -n[1] * e.size};
    }
    double along = e.origin.x * e.dir[0] + e.origin.y * e.dir[1];
    auto [lo, hi] = e.extent >= 0 ? std::array<double, 2>{along, along + e.extent}
                                  : project(e.box, e.dir);
    // The band alone: the engine's box across the line is the engine's own
    // ascent and descent, which need not be the font's.
    std::array<Point, 4> corners;
    int k = 0;
    for (double value : {lo, hi}) {
        double offset = value - along;
        for (double h : {ascender, descender})
            corners[k++] = {e.origin.x + e.dir[0] * offset + up[0] * h,
                            e.origin.y + e.dir[1] * offset + up[1] * h};
    }
    return corners;
}

Rect char_box(const CharEntry &e) {
    auto quad = char_quad(e);
    if (!quad) return typeset_box(e.box, e.origin, e.size, e.dir, e.box_asc, e.box_desc);
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Point &p : *quad) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1, y1};
}

double drawn_size(double font_size, const Mat &m) {
    double expansion = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
    if (!(expansion > 0)) return font_size;
    return font_size * expansion;
}

Dir text_direction(const Mat &m) {
    double h = std::hypot(m[0], m[1]);
    if (!(h > 0)) return {1.0, 0.0};
    return {m[0] / h, -m[1] / h};
}

void include(Rect &r, const Rect &other) {
    if (other.is_empty()) return;
    if (r.is_empty()) {
        r = other;
        return;
    }
    auto f = [](double v) { return static_cast<float>(v); };
    float ax0 = f(r.x0), ay0 = f(r.y0), ax1 = f(r.x1), ay1 = f(r.y1);
    float bx0 = f(other.x0), by0 = f(other.y0), bx1 = f(other.x1), by1 = f(other.y1);
    r = {std::min(ax0, bx0), std::min(ay0, by0), std::max(ax1, bx1), std::max(ay1, by1)};
}

bool touches(const Rect &box, const Rect &clip) {
    if (box.is_empty())
        return clip.x0 <= box.x0 && box.x0 <= clip.x1 && clip.y0 <= box.y0 && box.y0 <= clip.y1;
    return !clip.is_empty() && box.x0 < clip.x1 && clip.x0 < box.x1 && box.y0 < clip.y1 &&
           clip.y0 < box.y1;
}

bool is_whitespace(char32_t c) {
    if (c >= 9 && c <= 13) return true;
    if (c >= 0x1C && c <= 0x20) return true;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

int font_flags(const std::string &name) {
    std::string n = name;
    for (char &c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto any = [&](std::initializer_list<const char *> words) {
        for (const char *w : words)
            if (n.find(w) != std::string::npos) return true;
        return false;
    };
    int flags = 0;
    if (any({"bold", "heavy", "black", "demi", "semibold"})) flags |= 16;
    if (any({"italic", "oblique", "ital"})) flags |= 2;
    if (any({"mono", "courier"})) flags |= 8;
    return flags;
}

double round_to(double value, int digits) {
    if (!std::isfinite(value)) return value;
    // The nearest multiple, unless the scaled value lies too close to a
    // halfway point for the product's rounding error to be ruled out.
    static const double scales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    if (digits >= 0 && digits <= 4) {
        double scaled = value * scales[digits];
        double whole = std::nearbyint(scaled);
        if (std::fabs(scaled) < 1e9 && std::fabs(std::fabs(scaled - whole) - 0.5) > 1e-4)
            return whole / scales[digits];
    }
    // printf rounds the exact binary value to nearest, ties to even, which
    // is the host's rule; reading the text back gives the nearest double.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return value;
    return std::strtod(buf, nullptr);
}

// ---- engine reads ------------------------------------------------------------------

char32_t char_at(FPDF_TEXTPAGE tp, int index) {
    unsigned code = FPDFText_GetUnicode(tp, index);
    if (code == 0) return 0;
    // The engine falls back to the raw character code when a glyph has no
    // Unicode; that reads as random letters or control codes, so report it
    // as MuPDF does. Type 3 fonts are the exception: the engine flags every
    // glyph of them, yet their codes are the letters in practice (they have
    // no base name).
    if (FPDFText_HasUnicodeMapError(tp, index) == 1 && !is_type3_glyph(tp, index)) return 0xFFFD;
    if (code < 32 && !keep_control(code)) return U'-';
    if (code == 2 || code == 0xFFFE || code == 0xFFFF) return U'-';
    return static_cast<char32_t>(code);
}

char32_t char_and_span(FPDF_TEXTPAGE tp, int index, int count, int &span) {
    span = 1;
    char32_t ch = char_at(tp, index);
    if (ch >= 0xD800 && ch <= 0xDBFF && index + 1 < count) {
        unsigned low = FPDFText_GetUnicode(tp, index + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            span = 2;
            return 0x10000 + ((ch - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return ch;
}

Mat text_matrix(FPDF_TEXTPAGE tp, int index, FPDF_PAGEOBJECT obj) {
    if (auto fn = pdfium::engine_optional::text_get_matrix()) {
        FS_MATRIX m{};
        if (fn(tp, index, &m)) return {m.a, m.b, m.c, m.d, m.e, m.f};
    }
    FS_MATRIX m{};
    if (obj && FPDFPageObj_GetMatrix(obj, &m)) return {m.a, m.b, m.c, m.d, m.e, m.f};
    return kIdentity;
}

std::optional<uint32_t> char_color(FPDF_TEXTPAGE tp, int index) {
    unsigned r = 0, g = 0, b = 0, a = 0;
    if (!FPDFText_GetFillColor(tp, index, &r, &g, &b, &a)) return std::nullopt;
    return ((r & 255u) << 16) | ((g & 255u) << 8) | (b & 255u);
}

Box char_loose_box(FPDF_TEXTPAGE tp, int index) {
    FS_RECTF r{};
    if (FPDFText_GetLooseCharBox(tp, index, &r))
        return {r.left, std::min(r.bottom, r.top), r.right, std::max(r.bottom, r.top)};
    double left = 0, right = 0, bottom = 0, top = 0;
    if (FPDFText_GetCharBox(tp, index, &left, &right, &bottom, &top))
        return {left, bottom, right, top};
    double x = 0, y = 0;
    if (FPDFText_GetCharOrigin(tp, index, &x, &y)) return {x, y, x, y};
    return {0, 0, 0, 0};
}

std::array<double, 2> char_origin_pdf(FPDF_TEXTPAGE tp, int index) {
    double x = 0, y = 0;
    if (FPDFText_GetCharOrigin(tp, index, &x, &y)) return {x, y};
    Box b = char_loose_box(tp, index);
    return {b[0], b[1]};
}

const char *NoRenderMode::what() const noexcept {
    return "PDFium backend: get_texttrace() needs FPDFTextObj_GetTextRenderMode, absent from this "
           "PDFium build; install a PDFium build that exports it (pypdfium2 4.19 or later).";
}

RenderInfo text_object_render(FPDF_PAGEOBJECT obj) {
    auto fn = pdfium::engine_optional::text_render_mode();
    if (!fn) throw NoRenderMode();
    RenderInfo info;
    info.mode = fn(obj);
    if (info.mode < 0) info.mode = 0;
    float width = 0;
    if (FPDFPageObj_GetStrokeWidth(obj, &width)) info.width = width;
    return info;
}

// ---- entries ---------------------------------------------------------------------

namespace {

// A Unicode value read from a glyph name stands as MuPDF reads it, a
// control code included; only a line break never reaches an entry.
char32_t readable(char32_t u) {
    if (u == U'\r' || u == U'\n') return U'-';
    return u;
}

// The advance of the glyph the engine maps `unicode` to, in text space
// units; nullopt when the font has none for it.
std::optional<double> engine_advance(FPDF_FONT font, uint32_t unicode) {
    float w = 0;
    // A zero width is what the engine answers for a glyph it cannot measure.
    if (!font || !FPDFFont_GetGlyphWidth(font, unicode, 1.0f, &w) || !(w > 0)) return std::nullopt;
    return static_cast<double>(w);
}

struct Axes {
    std::array<double, 2> u{1, 0}, n{0, 1};
    double scale = 0;  // PDF length of one text space unit of advance
};

Axes axes_of(const std::array<double, 2> &advance) {
    Axes a;
    a.scale = std::hypot(advance[0], advance[1]);
    if (a.scale > 0) {
        a.u = {advance[0] / a.scale, advance[1] / a.scale};
        a.n = {-a.u[1], a.u[0]};
    }
    return a;
}

std::array<double, 2> span_of(const Box &b, const std::array<double, 2> &axis) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : {b[0], b[2]})
        for (double y : {b[1], b[3]}) {
            double v = x * axis[0] + y * axis[1];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return {lo, hi};
}

// The glyph's box from its origin over `length` (PDF units) along the
// advance direction, across as the engine's box.
Box advance_box(const Box &loose, const std::array<double, 2> &origin, const Axes &a,
                double length) {
    auto across = span_of(loose, a.n);
    double along = origin[0] * a.u[0] + origin[1] * a.u[1];
    Box out{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (double s : {along, along + length})
        for (double t : {across[0], across[1]}) {
            double x = s * a.u[0] + t * a.n[0];
            double y = s * a.u[1] + t * a.n[1];
            out[0] = std::min(out[0], x);
            out[1] = std::min(out[1], y);
            out[2] = std::max(out[2], x);
            out[3] = std::max(out[3], y);
        }
    return out;
}

}  // namespace

namespace {

// Whether MuPDF writes a space of its own between two drawn glyphs: the
// second follows the first on its baseline, more than 0.15 of its own em
// past the first's advance but less than the 0.8 em that starts a new line,
// and neither is white space; only after a character of the scripts below
// and never before one written right to left.
// nullopt where MuPDF's rule does not speak (another direction or
// baseline, or a gap that starts a new line).
// The characters MuPDF writes a space after: up to Armenian, the general
// punctuation, super- and subscripts and currency signs, and those of the
// Hebrew to Thaana blocks not written right to left. Not after ideographs,
// kana, symbols and arrows, ligatures, letters of later blocks or U+FFFD.
bool spaced_after(char32_t c) {
    if (c < 0x590) return true;
    if (c < 0x7C0) return !glyphs::right_to_left(c);
    return c >= 0x2000 && c <= 0x20CF;
}

std::optional<bool> mupdf_space(const CharEntry &a, const CharEntry &b) {
    if (!spaced_after(a.c) || glyphs::right_to_left(b.c)) return false;
    if (a.extent < 0 || b.size <= 0 || dot(a.dir, b.dir) <= 0.999) return std::nullopt;
    Dir n = normal(a.dir);
    double dx = b.origin.x - a.origin.x, dy = b.origin.y - a.origin.y;
    if (std::fabs(dx * n[0] + dy * n[1]) > 0.5 * b.size) return std::nullopt;
    double gap = dx * a.dir[0] + dy * a.dir[1] - a.extent;
    if (gap >= 0.8 * b.size) return std::nullopt;
    if (is_whitespace(a.c) || is_whitespace(b.c)) return false;
    return gap > 0.15 * b.size;
}

// A ligature glyph whose font maps it to its letters (a ToUnicode map that
// names no ligature character) reads as those letters, the first over the
// glyph's advance and the others without width at its end, as MuPDF reads
// it.
template <typename FactsOf>
void spell_ligatures(std::vector<CharEntry> &chars, FactsOf &facts_of) {
    bool any = false;
    for (const CharEntry &e : chars) {
        if (!e.letters[0]) continue;
        const fonts::FontFacts *f = facts_of(e.font);
        if (f && !f->ligature_glyphs) {
            any = true;
            break;
        }
    }
    if (!any) return;
    std::vector<CharEntry> out;
    out.reserve(chars.size() + 16);
    for (CharEntry &e : chars) {
        const fonts::FontFacts *f = e.letters[0] ? facts_of(e.font) : nullptr;
        if (!f || f->ligature_glyphs) {
            out.push_back(std::move(e));
            continue;
        }
        std::array<char32_t, 3> letters = e.letters;
        e.letters = {};
        CharEntry first = e;
        first.c = letters[0];
        out.push_back(first);
        double end = e.extent >= 0 ? e.extent : 0.0;
        Point pen{e.origin.x + e.dir[0] * end, e.origin.y + e.dir[1] * end};
        for (size_t k = 1; k < letters.size() && letters[k]; ++k) {
            CharEntry next = e;
            next.c = letters[k];
            next.origin = pen;
            next.extent = 0;
            next.box = {pen.x, e.box.y0, pen.x, e.box.y1};
            if (std::fabs(e.dir[1]) > std::fabs(e.dir[0])) next.box = {e.box.x0, pen.y, e.box.x1, pen.y};
            out.push_back(std::move(next));
        }
    }
    chars = std::move(out);
}

// The engine keeps one space of a run of space glyphs: where the next
// glyph lies a whole number of space advances further on, the spaces in
// between are put back (MuPDF reports every one).
void restore_spaces(std::vector<CharEntry> &out, size_t last, const CharEntry &next) {
    if (last + 1 != out.size()) return;  // something lies between
    {
        const CharEntry &a = out[last];
        if (a.c != U' ' || a.generated || !(a.extent > 0) || dot(a.dir, next.dir) <= 0.999) return;
    }
    const CharEntry a = out[last];  // out grows below
    Dir n = normal(a.dir);
    double dx = next.origin.x - a.origin.x, dy = next.origin.y - a.origin.y;
    if (std::fabs(dx * n[0] + dy * n[1]) > 0.01 * a.size) return;
    double gap = dx * a.dir[0] + dy * a.dir[1] - a.extent;
    double count = std::round(gap / a.extent);
    if (count < 1 || count > 200 || std::fabs(gap - count * a.extent) > 0.001 * a.size) return;
    for (int k = 1; k <= static_cast<int>(count); ++k) {
        CharEntry sp = a;
        double sx = a.dir[0] * a.extent * k, sy = a.dir[1] * a.extent * k;
        sp.origin = {a.origin.x + sx, a.origin.y + sy};
        sp.box = {a.box.x0 + sx, a.box.y0 + sy, a.box.x1 + sx, a.box.y1 + sy};
        // Page space to PDF space: y turns over.
        sp.raw = {a.raw[0] + sx, a.raw[1] - sy, a.raw[2] + sx, a.raw[3] - sy};
        out.push_back(std::move(sp));
    }
}

}  // namespace

void place_spaces(std::vector<CharEntry> &chars, const Frame &frame) {
    // The engine makes up spaces by rules of its own; between two drawn
    // glyphs on one line MuPDF's rule decides instead: one space where it
    // writes one (the engine's, or a new one at the first glyph's advance),
    // none where it writes none.
    std::vector<CharEntry> out;
    out.reserve(chars.size() + chars.size() / 8);
    std::optional<size_t> last_drawn;
    for (CharEntry &e : chars) {
        if (e.synthesised && is_whitespace(e.c)) {
            out.push_back(std::move(e));
            continue;
        }
        if (last_drawn && !e.synthesised) restore_spaces(out, *last_drawn, e);
        if (last_drawn && !e.synthesised) {
            const size_t first = *last_drawn + 1;
            const size_t made = out.size() - first;
            std::optional<bool> space = mupdf_space(out[*last_drawn], e);
            if (space && *space) {
                if (made == 0) {
                    const CharEntry &a = out[*last_drawn];
                    CharEntry sp;
                    sp.index = a.index;
                    sp.c = U' ';
                    sp.key = a.key;
                    sp.size = a.size;
                    sp.dir = a.dir;
                    sp.up = a.up;
                    sp.color = a.color;
                    sp.asc = a.asc;
                    sp.desc = a.desc;
                    sp.box_asc = a.box_asc;
                    sp.box_desc = a.box_desc;
                    sp.generated = sp.synthesised = true;
                    sp.origin = {a.origin.x + a.dir[0] * a.extent, a.origin.y + a.dir[1] * a.extent};
                    sp.box = {sp.origin.x, sp.origin.y, sp.origin.x, sp.origin.y};
                    sp.raw = {sp.origin.x + frame[0], frame[1] - sp.origin.y, sp.origin.x + frame[0],
                              frame[1] - sp.origin.y};
                    out.push_back(std::move(sp));
                } else if (made > 1) {
                    out.resize(first + 1);
                }
            } else if (space && made) {
                out.resize(first);
            }
        }
        out.push_back(std::move(e));
        if (!out.back().synthesised) last_drawn = out.size() - 1;
    }
    chars = std::move(out);
}

// How many glyphs a run of spaces `step` apart holds whose first and last
// origins lie `length` apart: 1 + whole steps, up to 64; 0 when the length
// is no whole number of steps.
int spaces_spanned(double length, double step, double size) {
    if (!(step > 0)) return 0;
    double steps = std::round(length / step);
    if (steps < 1 || steps > 63 || std::fabs(length - steps * step) > 0.001 * size) return 0;
    return 1 + static_cast<int>(steps);
}

// A text object the engine left off its text page: one whose glyphs have
// no width on the page (a lone space) or that repeats the space before it.
// MuPDF reports its glyphs all the same.
struct AbsentText {
    FPDF_PAGEOBJECT object = nullptr;
    Mat matrix{};    // its glyph matrix on the page
    Box bounds{};    // its bounds on the page
    size_t at = 0;   // the entries it follows
    size_t ordinal = 0;  // among all the page's text objects, in drawing order
    // Whether the text page holds the objects drawn before and after it
    // next to each other (the engine keeps drawing order there).
    bool in_order = false;
};

// The page's text objects in drawing order (into forms, whose matrices
// apply), those the text page lacks with the place their glyphs go: after
// the entries of the last object before them that it holds.
size_t find_absent_text(FPDF_PAGE page,
                        const std::unordered_map<FPDF_PAGEOBJECT, std::pair<size_t, size_t>> &spans,
                        std::vector<AbsentText> &absent) {
    size_t at = 0;
    size_t objects = 0;
    size_t waiting = 0;  // absent objects before it wait for the next held one
    auto visit = [&](auto &self, FPDF_PAGEOBJECT obj, const Mat &form, int depth) -> void {
        if (!obj) return;
        int type = FPDFPageObj_GetType(obj);
        if (type == FPDF_PAGEOBJ_FORM) {
            if (depth >= 32) return;
            FS_MATRIX fm{};
            if (!FPDFPageObj_GetMatrix(obj, &fm)) return;
            Mat inner = compose({fm.a, fm.b, fm.c, fm.d, fm.e, fm.f}, form);
            int n = FPDFFormObj_CountObjects(obj);
            for (int k = 0; k < n; ++k)
                self(self, FPDFFormObj_GetObject(obj, static_cast<unsigned long>(k)), inner, depth + 1);
            return;
        }
        if (type != FPDF_PAGEOBJ_TEXT) return;
        size_t ordinal = objects++;
        auto known = spans.find(obj);
        if (known != spans.end()) {
            for (; waiting < absent.size(); ++waiting)
                absent[waiting].in_order = absent[waiting].at == known->second.first;
            at = known->second.second;
            return;
        }
        FS_MATRIX m{};
        float l = 0, b = 0, r = 0, t = 0;
        if (!FPDFPageObj_GetMatrix(obj, &m) || !FPDFPageObj_GetBounds(obj, &l, &b, &r, &t)) return;
        AbsentText a;
        a.object = obj;
        a.matrix = compose({m.a, m.b, m.c, m.d, m.e, m.f}, form);
        a.bounds = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (double x : {double(l), double(r)})
            for (double y : {double(b), double(t)}) {
                auto p = apply(form, x, y);
                a.bounds = {std::min(a.bounds[0], p[0]), std::min(a.bounds[1], p[1]),
                            std::max(a.bounds[2], p[0]), std::max(a.bounds[3], p[1])};
            }
        a.at = at;
        a.ordinal = ordinal;
        absent.push_back(a);
    };
    int n = FPDFPage_CountObjects(page);
    for (int k = 0; k < n; ++k) visit(visit, FPDFPage_GetObject(page, k), kIdentity, 0);
    for (; waiting < absent.size(); ++waiting) absent[waiting].in_order = true;
    return objects;
}

Entries read_entries(FPDF_TEXTPAGE tp, const Frame &frame, const MetricsFor &metrics,
                     const FactsFor &facts, FPDF_PAGE page, const ShowsFor &shows) {
    Entries out;
    // Objects left off the text page whose glyphs the content gave.
    std::unordered_set<FPDF_PAGEOBJECT> shown_objects;
    int count = FPDFText_CountChars(tp);
    if (count <= 0 && !page) return out;
    out.chars.reserve(static_cast<size_t>(std::max(count, 0)));

    std::unordered_map<std::string, int> key_ids;
    std::vector<FPDF_FONT> key_fonts;

    // What one text object says, read once per object (consecutive glyphs
    // mostly share it).
    FPDF_PAGEOBJECT last_obj = nullptr;
    FPDF_FONT font = nullptr;
    std::string font_name;
    float tf_size = 0;
    // What one glyph matrix gives, read once per (object, matrix).
    bool have_run = false;
    FS_MATRIX last_raw{};
    int run_key = -1;
    double run_size = 0;
    Dir run_dir{1.0, 0.0};

    // The run key of a glyph matrix, with the drawn size and direction.
    auto key_of = [&](const std::string &name, FPDF_FONT f, float size, const FS_MATRIX &raw,
                      double &drawn, Dir &dir) {
        Mat m{round4_of_float(raw.a), round4_of_float(raw.b), round4_of_float(raw.c),
              round4_of_float(raw.d), round4_of_float(raw.e), round4_of_float(raw.f)};
        drawn = drawn_size(static_cast<double>(size), m);
        dir = text_direction(m);
        RunKey key{name, round_to(drawn, 3), m};
        auto [it, inserted] = key_ids.try_emplace(key_bytes(key), -1);
        if (inserted) {
            it->second = static_cast<int>(out.keys.size());
            out.keys.push_back(key);
            key_fonts.push_back(f);
        }
        return it->second;
    };

    std::unordered_map<FPDF_FONT, std::string> font_names;
    const std::string *font_name_of = nullptr;
    auto get_matrix = pdfium::engine_optional::text_get_matrix();
    uint32_t last_color = 0;
    FPDF_PAGEOBJECT color_obj = nullptr;
    int index = 0;
    while (index < count) {
        // One reading per index: the rules of char_and_span, with the
        // engine's unmapped glyphs kept for reading from their names below.
        int span = 1;
        unsigned code = FPDFText_GetUnicode(tp, index);
        FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(tp, index);
        if (code == 0 && !obj) {
            ++index;
            continue;
        }
        // A drawn glyph the engine gives no value at all is read from its
        // name like one it could not map.
        bool unmapped = obj && (code == 0 || FPDFText_HasUnicodeMapError(tp, index) == 1);
        if (obj && obj != last_obj) {
            last_obj = obj;
            FPDF_FONT next_font = FPDFTextObj_GetFont(obj);
            // Pages draw many objects in few fonts: each name is read once.
            if (next_font != font || font_name_of == nullptr) {
                font = next_font;
                auto named = font_names.find(font);
                if (named == font_names.end()) named = font_names.emplace(font, fonts::base_font_name_bytes(font)).first;
                font_name_of = &named->second;
            }
            font_name = *font_name_of;
            tf_size = 0;
            if (!FPDFTextObj_GetFontSize(obj, &tf_size)) tf_size = 0;
            have_run = false;
        }
        char32_t ch;
        if (unmapped) {
            // A Type 3 font (the only kind without a base font name) keeps
            // its codes until its names are read; a code that is a line
            // break is a glyph all the same.
            ch = font_name.empty() && code ? static_cast<char32_t>(code) : glyphs::kReplacement;
            if (ch == U'\r' || ch == U'\n') ch = U'-';
        } else if (code < 32 && !keep_control(code)) {
            ch = U'-';
        } else if (code == 2 || code == 0xFFFE || code == 0xFFFF) {
            ch = U'-';
        } else {
            ch = static_cast<char32_t>(code);
            if (code >= 0xD800 && code <= 0xDBFF && index + 1 < count) {
                unsigned low = FPDFText_GetUnicode(tp, index + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    span = 2;
                    ch = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
            }
            // The engine's line breaks for its whole-text output.
            if (ch == U'\r' || ch == U'\n') {
                index += span;
                continue;
            }
        }
        CharEntry e;
        e.index = index;
        e.c = ch;
        // The engine's own spaces mostly have no text object, but some borrow
        // the object of the glyph they precede: they are the engine's all the
        // same.
        e.generated = obj == nullptr || (ch == U' ' && FPDFText_IsGenerated(tp, index) == 1);
        e.synthesised = e.generated;
        e.object = e.generated ? nullptr : obj;
        if (e.generated) {
            if (!out.chars.empty()) {
                const CharEntry &prev = out.chars.back();
                e.key = prev.key;
                e.size = prev.size;
                e.dir = prev.dir;
                e.up = prev.up;
            }
        } else {
            // The glyphs of one text object share its matrix: read once.
            FS_MATRIX raw = last_raw;
            if (!have_run) {
                bool from_engine = get_matrix && get_matrix(tp, index, &raw);
                if (!from_engine) {
                    Mat m = text_matrix(tp, index, obj);
                    raw = {float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5])};
                }
            }
            if (!have_run || std::memcmp(&raw, &last_raw, sizeof raw) != 0) {
                have_run = true;
                last_raw = raw;
                run_key = key_of(font_name, font, tf_size, raw, run_size, run_dir);
            }
            e.key = run_key;
            e.size = run_size;
            e.dir = run_dir;
            e.font = font;
            e.code = code;
            e.unmapped = unmapped;
            e.advance = {static_cast<double>(tf_size) * raw.a, static_cast<double>(tf_size) * raw.b};
            e.up = {static_cast<double>(tf_size) * raw.c, -static_cast<double>(tf_size) * raw.d};
        }
        e.raw = char_loose_box(tp, index);
        // A text object has one fill colour: read once per object.
        if (!obj || obj != color_obj) {
            if (auto color = char_color(tp, index)) last_color = *color;
            color_obj = obj;
        }
        e.color = last_color;
        double ox = 0, oy = 0;
        if (FPDFText_GetCharOrigin(tp, index, &ox, &oy)) {
            e.origin = {ox, oy};
        } else {
            e.origin = {e.raw[0], e.raw[1]};
        }
        if (!out.chars.empty() && recompose_ligature(out.chars.back(), e)) {
            index += span;
            continue;
        }
        out.chars.push_back(e);
        index += span;
    }

    // What each font's dictionary says, asked once per font with the
    // advances the engine gave its unmapped glyphs.
    FontUses uses;
    FPDF_FONT use_font = nullptr;
    FontUse *use_of = nullptr;
    for (const CharEntry &e : out.chars) {
        if (!e.font) continue;
        if (e.font != use_font) {
            use_font = e.font;
            use_of = &uses[e.font];
        }
        FontUse &use = *use_of;
        if (e.letters[0]) use.ligatures = true;
        if (!e.unmapped || use.advances.size() >= 64) continue;
        Axes a = axes_of(e.advance);
        if (!(a.scale > 0)) continue;
        auto along = span_of(e.raw, a.u);
        use.advances.emplace_back(e.code, (along[1] - along[0]) / a.scale);
    }
    if (page) {
        // The glyphs of text objects the engine left out: white space as a
        // rule (a lone space has no width; a run of spaces after a space
        // repeats it). Read as spaces, or as the font's code 32 where the
        // font's glyphs need their names; a run of them spread evenly over
        // the object's bounds.
        std::unordered_map<FPDF_PAGEOBJECT, std::pair<size_t, size_t>> spans;
        spans.reserve(out.keys.size() * 2);
        std::unordered_set<FPDF_FONT> unmapped_fonts;
        std::pair<size_t, size_t> *run = nullptr;
        FPDF_PAGEOBJECT run_object = nullptr;
        for (size_t i = 0; i < out.chars.size(); ++i) {
            const CharEntry &e = out.chars[i];
            if (e.object) {
                if (e.object != run_object) {
                    run_object = e.object;
                    run = &spans.try_emplace(e.object, i, i + 1).first->second;
                }
                run->second = i + 1;
            }
            if (e.unmapped) unmapped_fonts.insert(e.font);
        }
        std::vector<AbsentText> absent;
        size_t objects = find_absent_text(page, spans, absent);
        std::optional<std::vector<ShownText>> shown;
        // The content is read only where a glyph left off may be no plain
        // space: in a font the document does not embed or one without a
        // width for the space code, or where an object's bounds are not a
        // whole number of space advances long (spacing the bounds do not
        // tell).
        bool doubtful = false;
        for (const AbsentText &a : absent) {
            FPDF_FONT f = FPDFTextObj_GetFont(a.object);
            if (!f) continue;
            auto space = engine_advance(f, 32);
            if (!fonts::is_embedded(f) || !space) {
                doubtful = true;
                break;
            }
            // Several glyphs whose bounds are not whole space advances long.
            float size = 0;
            if (!FPDFTextObj_GetFontSize(a.object, &size) || !(size > 0)) continue;
            Axes ax = axes_of({double(size) * a.matrix[0], double(size) * a.matrix[1]});
            auto reach = span_of(a.bounds, ax.u);
            double length = reach[1] - reach[0];
            if (length > 1e-3 && !spaces_spanned(length, *space * ax.scale, double(size))) {
                doubtful = true;
                break;
            }
        }
        if (doubtful && shows) {
            std::vector<size_t> wanted;
            wanted.reserve(absent.size());
            for (const AbsentText &a : absent) wanted.push_back(a.ordinal);
            shown = shows(objects, wanted);
            if (shown && shown->size() != absent.size()) shown.reset();
        }
        if (!absent.empty()) {
            // Where the glyphs go: after the object drawn before them where
            // the text page keeps drawing order there; else next to the
            // entry on their line that ends where they start (or starts
            // where they end), as the engine orders a line's objects its own
            // way.
            std::unordered_map<long long, std::vector<int>> grid;
            constexpr double kCell = 16.0;
            auto cell_of = [](double x, double y) {
                long long cx = static_cast<long long>(std::floor(x / kCell));
                long long cy = static_cast<long long>(std::floor(y / kCell));
                return (cx << 32) ^ (cy & 0xffffffffLL);
            };
            auto fill_grid = [&] {
                for (size_t i = 0; i < out.chars.size(); ++i) {
                    const CharEntry &c = out.chars[i];
                    if (c.generated) continue;
                    grid[cell_of(c.origin.x, c.origin.y)].push_back(static_cast<int>(i));
                }
            };
            // The place after entry `i` (or before it) that a glyph run from
            // `first` to `last` (origins) with advance `adv` along `u` fits;
            // the gap on the line when it does.
            auto fit = [&](size_t i, const Point &first, const Point &last, double adv,
                           const Axes &ax, double em, bool after) -> std::optional<double> {
                const CharEntry &c = out.chars[i];
                if (c.generated) return std::nullopt;
                Axes own = axes_of(c.advance);
                if (own.u[0] * ax.u[0] + own.u[1] * ax.u[1] <= 0.999) return std::nullopt;
                double across = (first.x - c.origin.x) * ax.n[0] + (first.y - c.origin.y) * ax.n[1];
                if (std::fabs(across) > 0.2 * em) return std::nullopt;
                auto along = span_of(c.raw, ax.u);
                double start = first.x * ax.u[0] + first.y * ax.u[1];
                double end = last.x * ax.u[0] + last.y * ax.u[1] + adv;
                double gap = after ? start - along[1] : along[0] - end;
                if (gap < -0.01 * em || gap > 0.5 * em) return std::nullopt;
                // Not over the glyph on the other side.
                size_t other = after ? i + 1 : i - 1;
                if ((after || i > 0) && other < out.chars.size()) {
                    const CharEntry &o = out.chars[other];
                    double oa = (o.origin.x - c.origin.x) * ax.n[0] + (o.origin.y - c.origin.y) * ax.n[1];
                    if (!o.generated && std::fabs(oa) <= 0.2 * em) {
                        auto reach = span_of(o.raw, ax.u);
                        if (after ? reach[0] < end - 0.01 * em : reach[1] > start + 0.01 * em)
                            return std::nullopt;
                    }
                }
                return std::fabs(gap);
            };
            // The place beside the entry on their line that the run fits
            // best; `at` when none does.
            auto nearest = [&](const Point &first, const Point &last, double adv, const Axes &ax, double em,
                               size_t at) {
                if (grid.empty()) fill_grid();
                std::optional<double> best;
                size_t best_at = at;
                long long cx = static_cast<long long>(std::floor(first.x / kCell));
                long long cy = static_cast<long long>(std::floor(first.y / kCell));
                for (long long dx = -1; dx <= 1; ++dx)
                    for (long long dy = -1; dy <= 1; ++dy) {
                        auto found = grid.find(((cx + dx) << 32) ^ ((cy + dy) & 0xffffffffLL));
                        if (found == grid.end()) continue;
                        for (int i : found->second) {
                            for (bool after : {true, false}) {
                                auto gap = fit(size_t(i), first, last, adv, ax, em, after);
                                if (gap && (!best || *gap < *best)) {
                                    best = gap;
                                    best_at = size_t(i) + (after ? 1 : 0);
                                }
                            }
                        }
                    }
                return best_at;
            };
            std::vector<std::pair<size_t, std::vector<CharEntry>>> placed;
            for (const AbsentText &a : absent) {
                FPDF_FONT f = FPDFTextObj_GetFont(a.object);
                float size = 0;
                if (!f || !FPDFTextObj_GetFontSize(a.object, &size) || !(size > 0)) continue;
                FS_MATRIX raw{float(a.matrix[0]), float(a.matrix[1]), float(a.matrix[2]),
                              float(a.matrix[3]), float(a.matrix[4]), float(a.matrix[5])};
                CharEntry e;
                e.index = -1;
                e.c = U' ';
                e.code = 32;
                e.font = f;
                e.object = a.object;
                e.unmapped = unmapped_fonts.count(f) > 0;
                if (e.unmapped) e.c = glyphs::kReplacement;
                e.key = key_of(fonts::base_font_name_bytes(f), f, size, raw, e.size, e.dir);
                e.advance = {double(size) * raw.a, double(size) * raw.b};
                e.up = {double(size) * raw.c, -double(size) * raw.d};
                unsigned r = 0, g = 0, b = 0, alpha = 0;
                if (FPDFPageObj_GetFillColor(a.object, &r, &g, &b, &alpha))
                    e.color = ((r & 255u) << 16) | ((g & 255u) << 8) | (b & 255u);
                Axes ax = axes_of(e.advance);
                if (!(ax.scale > 0)) continue;
                double width = engine_advance(f, 32).value_or(0.0);
                float ascent = 0, descent = 0;
                FPDFFont_GetAscent(f, size, &ascent);
                FPDFFont_GetDescent(f, size, &descent);
                auto glyph_box = [&](double ox, double oy, double w) {
                    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
                    for (double x : {0.0, w * size})
                        for (double y : {double(descent), double(ascent)}) {
                            double px = ox + raw.a * x + raw.c * y;
                            double py = oy + raw.b * x + raw.d * y;
                            box = {std::min(box[0], px), std::min(box[1], py), std::max(box[2], px),
                                   std::max(box[3], py)};
                        }
                    return box;
                };
                const ShownText *text = shown ? &(*shown)[static_cast<size_t>(&a - absent.data())] : nullptr;
                if (text && !text->glyphs.empty()) {
                    // The codes the content shows, spaced as the content
                    // spaces them.
                    std::vector<CharEntry> run;
                    double pen = 0;  // text space units along the baseline
                    double unit = ax.scale / double(size);
                    for (size_t k = 0; k < text->glyphs.size(); ++k) {
                        const ShownGlyph &g = text->glyphs[k];
                        if (k > 0) pen -= g.kern / 1000.0 * size * text->scale;
                        double w = g.width >= 0 ? g.width : engine_advance(f, g.c).value_or(0.0);
                        CharEntry ge = e;
                        ge.c = g.c ? readable(g.c) : glyphs::kReplacement;
                        ge.unmapped = ge.c == glyphs::kReplacement;
                        ge.code = ge.unmapped ? g.code : uint32_t(ge.c);
                        ge.origin = {a.matrix[4] + ax.u[0] * pen * unit, a.matrix[5] + ax.u[1] * pen * unit};
                        ge.raw = glyph_box(ge.origin.x, ge.origin.y, w);
                        run.push_back(ge);
                        pen += (w * size + text->char_spacing + (g.word_space ? text->word_spacing : 0.0)) *
                               text->scale;
                    }
                    shown_objects.insert(a.object);
                    double em = e.size > 0 ? e.size : double(size);
                    size_t at = std::min(a.at, out.chars.size());
                    bool placed_here = a.in_order || (at > 0 && fit(at - 1, run.front().origin, run.back().origin,
                                                                    std::max(0.0, run.back().raw[2] - run.back().raw[0]),
                                                                    ax, em, true));
                    if (!placed_here) at = nearest(run.front().origin, run.back().origin, width * ax.scale, ax, em, at);
                    placed.emplace_back(at, std::move(run));
                    continue;
                }
                // The object's bounds run from its first glyph's origin to
                // its last one's: glyphs at both ends, and between them as
                // many as whole space advances fit exactly (the glyphs in
                // between are not known otherwise).
                auto reach = span_of(a.bounds, ax.u);
                double length = reach[1] - reach[0];
                double step = width * ax.scale;
                int glyphs = length > 1e-3 ? std::max(2, spaces_spanned(length, step, size)) : 1;
                double pitch = glyphs > 1 ? length / (glyphs - 1) : 0.0;
                std::vector<CharEntry> run;
                for (int k = 0; k < glyphs; ++k) {
                    double ox = a.matrix[4] + ax.u[0] * pitch * k;
                    double oy = a.matrix[5] + ax.u[1] * pitch * k;
                    e.origin = {ox, oy};
                    e.raw = glyph_box(ox, oy, width);
                    run.push_back(e);
                }
                const Point first = run.front().origin, last = run.back().origin;
                double em = e.size > 0 ? e.size : double(size);
                size_t at = std::min(a.at, out.chars.size());
                bool placed_here = a.in_order || (at > 0 && fit(at - 1, first, last, step, ax, em, true));
                if (!placed_here) at = nearest(first, last, step, ax, em, at);
                placed.emplace_back(at, std::move(run));
            }
            std::stable_sort(placed.begin(), placed.end(),
                             [](const auto &x, const auto &y) { return x.first < y.first; });
            std::vector<CharEntry> merged;
            merged.reserve(out.chars.size() + placed.size() + 8);
            size_t next = 0;
            for (auto &[at, run] : placed) {
                while (next < at && next < out.chars.size()) merged.push_back(std::move(out.chars[next++]));
                for (CharEntry &g : run) merged.push_back(std::move(g));
            }
            while (next < out.chars.size()) merged.push_back(std::move(out.chars[next++]));
            out.chars = std::move(merged);
            for (const auto &[at, run] : placed)
                if (!run.empty() && !shown_objects.count(run.front().object) && !fonts::is_embedded(run.front().font))
                    uses[run.front().font].absent = true;
        }
    }

    std::unordered_map<FPDF_FONT, const fonts::FontFacts *> known;
    if (facts) known = facts(uses);
    FPDF_FONT facts_font = nullptr;
    const fonts::FontFacts *facts_found = nullptr;
    auto facts_of = [&](FPDF_FONT f) -> const fonts::FontFacts * {
        if (!f || known.empty()) return nullptr;
        if (f != facts_font) {
            facts_font = f;
            auto it = known.find(f);
            facts_found = it == known.end() ? nullptr : it->second;
        }
        return facts_found;
    };

    // A font not embedded whose encoding names its own glyphs may lack the
    // glyph its left-out object draws (the engine's stand-in font has no
    // such name): that glyph is no space, and is not reported at all.
    bool drop_absent = false;
    for (const auto &[f, use] : uses)
        if (use.absent) {
            const fonts::FontFacts *ff = facts_of(f);
            drop_absent |= ff && ff->record && !ff->record->differences.empty();
        }
    if (drop_absent) {
        out.chars.erase(std::remove_if(out.chars.begin(), out.chars.end(),
                                       [&](const CharEntry &e) {
                                           if (e.index != -1 || !e.font || shown_objects.count(e.object)) return false;
                                           const fonts::FontFacts *ff = facts_of(e.font);
                                           return ff && ff->record && !ff->record->embedded &&
                                                  !ff->record->differences.empty();
                                       }),
                        out.chars.end());
    }

    std::vector<fonts::VMetrics> key_metrics;
    key_metrics.reserve(out.keys.size());
    for (size_t k = 0; k < out.keys.size(); ++k)
        key_metrics.push_back(
            metrics(out.keys[k], static_cast<int>(k), key_fonts[k], facts_of(key_fonts[k])));

    FPDF_PAGEOBJECT shifted_obj = nullptr;
    std::array<double, 2> shift{0.0, 0.0};
    std::unordered_map<uint64_t, std::pair<FPDF_FONT, std::optional<double>>> widths;
    for (CharEntry &e : out.chars) {
        if (e.key >= 0) {
            e.asc = e.box_asc = key_metrics[e.key].ascender;
            e.desc = e.box_desc = key_metrics[e.key].descender;
        }
        if (const fonts::FontFacts *f = facts_of(e.font); f && f->box_band) {
            e.box_asc = f->box_band->ascender;
            e.box_desc = f->box_band->descender;
        }
        if (e.generated) {
            e.origin = {e.origin.x + shift[0], e.origin.y + shift[1]};
            e.raw = {e.raw[0] + shift[0], e.raw[1] + shift[1], e.raw[2] + shift[0],
                     e.raw[3] + shift[1]};
        } else {
            const fonts::FontFacts *f = facts_of(e.font);
            if (e.unmapped && f) {
                auto it = f->recovered.find(e.code);
                e.c = readable(it == f->recovered.end() ? glyphs::kReplacement : it->second);
            }
            if (e.object != shifted_obj) {
                shifted_obj = e.object;
                shift = {0.0, 0.0};
            }
            std::array<double, 2> origin{e.origin.x + shift[0], e.origin.y + shift[1]};
            Box loose{e.raw[0] + shift[0], e.raw[1] + shift[1], e.raw[2] + shift[0],
                      e.raw[3] + shift[1]};
            Axes a = axes_of(e.advance);
            std::optional<double> width;
            if (f && e.unmapped) width = f->advance(e.code);
            if (f && f->type3 && width) {
                // The engine and MuPDF keep Type 3 widths in thousandths of
                // the em, rounded and cut: later glyphs of the object move
                // by the difference.
                double engine = f->engine_advance(e.code).value_or(*width);
                shift[0] += (*width - engine) * e.advance[0];
                shift[1] += (*width - engine) * e.advance[1];
            } else if (!width && !e.unmapped) {
                // The engine's width, when its box agrees: its box runs to
                // the advance unless the ink reaches further.
                // One engine reading per (font, character).
                uint64_t wkey = (reinterpret_cast<uint64_t>(e.font) << 21) ^ e.c;
                auto cached = widths.find(wkey);
                if (cached == widths.end() || cached->second.first != e.font)
                    cached = widths.insert_or_assign(wkey, std::make_pair(e.font, engine_advance(e.font, e.c))).first;
                if (auto w = cached->second.second; w && a.scale > 0) {
                    double along_origin = origin[0] * a.u[0] + origin[1] * a.u[1];
                    double end = span_of(loose, a.u)[1] - along_origin;
                    double length = *w * a.scale;
                    double tol = 0.01 + 0.001 * e.size;
                    bool ink_end = false;
                    if (length < end - tol) {
                        double l = 0, r = 0, b = 0, t = 0;
                        if (FPDFText_GetCharBox(tp, e.index, &l, &r, &b, &t)) {
                            Box tight{l + shift[0], b + shift[1], r + shift[0], t + shift[1]};
                            ink_end = span_of(tight, a.u)[1] - along_origin >= end - tol;
                        }
                    }
                    // Boxes of text at an angle or sheared are the engine's
                    // upright bounds of the slanted glyph: they only bound
                    // the advance.
                    double up_len = std::hypot(e.up[0], e.up[1]);
                    double skew = up_len > 0 ? (e.up[0] * a.u[0] - e.up[1] * a.u[1]) / up_len : 0;
                    bool slanted = (std::fabs(a.u[0]) > 1e-6 && std::fabs(a.u[1]) > 1e-6) ||
                                   std::fabs(skew) > 1e-6;
                    if (length <= end + tol && (slanted || length >= end - tol || ink_end))
                        width = *w;
                }
            }
            if (a.scale > 0) {
                if (!width) {
                    // Unknown advance: the engine's box, started at the origin.
                    double along_origin = origin[0] * a.u[0] + origin[1] * a.u[1];
                    width = std::max(0.0, span_of(loose, a.u)[1] - along_origin) / a.scale;
                }
                loose = advance_box(loose, origin, a, *width * a.scale);
                e.extent = *width * a.scale;
            }
            e.origin = {origin[0], origin[1]};
            e.raw = loose;
        }
        e.box = rect_from_pdf(e.raw, frame);
        e.origin = point_from_pdf(e.origin.x, e.origin.y, frame);
    }
    spell_ligatures(out.chars, facts_of);
    place_spaces(out.chars, frame);
    return out;
}

// ---- lines ---------------------------------------------------------------------------

std::vector<Line> group_lines(const Entries &entries) {
    std::vector<Line> lines;
    Line current;
    std::optional<std::array<double, 2>> ref_band;
    double ref_thickness = 0.0;
    std::optional<Dir> line_dir;
    double line_size = 0.0;
    std::optional<double> baseline;
    std::optional<double> line_end;

    auto origin_band = [](const CharEntry &e) {
        Dir n = normal(e.dir);
        return e.origin.x * n[0] + e.origin.y * n[1];
    };

    const auto &chars = entries.chars;
    for (int i = 0; i < static_cast<int>(chars.size()); ++i) {
        const CharEntry &e = chars[i];
        const Dir &d = e.dir;
        // Text set at a slant is measured on its quad: the page box of a
        // glyph at 45 degrees reaches back over the glyph before it.
        std::optional<std::array<Point, 4>> quad;
        if (std::fabs(d[0]) > 1e-6 && std::fabs(d[1]) > 1e-6 && e.extent >= 0) quad = char_quad(e);
        auto spans_on = [&](const Dir &axis) {
            if (!quad) return project(e.box, axis);
            std::array<double, 2> out{INFINITY, -INFINITY};
            for (const Point &p : *quad) {
                double v = p.x * axis[0] + p.y * axis[1];
                out[0] = std::min(out[0], v);
                out[1] = std::max(out[1], v);
            }
            return out;
        };
        auto across = spans_on(normal(d));
        double thickness = across[1] - across[0];
        if (!(thickness > 0)) {
            // A box without area (a space the engine made up for a gap) can
            // neither start a line nor move its band or end: MuPDF, which
            // has no such character, measures the gap from the last glyph.
            if (current.empty()) continue;
            current.push_back(i);
            continue;
        }
        auto along = spans_on(d);
        if (ref_band) {
            bool aligned = line_dir && line_end && dot(d, *line_dir) > 0.999;
            bool near = line_end && std::fabs(along[0] - *line_end) <= 0.8 * e.size;
            bool joins = aligned && near &&
                         across[1] > (*ref_band)[0] + 0.5 * ref_thickness &&
                         across[0] < (*ref_band)[1] - 0.5 * ref_thickness;
            if (!joins && aligned && near && baseline) {
                double tolerance = std::max(1.5, 0.5 * std::max(e.size, line_size));
                joins = std::fabs(origin_band(e) - *baseline) <= tolerance;
            }
            if (!joins) {
                lines.push_back(std::move(current));
                current.clear();
                ref_band.reset();
                line_dir.reset();
                line_end.reset();
            }
        }
        current.push_back(i);
        ref_band = across;
        ref_thickness = thickness;
        line_dir = d;
        line_size = e.size;
        baseline = origin_band(e);
        line_end = line_end ? std::max(*line_end, along[1]) : along[1];
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

Dir line_direction(const Entries &entries, const Line &line) {
    for (int i : line) {
        const Dir &d = entries.chars[i].dir;
        if (!(d[0] == 1.0 && d[1] == 0.0)) return d;
    }
    return {1.0, 0.0};
}

// ---- blocks and spans -------------------------------------------------------------

bool continues_block(const std::optional<PrevLine> &previous, const Point &origin, double size,
                     const Dir &dir, std::optional<double> block_left,
                     std::optional<double> block_right) {
    if (!previous) return false;
    if (dot(dir, previous->dir) <= 0.999) return false;
    double dx = origin.x - previous->origin.x;
    double dy = origin.y - previous->origin.y;
    double step = size > 0 ? std::fabs(dy * dir[0] - dx * dir[1]) / size : 0.0;
    if (step > 1.5) return false;
    if (!block_left || !block_right) return true;
    double start = origin.x * dir[0] + origin.y * dir[1];
    double previous_start = previous->origin.x * dir[0] + previous->origin.y * dir[1];
    double width = *block_right - *block_left;
    // A table row: back at the block's left edge after a line that began at
    // least halfway across.
    if (std::fabs(start - *block_left) <= 0.5 && width > 0 &&
        previous_start - *block_left >= 0.5 * width)
        return false;
    return true;
}

Span make_span(const Entries &entries, const std::vector<int> &group) {
    Span span;
    span.chars.reserve(group.size());
    span.lead = group.front();
    bool lead_found = false;
    bool color_found = false;
    bool first_box = true;
    for (int i : group) {
        const CharEntry &e = entries.chars[i];
        Rect box = char_box(e);
        span.chars.push_back({i, e.origin, box});
        if (first_box) {
            span.bbox = box;
            first_box = false;
        } else {
            include(span.bbox, box);
        }
        if (!lead_found && !(e.generated && is_whitespace(e.c))) {
            span.lead = i;
            lead_found = true;
        }
        if (!color_found && e.color != 0) {
            span.color = e.color;
            color_found = true;
        }
    }
    span.origin = span.chars.front().origin;
    return span;
}

namespace {

bool generated_space(const CharEntry &e) { return e.generated && is_whitespace(e.c); }

// Cuts a visible line into spans where the run key changes; generated
// spaces before a change open the next span.
std::vector<Span> cut_spans(const Entries &entries, const std::vector<int> &visible) {
    std::vector<Span> spans;
    std::vector<int> run;
    for (int i : visible) {
        if (!run.empty() && entries.chars[run.back()].key != entries.chars[i].key) {
            std::vector<int> trailing;
            size_t cut = run.size();
            while (cut > 0 && generated_space(entries.chars[run[cut - 1]])) --cut;
            trailing.assign(run.begin() + cut, run.end());
            run.resize(cut);
            if (!run.empty()) spans.push_back(make_span(entries, run));
            run = std::move(trailing);
        }
        run.push_back(i);
    }
    if (!run.empty()) spans.push_back(make_span(entries, run));
    return spans;
}

}  // namespace

TextDict build_text_dict(const Entries &entries, const std::vector<Line> &lines,
                         const std::optional<Rect> &clip, const std::optional<Rect> &media,
                         bool sort) {
    const auto &chars = entries.chars;
    auto kept = [&](int i) {
        const Rect &box = chars[i].box;
        return (!clip || touches(box, *clip)) && (!media || touches(box, *media));
    };
    auto next_kept = [&](int i) {
        int n = i + 1;
        return n >= 0 && n < static_cast<int>(chars.size()) && kept(n);
    };

    TextDict out;
    TextBlock *block = nullptr;
    std::optional<PrevLine> previous;
    std::optional<double> left, right;
    std::vector<int> visible;
    for (const Line &line : lines) {
        visible.clear();
        for (int i : line)
            if (kept(i)) visible.push_back(i);
        size_t first = 0;
        while (first < visible.size() && generated_space(chars[visible[first]])) ++first;
        visible.erase(visible.begin(), visible.begin() + first);
        while (!visible.empty() && generated_space(chars[visible.back()]) &&
               !next_kept(visible.back()))
            visible.pop_back();
        std::vector<Span> spans = cut_spans(entries, visible);
        if (spans.empty()) continue;

        Rect bbox = spans.front().bbox;
        for (size_t s = 1; s < spans.size(); ++s) include(bbox, spans[s].bbox);
        // A line's text starts at its first glyph that is not white space
        // (tabs and spaces set before it do not move it to the left edge).
        int lead = -1;
        for (int i : visible)
            if (!is_whitespace(chars[i].c)) {
                lead = i;
                break;
            }
        // A line of white space alone (tabs the page sets on a line of
        // their own) is no table row: it stays in the block on the line
        // distance alone and leaves the block's edges as they were.
        bool blank = lead < 0;
        if (blank) lead = visible.front();
        const CharEntry &head = chars[lead];
        Point origin = head.origin;
        const Dir &dir = head.dir;
        double start = origin.x * dir[0] + origin.y * dir[1];
        double end = project(bbox, dir)[1];

        bool continues = blank ? continues_block(previous, origin, head.size, dir, std::nullopt,
                                                 std::nullopt)
                               : continues_block(previous, origin, head.size, dir, left, right);
        if (!continues) {
            TextBlock fresh;
            fresh.number = static_cast<int>(out.blocks.size());
            fresh.bbox = bbox;
            out.blocks.push_back(std::move(fresh));
            block = &out.blocks.back();
            left = start;
            right = end;
        } else {
            include(block->bbox, bbox);
        }
        if (!blank || !continues) {
            left = std::min(*left, start);
            right = std::max(*right, end);
        }
        previous = PrevLine{origin, dir};
        block->lines.push_back({bbox, line_direction(entries, line), std::move(spans)});
    }

    if (sort) {
        auto by_position = [](const Rect &a, const Rect &b) {
            if (a.y0 != b.y0) return a.y0 < b.y0;
            return a.x0 < b.x0;
        };
        std::stable_sort(out.blocks.begin(), out.blocks.end(),
                         [&](const TextBlock &a, const TextBlock &b) {
                             return by_position(a.bbox, b.bbox);
                         });
        for (size_t n = 0; n < out.blocks.size(); ++n) {
            out.blocks[n].number = static_cast<int>(n);
            std::stable_sort(out.blocks[n].lines.begin(), out.blocks[n].lines.end(),
                             [&](const TextLine &a, const TextLine &b) {
                                 return by_position(a.bbox, b.bbox);
                             });
        }
    }
    return out;
}

// ---- words -----------------------------------------------------------------------------

std::vector<Word> build_words(const Entries &entries, const std::vector<Line> &lines,
                              const std::optional<Rect> &clip, const std::optional<Rect> &media,
                              bool sort) {
    std::vector<Word> out;
    int block_no = 0;
    for (const Line &line : lines) {
        int line_no = 0;
        Word word;
        bool has_extent = false;
        double wlead = 0, wtrail = 0;
        auto flush = [&] {
            if (word.text.empty()) return;
            word.block = block_no;
            word.line = line_no++;
            out.push_back(std::move(word));
            word = Word{};
            has_extent = false;
        };
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            bool space = is_whitespace(e.c);
            if (!space) {
                if (clip && !touches(e.box, *clip)) continue;
                if (media && !touches(e.box, *media)) continue;
            }
            auto [lead, trail] = project(e.box, e.dir);
            double gap = 0.0;
            if (has_extent) gap = std::max(wlead - trail, lead - wtrail);
            if (space || (!word.text.empty() && gap > 0.5 * e.size)) {
                flush();
                if (space) continue;
            }
            // MuPDF's word box is the union of its character boxes, which
            // are measured from the baseline (the typeset box).
            Rect box = char_box(e);
            if (word.text.empty()) {
                word.bbox = box;
            } else {
                include(word.bbox, box);
            }
            word.text.push_back(e.c);
            if (!has_extent) {
                wlead = lead;
                wtrail = trail;
                has_extent = true;
            } else {
                wlead = std::min(lead, wlead);
                wtrail = std::max(trail, wtrail);
            }
        }
        flush();
        ++block_no;
    }
    if (sort) {
        std::stable_sort(out.begin(), out.end(), [](const Word &a, const Word &b) {
            if (a.bbox.y0 != b.bbox.y0) return a.bbox.y0 < b.bbox.y0;
            return a.bbox.x0 < b.bbox.x0;
        });
    }
    return out;
}

// ---- glyph trace -------------------------------------------------------------------------

std::vector<TraceRun> build_trace(const Entries &entries, const std::vector<Line> &lines) {
    std::vector<TraceRun> out;
    std::unordered_map<FPDF_PAGEOBJECT, RenderInfo> renders;
    for (const Line &line : lines) {
        TraceRun run;
        int run_key = -1;
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            if (!e.object) continue;
            auto it = renders.find(e.object);
            if (it == renders.end()) {
                RenderInfo info = text_object_render(e.object);
                info.width = round_to(info.width, 3);
                it = renders.emplace(e.object, info).first;
            }
            const RenderInfo &info = it->second;
            bool same = !run.group.empty() && run_key == e.key && run.mode == info.mode &&
                        run.width == info.width && run.color == e.color;
            if (!run.group.empty() && !same) {
                out.push_back(std::move(run));
                run = TraceRun{};
            }
            run_key = e.key;
            run.mode = info.mode;
            run.width = info.width;
            run.color = e.color;
            run.group.push_back(i);
        }
        if (!run.group.empty()) out.push_back(std::move(run));
    }
    return out;
}

}  // namespace pagora::bridge::text
