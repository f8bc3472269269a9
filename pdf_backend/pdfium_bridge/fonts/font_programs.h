// Readers of embedded font programs for what text extraction needs beyond
// the engine: the glyph names a program's own encoding gives its codes
// (Type 1, CFF and the CFF inside OpenType), and the sfnt table directory.
//
// Bytes only: no engine, no Python. Every reader answers nullopt or an
// empty result for a program it cannot read, never more than it read.
#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>

namespace pagora::bridge::fonts {

// Glyph names by code 0 to 255; an empty name where the code has none.
using CodeNames = std::array<std::string, 256>;

// The built-in encoding of a Type 1 program (text or binary segments): the
// names of its /Encoding array, or StandardEncoding when it names that.
// Only the clear-text part before eexec is read.
std::optional<CodeNames> type1_builtin_encoding(std::string_view program);

// The built-in encoding of a CFF font (bare, or the 'CFF ' table of an
// OpenType program): each code through the font's encoding to a glyph, and
// that glyph's name from its charset. nullopt for a CID-keyed font and for
// data that does not read as CFF.
std::optional<CodeNames> cff_builtin_encoding(std::string_view program);

// A table of an sfnt program by its tag; nullopt when absent or cut short.
std::optional<std::string_view> sfnt_table(std::string_view program, std::string_view tag);

// The hhea ascender and descender of an sfnt program in em (through the
// head table's units per em): what FreeType, and so MuPDF, reports for it.
// nullopt when either table is missing or cut short, or both are zero.
std::optional<std::array<double, 2>> sfnt_line_metrics(std::string_view program);

// The PostScript name a program gives itself (the first name of a CFF,
// /FontName of Type 1, name 6 of an sfnt), subset tag included; "" when it
// gives none that reads.
std::string program_font_name(std::string_view program);

// What a TrueType program says about codes 0 to 255 through the cmap
// subtable MuPDF reads (a code of a symbol font also as U+F000 plus it):
// which codes have a glyph, and those glyphs' names from the post table;
// `names` is nullopt for a program without glyph names (post format 3).
struct TrueTypeCodes {
    std::bitset<256> mapped;
    std::optional<CodeNames> names;
};
std::optional<TrueTypeCodes> truetype_codes(std::string_view program, bool symbolic);

// The built-in encoding of any embedded program: Type 1, bare CFF or
// OpenType with CFF outlines; nullopt for TrueType outlines and for programs
// that do not read.
std::optional<CodeNames> builtin_encoding(std::string_view program);

}  // namespace pagora::bridge::fonts
