// Glyph names and the Unicode values they stand for, read the way MuPDF
// reads them, and the fixed name tables of the font formats (standard
// Macintosh glyph order, CFF standard strings and charsets, Adobe
// StandardEncoding).
//
// Text extraction uses them where the engine reports a glyph without
// Unicode: the name the font gives the glyph often still says which
// character it is.
#pragma once

#include <string_view>

namespace pagora::bridge::glyphs {

constexpr char32_t kReplacement = 0xFFFD;

// The Unicode value of a glyph name, or kReplacement when the name gives
// none. The name is cut at its first '.' (a variant suffix); a name with an
// underscore is one of the f-ligatures f_f, f_i, f_l, f_f_i, f_f_l, else it is
// cut there too. What remains is looked up in the Adobe Glyph List (with the
// names of the TeX math fonts it lacks), then
// read as "uni" and exactly four hex digits, 'u' and hex digits, 'a' and two
// or more decimal digits, or plain decimal digits. A value of 0 or beyond
// U+10FFFF gives kReplacement.
char32_t unicode_from_name(std::string_view name);

// The glyph list alone: 0 when the name is not in it.
char32_t agl_unicode(std::string_view name);

// The standard Macintosh glyph names, index 0 to 257; nullptr beyond.
const char *mac_glyph_name(unsigned index);

// CFF standard strings, SID 0 to 390; nullptr beyond.
const char *cff_standard_string(unsigned sid);

// Adobe StandardEncoding: the name of a code, nullptr where it has none.
const char *standard_encoding_name(unsigned code);

// The CFF predefined charsets Expert (1) and ExpertSubset (2): the name of a
// glyph index; nullptr beyond the charset.
const char *cff_expert_charset_name(int charset, unsigned gid);

// Whether a character is written right to left: bidirectional class R, AL
// or AN (Hebrew and Arabic letters, Arabic digits).
bool right_to_left(char32_t c);

}  // namespace pagora::bridge::glyphs
