// Text extraction with MuPDF's results, over the engine's text page.
//
// The engine reports characters one at a time in content order, with
// advance-based boxes and no line structure. This file turns them into the
// records MuPDF reports: character entries (read once per text page), visual
// lines grouped from geometry, spans cut at run changes, blocks grouped the
// way MuPDF's extractor groups them, words and glyph-trace runs. Everything
// here is plain C++; the binding turns the results into Python records.
//
// Spaces: the engine's text and boxes are in PDF user space (y up); every
// result is in the neutral page space (origin at the visible page's top-left
// corner, y down), through the page frame (fx, fy).
#pragma once

#include "pdfium_bridge/fonts/font_facts.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium/types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::text {

struct Point {
    double x = 0, y = 0;
};

// Page space, x0 <= x1 and y0 <= y1 for real boxes.
struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool is_empty() const { return x0 >= x1 || y0 >= y1; }
};

// A unit vector (dx, dy) in page space: the advance direction.
using Dir = std::array<double, 2>;

// (fx, fy): the visible page's left and top edges in PDF user space.
using Frame = std::array<double, 2>;

// ---- small geometry shared by the builders --------------------------------------

inline Dir normal(const Dir &d) { return {-d[1], d[0]}; }
inline double dot(const Dir &a, const Dir &b) { return a[0] * b[0] + a[1] * b[1]; }
// (min, max) of the box's corners projected on `axis`.
std::array<double, 2> project(const Rect &box, const Dir &axis);
// The ink box widened to the band from size*ascender above the baseline to
// size*descender below it, along the advance direction.
Rect typeset_box(const Rect &box, const Point &origin, double size, const Dir &dir,
                 double ascender, double descender);
// The font size times the matrix's expansion; the Tf size for a degenerate
// matrix.
double drawn_size(double font_size, const Mat &m);
// The advance direction of a text matrix, y turned downwards; (1, 0) for a
// degenerate matrix.
Dir text_direction(const Mat &m);
// Rectangle union as the shared Rect type does it: an empty side gives way
// to the other, and the result is kept in single precision.
void include(Rect &into, const Rect &other);
// The clip test of a character box: a box without area is tested as a point
// (edges included), any other box by overlap.
bool touches(const Rect &box, const Rect &clip);
// Unicode white space: general category Zs, or bidirectional class WS, B or S.
bool is_whitespace(char32_t c);
// MuPDF span flags guessed from a font name: 16 bold, 2 italic, 8 monospaced.
int font_flags(const std::string &name);
// Rounding to `digits` decimal places, exactly as the host's round() does
// (nearest multiple of 10^-digits to the exact value, ties to even).
double round_to(double value, int digits);

inline Rect rect_from_pdf(const Box &b, const Frame &f) {
    return {b[0] - f[0], f[1] - b[3], b[2] - f[0], f[1] - b[1]};
}
inline Point point_from_pdf(double x, double y, const Frame &f) { return {x - f[0], f[1] - y}; }

// ---- per-character engine reads ---------------------------------------------------

// The character of one index: 0 (nothing to report), '-' for placeholders
// and stray control codes, U+FFFD for a glyph the engine could not map, else
// the UTF-16 unit (possibly an unpaired surrogate).
char32_t char_at(FPDF_TEXTPAGE tp, int index);
// The same with a surrogate pair joined; `span` is 2 when it was.
char32_t char_and_span(FPDF_TEXTPAGE tp, int index, int count, int &span);
// The glyph's composed matrix (PDF user space); the object's own matrix when
// the engine cannot report it.
Mat text_matrix(FPDF_TEXTPAGE tp, int index, FPDF_PAGEOBJECT obj);
// The fill colour 0xRRGGBB, or nullopt.
std::optional<uint32_t> char_color(FPDF_TEXTPAGE tp, int index);
// The loose box (PDF user space); the tight box when the loose one cannot be
// read; a box of no size at the origin when neither can.
Box char_loose_box(FPDF_TEXTPAGE tp, int index);
// The baseline origin (PDF user space); the loose box's lower-left corner
// when the engine cannot report it.
std::array<double, 2> char_origin_pdf(FPDF_TEXTPAGE tp, int index);

struct RenderInfo {
    int mode = 0;         // the content stream's Tr value
    double width = 0.0;   // the object's line width
};
// Thrown when the engine build lacks FPDFTextObj_GetTextRenderMode.
struct NoRenderMode : std::exception {
    const char *what() const noexcept override;
};
RenderInfo text_object_render(FPDF_PAGEOBJECT obj);

// ---- character entries -----------------------------------------------------------

// Groups characters into runs: font name, drawn size (3 places) and the
// glyph matrix (4 places). Characters of one run share the id of its key.
struct RunKey {
    std::string font;  // base font name bytes as the engine reports them
    double size = 0;
    Mat matrix{};
    bool operator==(const RunKey &) const = default;
};

struct CharEntry {
    int index = 0;         // text-page index (of the high surrogate of a pair)
    char32_t c = 0;
    int key = -1;          // into Entries::keys; -1 for none
    double size = 0;       // drawn size, points
    Dir dir{1.0, 0.0};
    uint32_t color = 0;
    Box raw{};             // loose box, PDF user space
    Rect box;              // the same in page space
    double asc = 0, desc = 0;
    // The band the character's box spans: asc and desc but for Type 3 fonts
    // whose box says otherwise.
    double box_asc = 0, box_desc = 0;
    bool generated = false;
    bool synthesised = false;  // the engine made it (generated, or a space it made up)
    Point origin;          // baseline origin, page space
    FPDF_PAGEOBJECT object = nullptr;  // the drawing text object; null when generated
    FPDF_FONT font = nullptr;          // its font; null when generated
    uint32_t code = 0;     // the engine's Unicode value (its character code when unmapped)
    bool unmapped = false; // the engine found no Unicode for the glyph
    // One text-space unit of advance in PDF user space: the Tf size times
    // the first column of the glyph matrix.
    std::array<double, 2> advance{0.0, 0.0};
    // One em across the line in page space: the Tf size times the second
    // column of the glyph matrix, y turned downwards; zero when unknown.
    std::array<double, 2> up{0.0, 0.0};
    // The glyph's advance in points along `dir`; negative when unknown.
    double extent = -1.0;
    // A ligature put together from the letters the engine spelled it with
    // (up to three, then zeros); all zero otherwise.
    std::array<char32_t, 3> letters{};
};

// The box MuPDF reports for a character: its advance along the text
// direction and the font's ascender-to-descender band along the glyph
// matrix's vertical, united with the entry's box.
Rect char_box(const CharEntry &e);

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
    bool ligatures = false;  // the engine spelled a ligature glyph as its letters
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
};
// The text objects at places `wanted` (ascending) among all of the page's
// in drawing order (into forms), as the content shows them, given how many
// the engine made; nullopt where the content cannot be read so or makes
// another number of objects. Asked only for a page with objects the engine
// leaves off its text page.
using ShowsFor = std::function<std::optional<std::vector<ShownText>>(size_t objects,
                                                                     const std::vector<size_t> &wanted)>;

// The page's characters. Glyphs the engine could not map read as the
// Unicode their font's glyph names give (U+FFFD without one); Type 3 glyphs
// are placed with their exact widths; a glyph's box runs from its origin
// over its advance along the text direction, across as the engine's box.
// Given the page, the glyphs of text objects the engine leaves off its text
// page (white space) are read as well, with the codes the content shows
// where `shows` gives them, else as spaces.
Entries read_entries(FPDF_TEXTPAGE tp, const Frame &frame, const MetricsFor &metrics,
                     const FactsFor &facts = {}, FPDF_PAGE page = nullptr,
                     const ShowsFor &shows = {});

// The spaces between words as MuPDF writes them, in a page's entries (boxes
// and origins in page space): the engine's own spaces are kept, dropped or
// added to where MuPDF's rule says.
void place_spaces(std::vector<CharEntry> &chars, const Frame &frame);

// ---- lines, blocks, words, trace -----------------------------------------------

// Visual lines: indices into entries.chars, in text-page order.
using Line = std::vector<int>;
std::vector<Line> group_lines(const Entries &entries);

// The first direction of the line that is not exactly (1, 0).
Dir line_direction(const Entries &entries, const Line &line);

struct PrevLine {
    Point origin;
    Dir dir;
};
bool continues_block(const std::optional<PrevLine> &previous, const Point &origin, double size,
                     const Dir &dir, std::optional<double> block_left,
                     std::optional<double> block_right);

struct SpanChar {
    int entry;             // into entries.chars
    Point origin;
    Rect bbox;             // typeset box
};

struct Span {
    int lead;              // entry whose size, font and metrics the span reports
    uint32_t color = 0;
    Point origin;
    Rect bbox;
    std::vector<SpanChar> chars;
};

struct TextLine {
    Rect bbox;
    Dir dir;
    std::vector<Span> spans;
};

struct TextBlock {
    int number = 0;
    Rect bbox;
    std::vector<TextLine> lines;
};

struct TextDict {
    std::vector<TextBlock> blocks;
};

TextDict build_text_dict(const Entries &entries, const std::vector<Line> &lines,
                         const std::optional<Rect> &clip, const std::optional<Rect> &media,
                         bool sort);

// One span from a group of entries (the span builder of the text dictionary).
Span make_span(const Entries &entries, const std::vector<int> &group);

struct Word {
    Rect bbox;
    std::u32string text;
    int block = 0;
    int line = 0;
};

std::vector<Word> build_words(const Entries &entries, const std::vector<Line> &lines,
                              const std::optional<Rect> &clip, const std::optional<Rect> &media,
                              bool sort);

struct TraceRun {
    std::vector<int> group;  // entries of the run
    int mode = 0;
    double width = 0;        // rounded to 3 places
    uint32_t color = 0;
};

// Runs of glyphs sharing run key, render mode, stroke width and colour, per
// visual line; generated characters are left out. Throws NoRenderMode.
std::vector<TraceRun> build_trace(const Entries &entries, const std::vector<Line> &lines);

}  // namespace pagora::bridge::text
