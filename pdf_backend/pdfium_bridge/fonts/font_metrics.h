// Vertical metrics of page fonts as MuPDF reports them, and the readers of
// embedded font programs they need.
//
// MuPDF takes a font's ascender and descender from FreeType: for TrueType the
// hhea values (which the engine agrees on), for Type 1 and bare CFF programs
// the FontBBox. A font the document names but does not embed is replaced by
// one of MuPDF's base-14 programs, whose values come from a fixed table. The
// functions here give those numbers; text extraction caches them per run.
//
// Plain C++ over the engine's C API: no Python. The program readers take
// bytes and never touch the engine.
#pragma once

#include "support/pdfium/types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::bridge::fonts {

// (ascender, descender) in em; the descender is negative below the baseline.
struct VMetrics {
    double ascender = 0.0;
    double descender = 0.0;
    bool operator==(const VMetrics &) const = default;
};

// ---- program readers (bytes only) -------------------------------------------

// True for the sfnt tags 00 01 00 00, "true", "ttcf" and "OTTO".
bool is_sfnt(std::string_view data);

// A CFF header: major version 1, minor 0, offset size 1 to 4.
bool is_bare_cff(std::string_view data);
// Walks a CFF DICT: every operator (escaped ones as 1200 + the second
// byte) with its operands. False for a DICT that cannot be read.
bool walk_cff_dict(std::string_view dict,
                   const std::function<void(int op, const std::vector<double> &operands)> &on_op);

// The FontBBox of a Type 1 program (text or binary form) as (top, bottom) /
// 1000, found in its first 8000 bytes. nullopt when there is no FontBBox
// there or its numbers do not read as numbers.
std::optional<VMetrics> type1_bbox_vertical(std::string_view data);

// What a bare CFF's FontBBox and FontMatrix give: the box's top and bottom
// times the matrix's horizontal scale (0.001 when the matrix is absent or
// its first entry is not positive). nullopt for a program that does not
// parse, a box without four numbers, or a box without height. Results are
// kept for the last 64 programs (by their bytes); safe from any thread.
std::optional<VMetrics> cff_vertical(std::string_view data);

// The dispatch over an embedded program: nullopt for an empty program and
// for sfnt programs (the engine's values hold for them); the Type 1 FontBBox
// when there is one; else the bare-CFF reading.
std::optional<VMetrics> program_bbox_vertical(std::string_view data);

// MuPDF's `ext` label of a program: "n/a", "ttf", "otf", "pfa" or "cff".
const char *font_ext(std::string_view program);

// ---- names ----------------------------------------------------------------

// The run identity of a base font name: a six-letter subset tag dropped,
// else the leading slashes dropped. The name is read as Latin-1 by callers.
std::string strip_subset_tag(std::string_view name);

// ---- engine fonts ------------------------------------------------------------

// The raw base font name bytes (no terminator); "" when the engine build has
// no FPDFFont_GetBaseFontName or it fails.
std::string base_font_name_bytes(FPDF_FONT font);

// The engine's ascent and descent at size 1; 0.9 and -0.25 where a call
// fails (each decided on its own).
VMetrics font_vertical(FPDF_FONT font);

// The font program as the engine hands it out; empty when it has none.
std::string embedded_font_bytes(FPDF_FONT font);
// Its size, 0 when it has none.
size_t embedded_font_size(FPDF_FONT font);

// Whether the document embeds the font's program.
bool is_embedded(FPDF_FONT font);

// The table of base-14 vertical metrics, looked up by alias.
using StandardVertical = std::function<std::optional<VMetrics>(const std::string &alias)>;

// The metrics MuPDF reports for a page font, as far as the engine tells
// them: the engine's values (the descriptor's Ascent and Descent) for an
// embedded font or one with a descriptor, the base-14 table for a font that
// is neither (when its name maps to a face the table knows), else the
// engine's values. The font's dictionary decides the rest (font_facts).
VMetrics read_metrics(FPDF_FONT font, const StandardVertical &standard);

}  // namespace pagora::bridge::fonts
