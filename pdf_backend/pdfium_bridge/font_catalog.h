// The font dictionaries of a document as text extraction needs them, read
// through qpdf from the document's bytes: what the engine does not say
// about a page font (its descriptor's Ascent and Descent, its encoding's
// glyph names, its widths, a Type 3 font's matrix and box).
//
// The engine identifies a text object's font only by a handle; the catalog
// finds the dictionary behind it from the base font name, whether the
// program is embedded and the program's bytes, among the fonts a page
// reaches (its resources, form XObjects, patterns and Type 3 glyph
// resources).
//
// qpdf only, no engine calls. A document qpdf cannot open gives a catalog
// without fonts; a broken font dictionary gives no record.
#pragma once

#include "support/qpdf_content.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::fonts {

struct FontRecord {
    qpdf::Object dict;           // the font dictionary
    bool detailed = false;       // encoding, widths and the like read
    std::string base_font;       // /BaseFont bytes, subset tag kept; "" when none
    std::string subtype;         // "Type1", "TrueType", "Type3", "Type0", ...
    std::vector<std::string> names;  // every name the engine may report, subset tags dropped
    bool to_unicode = false;     // a ToUnicode stream is present

    // The descriptor (of the descendant font for Type 0).
    bool has_descriptor = false;
    double ascent = 0, descent = 0;  // /Ascent and /Descent as written (0 when absent)
    bool embedded = false;
    qpdf::Object program;        // the FontFile stream when embedded

    // Simple fonts.
    std::string base_encoding;   // "WinAnsiEncoding", ... "" when none
    bool has_encoding = false;   // an /Encoding entry of any kind
    std::map<int, std::string> differences;
    int first_char = 0;
    std::vector<double> widths;  // /Widths, glyph space units

    // Type 3.
    std::array<double, 6> font_matrix{0.001, 0, 0, 0.001, 0, 0};
    std::optional<std::array<double, 4>> font_bbox;  // as written

    // Type 0.
    bool cid = false;
    bool identity_encoding = false;  // /Identity-H or /Identity-V
    std::string ordering;            // CIDSystemInfo /Ordering
    double default_width = 1000;     // /DW
    std::map<uint32_t, double> cid_widths;  // /W, glyph space units

    bool type3() const { return subtype == "Type3"; }
    // The /Widths entry of a code, nullopt outside the array; for Type 0 the
    // width of a CID from /W and /DW.
    std::optional<double> width(unsigned code) const;
};

class FontCatalog {
public:
    // Never throw: a document qpdf cannot open has no fonts.
    explicit FontCatalog(std::string bytes);
    // A catalog over a file, read as needed.
    static std::unique_ptr<FontCatalog> from_file(const std::string &path);
    ~FontCatalog();
    FontCatalog(const FontCatalog &) = delete;
    FontCatalog &operator=(const FontCatalog &) = delete;

    // The fonts page `index` reaches (record ids), read on first use; empty
    // for a page the document does not have. The shallow reading takes the
    // page's own font resources only; the deep one also those of its form
    // XObjects, patterns and Type 3 glyph procedures.
    std::vector<int> page_fonts(int index, bool deep = true);
    // The fonts of every page.
    std::vector<int> all_fonts();
    // A record with everything read (widths and encodings on first use).
    // Records never move: the reference stays valid for the catalog's life.
    const FontRecord &record(int id);
    // What matching reads: kind, names, descriptor and program.
    const FontRecord &brief(int id) const;
    // The decoded bytes of a record's embedded program, read once.
    const std::string &program_bytes(int id);
    // Whether the record's ToUnicode map spells a ligature glyph as its
    // letters (a destination "ff", "fi", "fl", "ffi", "ffl" or "st").
    bool spells_ligatures(int id);

private:
    FontCatalog() = default;
    void open(const std::function<void(QPDF &)> &process);
    const std::vector<int> &page_fonts_read(int index, bool deep);
    void collect(qpdf::Object resources, std::vector<int> &out, int depth, bool deep);
    void collect_page(qpdf::Object page, std::vector<int> &out, bool deep);
    int record_of(qpdf::Object font);

    std::string bytes_;  // owned bytes, when given so
    std::unique_ptr<QPDF> pdf_;
    std::vector<qpdf::Object> pages_;
    std::deque<FontRecord> records_;  // stable: callers keep references
    std::map<std::pair<int, int>, int> by_object_;
    std::unordered_map<int, std::vector<int>> page_fonts_, shallow_fonts_;
    std::optional<std::vector<int>> all_;
    std::unordered_map<int, std::string> programs_;
    std::unordered_map<int, bool> ligature_spellings_;
    // Resource dictionaries walked in the current collection (cycle guard),
    // and the fonts each indirect one reaches.
    std::map<std::pair<int, int>, bool> walked_;
    std::map<std::pair<int, int>, std::vector<int>> resource_fonts_, shallow_resource_fonts_;
};

// What the engine says about one of its fonts, for matching.
struct EngineFont {
    std::string name;      // base font name as the engine reports it
    bool embedded = false;
    bool type3 = false;
    std::function<std::string()> program;  // the program's bytes
    std::function<size_t()> program_size;  // their number, without copying them
    // The engine's ascent and descent at size 1 (read from the descriptor
    // when it has them): they tell apart fonts of one name.
    double ascent = 0, descent = 0;
    // Type 3 only: (code, advance in em) the engine laid glyphs out with.
    std::vector<std::pair<unsigned, double>> advances;
};

// The record behind an engine font: among the fonts of page `page` first,
// then of the whole document; -1 when none fits.
int match_font(FontCatalog &catalog, int page, const EngineFont &font);

// Whether a ToUnicode map's text holds a destination that spells a ligature
// as its letters.
bool spells_ligature(std::string_view map);

}  // namespace pagora::bridge::fonts
