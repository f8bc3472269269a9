#include "pdfium_bridge/text/char_reads.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include "pdfium_bridge/fonts/font_metrics.h"
#include "support/engine_optional.h"

#include <algorithm>

namespace pagora::bridge::text {

namespace {

// A glyph of a Type 3 font: the only fonts without a base font name.
bool is_type3_glyph(FPDF_TEXTPAGE tp, int index) {
    FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(tp, index);
    if (!obj) return false;
    FPDF_FONT font = FPDFTextObj_GetFont(obj);
    return font && fonts::base_font_name_bytes(font).empty();
}

}  // namespace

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

std::optional<double> engine_advance(FPDF_FONT font, uint32_t unicode) {
    float w = 0;
    // A zero width is what the engine answers for a glyph it cannot measure.
    if (!font || !FPDFFont_GetGlyphWidth(font, unicode, 1.0f, &w) || !(w > 0)) return std::nullopt;
    return static_cast<double>(w);
}

}  // namespace pagora::bridge::text
