// The font dictionaries of one document as text extraction reads them: its
// catalog, with what was worked out from it kept for the document's life
// (the record behind each engine font, the facts of each record).
//
// Owned by the document; a document whose source changes gets a new one,
// since records, handles and facts all belong to the old source.
#pragma once

#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/fonts/font_facts.h"
#include "support/pdfium/types.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace pagora::bridge::fonts {

class DocumentFonts {
public:
    // `source` stands for what `catalog` was read from. It is held, so that
    // no other source can take its identity while this object lives.
    DocumentFonts(std::shared_ptr<const void> source, std::unique_ptr<FontCatalog> catalog);
    DocumentFonts(const DocumentFonts &) = delete;
    DocumentFonts &operator=(const DocumentFonts &) = delete;

    // Whether this object was read from `source`.
    bool reads(const void *source) const { return source_.get() == source; }
    FontCatalog &catalog() { return *catalog_; }

    // The record behind an engine font (-1 for none), from `match` once per
    // handle and name: the engine keeps a document's fonts for the
    // document's life. A Type 3 font is told from others by the glyphs it
    // drew on a page, so it is matched again every time.
    int record_of(FPDF_FONT handle, const std::string &name, bool type3,
                  const std::function<int()> &match);

    // Everything record `id` gives, read once: its program's own encoding
    // is read from the engine's font when given, else from the file.
    const FontFacts &whole_facts(int id, FPDF_FONT handle = nullptr);
    // What record `id` gives: everything when `whole`, else the vertical
    // metrics alone (which need only the descriptor); facts read whole
    // serve either.
    const FontFacts &facts(int id, bool whole, FPDF_FONT handle);

    // Whether record `id` is a simple font with a width that is no whole
    // number.
    bool fractional_widths(int id);
    // Whether record `id` is a simple font MuPDF reads by GB CIDs.
    bool gbk_cids(int id);
    // Whether a font of page `page`'s own resources has such widths, or is
    // embedded with a descriptor whose FontBBox has no area (MuPDF's boxes
    // then take the descriptor's Ascent and Descent), or gives its glyphs
    // no Unicode or presentation forms, or is read by GB CIDs: the
    // engine's reading of such a page differs from MuPDF's where the
    // dictionaries tell.
    bool dictionaries_matter(int page);
    // Whether some code of record `id` may read as the soft hyphen U+00AD:
    // its ToUnicode map gives it, or (then read whole) its Differences or
    // program encoding do.
    bool soft_hyphens(int id);
    // Whether record `id` is an identity-encoded composite font whose
    // ToUnicode map gives Arabic presentation forms (read once).
    bool presentation_forms(int id);

private:
    // Vertical metrics from the embedded program where the descriptor
    // gives none.
    void program_vertical(int id, const FontRecord &record, FontFacts &facts);

    std::shared_ptr<const void> source_;
    std::unique_ptr<FontCatalog> catalog_;
    // Elements of an unordered_map never move: callers keep pointers.
    std::unordered_map<int, FontFacts> whole_, vertical_;
    std::unordered_map<int, bool> fractional_, fractional_pages_, forms_, soft_hyphens_;
    std::unordered_map<FPDF_FONT, std::pair<std::string, int>> matched_;
};

}  // namespace pagora::bridge::fonts
