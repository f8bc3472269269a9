#include "pdfium_bridge/fonts/font_tables.h"

#include "support/pdfium/edit.h"
#include "support/pdfium_engine.h"

#include <filesystem>

namespace pagora::bridge::fonts {

namespace {
// Glyph ids of real programs stay below 65536; a table made from numbers a
// caller wrote keeps larger ids apart rather than in a huge array.
constexpr uint32_t kDenseGlyphs = 1u << 17;
}  // namespace

void FontTables::map(uint32_t code, uint32_t glyph) {
    auto [it, fresh] = cmap.emplace(code, glyph);
    if (!fresh) {
        it->second = glyph;
        for (auto &item : cmap_items)
            if (item.first == code) item.second = glyph;
        return;
    }
    cmap_items.emplace_back(code, glyph);
}

void FontTables::set_width(uint32_t glyph, double width) {
    if (glyph < kDenseGlyphs) {
        if (glyph >= widths.size()) widths.resize(size_t(glyph) + 1, 0.0);
        widths[glyph] = width;
    } else {
        sparse[glyph] = width;
    }
}

double FontTables::advance(std::u32string_view text, double size) const {
    double total = 0.0;
    for (char32_t c : text) total += width(glyph(static_cast<uint32_t>(c)));
    return size * total;
}

std::shared_ptr<const FontTables> FontTablesCache::find(const std::string &digest) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == digest) {
            items_.splice(items_.begin(), items_, it);
            return it->second;
        }
    }
    return nullptr;
}

void FontTablesCache::store(const std::string &digest, std::shared_ptr<const FontTables> tables) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == digest) {
            items_.erase(it);
            break;
        }
    }
    items_.emplace_front(digest, std::move(tables));
    while (items_.size() > bound_) items_.pop_back();
}

std::optional<long long> glyph_name_code(std::string_view name) {
    auto hex = [](std::string_view digits) -> std::optional<long long> {
        if (digits.empty()) return std::nullopt;
        long long v = 0;
        for (char c : digits) {
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + d;
        }
        return v;
    };
    if (name.size() == 7 && name.substr(0, 3) == "uni") return hex(name.substr(3));
    if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') return hex(name.substr(1));
    return std::nullopt;
}

double engine_advance(FPDF_FONT font, std::u32string_view text, float size) {
    double total = 0.0;
    for (char32_t c : text) {
        float width = 0.0f;
        uint32_t glyph = c < 256 ? static_cast<uint32_t>(c) : 0;
        if (FPDFFont_GetGlyphWidth(font, glyph, size, &width)) total += width;
    }
    return total;
}

std::string standard_program_bytes(const char *standard_name) {
    auto doc = pdfium::Document::create();
    FPDF_FONT font = FPDFText_LoadStandardFont(doc->raw(), standard_name);
    if (!font) throw StandardFontError{StandardFontError::cannot_load};
    std::string program;
    bool ok = false;
    {
        unsigned char scratch[4];
        size_t n = 0;
        FPDFFont_GetFontData(font, scratch, 4, &n);
        if (n > 0) {
            program.assign(n, '\0');
            size_t again = 0;
            ok = FPDFFont_GetFontData(font, reinterpret_cast<unsigned char *>(program.data()), n,
                                      &again);
        }
    }
    FPDFFont_Close(font);
    doc->close();
    if (!ok) throw StandardFontError{StandardFontError::no_program};
    return program;
}

std::optional<std::string> first_existing_file(const std::vector<std::string> &candidates) {
    for (const auto &path : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
}

}  // namespace pagora::bridge::fonts
