// Per-character reads of the engine's text page, with the rules MuPDF's
// records need (placeholders, unmapped glyphs, surrogate pairs), and the
// render state of a text object.
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium/types.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>

namespace pagora::bridge::text {

// Control codes the engine's text keeps as they are (tab to carriage
// return); the others read as '-'.
inline bool keep_control(unsigned code) { return code >= 9 && code <= 13; }

// The character of one index: 0 (nothing to report), '-' for placeholders
// and stray control codes, U+FFFD for a glyph the engine could not map, else
// the UTF-16 unit (possibly an unpaired surrogate).
char32_t char_at(FPDF_TEXTPAGE tp, int index);
// The same with a surrogate pair joined; `span` is 2 when it was.
char32_t char_and_span(FPDF_TEXTPAGE tp, int index, int count, int &span);
// The glyph's composed matrix (PDF user space); the object's own matrix when
// the engine cannot report it.
Mat text_matrix(FPDF_TEXTPAGE tp, int index, FPDF_PAGEOBJECT obj);
// The fill colour 0xRRGGBB, or nullopt.
std::optional<uint32_t> char_color(FPDF_TEXTPAGE tp, int index);
// The loose box (PDF user space); the tight box when the loose one cannot be
// read; a box of no size at the origin when neither can.
Box char_loose_box(FPDF_TEXTPAGE tp, int index);
// The baseline origin (PDF user space); the loose box's lower-left corner
// when the engine cannot report it.
std::array<double, 2> char_origin_pdf(FPDF_TEXTPAGE tp, int index);
// The advance of the glyph the engine maps `unicode` to in `font`, in text
// space units; nullopt when the font has none for it.
std::optional<double> engine_advance(FPDF_FONT font, uint32_t unicode);

struct RenderInfo {
    int mode = 0;        // the content stream's Tr value
    double width = 0.0;  // the object's line width
};
// Thrown when the engine build lacks FPDFTextObj_GetTextRenderMode.
struct NoRenderMode : std::exception {
    const char *what() const noexcept override;
};
RenderInfo text_object_render(FPDF_PAGEOBJECT obj);

}  // namespace pagora::bridge::text
