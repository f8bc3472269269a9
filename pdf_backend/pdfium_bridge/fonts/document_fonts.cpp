#include "pdfium_bridge/fonts/document_fonts.h"
#include "support/pdfium/types.h"

#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/font_programs.h"
#include "pdfium_bridge/fonts/glyph_names.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace pagora::bridge::fonts {

namespace {

// Whether a ToUnicode map gives some code the soft hyphen alone.
bool maps_soft_hyphen(const ToUnicodeMap &map) {
    for (const auto &[key, value] : map.single)
        if (value == U"\u00AD") return true;
    for (const auto &r : map.ranges) {
        for (const auto &value : r.each)
            if (value == U"\u00AD") return true;
        if (r.first.size() == 1 && r.first[0] <= 0xAD && 0xAD - r.first[0] <= r.hi - r.lo)
            return true;
    }
    return false;
}

}  // namespace

DocumentFonts::DocumentFonts(std::shared_ptr<const void> source,
                             std::unique_ptr<FontCatalog> catalog)
    : source_(std::move(source)), catalog_(std::move(catalog)) {}

int DocumentFonts::record_of(FPDF_FONT handle, const std::string &name, bool type3,
                             const std::function<int()> &match) {
    auto seen = matched_.find(handle);
    if (seen != matched_.end() && seen->second.first == name) return seen->second.second;
    int id = match();
    if (!type3) matched_[handle] = {name, id};
    return id;
}

void DocumentFonts::program_vertical(int id, const FontRecord &record, FontFacts &facts) {
    // A descriptor without Ascent and Descent: MuPDF reads an embedded
    // TrueType program's hhea values, where the engine may answer others.
    if (!record.has_descriptor || record.ascent != 0.0 || record.descent != 0.0 ||
        !record.embedded || record.type3())
        return;
    const std::string &program = catalog_->program_bytes(id);
    if (!is_sfnt(program)) return;
    if (auto m = sfnt_line_metrics(program)) facts.vertical = VMetrics{(*m)[0], (*m)[1]};
}

bool DocumentFonts::fractional_widths(int id) {
    auto known = fractional_.find(id);
    if (known != fractional_.end()) return known->second;
    // The kind is in the brief record, so a Type 3 font is not read whole
    // for this (every glyph procedure). Only an identity-encoded Type 0
    // font's codes are its CIDs, the one case whose /W widths are placed
    // from the font. Most fonts' widths are all whole numbers: the arrays
    // are looked through first, and the record is read whole only when they
    // hold a fraction (which may still be one that no code's width is).
    const FontRecord &brief = catalog_->brief(id);
    bool any = false;
    auto fraction = [&any](double w) { any |= std::isfinite(w) && w != std::trunc(w); };
    if (!brief.cid && !brief.type3()) {
        if (catalog_->widths_hold_fraction(id))
            for (double w : catalog_->record(id).simple_widths.widths) fraction(w);
    } else if (brief.cid && brief.identity_encoding && catalog_->widths_hold_fraction(id)) {
        catalog_->record(id).cid_widths.for_each(
            [&](long long, long long, double w) { fraction(w); });
    }
    return fractional_.emplace(id, any).first->second;
}

bool DocumentFonts::gbk_cids(int id) {
    // The name is looked at first: the encoding is read with the details.
    return gbk_font_name(catalog_->brief(id).base_font) && reads_gbk_cids(catalog_->record(id));
}

bool DocumentFonts::presentation_forms(int id) {
    auto known = forms_.find(id);
    if (known != forms_.end()) return known->second;
    const FontRecord &r = catalog_->brief(id);
    bool any = false;
    if (r.cid && r.identity_encoding && r.to_unicode)
        if (auto map = catalog_->unicode_map(id))
            for (const auto &[key, value] : map->single)
                any |= key.first == 2 && value.size() == 1 && is_presentation_form(value[0]);
    return forms_.emplace(id, any).first->second;
}

bool DocumentFonts::soft_hyphens(int id) {
    auto known = soft_hyphens_.find(id);
    if (known != soft_hyphens_.end()) return known->second;
    const FontRecord &r = catalog_->record(id);
    bool any = false;
    if (auto map = r.to_unicode ? catalog_->unicode_map(id) : nullptr) any = maps_soft_hyphen(*map);
    // A base encoding never names it; glyph names and a program's own
    // encoding are read with the whole facts.
    if (!any && !r.cid &&
        (!r.differences.empty() || r.type3() || (r.embedded && r.base_encoding.empty())))
        any = whole_facts(id).soft_hyphen;
    return soft_hyphens_.emplace(id, any).first->second;
}

bool DocumentFonts::dictionaries_matter(int page) {
    auto known = fractional_pages_.find(page);
    if (known != fractional_pages_.end()) return known->second;
    std::vector<int> fonts = catalog_->page_fonts(page, false);
    // What the brief records tell is asked first, then the widths, then the
    // ToUnicode maps (read whole): the first font that tells ends it.
    auto box_or_unicode = [this](int id) {
        const FontRecord &r = catalog_->brief(id);
        return (r.embedded && r.empty_box && (r.ascent != 0.0 || r.descent != 0.0)) ||
               vertical_facts(r).no_unicode;
    };
    auto fractional = [this](int id) { return fractional_widths(id); };
    auto forms = [this](int id) { return presentation_forms(id); };
    auto gbk = [this](int id) { return gbk_cids(id); };
    bool any = std::any_of(fonts.begin(), fonts.end(), box_or_unicode) ||
               std::any_of(fonts.begin(), fonts.end(), gbk) ||
               std::any_of(fonts.begin(), fonts.end(), fractional) ||
               std::any_of(fonts.begin(), fonts.end(), forms);
    return fractional_pages_.emplace(page, any).first->second;
}

const FontFacts &DocumentFonts::whole_facts(int id, FPDF_FONT handle) {
    auto known = whole_.find(id);
    if (known != whole_.end()) return known->second;
    const FontRecord &record = catalog_->record(id);
    bool own_encoding =
        record.embedded && !record.cid && !record.type3() && record.base_encoding.empty();
    std::string program;
    if (own_encoding) program = handle ? embedded_font_bytes(handle) : catalog_->program_bytes(id);
    FontFacts facts = font_facts(record, program);
    program_vertical(id, record, facts);
    facts.ligature_glyphs = !catalog_->spells_ligatures(id);
    if (record.cid && record.to_unicode && !record.codespace.empty())
        facts.code_unicode = catalog_->unicode_map(id);
    if (presentation_forms(id)) {
        auto map = catalog_->unicode_map(id);
        for (const auto &[key, value] : map->single)
            if (key.first == 2 && value.size() == 1 && is_presentation_form(value[0]))
                facts.presentation_forms[key.second] = value[0];
    }
    if (record.type3() && record.to_unicode) {
        std::unordered_set<char32_t> mixed;
        for (unsigned code = 0; code < 256; ++code) {
            std::u32string u = catalog_->mapped_unicode(id, code, 1);
            auto w = record.width(code);
            if (u.size() != 1 || !w) continue;
            auto [seen, fresh] = facts.type3_codes.emplace(u[0], code);
            if (!fresh && record.width(seen->second) != w) mixed.insert(u[0]);
        }
        for (char32_t u : mixed) facts.type3_codes.erase(u);
    }
    {
        auto self = [&facts]() -> const FontFacts & { return facts; };
        if (auto map = record.to_unicode ? catalog_->unicode_map(id) : nullptr)
            facts.soft_hyphen = maps_soft_hyphen(*map);
        if (!record.cid && !facts.soft_hyphen)
            for (unsigned code = 0; code < 256 && !facts.soft_hyphen; ++code)
                facts.soft_hyphen = content_unicode(*catalog_, id, &record, self, code, 1) == 0xAD;
    }
    if (!facts.code_rounding.empty()) {
        // The engine reports Unicode, not codes: a Unicode value that two
        // codes of different rounding read as is left alone.
        std::unordered_map<char32_t, double> by_unicode;
        std::unordered_set<char32_t> mixed;
        auto self = [&facts]() -> const FontFacts & { return facts; };
        auto add = [&](uint32_t code, int bytes) {
            char32_t u = content_unicode(*catalog_, id, &record, self, code, bytes);
            // U+FFFD stands for glyphs without Unicode, unless the map
            // gives it to the code itself.
            if (u == glyphs::kReplacement && catalog_->mapped_unicode(id, code, bytes).empty())
                return;
            auto it = facts.code_rounding.find(code);
            double delta = it == facts.code_rounding.end() ? 0.0 : it->second;
            auto [seen, fresh] = by_unicode.emplace(u, delta);
            if (!fresh && seen->second != delta) mixed.insert(u);
        };
        if (record.cid) {
            // Two-byte codes that are their CIDs: those /W lists, at most
            // a whole two-byte range.
            record.cid_widths.for_each([&](long long first, long long last, double) {
                for (long long cid = first; cid <= std::min(last, 0xFFFFLL); ++cid)
                    add(static_cast<uint32_t>(cid), 2);
            });
        } else {
            // A code without width is one a subset left out: it shares no
            // rounding with the code it names again (WinAnsi's 160 names
            // the space, its unused codes the bullet).
            for (unsigned code = 0; code < 256; ++code)
                if (auto w = record.width(code); w && *w != 0.0) add(code, 1);
        }
        for (const auto &[u, delta] : by_unicode)
            if (delta != 0.0 && !mixed.count(u)) facts.unicode_rounding[u] = delta;
    }
    return whole_.emplace(id, std::move(facts)).first->second;
}

const FontFacts &DocumentFonts::facts(int id, bool whole, FPDF_FONT handle) {
    if (whole || presentation_forms(id)) return whole_facts(id, handle);
    auto known = whole_.find(id);
    if (known != whole_.end()) return known->second;
    known = vertical_.find(id);
    if (known == vertical_.end()) {
        FontFacts vertical_only = vertical_facts(catalog_->brief(id));
        program_vertical(id, catalog_->brief(id), vertical_only);
        vertical_only.ligature_glyphs = !catalog_->spells_ligatures(id);
        known = vertical_.emplace(id, std::move(vertical_only)).first;
    }
    return known->second;
}

}  // namespace pagora::bridge::fonts
