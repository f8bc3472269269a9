/*
 * Turns the engine's text page into the records MuPDF would give. read_entries reads each
 * character once into Entries: a char list plus a table of distinct run keys (font name, drawn
 * size, glyph matrix), with the ligature glyphs the engine spells out folded back into one
 * character. group_lines walks those entries in engine order and cuts them into visual lines of
 * entry indices. build_text_dict, build_words and build_trace each take the same Entries and lines
 * and build blocks and spans, words, or glyph-trace runs, so read_entries must run first and
 * group_lines second. Boxes come from PDF user space and are converted to page space through the
 * frame.
 */
#include "pdfium_bridge/text_engine.h"

#include "pdfium_bridge/engine_optional.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace pagora::bridge::text {

namespace {

// Only tab, line feed, vertical tab, form feed and carriage return (9 to 13) survive; char_at
// turns every other C0 control code into a hyphen.
bool keep_control(unsigned code) { return code >= 9 && code <= 13; }

// The identity of a run key as bytes, for hashing.
std::string key_bytes(const RunKey &k) {
    // The fields are appended in a fixed order (name, a NUL, then the raw bytes of the size and
    // the six matrix doubles), so two keys map to the same string only when each field matches
    // byte for byte.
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
    // Example: 0.1f is stored as 0.100000001490116…, times 10000 gives 1000.0000149…, which rounds
    // to 1000 and divides back to 0.1. Infinite or NaN products hand the float back widened,
    // unrounded.
    double scaled = static_cast<double>(v) * 10000.0;
    if (!std::isfinite(scaled)) return static_cast<double>(v);
    return std::nearbyint(scaled) / 10000.0;
}

// The engine spells a ligature glyph (U+FB00 to U+FB06) as its letters, one
// entry each with the glyph's box; MuPDF keeps the ligature as one
// character. Folds `next` into `last` when together they spell one.
bool recompose_ligature(CharEntry &last, const CharEntry &next) {
    // Only entries from the same text object with identical engine boxes fold, which is how the
    // engine marks the letters of one ligature glyph; generated entries never fold. When this
    // returns true the caller drops `next`.
    if (last.generated || next.generated || last.object != next.object || last.raw != next.raw)
        return false;
    // Three-letter ligatures fold in two steps: f+f gives U+FB00, and a later i or l folds into
    // that as U+FB03 or U+FB04.
    switch (last.c) {
        case U'f':
            if (next.c == U'f') last.c = 0xFB00;
            else if (next.c == U'i') last.c = 0xFB01;
            else if (next.c == U'l') last.c = 0xFB02;
            else return false;
            return true;
        case 0xFB00:
            if (next.c == U'i') last.c = 0xFB03;
            else if (next.c == U'l') last.c = 0xFB04;
            else return false;
            return true;
        case 0x17F:
            if (next.c != U't') return false;
            last.c = 0xFB05;
            return true;
        case U's':
            if (next.c != U't') return false;
            last.c = 0xFB06;
            return true;
        default:
            return false;
    }
}

// A glyph of a Type 3 font: the only fonts without a base font name.
bool is_type3_glyph(FPDF_TEXTPAGE tp, int index) {
    // A character with no text object (a generated one) is not counted as Type 3.
    FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(tp, index);
    if (!obj) return false;
    FPDF_FONT font = FPDFTextObj_GetFont(obj);
    return font && fonts::base_font_name_bytes(font).empty();
}

}  // namespace

// ---- geometry -----------------------------------------------------------------------

std::array<double, 2> project(const Rect &box, const Dir &axis) {
    // Each of the four corners is projected, so the result holds for any axis. Example: box (0, 0,
    // 2, 1) on axis (0.6, 0.8) gives corner values 0, 0.8, 1.2 and 2.0, so (0, 2.0).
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
    // Without a positive size or any vertical metric there is no band to widen to, and the ink box
    // is returned as it is.
    if (size <= 0 || (ascender == 0.0 && descender == 0.0)) return box;
    // MuPDF measures a character at least one em tall: a font whose
    // ascender and descender lie closer together is stretched to one em.
    double height = ascender - descender;
    if (height > 0 && height < 1.0) {
        // Example: ascender 0.4 and descender -0.2 span 0.6 em, so they become about 0.667 and
        // -0.333, one em in all.
        ascender /= height;
        descender /= height;
    }
    // In page space (y down) the normal of (1, 0) is (0, 1), pointing down, so the negative offset
    // -size*ascender moves up from the baseline.
    Dir n = normal(dir);
    auto [lo, hi] = project(box, dir);
    double along = origin.x * dir[0] + origin.y * dir[1];
    double x0 = std::min(box.x0, box.x1), x1 = std::max(box.x0, box.x1);
    double y0 = std::min(box.y0, box.y1), y1 = std::max(box.y0, box.y1);
    // Both ends of the box along the advance are lifted to the ascender line and dropped to the
    // descender line, and the four points are added to the ink box. Example: dir (1, 0), origin
    // (10, 100), size 10, ascender 0.8, descender -0.2 and box (10, 95, 16, 100) give (10, 92, 16,
    // 102).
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

double drawn_size(double font_size, const Mat &m) {
    // The expansion is the square root of the absolute determinant. Example: matrix (2, 0, 0, 2)
    // has determinant 4, so a Tf size of 12 is drawn at 24. A zero or NaN determinant falls back
    // to the Tf size.
    double expansion = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
    if (!(expansion > 0)) return font_size;
    return font_size * expansion;
}

Dir text_direction(const Mat &m) {
    double h = std::hypot(m[0], m[1]);
    if (!(h > 0)) return {1.0, 0.0};
    // The y part is negated because the matrix is in PDF user space (y up). Example: a quarter
    // turn (0, 1, -1, 0) gives (0, -1), pointing up the page.
    return {m[0] / h, -m[1] / h};
}

void include(Rect &r, const Rect &other) {
    // The empty tests come first, so an empty rect is never widened by the float step below and
    // never shrinks the other side.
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
    // Overlap is strict, so a box that only shares an edge with the clip is dropped; a point on
    // the clip's edge is kept.
    if (box.is_empty())
        return clip.x0 <= box.x0 && box.x0 <= clip.x1 && clip.y0 <= box.y0 && box.y0 <= clip.y1;
    return !clip.is_empty() && box.x0 < clip.x1 && clip.x0 < box.x1 && box.y0 < clip.y1 &&
           clip.y0 < box.y1;
}

bool is_whitespace(char32_t c) {
    // 0x1C to 0x1F are the ASCII information separators, counted as white space along with the
    // space itself; the zero-width space U+200B lies outside the range below and is not white
    // space.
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
    // Only ASCII letters are lowered, and the tests are plain substring matches. Example:
    // "Helvetica-BoldOblique" gives 16 | 2 = 18, and "Courier-Bold" gives 16 | 8 = 24.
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
    // printf rounds the exact binary value to nearest, ties to even, which
    // is the host's rule; reading the text back gives the nearest double.
    char buf[512];
    // Example: 2.675 is stored just below 2.675, so "%.2f" prints "2.67" and the result is 2.67.
    // Output that is empty or would not fit the buffer returns the value unrounded.
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return value;
    return std::strtod(buf, nullptr);
}

// ---- engine reads ------------------------------------------------------------------

char32_t char_at(FPDF_TEXTPAGE tp, int index) {
    unsigned code = FPDFText_GetUnicode(tp, index);
    // Code 0 is returned as 0, which read_entries skips along with carriage returns and line
    // feeds.
    if (code == 0) return 0;
    if (code < 32 && !keep_control(code)) return U'-';
    if (code == 2 || code == 0xFFFE || code == 0xFFFF) return U'-';
    // The engine falls back to the raw character code when a glyph has no
    // Unicode; that reads as random letters, so report it as MuPDF does.
    // Type 3 fonts are the exception: the engine flags every glyph of them,
    // yet their codes are the letters in practice (they have no base name).
    if (FPDFText_HasUnicodeMapError(tp, index) == 1 && !is_type3_glyph(tp, index)) return 0xFFFD;
    return static_cast<char32_t>(code);
}

char32_t char_and_span(FPDF_TEXTPAGE tp, int index, int count, int &span) {
    span = 1;
    char32_t ch = char_at(tp, index);
    // A high surrogate followed by a low one is one code point, and span 2 tells the caller to
    // step past the low half. Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A high surrogate with no low half after it is returned alone with span 1.
    if (ch >= 0xD800 && ch <= 0xDBFF && index + 1 < count) {
        // The low half is read raw, not through char_at, so none of its replacements apply to it.
        unsigned low = FPDFText_GetUnicode(tp, index + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            span = 2;
            return 0x10000 + ((ch - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return ch;
}

Mat text_matrix(FPDF_TEXTPAGE tp, int index, FPDF_PAGEOBJECT obj) {
    // The per-character matrix is used when the optional export exists and succeeds; otherwise the
    // text object's matrix, and the identity when both fail.
    if (auto fn = engine_optional::text_get_matrix()) {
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
    // Packed as 0xRRGGBB with the alpha dropped. On failure read_entries carries the previous
    // character's color forward.
    return ((r & 255u) << 16) | ((g & 255u) << 8) | (b & 255u);
}

// Fallbacks in order: the loose box with bottom and top put in order, then the tight char box,
// then the origin as a zero-area box, and all zeros last. Each result is (left, bottom, right,
// top), the order rect_from_pdf reads.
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
    // Without an origin the box's left-bottom corner stands in.
    Box b = char_loose_box(tp, index);
    return {b[0], b[1]};
}

const char *NoRenderMode::what() const noexcept {
    return "PDFium backend: get_texttrace() needs FPDFTextObj_GetTextRenderMode, absent from this "
           "PDFium build; install a PDFium build that exports it (pypdfium2 4.19 or later).";
}

RenderInfo text_object_render(FPDF_PAGEOBJECT obj) {
    auto fn = engine_optional::text_render_mode();
    // Throwing here stops build_trace at the first character that has a text object.
    if (!fn) throw NoRenderMode();
    RenderInfo info;
    info.mode = fn(obj);
    // A negative mode is clamped to 0, the fill mode. If the stroke width cannot be read, the
    // width keeps RenderInfo's default.
    if (info.mode < 0) info.mode = 0;
    float width = 0;
    if (FPDFPageObj_GetStrokeWidth(obj, &width)) info.width = width;
    return info;
}

// ---- entries ---------------------------------------------------------------------

Entries read_entries(FPDF_TEXTPAGE tp, const Frame &frame, const MetricsFor &metrics) {
    Entries out;
    int count = FPDFText_CountChars(tp);
    if (count <= 0) return out;
    out.chars.reserve(static_cast<size_t>(count));

    // Run keys are deduplicated by their bytes, and key_metrics[i] holds the metrics of
    // out.keys[i], so both vectors always grow together.
    std::unordered_map<std::string, int> key_ids;
    std::vector<fonts::VMetrics> key_metrics;

    // What one text object says, read once per object (consecutive glyphs
    // mostly share it).
    FPDF_PAGEOBJECT last_obj = nullptr;
    FPDF_FONT font = nullptr;
    std::string font_name;
    float tf_size = 0;
    // What one glyph matrix gives, read once per (object, matrix).
    bool have_run = false;
    FS_MATRIX last_raw{};
    Mat run_matrix{};
    int run_key = -1;
    double run_size = 0;
    Dir run_dir{1.0, 0.0};
    fonts::VMetrics run_metrics;

    auto get_matrix = engine_optional::text_get_matrix();
    uint32_t last_color = 0;
    int index = 0;
    while (index < count) {
        int span = 1;
        char32_t ch = char_and_span(tp, index, count, span);
        // Zero characters and the engine's CR/LF entries are dropped before an entry is made, so
        // no index points at them.
        if (ch == 0 || ch == U'\r' || ch == U'\n') {
            index += span;
            continue;
        }
        CharEntry e;
        e.index = index;
        e.c = ch;
        FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(tp, index);
        e.generated = obj == nullptr;
        e.object = obj;
        // A character with no text object has no font or matrix of its own, so it borrows key,
        // size, direction and metrics from the entry before it. A generated first entry keeps
        // CharEntry's defaults.
        if (e.generated) {
            if (!out.chars.empty()) {
                const CharEntry &prev = out.chars.back();
                e.key = prev.key;
                e.size = prev.size;
                e.dir = prev.dir;
                e.asc = prev.asc;
                e.desc = prev.desc;
            }
        } else {
            if (obj != last_obj) {
                last_obj = obj;
                font = FPDFTextObj_GetFont(obj);
                font_name = fonts::base_font_name_bytes(font);
                tf_size = 0;
                if (!FPDFTextObj_GetFontSize(obj, &tf_size)) tf_size = 0;
                // Clearing have_run forces a fresh key for each new object, even when its matrix
                // bytes match the last one. Without it, glyphs of a new font drawn with the same
                // matrix would keep the previous font's key.
                have_run = false;
            }
            FS_MATRIX raw{};
            // A fallback matrix is narrowed to float, so the byte comparison and round4_of_float
            // see the same kind of value whichever source supplied it.
            bool from_engine = get_matrix && get_matrix(tp, index, &raw);
            if (!from_engine) {
                Mat m = text_matrix(tp, index, obj);
                raw = {float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5])};
            }
            if (!have_run || std::memcmp(&raw, &last_raw, sizeof raw) != 0) {
                have_run = true;
                last_raw = raw;
                run_matrix = {round4_of_float(raw.a), round4_of_float(raw.b),
                              round4_of_float(raw.c), round4_of_float(raw.d),
                              round4_of_float(raw.e), round4_of_float(raw.f)};
                run_size = drawn_size(static_cast<double>(tf_size), run_matrix);
                run_dir = text_direction(run_matrix);
                // The size is rounded to three places inside the key, so sizes that differ only
                // past the third decimal share a key.
                RunKey key{font_name, round_to(run_size, 3), run_matrix};
                auto [it, inserted] = key_ids.try_emplace(key_bytes(key), -1);
                if (inserted) {
                    it->second = static_cast<int>(out.keys.size());
                    out.keys.push_back(key);
                    // The metrics callback runs once per distinct key, with the key, its id and
                    // the object's font.
                    key_metrics.push_back(metrics(out.keys.back(), it->second, font));
                }
                run_key = it->second;
                run_metrics = key_metrics[run_key];
            }
            e.key = run_key;
            e.size = run_size;
            e.dir = run_dir;
            e.asc = run_metrics.ascender;
            e.desc = run_metrics.descender;
        }
        e.raw = char_loose_box(tp, index);
        // When the engine has no fill color, the last one read is used; before any is read that is
        // 0.
        if (auto color = char_color(tp, index)) last_color = *color;
        e.color = last_color;
        e.box = rect_from_pdf(e.raw, frame);
        double ox = 0, oy = 0;
        if (FPDFText_GetCharOrigin(tp, index, &ox, &oy))
            e.origin = point_from_pdf(ox, oy, frame);
        else
            e.origin = point_from_pdf(e.raw[0], e.raw[1], frame);
        // A folded character's entry is dropped; the kept entry keeps the first letter's index,
        // box and origin.
        if (!out.chars.empty() && recompose_ligature(out.chars.back(), e)) {
            index += span;
            continue;
        }
        out.chars.push_back(e);
        index += span;
    }
    return out;
}

// ---- lines ---------------------------------------------------------------------------

std::vector<Line> group_lines(const Entries &entries) {
    std::vector<Line> lines;
    Line current;
    // ref_band and ref_thickness describe the last character added, not the line's first, so a
    // line can drift slowly across the page.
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
        auto across = project(e.box, normal(d));
        double thickness = across[1] - across[0];
        // Thickness is measured across the character's own direction, so a zero-area or degenerate
        // box gives zero.
        if (!(thickness > 0)) {
            // A box without area (a generated gap space) can neither start a
            // line nor move its band; inside a line it pushes the end by half
            // an em so that the next word's gap is measured past it.
            if (current.empty()) continue;
            current.push_back(i);
            if (line_end && is_whitespace(e.c) && line_dir && dot(d, *line_dir) > 0.999)
                *line_end += 0.5 * e.size;
            continue;
        }
        auto along = project(e.box, d);
        if (ref_band) {
            // dot > 0.999 means the directions differ by less than about 2.6 degrees. `near` uses
            // the distance to the line end in both directions, so a character that starts up to
            // 0.8 em before the end also counts.
            bool aligned = line_dir && line_end && dot(d, *line_dir) > 0.999;
            bool near = line_end && std::fabs(along[0] - *line_end) <= 0.8 * e.size;
            // The new band must reach past the previous band's midline from both sides. Example:
            // previous band [90, 100] (thickness 10) needs across[1] > 95 and across[0] < 95.
            bool joins = aligned && near &&
                         across[1] > (*ref_band)[0] + 0.5 * ref_thickness &&
                         across[0] < (*ref_band)[1] - 0.5 * ref_thickness;
            if (!joins && aligned && near && baseline) {
                // Baseline fallback: origins within half the larger size of each other, and never
                // less than 1.5 units, still join.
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
        // Taking the max keeps a character placed back inside the line from pulling its end
        // backwards.
        line_end = line_end ? std::max(*line_end, along[1]) : along[1];
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

Dir line_direction(const Entries &entries, const Line &line) {
    for (int i : line) {
        const Dir &d = entries.chars[i].dir;
        // The first direction that is not exactly (1, 0) is reported for the whole line, unkept
        // characters included.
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
    // The offset between origins is taken along the normal and measured in ems. Example: size 10,
    // direction (1, 0), dy 14 gives 1.4 and continues the block, while dy 16 gives 1.6 and starts
    // a new one. With size 0 the step is 0 and the block goes on.
    double step = size > 0 ? std::fabs(dy * dir[0] - dx * dir[1]) / size : 0.0;
    if (step > 1.5) return false;
    // Before any edges are known, only the direction and the step decide.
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
    // The group must not be empty: front() is read for the lead and the origin.
    Span span;
    span.chars.reserve(group.size());
    span.lead = group.front();
    bool lead_found = false;
    bool color_found = false;
    bool first_box = true;
    for (int i : group) {
        const CharEntry &e = entries.chars[i];
        Rect box = typeset_box(e.box, e.origin, e.size, e.dir, e.asc, e.desc);
        span.chars.push_back({i, e.origin, box});
        if (first_box) {
            span.bbox = box;
            first_box = false;
        } else {
            include(span.bbox, box);
        }
        // The lead is the first character that is not a generated space, or the group's first when
        // all of them are.
        if (!lead_found && !(e.generated && is_whitespace(e.c))) {
            span.lead = i;
            lead_found = true;
        }
        // The span's color is the first nonzero color in it; an all-black span keeps Span's
        // default.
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
        // Example: run [a, b, generated space] and then c with a different key give the span [a,
        // b] and a new run [space, c]. A run made only of generated spaces gives no span, and its
        // spaces pass on to the next run.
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
        // Unlike build_words, spaces are filtered by the clip here too.
        return (!clip || touches(box, *clip)) && (!media || touches(box, *media));
    };
    auto next_kept = [&](int i) {
        int n = i + 1;
        // This checks the entry that follows in entry order, not the next one in the line, so a
        // trailing generated space stays only when the character after it on the page is kept.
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
        const CharEntry &head = chars[visible.front()];
        Point origin = head.origin;
        const Dir &dir = head.dir;
        // left and right are projections along the head's direction, so the table-row test
        // compares start positions along the same axis.
        double start = origin.x * dir[0] + origin.y * dir[1];
        double end = project(bbox, dir)[1];

        // `previous` is empty for the first line, so the else branch only runs once `block` points
        // into out.blocks.
        if (!continues_block(previous, origin, head.size, dir, left, right)) {
            TextBlock fresh;
            fresh.number = static_cast<int>(out.blocks.size());
            fresh.bbox = bbox;
            out.blocks.push_back(std::move(fresh));
            // The pointer is refreshed after every push_back, because growing the vector can move
            // the blocks.
            block = &out.blocks.back();
            left = start;
            right = end;
        } else {
            include(block->bbox, bbox);
        }
        left = std::min(*left, start);
        right = std::max(*right, end);
        previous = PrevLine{origin, dir};
        block->lines.push_back({bbox, line_direction(entries, line), std::move(spans)});
    }

    // Blocks sort stably by top edge, then left edge, and are renumbered in that order. Lines sort
    // the same way within each block; spans keep their order.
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
            // `block` is the index of the Line in `lines` (empty lines still count), and `line` is
            // the word's ordinal within it.
            word.block = block_no;
            word.line = line_no++;
            out.push_back(std::move(word));
            word = Word{};
            has_extent = false;
        };
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            bool space = is_whitespace(e.c);
            // Spaces skip the clip test, so a space outside the clip still ends the word.
            if (!space) {
                if (clip && !touches(e.box, *clip)) continue;
                if (media && !touches(e.box, *media)) continue;
            }
            auto [lead, trail] = project(e.box, e.dir);
            double gap = 0.0;
            // The gap is measured on ink boxes along the character's direction, on whichever side
            // lies apart from the word. Example: a word spanning [10, 20] and a character starting
            // at 26 with size 10 give a gap of 6, more than 5, so a new word starts.
            if (has_extent) gap = std::max(wlead - trail, lead - wtrail);
            if (space || (!word.text.empty() && gap > 0.5 * e.size)) {
                flush();
                if (space) continue;
            }
            // MuPDF's word box is the union of its character boxes, which
            // are measured from the baseline (the typeset box).
            Rect box = typeset_box(e.box, e.origin, e.size, e.dir, e.asc, e.desc);
            if (word.text.empty()) {
                word.bbox = box;
            } else {
                include(word.bbox, box);
            }
            word.text.push_back(e.c);
            // The extent is reset in flush, so the first character of each word sets it afresh.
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
    // The sort moves words across lines but keeps their block and line numbers.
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
    // Render info is cached per text object, so the engine is asked once per object and every
    // glyph of it shares the rounded width.
    std::unordered_map<FPDF_PAGEOBJECT, RenderInfo> renders;
    for (const Line &line : lines) {
        TraceRun run;
        int run_key = -1;
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            // Generated entries have no object and are skipped without ending a run; runs never
            // cross a line.
            if (!e.object) continue;
            auto it = renders.find(e.object);
            if (it == renders.end()) {
                RenderInfo info = text_object_render(e.object);
                info.width = round_to(info.width, 3);
                it = renders.emplace(e.object, info).first;
            }
            const RenderInfo &info = it->second;
            // A run ends where the run key, render mode, rounded stroke width or color changes
            // from the glyph before it.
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
