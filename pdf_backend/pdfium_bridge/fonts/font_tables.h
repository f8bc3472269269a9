// What measuring and glyph lookup need of a font program, read once: which
// glyph draws each character and how far each glyph advances (in em). The
// tables are read elsewhere (the program's own cmap and hmtx, or a bare
// CFF's charset and Type 2 widths); here they are held, looked up and kept
// for the process, keyed by a digest of the program's bytes.
//
// Not thread-safe: callers serialise every use (the binding holds the
// interpreter's lock, and never across a call that may release it).
#pragma once

#include "support/pdfium/types.h"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagora::bridge::fonts {

struct FontTables {
    // Unicode code point to glyph id, in the order the reader gave them.
    std::vector<std::pair<uint32_t, uint32_t>> cmap_items;
    std::unordered_map<uint32_t, uint32_t> cmap;
    // Advance in em by glyph id; ids past the end (or not in `sparse`
    // either) advance 0.
    std::vector<double> widths;
    std::unordered_map<uint32_t, double> sparse;

    void map(uint32_t code, uint32_t glyph);
    void set_width(uint32_t glyph, double width);
    // 0 when the program does not map `code`.
    uint32_t glyph(uint32_t code) const {
        auto it = cmap.find(code);
        return it == cmap.end() ? 0 : it->second;
    }
    double width(uint32_t glyph) const {
        if (glyph < widths.size()) return widths[glyph];
        if (sparse.empty()) return 0.0;
        auto it = sparse.find(glyph);
        return it == sparse.end() ? 0.0 : it->second;
    }
    // The advance of `text` at `size`: size times the sum of the glyphs'
    // advances, added in text order.
    double advance(std::u32string_view text, double size) const;
};

// The tables of the most recently used programs, by digest.
class FontTablesCache {
public:
    explicit FontTablesCache(size_t bound) : bound_(bound) {}
    std::shared_ptr<const FontTables> find(const std::string &digest);
    void store(const std::string &digest, std::shared_ptr<const FontTables> tables);
    size_t size() const { return items_.size(); }
    void clear() { items_.clear(); }

private:
    size_t bound_;
    std::list<std::pair<std::string, std::shared_ptr<const FontTables>>> items_;
};

// A glyph name's code by the uniXXXX and uXXXX[XX] conventions; nullopt for
// any other name or a part that is not hexadecimal. No range check.
std::optional<long long> glyph_name_code(std::string_view name);

// The engine's width of each character's glyph at `size` (a standard font
// the engine draws without a program of ours): code points below 256 are
// their own glyph index, others glyph 0; a width the engine does not report
// adds nothing.
double engine_advance(FPDF_FONT font, std::u32string_view text, float size);

// The program behind one of the engine's standard fonts, read from a
// document of its own. Throws StandardFontError (with the text to show)
// when the engine cannot load the font or hands out no program.
struct StandardFontError {
    enum Kind { cannot_load, no_program } kind;
};
std::string standard_program_bytes(const char *standard_name);

// Whether a bare CFF's first font is CID-keyed (its top DICT has ROS).
bool is_cid_keyed_cff(std::string_view program);

// The first of `candidates` that names an existing regular file.
std::optional<std::string> first_existing_file(const std::vector<std::string> &candidates);

}  // namespace pagora::bridge::fonts
