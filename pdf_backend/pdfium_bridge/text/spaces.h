// The spaces between words as MuPDF writes them.
#pragma once

#include "pdfium_bridge/text/entries.h"

#include <vector>

namespace pagora::bridge::text {

// Which way a character runs for line building: letters of the scripts
// written right to left, other letters and digits, and the neutral rest
// (white space, punctuation, symbols, marks), which runs the way the
// letter before it runs.
enum class Flow { neutral, left, right };
Flow flow_of(char32_t c);

// The spaces between words as MuPDF writes them, in a page's entries (boxes
// and origins in page space): the engine's own spaces are kept, dropped or
// added to where MuPDF's rule says.
void place_spaces(std::vector<CharEntry> &chars, const Frame &frame);

}  // namespace pagora::bridge::text
