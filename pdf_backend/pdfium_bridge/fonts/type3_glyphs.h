// The box of a Type 3 glyph as MuPDF measures it where the font's FontBBox
// says nothing (missing, or without area): MuPDF then takes the font's box
// from its glyphs, and with it the ascender and descender it reports.
//
// Bytes only: no engine, no qpdf.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace pagora::bridge::fonts {

// x0, y0, x1, y1 in glyph space.
using GlyphBox = std::array<double, 4>;

// The box an XObject of the glyph's resources paints in its own space (the
// unit square for an image, a form's BBox through its Matrix); nullopt for
// a name that is none.
using XObjectBox = std::function<std::optional<GlyphBox>(std::string_view name)>;

// What a glyph procedure paints, bounded as MuPDF bounds it: a path by all
// its points (curve control points included), a stroke widened by half its
// line width (a mitred join by the width times the miter limit), an image by
// its unit square, each through the current matrix and cut by the clips
// set. Where the procedure paints nothing, its d1 box; nullopt where that
// gives none either (d0, or a box without area), or where the bytes cannot
// be read as content.
std::optional<GlyphBox> type3_glyph_box(std::string_view procedure, const XObjectBox &xobjects);

}  // namespace pagora::bridge::fonts
