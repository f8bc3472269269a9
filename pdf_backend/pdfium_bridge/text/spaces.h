// The spaces between words as MuPDF writes them.
#pragma once

#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/entries.h"

#include <vector>

namespace pagora::bridge::text {

// Which way a character runs for line building: letters of the scripts
// written right to left, other letters and digits, and the neutral rest
// (white space, punctuation, symbols, marks), which runs the way the
// letter before it runs.
enum class Flow { neutral, left, right };
// Characters past ASCII; flow_of() decides ASCII itself, in line, since it
// is asked of every glyph several times over.
Flow flow_beyond_ascii(char32_t c);
inline Flow flow_of(char32_t c) {
    if (c < 0x80) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        return alnum ? Flow::left : Flow::neutral;
    }
    return flow_beyond_ascii(c);
}

// A letter of a script written right to left. None lies before U+0590,
// between U+0900 and U+FB1C but for the mark U+200F, or between U+FF00 and
// U+107FF: most characters (Latin, Greek, Cyrillic, Indic scripts, CJK,
// kana, Hangul, symbols, U+FFFD) are told apart here without the table.
inline bool right_to_left_letter(char32_t c) {
    if (c < 0x590 || (c >= 0x900 && c < 0xFB1D && c != 0x200F) || (c >= 0xFF00 && c < 0x10800))
        return false;
    return glyphs::right_to_left(c);
}

// The spaces between words as MuPDF writes them, in a page's entries (boxes
// and origins in page space): the engine's own spaces are kept, dropped or
// added to where MuPDF's rule says.
void place_spaces(std::vector<CharEntry> &chars, const Frame &frame);

}  // namespace pagora::bridge::text
