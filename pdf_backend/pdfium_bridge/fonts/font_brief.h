// A font's brief record and the fraction test of its widths, read through
// qpdf or from the file's bytes where they are plainly written.
//
// A page's fonts are collected to decide whether its dictionaries matter at
// all, and most never are read whole: qpdf parsing each font, its
// descendant (with an inline /W array, one object per number) and its
// descriptor cost more than the rest of that decision. Every answer here is
// the one qpdf's objects give; where the bytes do not say it plainly the
// answer is nullopt and the caller reads through qpdf.
#pragma once

#include "pdfium_bridge/fonts/font_catalog.h"
#include "support/plain_objects.h"

#include <optional>
#include <string>

namespace pagora::bridge::fonts {

// Adds a name the engine may report for the font, subset tag dropped, once.
void add_font_name(FontRecord &r, const std::string &name);
// The name MuPDF reports for a Type 3 font without /Name: its dictionary's
// object (0 0 for a direct one).
std::string unnamed_type3_name(int num, int gen);

// What matching needs of font dictionary `font`: kind, names, descriptor,
// program (may throw for a damaged file).
FontRecord read_brief(qpdf::Object font);
// Whether the widths array of `font` (/Widths, or for a composite font its
// first descendant's /W) holds a real that is no whole number, among its
// elements or those of the arrays it holds (may throw).
bool widths_fraction(qpdf::Object font, bool cid);

// The brief record of font dictionary `font` as read_brief makes it (its
// handles are qpdf's, parsed when first used); `widths` (when given)
// receives where its widths test looks, for widths_fraction_at.
std::optional<FontRecord> brief_from_bytes(qpdf::PlainObjects &plain, QPDFObjGen font,
                                           std::optional<WidthsAt> *widths = nullptr);

// widths_fraction of font dictionary `font`.
std::optional<bool> widths_fraction_from_bytes(qpdf::PlainObjects &plain, QPDFObjGen font,
                                               bool cid);
// The same where brief_from_bytes found the widths (the bytes it read from
// must still be held: the file's, or an object stream's `plain` decoded).
std::optional<bool> widths_fraction_at(qpdf::PlainObjects &plain, const WidthsAt &at);

}  // namespace pagora::bridge::fonts
