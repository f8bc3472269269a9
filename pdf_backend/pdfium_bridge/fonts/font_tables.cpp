/*
 * Holds the per-program lookup tables and the helpers that measuring and glyph lookup share.
 * FontTables keeps each code mapping twice, as an ordered list and a hash map that map keeps in
 * step, and stores widths densely below 1 << 17 and in a hash map above. FontTablesCache is a list
 * in most-recent-use order, trimmed to its bound on each store.
 */
#include "pdfium_bridge/fonts/font_tables.h"

#include "pdfium_bridge/fonts/font_metrics.h"
#include "support/pdfium/edit.h"
#include "support/pdfium_engine.h"

#include <filesystem>

namespace pagora::bridge::fonts {

namespace {
// Glyph ids of real programs stay below 65536; a table made from numbers a
// caller wrote keeps larger ids apart rather than in a huge array.
constexpr uint32_t kDenseGlyphs = 1u << 17;
}  // namespace

// A code mapped again keeps its first place in cmap_items but takes the new glyph in both
// containers: map(65,3), map(66,4), map(65,9) leaves cmap_items as (65,9), (66,4).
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

// The dense vector grows with zero widths: set_width(10, 0.5) on an empty table makes widths 11
// long, with ids 0 to 9 reading 0.
void FontTables::set_width(uint32_t glyph, double width) {
    if (glyph < kDenseGlyphs) {
        if (glyph >= widths.size()) widths.resize(size_t(glyph) + 1, 0.0);
        widths[glyph] = width;
    } else {
        sparse[glyph] = width;
    }
}

// An unmapped character reads as glyph 0, and glyph 0's width is added like any other; with glyph
// 3 at 0.5 em for both characters of "AB", size 12 gives 12 * 1.0 = 12.
double FontTables::advance(std::u32string_view text, double size) const {
    double total = 0.0;
    for (char32_t c : text) total += width(glyph(static_cast<uint32_t>(c)));
    return size * total;
}

// Linear scan; a hit is spliced to the front, which keeps the iterator valid, so the list stays in
// most-recent-use order and the back is the next to go.
std::shared_ptr<const FontTables> FontTablesCache::find(const std::string &digest) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == digest) {
            items_.splice(items_.begin(), items_, it);
            return it->second;
        }
    }
    return nullptr;
}

// An older entry for the same digest is removed first, so a digest appears at most once; with a
// bound of 0 every store leaves the cache empty.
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

// At most six digits are read, so the value cannot overflow: "uni0041" gives 65 and "u1F600" gives
// 0x1F600. A seven-character name starting "uni" never falls through to the 'u' reading, so
// "unicorn" gives nullopt.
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

// The engine is given `size`, so its widths come back already scaled and are summed as they are,
// unlike FontTables::advance, which multiplies by size itself.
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
        // The first call, with a 4-byte buffer, is made for the length it reports in `n`; the
        // bytes are read by the second call into a buffer of exactly that length. A length of 0
        // leaves `ok` false.
        FPDFFont_GetFontData(font, scratch, 4, &n);
        if (n > 0) {
            program.assign(n, '\0');
            size_t again = 0;
            ok = FPDFFont_GetFontData(font, reinterpret_cast<unsigned char *>(program.data()), n,
                                      &again);
        }
    }
    // The font and the document are closed before the possible throw below.
    FPDFFont_Close(font);
    doc->close();
    if (!ok) throw StandardFontError{StandardFontError::no_program};
    return program;
}

// Byte 2 of the header gives the Name INDEX's offset. An INDEX is a 2-byte count, a 1-byte offSize
// and count + 1 offsets counted from 1, so `base` plus an offset is a position in `p`. For
// example, header size 4, count 1, offSize 1 and offsets 1 and 6 give base 8, and the Top DICT
// INDEX begins at 14.
bool is_cid_keyed_cff(std::string_view p) {
    if (!is_bare_cff(p)) return false;
    auto u = [&](size_t pos, size_t n) {
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(p[pos + k]);
        return v;
    };
    // The Name INDEX, then the first entry of the Top DICT INDEX.
    size_t pos = static_cast<unsigned char>(p[2]);
    for (int index = 0; index < 2; ++index) {
        if (pos + 3 > p.size()) return false;
        uint32_t count = u(pos, 2);
        // An empty INDEX has no offsets to read, so the font is not taken as CID-keyed.
        if (count == 0) return false;
        size_t off_size = static_cast<unsigned char>(p[pos + 2]);
        if (off_size < 1 || off_size > 4) return false;
        size_t offsets = pos + 3, base = offsets + (size_t(count) + 1) * off_size - 1;
        // The last offset byte sits at `base`, so this guard also keeps the offset reads inside
        // `p`.
        if (base >= p.size()) return false;
        if (index == 1) {
            size_t first = u(offsets, off_size), second = u(offsets + off_size, off_size);
            if (first < 1 || second < first || base + second > p.size()) return false;
            bool cid = false;
            // 1230 is the escaped operator 12 30, ROS, so any occurrence in the first Top DICT
            // marks the font CID-keyed.
            walk_cff_dict(p.substr(base + first, second - first),
                          [&](int op, const std::vector<double> &) { cid = cid || op == 1230; });
            return cid;
        }
        size_t last = u(offsets + size_t(count) * off_size, off_size);
        pos = base + last;
    }
    return false;
}

std::optional<std::string> first_existing_file(const std::vector<std::string> &candidates) {
    for (const auto &path : candidates) {
        std::error_code ec;
        // The error_code overload makes a path that cannot be checked count as absent instead of
        // throwing.
        if (std::filesystem::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
}

}  // namespace pagora::bridge::fonts
