#include "pdfium_bridge/text/page_fonts.h"
#include "support/pdfium/edit.h"

#include <cstring>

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
    text.positioned = s.positioned;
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
    bool needed = false, widths = false, hyphens = false;
    for (const auto &[font, use] : uses) {
        if (!font) continue;
        UsedFont f{font, &use, fonts::base_font_name_bytes(font), fonts::is_embedded(font)};
        needed |= f.name.empty() || !use.advances.empty() || use.ligatures || use.absent ||
                  (f.embedded && FPDFFont_GetWeight(font) == 0);
        // Embedded or not, a font places its glyphs with its /Widths.
        widths = true;
        hyphens |= use.line_end_hyphens;
        used.push_back(std::move(f));
    }
    // The engine cuts widths that are no whole numbers where MuPDF rounds
    // them, and reads an embedded program's metrics where MuPDF may take
    // the descriptor's: only the dictionaries tell. Whether a line-end
    // hyphen may be a soft one only its font's dictionary tells, on any
    // page.
    fonts::DocumentFonts *doc = needed || widths || hyphens ? document_() : nullptr;
    if (!doc) return out;
    bool all = needed || (widths && doc->dictionaries_matter(page_));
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

namespace {

size_t slot_hash(uint32_t font, const std::array<uint64_t, 7> &bits) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ font;
    for (uint64_t b : bits) h = (h ^ b) * 0x100000001B3ull + (h >> 29);
    return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace

uint32_t RunMetrics::name_number(const std::string &name) {
    // Runs of one font mostly come together.
    if (last_number_ && names_[last_number_ - 1] == name) return last_number_;
    auto [it, fresh] = numbers_.try_emplace(name, static_cast<uint32_t>(names_.size() + 1));
    if (fresh) names_.push_back(name);
    return last_number_ = it->second;
}

void RunMetrics::grow() {
    table_.assign(table_.empty() ? 64 : table_.size() * 2, 0);
    size_t mask = table_.size() - 1;
    for (size_t k = 0; k < keys_.size(); ++k) {
        size_t at = slot_hash(keys_[k].font, keys_[k].bits) & mask;
        while (table_[at]) at = (at + 1) & mask;
        table_[at] = static_cast<uint32_t>(k + 1);
    }
}

fonts::VMetrics RunMetrics::get(const RunKey &key, FPDF_FONT font, const fonts::FontFacts *facts,
                                const Read &read) {
    auto read_once = [&] {
        auto it = by_font_.find(font);
        if (it == by_font_.end()) {
            fonts::VMetrics m = facts && facts->vertical ? *facts->vertical : read(font);
            it = by_font_.emplace(font, m).first;
        }
        return it->second;
    };
    // A font without a name is known by its handle only, which a later
    // reading may give another font.
    if (key.unnamed) return read_once();
    std::array<uint64_t, 7> bits;
    static_assert(sizeof bits == sizeof key.size + sizeof key.matrix);
    std::memcpy(bits.data(), &key.size, sizeof key.size);
    std::memcpy(bits.data() + 1, key.matrix.data(), sizeof key.matrix);
    uint32_t number = name_number(key.font);
    if (2 * (keys_.size() + 1) > table_.size()) grow();
    size_t mask = table_.size() - 1;
    size_t at = slot_hash(number, bits) & mask;
    for (; table_[at]; at = (at + 1) & mask) {
        const Stored &s = keys_[table_[at] - 1];
        if (s.font == number && s.bits == bits) return s.metrics;
    }
    fonts::VMetrics m = read_once();
    keys_.push_back(Stored{number, bits, m});
    table_[at] = static_cast<uint32_t>(keys_.size());
    return m;
}

}  // namespace pagora::bridge::text
