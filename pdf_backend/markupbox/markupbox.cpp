/*
 * Lays out HTML as positioned text runs within a given width. parse_html feeds tokenizer events to
 * Reader, which builds a flat element tree, a list of blocks holding text and break items, and
 * computed styles from the stylesheet cascade plus inherited properties. Element::style,
 * Block::style and Item::style index into Document::styles. layout then, for each block, cuts
 * items into tokens (words, single CJK characters, collapsed spaces, forced breaks) and groups
 * tokens into units that must share a line. It wraps units into lines, splitting a unit wider than
 * a line into single characters, and emits runs at each line's baseline, merging neighbours that
 * look the same. All font choice and measuring go through FontCallbacks.
 */
#include "markupbox.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ucd.h"

namespace pagora::markupbox {

using text::lower;
using text::strip;

// --- tag and property tables ---------------------------------------------------------

namespace {

struct TagDecl {
    std::u32string_view tag;
    DeclMap decls;
};

const std::vector<TagDecl> &tag_decl_table() {
    // Built once, on first use, by a static initializer.
    static const std::vector<TagDecl> table = [] {
        std::vector<TagDecl> t;
        auto add = [&t](std::u32string_view tag, std::u32string_view k, std::u32string_view v) {
            DeclMap d;
            d.set(k, v);
            t.push_back(TagDecl{tag, std::move(d)});
        };
        add(U"b", U"font-weight", U"bold");
        add(U"strong", U"font-weight", U"bold");
        add(U"i", U"font-style", U"italic");
        add(U"em", U"font-style", U"italic");
        add(U"u", U"text-decoration", U"underline");
        add(U"s", U"text-decoration", U"line-through");
        return t;
    }();
    return table;
}

bool in_list(View s, std::initializer_list<std::u32string_view> list) {
    for (auto x : list)
        if (s == x) return true;
    return false;
}

}  // namespace

bool no_start(char32_t c) { return ucd::has(c, ucd::kNoStart); }
bool no_end(char32_t c) { return ucd::has(c, ucd::kNoEnd); }
bool break_after(char32_t c) { return ucd::has(c, ucd::kBreakAfter); }

// Linear search; tags without built-in declarations give nullptr.
const DeclMap *tag_declarations(View tag) {
    for (const auto &e : tag_decl_table())
        if (e.tag == tag) return &e.decls;
    return nullptr;
}

// Each of these tags starts a new block of text.
bool is_block_tag(View tag) {
    return in_list(tag, {U"div", U"p", U"h1", U"h2", U"h3", U"h4", U"h5", U"h6", U"li"});
}

// For these tags start_end_tag sends no matching end tag.
bool is_void_tag(View tag) {
    return in_list(tag, {U"br", U"hr", U"img", U"meta", U"link", U"input"});
}

// Only these properties are copied from a parent's computed style into its child's.
bool is_inherited(View property) {
    return in_list(property, {U"color", U"font-family", U"font-size", U"font-style", U"font-weight",
                              U"line-height", U"text-align", U"text-indent", U"white-space",
                              U"word-wrap", U"overflow-wrap", U"text-decoration"});
}

std::vector<const Element *> Document::chain(int32_t element) const {
    std::vector<const Element *> out;
    // Follows parent links up to the root, whose parent is -1, then reverses so the chain runs
    // root first as selector_matches expects.
    for (int32_t e = element; e >= 0; e = elements[static_cast<size_t>(e)].parent)
        out.push_back(&elements[static_cast<size_t>(e)]);
    std::reverse(out.begin(), out.end());
    return out;
}

// --- parser -------------------------------------------------------------------------------

Reader::Reader(const Stylesheet &sheet) : sheet_(sheet) {
    // Element 0 is an implicit "body" root at depth 1. Every later element hangs below it, and
    // text outside any block is styled from it.
    Element root;
    root.tag = U"body";
    doc_.elements.push_back(std::move(root));
    // depth_ runs parallel to doc_.elements.
    depth_.push_back(1);
    reset_stack(0);
}

void Reader::reset_stack(int32_t element) {
    // The stack holds the open inline elements above the current block root. open_by_tag_ maps
    // each tag to its stack positions, and the root sits at position 0, which end_tag never pops.
    stack_.assign(1, element);
    open_by_tag_.clear();
    open_by_tag_[doc_.elements[static_cast<size_t>(element)].tag].push_back(0);
}

void Reader::push(int32_t element) {
    open_by_tag_[doc_.elements[static_cast<size_t>(element)].tag].push_back(
        static_cast<uint32_t>(stack_.size()));
    stack_.push_back(element);
}

int32_t Reader::style(int32_t element) {
    auto &els = doc_.elements;
    if (els[static_cast<size_t>(element)].style >= 0)
        return els[static_cast<size_t>(element)].style;
    std::vector<int32_t> pending;
    // Collects the element and its ancestors that have no style yet, stopping at the first one
    // that has.
    for (int32_t e = element; e >= 0 && els[static_cast<size_t>(e)].style < 0;
         e = els[static_cast<size_t>(e)].parent)
        pending.push_back(e);
    // Styles are computed root first, so each parent's style exists before its child copies
    // inherited values from it.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        int32_t e = *it;
        DeclMap declarations = sheet_.declarations_for(doc_.chain(e));
        DeclMap computed;
        int32_t parent = els[static_cast<size_t>(e)].parent;
        if (parent >= 0) {
            for (const auto &[k, v] :
                 doc_.styles[static_cast<size_t>(els[static_cast<size_t>(parent)].style)])
                if (is_inherited(k)) computed.set(k, v);
        }
        // The element's own declarations override inherited ones. A value of "inherit", in any
        // case and with blanks, is skipped, so the inherited value stays if there is one and
        // otherwise the property is absent.
        for (const auto &[k, v] : declarations)
            if (lower(strip(v)) != U"inherit") computed.set(k, v);
        doc_.styles.push_back(std::move(computed));
        els[static_cast<size_t>(e)].style = static_cast<int32_t>(doc_.styles.size() - 1);
    }
    return els[static_cast<size_t>(element)].style;
}

int32_t Reader::block_for(int32_t element) {
    int32_t st = style(element);
    doc_.blocks.push_back(Block{st, {}});
    return static_cast<int32_t>(doc_.blocks.size() - 1);
}

int32_t Reader::ensure_block() {
    // Text outside any open block goes into a block styled like the root. It is created lazily and
    // ends when a block end tag clears current_.
    if (current_ < 0) current_ = block_for(0);
    return current_;
}

void Reader::start_tag(const String &tag, const std::vector<HtmlAttribute> &attrs) {
    String name = lower(tag);
    String cls, inline_style;
    // Only class and style attributes are read. A later duplicate overrides an earlier one, and an
    // attribute without a value counts as empty.
    for (const auto &a : attrs) {
        String key = lower(a.name);
        if (key == U"class")
            cls = a.value.value_or(String());
        else if (key == U"style")
            inline_style = a.value.value_or(String());
    }
    // A br creates no element; it adds a break item styled like the innermost open element.
    if (name == U"br") {
        int32_t st = style(stack_.back());
        int32_t b = ensure_block();
        doc_.blocks[static_cast<size_t>(b)].items.push_back(Item{true, String(), st});
        return;
    }
    Element el;
    el.tag = name;
    // Classes are split, sorted and deduplicated to keep the Element invariant.
    for (View c : text::split_ws(cls)) el.classes.emplace_back(c);
    std::sort(el.classes.begin(), el.classes.end());
    el.classes.erase(std::unique(el.classes.begin(), el.classes.end()), el.classes.end());
    el.inline_decls = parse_declarations(inline_style);
    if (const DeclMap *d = tag_declarations(name)) el.tag_declarations = *d;
    int32_t parent = stack_.back();
    // An element that would nest deeper than kMaxNesting is attached to the nearest ancestor below
    // that limit, so no depth exceeds kMaxNesting.
    while (depth_[static_cast<size_t>(parent)] >= kMaxNesting)
        parent = doc_.elements[static_cast<size_t>(parent)].parent;
    el.parent = parent;
    doc_.elements.push_back(std::move(el));
    depth_.push_back(depth_[static_cast<size_t>(parent)] + 1);
    auto id = static_cast<int32_t>(doc_.elements.size() - 1);
    // A block tag closes all open inline elements, becomes the new stack root and starts a new
    // block. Text after a nested block's start goes to that new block, not to its parent's.
    if (is_block_tag(name)) {
        reset_stack(id);
        current_ = block_for(id);
        return;
    }
    push(id);
}

void Reader::start_end_tag(const String &tag, const std::vector<HtmlAttribute> &attrs) {
    start_tag(tag, attrs);
    // "<span/>" opens and closes at once, while "<br/>" only opens.
    if (!is_void_tag(lower(tag))) end_tag(tag);
}

void Reader::end_tag(const String &tag) {
    String name = lower(tag);
    // Any block end tag closes everything back to the body root and ends the current block,
    // whichever block was open.
    if (is_block_tag(name)) {
        reset_stack(0);
        current_ = -1;
        return;
    }
    auto it = open_by_tag_.find(name);
    // End tags for tags that are not open, or whose only open entry is the stack root, are
    // ignored; "</body>" is one such case.
    if (it == open_by_tag_.end() || it->second.empty() || it->second.back() == 0) return;
    // Pops the latest open element of that name and everything opened after it: with stack [body,
    // b, i], "</b>" pops i and then b.
    size_t keep = it->second.back();
    while (stack_.size() > keep) {
        auto &positions = open_by_tag_[doc_.elements[static_cast<size_t>(stack_.back())].tag];
        positions.pop_back();
        stack_.pop_back();
    }
}

void Reader::data(const String &text) {
    // Empty text is ignored so that it cannot start an empty block.
    if (text.empty()) return;
    int32_t b = ensure_block();
    // Text takes the style of the innermost open element.
    int32_t st = style(stack_.back());
    doc_.blocks[static_cast<size_t>(b)].items.push_back(Item{false, text, st});
}

Document parse_html(View html, const Stylesheet &sheet) {
    Reader reader(sheet);
    tokenize_html(html, reader);
    return std::move(reader.document());
}

// --- style accessors --------------------------------------------------------------------

namespace {

View get(const DeclMap &style, std::u32string_view name) {
    // A missing property gives an empty view.
    const String *v = style.find(name);
    return v ? View(*v) : View();
}

}  // namespace

double font_size(const DeclMap &style) {
    auto v = parse_length(get(style, U"font-size"));
    // Defaults to 11 when the property is absent or unparsable, and is held to at least 0.1.
    double size = v ? *v : 11.0;
    return size < 0.1 ? 0.1 : size;
}

double line_height(const DeclMap &style, double size) {
    String raw = lower(strip(get(style, U"line-height")));
    // Keywords and missing values give 1.2 times the font size.
    if (raw.empty() || raw == U"normal" || raw == U"inherit" || raw == U"initial" ||
        raw == U"unset")
        return size * 1.2;
    // (-?[\d.]+)\s*(pt|px|em|%)? as a whole match
    View v(raw);
    size_t i = 0, n = v.size();
    if (i < n && v[i] == '-') ++i;
    size_t d = i;
    while (i < n && (v[i] == '.' || ucd::is_decimal(v[i]))) ++i;
    if (i == d) return size * 1.2;
    View num = v.substr(0, i);
    while (i < n && ucd::is_space(v[i])) ++i;
    View unit = v.substr(i);
    if (!(unit.empty() || unit == U"pt" || unit == U"px" || unit == U"em" || unit == U"%"))
        return size * 1.2;
    double x = text::to_float_or_raise(num);
    // With size 10: "150%" gives 15, "14pt" gives 14, and a bare "1.5" gives 15.
    if (unit == U"%") return (size * x) / 100.0;
    if (unit == U"pt" || unit == U"px") return x;
    return size * x;
}

double number(const DeclMap &style, View name, double fallback, double size) {
    auto v = parse_length(get(style, name), size);
    return v ? *v : fallback;
}

std::pair<bool, bool> decoration(const DeclMap &style) {
    String t = lower(strip(get(style, U"text-decoration")));
    // Substring tests, so "underline line-through" sets both flags.
    return {t.find(U"underline") != String::npos, t.find(U"line-through") != String::npos};
}

Token make_token(View text, const DeclMap &style, double size, FaceId face, FontCallbacks &cb,
                 bool break_before) {
    // Uncached counterpart of StyleFacts::token.
    auto [underline, strike] = decoration(style);
    Token t;
    t.text = String(text);
    t.face = face;
    t.size = size;
    t.color = parse_color(get(style, U"color"));
    t.width = cb.measure(face, text, size);
    t.line_height = line_height(style, size);
    t.break_before = break_before;
    t.underline = underline;
    t.strike = strike;
    return t;
}

// --- tokens ---------------------------------------------------------------------------------

namespace {

// Per-style results of the pure style accessors, computed on first use.
// Kept for the styles one block uses only: a slot for every style of the
// document, made again for every block, would make layout quadratic.
class StyleFacts {
public:
    StyleFacts(std::span<const DeclMap> styles) : styles_(styles) {}

    double font_size_of(int32_t s) {
        // facts_ is keyed by style index, so only the styles this block uses get entries.
        Fact &f = facts_[s];
        if (!f.has_size) {
            f.size = font_size(styles_[static_cast<size_t>(s)]);
            f.has_size = true;
        }
        return f.size;
    }

    Token token(View text, int32_t s, double size, FaceId face, FontCallbacks &cb,
                bool break_before) {
        const DeclMap &style = styles_[static_cast<size_t>(s)];
        Fact &f = facts_[s];
        if (!f.has_looks) {
            f.decoration = decoration(style);
            f.color = parse_color(get(style, U"color"));
            f.has_looks = true;
        }
        Token t;
        t.text = String(text);
        t.face = face;
        t.size = size;
        t.color = f.color;
        t.width = cb.measure(face, text, size);
        // Line height depends on the size too, so it is recomputed whenever the size differs from
        // the cached one.
        if (!(f.has_line_height && f.line_height_size == size)) {
            f.line_height = line_height(style, size);
            f.line_height_size = size;
            f.has_line_height = true;
        }
        t.line_height = f.line_height;
        t.break_before = break_before;
        t.underline = f.decoration.first;
        t.strike = f.decoration.second;
        return t;
    }

    const DeclMap &style(int32_t s) const { return styles_[static_cast<size_t>(s)]; }

private:
    struct Fact {
        bool has_size = false, has_looks = false, has_line_height = false;
        double size = 0.0, line_height = 0.0, line_height_size = 0.0;
        std::pair<bool, bool> decoration{false, false};
        std::optional<Rgb> color;
    };
    std::span<const DeclMap> styles_;
    std::unordered_map<int32_t, Fact> facts_;
};

}  // namespace

std::vector<Token> tokens(const Block &block, std::span<const DeclMap> styles, FontCallbacks &cb) {
    std::vector<Token> out;
    StyleFacts facts(styles);
    // Style of the first blank in a pending whitespace run; -1 when no run is pending. Each run,
    // even one spanning items, becomes at most one space token.
    int32_t space_style = -1;
    bool has_previous = false;  // reset by a forced break
    // The last character seen in this block, used to decide whether a new word may break before
    // it.
    char32_t previous = 0;

    auto flush_space = [&] {
        if (space_style < 0) return;
        int32_t st = space_style;
        space_style = -1;
        double size = facts.font_size_of(st);
        // The space's face is resolved for " " under the style of the run's first blank.
        FaceId face = cb.resolve(facts.style(st), st, U' ');
        // Space tokens are always marked breakable.
        Token t = facts.token(U" ", st, size, face, cb, true);
        t.space = true;
        out.push_back(std::move(t));
    };

    for (const Item &item : block.items) {
        if (item.is_break) {
            // A pending space is flushed before the break, so it ends the previous line and is
            // trimmed there by wrap.
            flush_space();
            double size = facts.font_size_of(item.style);
            Token t;
            t.face = kBreakFace;
            t.size = size;
            t.width = 0.0;
            t.line_height = line_height(facts.style(item.style), size);
            t.break_before = true;
            t.forced = true;
            out.push_back(std::move(t));
            // After a forced break the next word may always start a line.
            has_previous = false;
            continue;
        }
        const int32_t st = item.style;
        const DeclMap &style = facts.style(st);
        const double size = facts.font_size_of(st);
        String word;
        FaceId word_face = kBreakFace;
        bool word_break = false;
        auto emit_word = [&] {
            out.push_back(facts.token(word, st, size, word_face, cb, word_break));
            word.clear();
        };
        for (char32_t ch : item.text) {
            if (is_space(ch)) {
                if (!word.empty()) emit_word();
                // The first blank of a run fixes the collapsed space's style.
                if (space_style < 0) space_style = st;
                has_previous = true;
                previous = ch;
                continue;
            }
            if (is_cjk(ch)) {
                flush_space();
                if (!word.empty()) emit_word();
                FaceId f = cb.resolve(style, st, ch);
                // Each CJK character is a token of its own, breakable before it unless it belongs
                // to the no-start class.
                out.push_back(facts.token(View(&ch, 1), st, size, f, cb, !no_start(ch)));
                has_previous = true;
                previous = ch;
                continue;
            }
            // A word is cut after a break-after character when the next character is not also one.
            // "well-known" becomes "well-" and "known", but digit ranges such as "10-20" or "3/4"
            // stay whole.
            if (!word.empty() && break_after(word.back()) && !break_after(ch)) {
                bool numeric_range = ucd::is_digit(ch) && word.size() >= 2 &&
                                     ucd::is_digit(word[word.size() - 2]) &&
                                     (word.back() == '-' || word.back() == '/');
                if (!numeric_range) emit_word();
            }
            FaceId face = cb.resolve(style, st, ch);
            // A change of resolved face starts a new token. The continuation gets break_before
            // false so that it cannot wrap away from the first part.
            if (!word.empty() && face != word_face) {
                emit_word();
                word_face = face;
                word_break = false;
            }
            if (word.empty()) {
                flush_space();
                word_face = face;
                // A word that directly follows a letter-like character, as "bar" in
                // "<b>foo</b>bar", is joined to it and cannot start a line.
                bool joined = has_previous && !is_space(previous) && !is_cjk(previous) &&
                              !break_after(previous);
                word_break = !no_start(ch) && !joined;
            }
            word.push_back(ch);
            has_previous = true;
            previous = ch;
        }
        if (!word.empty()) emit_word();
    }
    flush_space();
    return out;
}

// --- units and lines ------------------------------------------------------------------------

std::vector<Unit> units(const std::vector<Token> &toks) {
    std::vector<Unit> out;
    // Index in out of the unit still being extended; -1 when none is open.
    ptrdiff_t current = -1;
    // Set when the last token ended with a no-end character, which glues the next token on even if
    // it is breakable.
    bool open_tail = false;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token &t = toks[i];
        auto idx = static_cast<uint32_t>(i);
        // A forced break is its own unit and closes the current one.
        if (t.forced) {
            current = -1;
            out.push_back(Unit{{idx}, 0.0, 0.0});
            open_tail = false;
            continue;
        }
        if (t.space) {
            // Spaces with no unit to hang on, at the start of a block or after a forced break, are
            // dropped.
            if (current < 0) continue;
            out[static_cast<size_t>(current)].tokens.push_back(idx);
            out[static_cast<size_t>(current)].trailing += t.width;
            continue;
        }
        // A breakable token starts a new unit unless the previous token may not end a line.
        if (current < 0 || (t.break_before && !open_tail)) {
            out.push_back(Unit{{idx}, t.width, 0.0});
            current = static_cast<ptrdiff_t>(out.size() - 1);
        } else {
            // Spaces before a token glued into the unit are drawn inside
            // it: they count toward its width, not as hanging trailing.
            Unit &u = out[static_cast<size_t>(current)];
            u.tokens.push_back(idx);
            u.width += u.trailing + t.width;
            u.trailing = 0.0;
        }
        open_tail = !t.text.empty() && no_end(t.text.back());
    }
    return out;
}

std::vector<Unit> split_unit(const Unit &unit, double available, std::vector<Token> &store,
                             FontCallbacks &cb) {
    std::vector<Unit> pieces;
    Unit piece;
    for (uint32_t idx : unit.tokens) {
        // store.push_back below may reallocate, so a reference into store could dangle.
        const Token source = store[idx];  // a copy: the store grows below
        if (source.space) {
            // The space stays in the piece (as trailing width) so that a
            // word placed after the piece on the same line keeps its gap;
            // at a line end it is trimmed like any trailing space.
            piece.tokens.push_back(idx);
            piece.trailing += source.width;
            continue;
        }
        for (char32_t ch : source.text) {
            double w = cb.measure(source.face, View(&ch, 1), source.size);
            // Each piece takes at least one character, even one wider than the available width.
            // The 1e-9 tolerance keeps rounding from forcing a split.
            if (!piece.tokens.empty() && piece.width + piece.trailing + w > available + 1e-9) {
                pieces.push_back(std::move(piece));
                piece = Unit{};
            }
            piece.width += piece.trailing;  // a space inside the piece
            piece.trailing = 0.0;
            Token t;
            t.text = String(1, ch);
            t.face = source.face;
            t.size = source.size;
            t.color = source.color;
            t.width = w;
            t.line_height = source.line_height;
            // Every character piece may start a line.
            t.break_before = true;
            t.underline = source.underline;
            t.strike = source.strike;
            store.push_back(std::move(t));
            piece.tokens.push_back(static_cast<uint32_t>(store.size() - 1));
            piece.width += w;
        }
    }
    if (!piece.tokens.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::vector<Line> wrap(const std::vector<Unit> &unit_list, double width, double indent,
                       bool wrap_lines, std::vector<Token> &store, FontCallbacks &cb) {
    // Starts with one empty line. Only the first line loses the indent; new_line gives later lines
    // the full width.
    std::vector<Line> lines(1);
    double used = 0.0;
    double available = width - indent;
    auto new_line = [&] {
        lines.emplace_back();
        used = 0.0;
        available = width;
    };
    for (const Unit &u : unit_list) {
        // A forced break unit starts a new line and is not placed itself, so consecutive breaks
        // leave empty lines.
        if (!u.tokens.empty() && store[u.tokens[0]].forced) {
            new_line();
            continue;
        }
        // Only the unit's width is tested, while used includes earlier units' trailing spaces.
        // Without wrap_lines only forced breaks start lines.
        if (wrap_lines && used + u.width > available + 1e-9) {
            // A unit that overflows an empty line stays on it rather than leaving a blank line.
            if (!lines.back().empty()) new_line();
            // Still too wide after moving to a fresh line: the unit is split by characters.
            if (u.width > available) {
                for (const Unit &p : split_unit(u, available, store, cb)) {
                    if (!lines.back().empty() && used + p.width > available + 1e-9) new_line();
                    lines.back().insert(lines.back().end(), p.tokens.begin(), p.tokens.end());
                    used += p.width + p.trailing;
                }
                continue;
            }
        }
        lines.back().insert(lines.back().end(), u.tokens.begin(), u.tokens.end());
        used += u.width + u.trailing;
    }
    for (Line &line : lines)
        while (!line.empty() && store[line.back()].space) line.pop_back();
    return lines;
}

// --- layout -----------------------------------------------------------------------------------

DeclMap body_style(const Stylesheet &sheet, const Document &doc) {
    return body_style(sheet, doc.chain(0));
}

// Defaults are margin 1.0 and padding 0 on every side. Rules that match the root chain override
// them.
DeclMap body_style(const Stylesheet &sheet, std::span<const Element *const> root_chain) {
    DeclMap body;
    for (std::u32string_view side : {U"top", U"right", U"bottom", U"left"}) {
        body.set(String(U"margin-") + String(side), U"1.0");
        body.set(String(U"padding-") + String(side), U"0");
    }
    body.update(sheet.declarations_for(root_chain));
    return body;
}

void emit(std::span<const Token> store, const Line &line, double x, double baseline,
          std::vector<PlacedRun> &runs) {
    // Where the last placed token ended, within this line only, so runs never merge across lines.
    std::optional<double> end;
    for (uint32_t idx : line) {
        const Token &t = store[idx];
        if (t.text.empty()) {
            // Empty tokens (forced breaks) stop merging with the next token.
            end.reset();
            continue;
        }
        PlacedRun *last = runs.empty() ? nullptr : &runs.back();
        // A token joins the last run when it starts where that run ended and has the same face,
        // size, colour and decorations. Spaces merge too, since their text is " ".
        if (last && end && std::fabs(*end - x) < 1e-6 && last->face == t.face &&
            last->size == t.size && last->color == t.color && last->underline == t.underline &&
            last->strike == t.strike) {
            last->text += t.text;
        } else {
            runs.push_back(
                PlacedRun{t.text, t.face, t.size, t.color, x, baseline, t.underline, t.strike});
        }
        x += t.width;
        end = x;
    }
}

Layout layout(View html, const Stylesheet &sheet, double width, FontCallbacks &cb) {
    Document doc = parse_html(html, sheet);
    DeclMap body = body_style(sheet, doc);
    const double top_margin =
        number(body, U"margin-top", 0.0, 0.0) + number(body, U"padding-top", 0.0, 0.0);
    // Only the margins narrow the inner width; the body's left and right padding are not read.
    const double right_edge = number(body, U"margin-right", 0.0, 0.0);
    const double bottom_margin =
        number(body, U"margin-bottom", 0.0, 0.0) + number(body, U"padding-bottom", 0.0, 0.0);
    const double left_margin = number(body, U"margin-left", 0.0, 0.0);
    Layout result;
    const double inner = width - left_margin - right_edge;
    // With nothing to lay out, the height is just the top and bottom margins.
    if (inner <= 0 || doc.blocks.empty()) {
        result.content_bottom = top_margin + bottom_margin;
        result.fill_bottom = top_margin;
        return result;
    }
    double y = top_margin;
    double previous_margin = 0.0;
    for (size_t index = 0; index < doc.blocks.size(); ++index) {
        const Block &block = doc.blocks[index];
        const DeclMap &style = doc.styles[static_cast<size_t>(block.style)];
        const double size = font_size(style);
        const double padding_left = number(style, U"padding-left", 0.0, size);
        const double padding_right = number(style, U"padding-right", 0.0, size);
        const double indent = number(style, U"text-indent", 0.0, size);
        const double margin_top = number(style, U"margin-top", 0.0, size);
        const double margin_bottom = number(style, U"margin-bottom", 0.0, size);
        const String *align_v = style.find(U"text-align");
        String align = lower(strip(align_v && !align_v->empty() ? View(*align_v) : View(U"left")));
        const String *ws_v = style.find(U"white-space");
        String white_space = lower(strip(ws_v && !ws_v->empty() ? View(*ws_v) : View(U"normal")));
        const bool wrap_lines = white_space != U"nowrap";
        // Vertical margins between adjacent blocks collapse to the larger of the two: a bottom
        // margin of 12 followed by a top margin of 8 adds 12.
        if (index == 0)
            y += margin_top;
        else
            y += text::py_max(margin_top, previous_margin);
        previous_margin = margin_bottom;
        const double line_width = inner - padding_left - padding_right;
        // A block with no room for text is skipped, but its margins still count.
        if (line_width <= 0) continue;
        std::vector<Token> store = tokens(block, doc.styles, cb);
        std::vector<Line> lines = wrap(units(store), line_width, indent, wrap_lines, store, cb);
        for (size_t line_index = 0; line_index < lines.size(); ++line_index) {
            const Line &line = lines[line_index];
            double line_size, line_height_v;
            // An empty line, for example from two breaks in a row, takes the block's font size and
            // line height.
            if (line.empty()) {
                line_size = size;
                line_height_v = line_height(style, size);
            } else {
                line_size = store[line[0]].size;
                line_height_v = store[line[0]].line_height;
                for (size_t k = 1; k < line.size(); ++k) {
                    line_size = text::py_max(line_size, store[line[k]].size);
                    line_height_v = text::py_max(line_height_v, store[line[k]].line_height);
                }
            }
            // Centres a box of the line's font size within its line height, then drops to the
            // baseline by ASCENT times that size. With size 11 and line height 13.2, the
            // half-leading is 1.1.
            const double baseline = y + (line_height_v - line_size) / 2.0 + ASCENT * line_size;
            text::FloatSum sum;
            for (uint32_t t : line) sum.add(store[t].width);
            const double used = sum.value();
            // content_width is the widest line's text width, excluding margins and padding.
            result.content_width = text::py_max(used, result.content_width);
            double x;
            if (align == U"center") {
                x = left_margin + padding_left + (line_width - used) / 2.0;
            } else if (align == U"right") {
                x = left_margin + padding_left + line_width - used;
            } else {
                x = left_margin + padding_left;
                // Centre and right alignment ignore the indent, although wrap still shortened the
                // first line by it.
                if (line_index == 0) x += indent;
            }
            emit(store, line, x, baseline, result.runs);
            y += line_height_v;
        }
    }
    result.fill_bottom = y;
    // fill_bottom ends at the last line. content_bottom adds the larger of the body's bottom
    // margin plus padding and the last block's bottom margin.
    result.content_bottom = y + text::py_max(bottom_margin, previous_margin);
    return result;
}

}  // namespace pagora::markupbox
