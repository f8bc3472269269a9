// The character codes a page's text objects show, as its content gives
// them: what the engine drew each glyph with, which its characters cannot
// always say again (a ligature reads as its letters, two codes may read
// alike).
#pragma once

#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/text/entries.h"
#include "support/pdfium/types.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::text {

// The codes of each of `objects` (text objects met by `order`, the walk of
// page `page`), one per glyph in showing order. An object is left out where
// the content does not plainly give its codes (no font, or a CMap read by
// name other than the identity ones), and all are when the content makes
// another number of text objects than the engine did.
std::unordered_map<FPDF_PAGEOBJECT, std::vector<uint32_t>> shown_codes(
    fonts::FontCatalog &catalog, int page, const DrawingOrder &order,
    const std::vector<FPDF_PAGEOBJECT> &objects);

}  // namespace pagora::bridge::text
