// Lines, blocks, spans, words and glyph-trace runs from a page's entries,
// grouped the way MuPDF's extractor groups them.
#pragma once

#include "pdfium_bridge/text/entries.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::text {

// Visual lines: indices into entries.chars, in text-page order.
using Line = std::vector<int>;
std::vector<Line> group_lines(const Entries &entries);

// Puts lines back in the order their glyphs were drawn. The engine's text
// page sets the objects of one baseline left to right, so cells a table
// draws from right to left as separate objects would read in screen order;
// MuPDF reads them as drawn. Lines without a drawn glyph stay after the
// line before them.
void keep_drawing_order(std::vector<Line> &lines, const Entries &entries,
                        const DrawingOrder &order);

// Puts the glyphs of a line holding right-to-left letters back in the
// order they were drawn, which MuPDF reads them in: the engine turns such a
// line into its own reading order, across objects. The spaces between
// words are judged again. `order` is the page's drawing order.
void restore_drawn_order(Entries &entries, const DrawingOrder &order, const Frame &frame);

// Reads the glyphs drawn under a marked-content span with /ActualText as
// MuPDF does: the span's characters take the glyphs' places one for one,
// glyphs left over are dropped and characters left over sit without width
// where the last glyph ends. An empty text drops the glyphs (a hyphen
// marked as no text, say). The engine sets the whole text at the first
// object's origin instead; the glyphs' places come from the content
// through `shows`; where it cannot give them, the engine's reading stays.
// `order` is the page's drawing order.
void apply_actual_text(Entries &entries, const DrawingOrder &order, const ShowsFor &shows,
                       const Frame &frame);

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
    int entry;  // into entries.chars
    Point origin;
    Rect bbox;  // typeset box
};

struct Span {
    int lead;  // entry whose size, font and metrics the span reports
    uint32_t color = 0;
    Point origin;
    Rect bbox;
    std::vector<SpanChar> chars;
};

struct TextLine {
    Rect bbox;
    Dir dir;
    std::vector<Span> spans;
    // The line's characters in reading order (into entries.chars), in
    // place of its spans when none were asked for.
    std::vector<int> chars;
};

struct TextBlock {
    int number = 0;
    Rect bbox;
    std::vector<TextLine> lines;
};

struct TextDict {
    std::vector<TextBlock> blocks;
};

// Without `spans`, a line keeps its characters and its box only (no
// spans, no direction): what the plain text and the blocks need.
TextDict build_text_dict(const Entries &entries, const std::vector<Line> &lines,
                         const std::optional<Rect> &clip, const std::optional<Rect> &media,
                         bool sort, bool spans = true);

// The plain text of the lines in their order, as the text dictionary's
// lines hold their characters: blocks add nothing to it, so none are made.
std::u32string plain_text(const Entries &entries, const std::vector<Line> &lines,
                          const std::optional<Rect> &clip, const std::optional<Rect> &media);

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
    double width = 0;  // rounded to 3 places
    uint32_t color = 0;
};

// Runs of glyphs sharing font, size, glyph matrix (its translation aside),
// render mode, stroke width and colour, per visual line; generated
// characters are left out. Throws NoRenderMode.
std::vector<TraceRun> build_trace(const Entries &entries, const std::vector<Line> &lines);

// The size a trace entry reports: the length of one em of advance, the
// font size times the glyph matrix's horizontal scale (a text matrix
// stretched to 7.72 across and 13.3 up draws at 7.72, not at the 10.13 of
// its area).
double trace_size(const CharEntry &e);

}  // namespace pagora::bridge::text
