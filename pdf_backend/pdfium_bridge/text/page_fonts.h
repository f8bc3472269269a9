// What a page's fonts' dictionaries say, as the entries reader asks for it
// (facts, run metrics, the codes of left-off glyphs), from the document's
// fonts.
#pragma once

#include "pdfium_bridge/fonts/document_fonts.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/text/entries.h"
#include "support/pdfium/types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::text {

// The fonts of page `page` of a document.
class PageFonts {
public:
    // The document's fonts, asked for only when the dictionaries are
    // needed; null when they cannot be read (asked again next time).
    using DocumentFontsFor = std::function<fonts::DocumentFonts *()>;

    PageFonts(int page, DocumentFontsFor document) : page_(page), document_(std::move(document)) {}

    // The facts of the page's fonts (FactsFor). The engine reads a font
    // that is not Type 3 and whose glyphs all have Unicode as MuPDF does,
    // but for a descriptor without Ascent and Descent: the document's
    // dictionaries are read only for a page that has another kind of font,
    // or an embedded one whose descriptor gives no weight either (the
    // producers that leave out the one leave out the other), and then for
    // all of the page's fonts.
    std::unordered_map<FPDF_FONT, const fonts::FontFacts *> facts(const FontUses &uses);

    // The text objects the engine leaves off its text page as the page's
    // content shows them (ShowsFor).
    std::optional<std::vector<ShownText>> shows(size_t objects, const std::vector<size_t> &wanted);

private:
    int page_;
    DocumentFontsFor document_;
};

// (ascender, descender) per run key, kept from one text page of a page to
// the next; within one reading, one program read per font however many
// runs it draws.
class RunMetrics {
public:
    using Read = std::function<fonts::VMetrics(FPDF_FONT font)>;

    // A new text page is read: fonts are read again, once each.
    void new_reading() { by_font_.clear(); }
    // The key's metrics: the font's facts' where they decide them, else
    // what `read` gives for the font.
    fonts::VMetrics get(const RunKey &key, FPDF_FONT font, const fonts::FontFacts *facts,
                        const Read &read);

private:
    // A key as stored: its font by number (in names_, from 1), its size and
    // matrix bit for bit.
    struct Stored {
        uint32_t font = 0;
        std::array<uint64_t, 7> bits{};
        fonts::VMetrics metrics;
    };
    uint32_t name_number(const std::string &name);
    void grow();

    // A page has many runs and few fonts: the keys sit in one array in the
    // order met, found through an open-addressed table of their places
    // (a power of two long, at most half full), not in a node apiece.
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> numbers_;
    uint32_t last_number_ = 0;  // of the name asked for last
    std::vector<Stored> keys_;
    std::vector<uint32_t> table_;  // place in keys_ + 1; 0 for none
    std::unordered_map<FPDF_FONT, fonts::VMetrics> by_font_;
};

}  // namespace pagora::bridge::text
