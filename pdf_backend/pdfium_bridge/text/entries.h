// A page's character entries: the engine's characters as MuPDF reports
// them, read once per text page. The engine reports characters one at a
// time in content order, with advance-based boxes and no line structure;
// an entry carries what the line, span and word builders need of one.
#pragma once

#include "pdfium_bridge/fonts/font_facts.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/text/text_geometry.h"
#include "support/pdfium/types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::text {

// Groups characters into runs: font name, drawn size (3 places) and the
// glyph matrix (4 places). Characters of one run share the id of its key.
struct RunKey {
    std::string font;  // base font name bytes as the engine reports them
    double size = 0;
    Mat matrix{};
    // A font the engine gives no name (Type 3): told apart by its handle,
    // as two such fonts are two fonts.
    FPDF_FONT unnamed = nullptr;
    bool operator==(const RunKey &) const = default;
};

struct CharEntry {
    // Kept whole per text page for every cached page, so the members are
    // ordered to leave no padding between them; what the passes over all
    // of a page's entries test (character, object, font, flags) comes
    // first, together.
    int index = 0;  // text-page index (of the high surrogate of a pair)
    char32_t c = 0;
    int key = -1;       // into Entries::keys; -1 for none
    uint32_t code = 0;  // the engine's Unicode value (its character code when unmapped)
    FPDF_PAGEOBJECT object = nullptr;  // the drawing text object; null when generated
    FPDF_FONT font = nullptr;          // its font; null when generated
    // A ligature put together from the letters the engine spelled it with
    // (up to three, then zeros); all zero otherwise.
    std::array<char32_t, 3> letters{};
    bool generated = false;
    bool synthesised = false;  // the engine made it (generated, or a space it made up)
    bool unmapped = false;     // the engine found no Unicode for the glyph
    // A glyph the engine left off, read from the content: `code` is the
    // character code the content shows.
    bool from_content = false;
    double size = 0;  // drawn size, points
    Dir dir{1.0, 0.0};
    Point origin;  // baseline origin, page space
    // The glyph's advance in points along `dir`; negative when unknown.
    double extent = -1.0;
    Box raw{};  // loose box, PDF user space
    Rect box;   // the same in page space
    double asc = 0, desc = 0;
    // The band the character's box spans: asc and desc but for Type 3 fonts
    // whose box says otherwise.
    double box_asc = 0, box_desc = 0;
    // One text-space unit of advance in PDF user space: the Tf size times
    // the first column of the glyph matrix.
    std::array<double, 2> advance{0.0, 0.0};
    // One em across the line in page space: the Tf size times the second
    // column of the glyph matrix, y turned downwards; zero when unknown.
    std::array<double, 2> up{0.0, 0.0};
    uint32_t color = 0;
};

// The corners of the quad MuPDF measures a character with: its advance
// along the text direction and the font's ascender-to-descender band (at
// least one em) along the glyph matrix's vertical, or across the line for a
// band under one em; nullopt when the font gives no band.
std::optional<std::array<Point, 4>> char_quad(const CharEntry &e);
// The box MuPDF reports for a character in its text records: the drawn quad
// for a band of one em or more; for a smaller band the quad turned upright
// along the line, its band stretched to one em, still slanted along the
// line but cut off where it leans back before the origin.
Rect char_box(const CharEntry &e);
// How MuPDF places a character's box when it decides whether a redaction
// takes the glyph: `matrix` maps [0, 1] x [descender, ascender] (one
// advance along the baseline, the font's band in em across it, neither
// stretched to an em) into page space. Nullopt when the advance or the band
// is unknown.
struct RedactionFrame {
    Mat matrix{};
    double ascender = 0, descender = 0;
};
std::optional<RedactionFrame> redaction_frame(const CharEntry &e);

struct Entries {
    std::vector<CharEntry> chars;
    std::vector<RunKey> keys;
    const std::string &font(const CharEntry &e) const {
        static const std::string none;
        return e.key < 0 ? none : keys[e.key].font;
    }
};

// What one engine font drew on the page, for finding its dictionary: the
// codes of its unmapped glyphs with the advances (text space units) the
// engine laid them out with.
struct FontUse {
    std::vector<std::pair<unsigned, double>> advances;
    // A Type 3 font's mapped glyphs: (the engine's Unicode, advance in em).
    std::vector<std::pair<char32_t, double>> mapped_advances;
    bool ligatures = false;  // the engine spelled a ligature glyph as its letters
    // The engine wrote a hyphen ending a line as its placeholder (code 2),
    // which may stand for a soft hyphen.
    bool line_end_hyphens = false;
    // Glyphs of the font's objects the engine left off its text page (read
    // as white space) on a page of a font that is not embedded.
    bool absent = false;
};

// What the page's fonts' dictionaries say, asked once per text page with
// every font the page draws with; a font left out (or given nullptr) is
// read as the engine reads it. The facts stay valid while the entries are
// read.
using FontUses = std::unordered_map<FPDF_FONT, FontUse>;
using FactsFor =
    std::function<std::unordered_map<FPDF_FONT, const fonts::FontFacts *>(const FontUses &uses)>;

// Asked once per new run key for its font's (ascender, descender).
using MetricsFor = std::function<fonts::VMetrics(const RunKey &key, int key_id, FPDF_FONT font,
                                                 const fonts::FontFacts *facts)>;

// A text object as the page's content shows it: its glyphs with the
// Unicode MuPDF reads them as and their widths, and the text state that
// spaces them.
struct ShownGlyph {
    char32_t c = 0xFFFD;
    uint32_t code = 0;
    double width = -1;        // advance in em (glyph space / 1000); negative when unknown
    double kern = 0;          // the TJ number before it, thousandths of the em
    bool word_space = false;  // a one-byte code 32, which word spacing widens
};
struct ShownText {
    std::vector<ShownGlyph> glyphs;
    double char_spacing = 0, word_spacing = 0, scale = 1.0;
    // Shown by a TJ array holding an item that is no number or string.
    bool malformed = false;
    // The places of such objects shown since the text position was last
    // set (the engine's pen moved over them).
    std::vector<size_t> carried;
    // The numbers a TJ array holds before its first string, thousandths of
    // text space: the engine starts the object after them.
    double lead = 0;
    // Spacing MuPDF applies and the engine does not (a Tc or Tw inside a
    // malformed TJ array before): added to each glyph's advance, each
    // one-byte space's, and to the pen before the object, in units of the
    // Tf size `size`.
    double extra_char_spacing = 0, extra_word_spacing = 0, extra_pen = 0, size = 0;
    // The text position was set since the object before was shown: the
    // object does not start at the pen.
    bool positioned = true;
};
// The text objects at places `wanted` (ascending) among all of the page's
// in drawing order (into forms), as the content shows them, given how many
// the engine made; nullopt where the content cannot be read so or makes
// another number of objects. Asked only for a page with objects the engine
// leaves off its text page.
using ShowsFor = std::function<std::optional<std::vector<ShownText>>(
    size_t objects, const std::vector<size_t> &wanted)>;

// The page's text objects in drawing order, into forms, read in one walk
// per text page for every step that needs their places (left-off glyphs,
// the content's shows, repeats, line order, ActualText, right to left).
class DrawingOrder {
public:
    struct Drawn {
        FPDF_PAGEOBJECT object = nullptr;
        Mat form{};           // the matrix of the forms it is drawn in
        bool placed = false;  // false where a form's matrix could not be read
        // The clip the forms it is drawn in are drawn under, in page space
        // (into clips()); -1 for none.
        int form_clip = -1;
    };
    DrawingOrder() = default;
    explicit DrawingOrder(FPDF_PAGE page);
    const std::vector<Drawn> &objects() const { return objects_; }
    const std::vector<Box> &clips() const { return clips_; }
    size_t size() const { return objects_.size(); }
    bool empty() const { return objects_.empty(); }
    // The object's place; -1 for one the walk did not meet.
    int place(FPDF_PAGEOBJECT obj) const {
        if (slots_.empty()) return -1;
        const size_t mask = slots_.size() - 1;
        for (size_t i = slot_of(obj);; i = (i + 1) & mask) {
            const Slot &s = slots_[i];
            if (s.object == obj || !s.object) return s.place;
        }
    }

private:
    // The places by object, in an open-addressed table (a power of two
    // long, at most half full) filled once per text page: a node apiece
    // in a hash map cost more to make than the few lines' asks save.
    struct Slot {
        FPDF_PAGEOBJECT object = nullptr;
        int place = -1;
    };
    size_t slot_of(FPDF_PAGEOBJECT obj) const {
        return static_cast<size_t>(
            (reinterpret_cast<uintptr_t>(obj) >> 4) * 0x9E3779B97F4A7C15ull >> shift_);
    }
    std::vector<Drawn> objects_;
    std::vector<Box> clips_;
    std::vector<Slot> slots_;
    int shift_ = 63;
};

// The page's characters. Glyphs the engine could not map read as the
// Unicode their font's glyph names give (U+FFFD without one); Type 3 glyphs
// are placed with their exact widths; a glyph's box runs from its origin
// over its advance along the text direction, across as the engine's box.
// Given the page, the glyphs of text objects the engine leaves off its text
// page (white space) are read as well, with the codes the content shows
// where `shows` gives them, else as spaces. `malformed_tj` tells a page
// whose content holds a TJ array with an item that is no number or string
// (whose objects MuPDF leaves out). The page's drawing order is read into
// `order` when it is not there yet.
Entries read_entries(FPDF_TEXTPAGE tp, const Frame &frame, const MetricsFor &metrics,
                     const FactsFor &facts = {}, FPDF_PAGE page = nullptr,
                     const ShowsFor &shows = {}, bool malformed_tj = false,
                     std::optional<DrawingOrder> *order = nullptr);

}  // namespace pagora::bridge::text
