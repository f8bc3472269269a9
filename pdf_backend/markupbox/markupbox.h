// The HTML box layout engine: one HTML fragment with its CSS, laid out in a
// box of a given width into positioned text runs.
//
// The engine never touches a font: the caller resolves every styled
// character to a face and measures text through FontCallbacks. Faces are
// the caller's identities (FaceId): equal ids must mean equal faces, and
// id 0 (kBreakFace) is the engine's own face of forced line breaks.
//
// Vertical metrics are fixed (ASCENT and DESCENT of the em); a line box is
// its line height tall, with the baseline half the leading plus the ascent
// below its top. Coordinates are points from the box's top-left, y down.
//
// Nesting: an element's ancestors are capped at kMaxNesting levels. A start
// tag that would nest deeper is attached to its ancestor at the cap
// instead: its own tag, class and style declarations still apply, the
// levels in between are not inherited from, and no text is lost. Nothing in
// the engine recurses, and every step is linear in the markup and style
// sheet (rule matching is proportional to the candidate rules times the
// capped depth).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "css.h"
#include "html_tokenizer.h"
#include "text.h"

namespace pagora::markupbox {

inline constexpr double ASCENT = 0.8;
inline constexpr double DESCENT = 0.2;
inline constexpr double DEFAULT_BODY_MARGIN = 1.0;
inline constexpr size_t kMaxNesting = 256;

using FaceId = uint32_t;
inline constexpr FaceId kBreakFace = 0;

// --- parsed markup -------------------------------------------------------------

struct Item {
    bool is_break = false;  // a <br>; otherwise character data
    String text;            // the data as delivered (white space not collapsed)
    int32_t style = -1;     // computed style of the innermost open element
};

struct Block {
    int32_t style = -1;
    std::vector<Item> items;
};

struct Document {
    std::vector<Element> elements;  // elements[0] is the implicit body
    std::vector<DeclMap> styles;    // computed styles, referenced by index
    std::vector<Block> blocks;

    // The element's ancestors and the element, root first.
    std::vector<const Element *> chain(int32_t element) const;
};

// The tag defaults (b, strong, i, em, u, s) and the tag sets.
const DeclMap *tag_declarations(View tag);
bool is_block_tag(View tag);
bool is_void_tag(View tag);
bool is_inherited(View property);
// Line-breaking classes: never starts a line, never ends a line, a line
// may break after it.
bool no_start(char32_t c);
bool no_end(char32_t c);
bool break_after(char32_t c);

// Event-driven parser state: fed by the HTML tokenizer, it keeps the open
// elements and the current block, and computes styles on demand.
class Reader : public HtmlHandler {
public:
    explicit Reader(const Stylesheet &sheet);

    void start_tag(const String &tag, const std::vector<HtmlAttribute> &attrs) override;
    void start_end_tag(const String &tag, const std::vector<HtmlAttribute> &attrs) override;
    void end_tag(const String &tag) override;
    void data(const String &text) override;

    int32_t style(int32_t element);  // computed once, then reused
    int32_t block_for(int32_t element);
    int32_t ensure_block();

    Document &document() { return doc_; }
    const Document &document() const { return doc_; }
    const std::vector<int32_t> &stack() const { return stack_; }
    int32_t current() const { return current_; }
    const Stylesheet &sheet() const { return sheet_; }

private:
    void push(int32_t element);
    void reset_stack(int32_t element);

    const Stylesheet &sheet_;
    Document doc_;
    std::vector<int32_t> stack_;
    std::vector<uint32_t> depth_;                                    // by element: ancestors + 1
    std::unordered_map<String, std::vector<uint32_t>> open_by_tag_;  // stack positions
    int32_t current_ = -1;
};

Document parse_html(View html, const Stylesheet &sheet);

// --- callbacks --------------------------------------------------------------------

class FontCallbacks {
public:
    virtual ~FontCallbacks() = default;
    // The face of one character in a computed style; style_id identifies
    // the style within the current layout (equal ids, same map).
    virtual FaceId resolve(const DeclMap &style, int32_t style_id, char32_t ch) = 0;
    // Advance of text in a face at a size, in points.
    virtual double measure(FaceId face, View text, double size) = 0;
};

// --- tokens, units, lines -----------------------------------------------------------

struct Token {
    String text;
    FaceId face = kBreakFace;
    double size = 0.0;
    std::optional<Rgb> color;
    double width = 0.0;
    double line_height = 0.0;
    bool break_before = false;
    bool underline = false;
    bool strike = false;
    bool space = false;
    bool forced = false;
};

// Tokens that a line break may precede but not enter. `width` runs to the
// end of the last non-space token (spaces inside the unit included);
// `trailing` is the width of the spaces after it, which may hang past the
// line end.
struct Unit {
    std::vector<uint32_t> tokens;  // indices into the token store
    double width = 0.0;
    double trailing = 0.0;
};

using Line = std::vector<uint32_t>;

double font_size(const DeclMap &style);
double line_height(const DeclMap &style, double size);
double number(const DeclMap &style, View name, double fallback, double size);
std::pair<bool, bool> decoration(const DeclMap &style);
Token make_token(View text, const DeclMap &style, double size, FaceId face, FontCallbacks &cb,
                 bool break_before);
// The measured tokens of one block; styles are looked up by the items'
// style indices.
std::vector<Token> tokens(const Block &block, std::span<const DeclMap> styles, FontCallbacks &cb);
std::vector<Unit> units(const std::vector<Token> &tokens);
// Pieces of a unit wider than `available`, cut between characters; the new
// one-character tokens go to `store`. A space token stays in the piece it
// falls in (counted as trailing width), so the gap before a word that
// follows on the same line is kept.
std::vector<Unit> split_unit(const Unit &unit, double available, std::vector<Token> &store,
                             FontCallbacks &cb);
std::vector<Line> wrap(const std::vector<Unit> &units, double width, double indent, bool wrap,
                       std::vector<Token> &store, FontCallbacks &cb);

// --- layout ---------------------------------------------------------------------------

struct PlacedRun {
    String text;
    FaceId face = kBreakFace;
    double size = 0.0;
    std::optional<Rgb> color;
    double x = 0.0;
    double baseline = 0.0;
    bool underline = false;
    bool strike = false;
};

struct Layout {
    std::vector<PlacedRun> runs;
    double content_bottom = 0.0;
    double fill_bottom = 0.0;
    double content_width = 0.0;
};

DeclMap body_style(const Stylesheet &sheet, const Document &doc);
DeclMap body_style(const Stylesheet &sheet, std::span<const Element *const> root_chain);
// Appends the line's runs, merging neighbours that look the same.
void emit(std::span<const Token> store, const Line &line, double x, double baseline,
          std::vector<PlacedRun> &runs);

Layout layout(View html, const Stylesheet &sheet, double width, FontCallbacks &cb);
inline Layout layout(View html, View css, double width, FontCallbacks &cb) {
    Stylesheet sheet(css);
    return layout(html, sheet, width, cb);
}

}  // namespace pagora::markupbox
