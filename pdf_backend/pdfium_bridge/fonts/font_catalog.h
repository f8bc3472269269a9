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

#include "support/font_widths.h"
#include "support/plain_objects.h"
#include "support/qpdf_content.h"
#include "support/qpdf_source.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::fonts {

struct FontRecord {
    qpdf::Object dict;               // the font dictionary
    bool detailed = false;           // encoding, widths and the like read
    std::string base_font;           // /BaseFont bytes, subset tag kept; "" when none
    std::string subtype;             // "Type1", "TrueType", "Type3", "Type0", ...
    std::vector<std::string> names;  // every name the engine may report, subset tags dropped
    bool to_unicode = false;         // a ToUnicode stream is present
    qpdf::Object unicode_stream;     // that stream
    // /ToUnicode names the identity CMap instead (a name where a stream
    // belongs): MuPDF loads that CMap, and a two-byte code reads as itself.
    bool identity_unicode = false;

    // The descriptor (of the descendant font for Type 0).
    bool has_descriptor = false;
    double ascent = 0, descent = 0;  // /Ascent and /Descent as written (0 when absent)
    bool empty_box = false;          // a /FontBBox without area
    bool embedded = false;
    qpdf::Object program;  // the FontFile stream when embedded
    int flags = 0;         // the descriptor's /Flags (simple fonts, read with the details)

    // Simple fonts.
    std::string base_encoding;  // "WinAnsiEncoding", ... "" when none
    bool has_encoding = false;  // an /Encoding entry of any kind
    std::map<int, std::string> differences;
    qpdf::SimpleWidths simple_widths;  // /FirstChar and /Widths, glyph space units

    // Type 3.
    // The name MuPDF reports for it: its /Name, else "Type3 (N G R)" by its
    // object.
    std::string type3_name;
    std::array<double, 6> font_matrix{0.001, 0, 0, 0.001, 0, 0};
    // As written; where it is missing or has no area, the union of the
    // encoded glyphs' boxes as MuPDF measures them.
    std::optional<std::array<double, 4>> font_bbox;

    // Type 0.
    bool cid = false;
    bool identity_encoding = false;  // /Identity-H or /Identity-V
    std::string ordering;            // CIDSystemInfo /Ordering
    double default_width = 1000;     // /DW
    qpdf::CidWidths cid_widths;      // /W, glyph space units
    // An embedded encoding CMap (a stream where a name is usual): its
    // codespace ranges, which tell how many bytes a code takes (1 to 4,
    // mixed in one map, as in a UTF-8 CMap).
    struct CodeSpace {
        int bytes = 1;
        uint32_t lo = 0, hi = 0;
    };
    std::vector<CodeSpace> codespace;
    // Its cidrange and cidchar entries (a cidchar as a range of one code),
    // sorted by length and first code.
    struct CidRange {
        int bytes = 1;
        uint32_t lo = 0, hi = 0, cid = 0;
    };
    std::vector<CidRange> cid_ranges;
    // How many bytes `code` takes: the fewest whose codespace range holds
    // it; 0 when none does or the font has no embedded CMap.
    int code_bytes(uint32_t code) const;
    // The codes of shown bytes with their lengths: one byte each in a simple
    // font, two under an identity encoding (a last odd byte is left out),
    // else as the codespace ranges split them (an unmatched byte is a code
    // of its own).
    std::vector<std::pair<uint32_t, int>> codes(std::string_view bytes) const;
    // The CID of a code: the code itself under an identity encoding, else
    // what the embedded CMap gives it (0 where it gives nothing).
    uint32_t cid_of(uint32_t code) const;

    bool type3() const { return subtype == "Type3"; }
    // The /Widths entry of a code, nullopt outside the array or where the
    // entry is no number; for Type 0 the width of the code's CID from /W
    // and /DW.
    std::optional<double> width(unsigned code) const;
};

// A ToUnicode map as read from its stream: bfchar and bfrange entries by
// the length of their source codes.
struct ToUnicodeMap {
    std::map<std::pair<int, uint32_t>, std::u32string> single;  // (bytes, code)
    struct Range {
        int bytes;
        uint32_t lo, hi;
        std::u32string first;              // for a range with one start
        std::vector<std::u32string> each;  // for a range given as an array
    };
    std::vector<Range> ranges;

    // What the map gives a code of `bytes` bytes; empty when nothing.
    std::u32string lookup(uint32_t code, int bytes) const;
};

// A text object as a page's content makes it: one per text-showing
// instruction with something to show once a font is set, as the engine
// makes them.
struct Shown {
    int font =
        -1;  // record id; -1 for a missing font resource (the engine stands in a standard font)
    std::string bytes;  // the shown strings, joined
    // The numbers of a TJ array by the byte offset they stand before.
    std::vector<std::pair<size_t, double>> kerning;
    double char_spacing = 0, word_spacing = 0, scale = 100;
    // A TJ array that holds something besides numbers and strings (an
    // operator, a name, true, null, a dictionary): the engine shows it as
    // if the item were absent, MuPDF shows nothing of it.
    bool malformed = false;
    // The malformed TJ objects (by place) shown since the text position was
    // last set: their advance moved this object's start.
    std::vector<size_t> carried;
    // Character and word spacing set by a Tc or Tw inside a malformed TJ
    // array, which MuPDF applies and the engine does not: what MuPDF adds
    // to each glyph's advance (and each one-byte space's), and to the pen
    // before this object since the text position was last set, unscaled
    // text space units; `size` is the Tf size they are relative to.
    double extra_char_spacing = 0, extra_word_spacing = 0, extra_pen = 0;
    double size = 0;
    // The text position was set (BT, Td, TD, Tm, T*, ' or ") since the
    // object before was shown: this one does not start where the pen stood.
    bool positioned = true;
};

// A page's text objects: how many its content makes, and the ones asked
// for (by their place in drawing order) read whole.
struct PageShows {
    size_t objects = 0;
    std::vector<std::pair<size_t, Shown>> wanted;
};

// Where the widths test of a font read from the bytes looks: whether the
// dictionary holding its widths array is one (a composite font's first
// descendant may be none), and that array's entry there, if any.
struct WidthsAt {
    bool dict = false;
    std::optional<qpdf::PlainObjects::Entry> widths;
};

class FontCatalog {
public:
    // Never throw: a document qpdf cannot open has no fonts.
    explicit FontCatalog(std::string bytes);
    // A catalog over the document's shared view of its source. The caller
    // holds the view's lock while it makes or uses the catalog.
    explicit FontCatalog(std::shared_ptr<qpdf::SourceView> view);
    // A catalog over a file's bytes; a file that cannot be read has no fonts.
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
    // Whether the widths array of record `id` (/Widths, or a composite
    // font's /W) holds a number that is no whole number, read from the
    // dictionary without reading the record whole: every width the record
    // gives is one of those numbers, so false means none of them is
    // fractional. True where the array cannot be read.
    bool widths_hold_fraction(int id);
    // The decoded bytes of a record's embedded program, read once.
    const std::string &program_bytes(int id);
    // Whether the record's ToUnicode map spells a ligature glyph as its
    // letters (a destination "ff", "fi", "fl", "ffi", "ffl" or "st").
    bool spells_ligatures(int id);
    // The text objects of page `index` in drawing order (into its form
    // XObjects), those at the places in `wanted` (ascending) read whole;
    // nullopt where the content cannot be read.
    std::optional<PageShows> page_shows(int index, const std::vector<size_t> &wanted);
    // What the record's ToUnicode map gives a code (of `bytes` bytes);
    // empty when it has no entry or the font no map.
    std::u32string mapped_unicode(int id, uint32_t code, int bytes);
    // The record's ToUnicode map, read once; null when it has none.
    std::shared_ptr<const ToUnicodeMap> unicode_map(int id);

private:
    FontCatalog() = default;
    void open();
    const std::vector<int> &page_fonts_read(int index, bool deep);
    void collect(qpdf::Object resources, std::vector<int> &out, int depth, bool deep);
    void collect_page(qpdf::Object page, std::vector<int> &out, bool deep);
    int record_of(qpdf::Object font);
    std::unordered_map<int, std::shared_ptr<const ToUnicodeMap>> unicode_maps_;
    // Text objects a form XObject makes, by (object, generation, whether a
    // font is set when it is drawn).
    std::map<std::tuple<int, int, bool>, size_t> form_objects_;

    // The font dictionaries of the page's own resources most often are read
    // only for a few keys: plainly written ones are read from the file's
    // bytes, not parsed by qpdf (null for an encrypted file).
    qpdf::PlainObjects *plain();
    // A font resource's record (-1 for none): from the bytes when plainly
    // written, else through qpdf. Only a dictionary has one.
    int font_record(qpdf::Object font);

    std::shared_ptr<qpdf::SourceView> view_;
    std::unique_ptr<qpdf::PlainObjects> plain_;
    // Where the widths of records read from the bytes are (by record id).
    std::unordered_map<int, WidthsAt> widths_at_;
    bool opened_ = false;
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
    std::string name;  // base font name as the engine reports it
    bool embedded = false;
    bool type3 = false;
    std::function<std::string()> program;  // the program's bytes
    std::function<size_t()> program_size;  // their number, without copying them
    // The engine's ascent and descent at size 1 (read from the descriptor
    // when it has them): they tell apart fonts of one name.
    double ascent = 0, descent = 0;
    // Type 3 only: (code, advance in em) the engine laid glyphs out with.
    std::vector<std::pair<unsigned, double>> advances;
    // Type 3 only: (Unicode, advance in em) of glyphs the engine mapped.
    std::vector<std::pair<char32_t, double>> mapped_advances;
};

// The record behind an engine font: among the fonts of page `page` first,
// then of the whole document; -1 when none fits.
int match_font(FontCatalog &catalog, int page, const EngineFont &font);

// Whether a ToUnicode map's text holds a destination that spells a ligature
// as its letters.
bool spells_ligature(std::string_view map);

}  // namespace pagora::bridge::fonts
