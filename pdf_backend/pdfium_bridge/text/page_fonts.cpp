#include "pdfium_bridge/text/page_fonts.h"
#include "support/pdfium/edit.h"

namespace pagora::bridge::text {

namespace {

// A page font as matching needs it.
struct UsedFont {
    FPDF_FONT handle;
    const FontUse *use;
    std::string name;
    bool embedded;
    bool type3() const { return name.empty(); }  // only Type 3 fonts have no base font name
};

int match(fonts::FontCatalog &catalog, int page, const UsedFont &f) {
    FPDF_FONT handle = f.handle;
    fonts::EngineFont engine;
    engine.name = f.name;
    engine.embedded = f.embedded;
    engine.type3 = f.type3();
    engine.program = [handle] { return fonts::embedded_font_bytes(handle); };
    engine.program_size = [handle] { return fonts::embedded_font_size(handle); };
    engine.advances = f.use->advances;
    engine.mapped_advances = f.use->mapped_advances;
    fonts::VMetrics vertical = fonts::font_vertical(handle);
    engine.ascent = vertical.ascender;
    engine.descent = vertical.descender;
    return fonts::match_font(catalog, page, engine);
}

// The glyphs of one shown text object with the Unicode MuPDF reads them as
// and their widths.
ShownText shown_text(fonts::DocumentFonts &doc, const fonts::Shown &s) {
    fonts::FontCatalog &catalog = doc.catalog();
    ShownText text;
    text.char_spacing = s.char_spacing;
    text.word_spacing = s.word_spacing;
    text.scale = s.scale / 100.0;
    text.malformed = s.malformed;
    text.carried = s.carried;
    text.extra_char_spacing = s.extra_char_spacing;
    text.extra_word_spacing = s.extra_word_spacing;
    text.extra_pen = s.extra_pen;
    text.size = s.size;
    if (!s.kerning.empty() && s.kerning.front().first == 0) text.lead = s.kerning.front().second;
    const fonts::FontRecord *record = s.font >= 0 ? &catalog.record(s.font) : nullptr;
    // Widths need only the record; the whole facts are read when a code's
    // Unicode needs them.
    fonts::FontFacts widths;
    if (record) {
        widths.record = record;
        widths.type3 = record->type3();
        widths.font_matrix = record->font_matrix;
    }
    // The whole facts (its program's own encoding included) are read only
    // when its ToUnicode map and its encoding do not say.
    auto facts = [&]() -> const fonts::FontFacts & { return doc.whole_facts(s.font); };
    int step = record && record->cid ? 2 : 1;
    // Codes of other CMaps than the identity ones are not read.
    bool readable = !record || !record->cid || record->identity_encoding;
    size_t kern = 0;
    for (size_t at = 0; readable && at + step <= s.bytes.size(); at += step) {
        ShownGlyph g;
        g.code = static_cast<unsigned char>(s.bytes[at]);
        if (step == 2) g.code = (g.code << 8) | static_cast<unsigned char>(s.bytes[at + 1]);
        while (kern < s.kerning.size() && s.kerning[kern].first <= at) {
            if (s.kerning[kern].first == at) g.kern += s.kerning[kern].second;
            ++kern;
        }
        g.word_space = step == 1 && g.code == 32;
        g.c = fonts::content_unicode(catalog, s.font, record, facts, g.code, step);
        if (record) g.width = widths.advance(g.code).value_or(-1.0);
        text.glyphs.push_back(g);
    }
    return text;
}

}  // namespace

std::unordered_map<FPDF_FONT, const fonts::FontFacts *> PageFonts::facts(const FontUses &uses) {
    std::unordered_map<FPDF_FONT, const fonts::FontFacts *> out;
    std::vector<UsedFont> used;
    bool needed = false, embedded = false, hyphens = false;
    for (const auto &[font, use] : uses) {
        if (!font) continue;
        UsedFont f{font, &use, fonts::base_font_name_bytes(font), fonts::is_embedded(font)};
        needed |= f.name.empty() || !use.advances.empty() || use.ligatures || use.absent ||
                  (f.embedded && FPDFFont_GetWeight(font) == 0);
        embedded |= f.embedded;
        hyphens |= use.line_end_hyphens;
        used.push_back(std::move(f));
    }
    // The engine cuts widths that are no whole numbers where MuPDF rounds
    // them, and reads an embedded program's metrics where MuPDF may take
    // the descriptor's: only the dictionaries tell. Whether a line-end
    // hyphen may be a soft one only its font's dictionary tells, on any
    // page.
    fonts::DocumentFonts *doc = needed || embedded || hyphens ? document_() : nullptr;
    if (!doc) return out;
    bool all = needed || (embedded && doc->dictionaries_matter(page_));
    if (!all && !hyphens) return out;
    for (const UsedFont &f : used) {
        if (!all && !f.use->line_end_hyphens) continue;
        int id = doc->record_of(f.handle, f.name, f.type3(),
                                [&] { return match(doc->catalog(), page_, f); });
        if (id < 0) continue;
        // Only a font that can give U+00AD, on a page read as the engine
        // reads it otherwise.
        if (!all && !doc->soft_hyphens(id)) continue;
        // The whole record is read for a Type 3 font or one with glyphs to
        // read from their names; the vertical metrics need only the
        // descriptor.
        // So is a simple font whose widths the engine cuts, and one whose
        // line-end hyphens may be soft ones.
        bool whole = f.type3() || !f.use->advances.empty() || f.use->absent ||
                     doc->fractional_widths(id) ||
                     (f.use->line_end_hyphens && doc->soft_hyphens(id));
        out[f.handle] = &doc->facts(id, whole, f.handle);
    }
    return out;
}

std::optional<std::vector<ShownText>> PageFonts::shows(size_t objects,
                                                       const std::vector<size_t> &wanted) {
    fonts::DocumentFonts *doc = document_();
    if (!doc) return std::nullopt;
    auto page_shows = doc->catalog().page_shows(page_, wanted);
    if (!page_shows || page_shows->objects != objects || page_shows->wanted.size() != wanted.size())
        return std::nullopt;
    std::vector<ShownText> out;
    out.reserve(wanted.size());
    for (const auto &[ordinal, s] : page_shows->wanted) out.push_back(shown_text(*doc, s));
    return out;
}

fonts::VMetrics RunMetrics::get(const RunKey &key, FPDF_FONT font, const fonts::FontFacts *facts,
                                const Read &read) {
    key_text_.assign(key.font);
    key_text_.push_back('\0');
    key_text_.append(reinterpret_cast<const char *>(&key.size), sizeof key.size);
    key_text_.append(reinterpret_cast<const char *>(key.matrix.data()), sizeof(double) * 6);
    auto known = by_key_.find(key_text_);
    if (known != by_key_.end()) return known->second;
    auto it = by_font_.find(font);
    if (it == by_font_.end()) {
        fonts::VMetrics m = facts && facts->vertical ? *facts->vertical : read(font);
        it = by_font_.emplace(font, m).first;
    }
    by_key_.emplace(key_text_, it->second);
    return it->second;
}

}  // namespace pagora::bridge::text
