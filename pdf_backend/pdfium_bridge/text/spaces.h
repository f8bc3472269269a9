// The spaces between words as MuPDF writes them.
#pragma once

#include "pdfium_bridge/text/entries.h"

#include <vector>

namespace pagora::bridge::text {

// The spaces between words as MuPDF writes them, in a page's entries (boxes
// and origins in page space): the engine's own spaces are kept, dropped or
// added to where MuPDF's rule says.
void place_spaces(std::vector<CharEntry> &chars, const Frame &frame);

}  // namespace pagora::bridge::text
