// Parsing into blocks, tokens, line filling and box layout, with fake fonts.
#include <gtest/gtest.h>

#include <map>

#include "markupbox/markupbox.h"

namespace mb = pagora::markupbox;
using mb::text::to_utf8;

namespace {

// The faces FakeFont::resolve can return; a change of face between characters splits a token.
constexpr mb::FaceId kRegular = 1, kBold = 2, kCjk = 3, kOther = 4;

// Every character is `unit` points wide at size 10 (scaled with the size)
// unless listed in `widths`; bold text is its own face, CJK text another,
// and characters listed in `other` a fourth one.
struct FakeFont : mb::FontCallbacks {
    // Width in points of each unlisted character at size 10; measure scales it linearly, so at 11
    // points one character is 11 wide.
    double unit = 10.0;
    std::map<char32_t, double> widths;
    std::u32string other;
    // Call counters read by the CallbackUse test.
    int resolves = 0, measures = 0;

    // The other list is checked first, then CJK, and only a font-weight of exactly bold picks
    // kBold.
    mb::FaceId resolve(const mb::DeclMap &style, int32_t, char32_t ch) override {
        ++resolves;
        if (other.find(ch) != std::u32string::npos) return kOther;
        if (mb::is_cjk(ch)) return kCjk;
        const auto *w = style.find(U"font-weight");
        return (w && *w == U"bold") ? kBold : kRegular;
    }
    double measure(mb::FaceId, mb::View text, double size) override {
        ++measures;
        double w = 0;
        for (char32_t c : text) {
            auto it = widths.find(c);
            // Each character contributes its width times size / 10, so "ab" at 20 points with unit
            // 10 measures 40.
            w += (it == widths.end() ? unit : it->second) * size / 10.0;
        }
        return w;
    }
};

// Builds the stylesheet from css and lays out html at the given width with font f, so callers can
// preset widths or read counters.
mb::Layout lay(const std::u32string &html, const std::u32string &css, double width, FakeFont &f) {
    mb::Stylesheet sheet(css);
    return mb::layout(html, sheet, width, f);
}

mb::Layout lay(const std::u32string &html, const std::u32string &css, double width) {
    FakeFont f;
    return lay(html, css, width, f);
}

// Runs as "text@x,baseline".
std::vector<std::string> runs(const mb::Layout &l) {
    std::vector<std::string> out;
    char buf[64];
    for (const auto &r : l.runs) {
        // %g drops trailing zeros, so positions print as @61,9 or @1,10.9.
        std::snprintf(buf, sizeof buf, "@%g,%g", r.x, r.baseline);
        out.push_back(to_utf8(r.text) + buf);
    }
    return out;
}

// Texts of the lines, one string per distinct baseline.
std::vector<std::string> lines(const mb::Layout &l) {
    std::vector<std::string> out;
    // A sentinel no baseline can equal, so the first run always opens a line; runs on one line
    // share a baseline exactly.
    double last = -1e300;
    for (const auto &r : l.runs) {
        if (r.baseline != last) out.emplace_back();
        out.back() += to_utf8(r.text);
        last = r.baseline;
    }
    return out;
}

using Strings = std::vector<std::string>;

std::string item_text(const mb::Item &it) { return it.is_break ? "<br>" : to_utf8(it.text); }

std::string style_value(const mb::Document &d, int32_t style, const char32_t *name) {
    // Returns "-" when the computed style at that index lacks the property.
    const auto *v = d.styles[static_cast<size_t>(style)].find(name);
    return v ? to_utf8(*v) : "-";
}

// Blocks as "item|item|..." with each text item's font-weight appended
// when it is bold.
Strings blocks(const std::u32string &html, const std::u32string &css = U"") {
    mb::Stylesheet sheet(css);
    mb::Document d = mb::parse_html(html, sheet);
    Strings out;
    for (const auto &b : d.blocks) {
        std::string s;
        for (const auto &it : b.items) {
            if (!s.empty()) s += "|";
            s += item_text(it);
            if (style_value(d, it.style, U"font-weight") == "bold") s += "(b)";
        }
        out.push_back(s);
    }
    return out;
}

// Tokens of the first block as "text" with marks: ~ no break before,
// _ space, ! forced.
Strings tokens(const std::u32string &html, FakeFont &f) {
    mb::Stylesheet sheet(U"");
    mb::Document d = mb::parse_html(html, sheet);
    Strings out;
    if (d.blocks.empty()) return out;
    // Only the first block is tokenized, with an empty stylesheet so only tag defaults and inline
    // styles apply.
    for (const auto &t : mb::tokens(d.blocks[0], d.styles, f)) {
        // A forced break or a space prints only its mark, never its text.
        std::string s = t.forced ? "!" : t.space ? "_" : to_utf8(t.text);
        if (!t.break_before) s = "~" + s;
        out.push_back(s);
    }
    return out;
}

Strings tokens(const std::u32string &html) {
    FakeFont f;
    return tokens(html, f);
}

}  // namespace

// --- parsing into blocks ---------------------------------------------------------------

TEST(Parse, BlockStructure) {
    struct Case {
        std::u32string html;
        Strings expected;
    } cases[] = {
        {U"", {}},
        {U"a<p>b</p>", {"a", "b"}},
        {U"<p>a</p>\n<p>b</p>", {"a", "\n", "b"}},
        {U"x<br>y", {"x|<br>|y"}},
        {U"x<br/>y", {"x|<br>|y"}},
        {U"<b>x<i>y</b>z", {"x(b)|y(b)|z"}},
        {U"<b>x</i>y</b>z", {"x(b)|y(b)|z"}},
        {U"</span>x", {"x"}},
        {U"<span><b>x</span>y", {"x(b)|y"}},
        {U"<b>x<p>y</p>z</b>", {"x(b)", "y(b)", "z"}},
        {U"<p>a<div>b</div>c</p>", {"a", "b", "c"}},
        {U"<p/>x", {"", "x"}},
        {U"<style>p { color: red }</style><p>x</p>", {"p { color: red }", "x"}},
        {U"<b><br>x</b>", {"<br>(b)|x(b)"}},
    };
    // Closing an element closes those opened inside it (</span> ends the b), a stray end tag is
    // ignored, the newline between paragraphs becomes a block of its own, a block element splits
    // the text around it and the b does not carry on past it, <p/> opens an empty block, and the
    // style element's text stays as a block.
    for (const auto &c : cases) EXPECT_EQ(blocks(c.html), c.expected) << to_utf8(c.html);
}

TEST(Parse, ComputedStyles) {
    mb::Stylesheet sheet(U".a { color: red; margin-top: 3pt } .b { font-size: 20pt }");
    mb::Document d = mb::parse_html(
        U"<span class='a  a b' title><span style='color: inherit; margin-top: inherit'>x</span></span>",
        sheet);
    ASSERT_EQ(d.blocks.size(), 1u);
    const auto &it = d.blocks[0].items[0];
    EXPECT_EQ(style_value(d, it.style, U"color"), "red");       // inherited through "inherit"
    EXPECT_EQ(style_value(d, it.style, U"margin-top"), "-");    // not an inherited property
    EXPECT_EQ(style_value(d, it.style, U"font-size"), "20pt");  // inherited
    const mb::Element &outer = d.elements[1];
    // The duplicated a in class='a  a b' appears once, and classes come out sorted.
    EXPECT_EQ(outer.classes, (std::vector<std::u32string>{U"a", U"b"}));
}

TEST(Parse, DeepNestingIsCappedWithoutLosingText) {
    const size_t depth = 5000;
    std::u32string html;
    // 5000 alternating span and b elements, far deeper than kMaxNesting, around one word.
    for (size_t i = 0; i < depth; ++i) html += (i % 2) ? U"<b>" : U"<span class='s'>";
    html += U"deep";
    for (size_t i = 0; i < depth; ++i) html += (i % 2) ? U"</b>" : U"</span>";
    html += U" after";
    mb::Stylesheet sheet(U"span b { color: red } .s { font-size: 20pt }");
    mb::Document d = mb::parse_html(html, sheet);
    ASSERT_EQ(d.blocks.size(), 1u);
    const auto &items = d.blocks[0].items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, U"deep");
    // The capped chain still holds b and a span ancestor, so "span b" matches and the word is bold
    // and red.
    EXPECT_EQ(style_value(d, items[0].style, U"font-weight"), "bold");
    EXPECT_EQ(style_value(d, items[0].style, U"color"), "red");
    EXPECT_EQ(style_value(d, items[1].style, U"font-weight"), "-");  // every element closed again
    size_t longest = 0;
    for (size_t e = 0; e < d.elements.size(); ++e)
        longest = std::max(longest, d.chain(static_cast<int32_t>(e)).size());
    // No element's ancestor chain exceeds the cap, and at least one reaches it exactly.
    EXPECT_EQ(longest, mb::kMaxNesting);
}

// --- style accessors ----------------------------------------------------------------------

TEST(Styles, FontSizeLineHeightAndDecoration) {
    auto with = [](const char32_t *k, const char32_t *v) {
        mb::DeclMap m;
        m.set(k, v);
        return m;
    };
    struct Size {
        const char32_t *value;
        double size;
    } sizes[] = {{U"", 11.0},   {U"0", 0.1},      {U"-5pt", 0.1},
                 {U"2em", 2.0}, {U"150%", 150.0}, {U"bogus", 11.0}};
    // An empty or unreadable size falls back to 11, zero and negatives clamp to 0.1, and em or %
    // with no parent size give the bare number.
    for (const auto &c : sizes)
        EXPECT_EQ(mb::font_size(with(U"font-size", c.value)), c.size) << to_utf8(c.value);
    EXPECT_EQ(mb::font_size(mb::DeclMap{}), 11.0);
    struct Height {
        const char32_t *value;
        double height;
    } heights[] = {{U"", 12.0},     {U"normal", 12.0}, {U"150%", 15.0},  {U"18px", 18.0},
                   {U"18pt", 18.0}, {U"1.5", 15.0},    {U"1.5em", 15.0}, {U"1.5rem", 12.0},
                   {U"abc", 12.0},  {U"-1", -10.0}};
    // At font size 10, normal is 1.2 times the size, unitless numbers and em multiply it, rem and
    // unreadable text fall back to normal, and a negative factor is kept (-1 gives -10).
    for (const auto &c : heights)
        EXPECT_NEAR(mb::line_height(with(U"line-height", c.value), 10.0), c.height, 1e-12)
            << to_utf8(c.value);
    // Malformed numbers throw ValueError rather than falling back as abc does.
    EXPECT_THROW(mb::line_height(with(U"line-height", U"1.2.3"), 10.0), mb::ValueError);
    EXPECT_THROW(mb::font_size(with(U"font-size", U"1.2.3pt")), mb::ValueError);
    // The pair is (underline, line-through); the keyword is trimmed and case-blind.
    EXPECT_EQ(mb::decoration(with(U"text-decoration", U" Underline ")),
              std::make_pair(true, false));
    EXPECT_EQ(mb::decoration(with(U"text-decoration", U"underline line-through")),
              std::make_pair(true, true));
    // 2em against a font size of 3 gives 6; a missing key gives the default 7.
    EXPECT_EQ(mb::number(with(U"x", U"2em"), U"x", 7.0, 3.0), 6.0);
    EXPECT_EQ(mb::number(mb::DeclMap{}, U"x", 7.0, 3.0), 7.0);
}

// --- tokens -----------------------------------------------------------------------------------

TEST(Tokens, BreakOpportunities) {
    struct Case {
        std::u32string html;
        Strings expected;
    } cases[] = {
        {U"Hello \t\n world", {"Hello", "_", "world"}},
        {U"  Hello", {"_", "Hello"}},
        {U"Hello ", {"Hello", "_"}},
        {U"Hello<br>world", {"Hello", "!", "world"}},
        {U"Hello <br>world", {"Hello", "_", "!", "world"}},
        {U"<br> x", {"!", "_", "x"}},
        {U"中文，测试", {"中", "文", "~，", "测", "试"}},
        {U"（测试）", {"（", "测", "试", "~）"}},
        {U"he<b>llo</b>", {"he", "~llo"}},
        {U"well-known", {"well-", "known"}},
        {U"2020-2021 1/2 GPT-4", {"2020-2021", "_", "1/2", "_", "GPT-", "4"}},
        {U" -5", {"_", "-", "5"}},
        {U"?!x", {"~?!", "x"}},
        {U"word ,next", {"word", "_", "~,next"}},
        {U"a\u200Bb", {"a", "_", "b"}},
        {U"a\u00A0b", {"a\u00A0b"}},
        {U"a<br>-b", {"a", "!", "-", "b"}},
        {U"x)", {"x)"}},
        {U" )", {"_", "~)"}},
        {U"", {}},
        {U"   ", {"_"}},
    };
    // Whitespace runs collapse to one space token, each CJK character is its own token with "，"
    // and "）" marked as taking no break before, a hyphen ends a token though not between digits as
    // in 2020-2021, "?!" takes no break even at the start, and a no-break space joins while a
    // zero-width space becomes a space token.
    for (const auto &c : cases) EXPECT_EQ(tokens(c.html), c.expected) << to_utf8(c.html);
}

TEST(Tokens, FaceChangesSplitWordsWithoutBreaks) {
    FakeFont f;
    f.other = U"y";
    // x and y differ in face, so y starts a new token but without a break opportunity.
    EXPECT_EQ(tokens(U"xy z", f), (Strings{"x", "~y", "_", "z"}));
    // After a hyphen a face change leaves the break open.
    f.other = U"/";
    // Here the break after the hyphen survives: / starts a token that may begin a new line.
    EXPECT_EQ(tokens(U"a-/b", f), (Strings{"a-", "/", "b"}));
}

TEST(Tokens, CallbackUse) {
    // resolve once per non-blank character and per space; measure once per token.
    FakeFont f;
    // Four tokens ab, space, c and 中; five resolves for a, b, the collapsed space, c and 中; one
    // measure per token.
    auto t = tokens(U"ab  c中", f);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(f.resolves, 5);
    EXPECT_EQ(f.measures, 4);
}

// --- units and lines ---------------------------------------------------------------------------

namespace {

// A hand-made token at size 10 with line height 12; brk sets break_before.
mb::Token tok(const char32_t *text, double width, bool brk = true) {
    mb::Token t;
    t.text = text;
    t.face = kRegular;
    t.size = 10.0;
    t.width = width;
    t.line_height = 12.0;
    t.break_before = brk;
    return t;
}
mb::Token space(double width) {
    mb::Token t = tok(U" ", width);
    t.space = true;
    return t;
}
mb::Token forced() {
    mb::Token t = tok(U"", 0.0);
    // Forced breaks carry kBreakFace and no width.
    t.face = mb::kBreakFace;
    t.forced = true;
    return t;
}

Strings wrap(std::vector<mb::Token> store, double width, double indent = 0.0,
             bool wrap_lines = true, FakeFont f = FakeFont{}) {
    // wrap returns lines as indices into store, mapped back to text with _ for spaces.
    auto lines = mb::wrap(mb::units(store), width, indent, wrap_lines, store, f);
    Strings out;
    for (const auto &line : lines) {
        std::string s;
        for (uint32_t i : line) s += store[i].space ? "_" : to_utf8(store[i].text);
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(Lines, UnitsGlueWhatMayNotBreak) {
    auto count = [](std::vector<mb::Token> t) { return mb::units(t).size(); };
    // （ may not end a line, so it glues to 测; a token without break_before glues to what precedes
    // it, even across a space.
    EXPECT_EQ(count({tok(U"（", 10), tok(U"测", 10)}), 1u);
    EXPECT_EQ(count({tok(U"文", 10), tok(U"，", 10, false)}), 1u);
    EXPECT_EQ(count({tok(U"a", 10), space(5), tok(U"，", 10, false)}), 1u);
    EXPECT_EQ(count({space(5), tok(U"a", 10), forced(), space(5), tok(U"b", 10)}), 3u);
    auto u = mb::units({tok(U"aaa", 30), space(5), space(2)});
    ASSERT_EQ(u.size(), 1u);
    // Spaces ending a unit go to trailing, not width: 30 wide with 5 + 2 = 7 trailing.
    EXPECT_EQ(u[0].width, 30.0);
    EXPECT_EQ(u[0].trailing, 7.0);
    // A space inside a unit is drawn, so it is part of the unit's width.
    u = mb::units({tok(U"a", 10), space(5), tok(U"，", 10, false), space(3)});
    ASSERT_EQ(u.size(), 1u);
    // 10 + 5 + 10 = 25 wide, with only the final 3-point space trailing.
    EXPECT_EQ(u[0].width, 25.0);
    EXPECT_EQ(u[0].trailing, 3.0);
}

TEST(Lines, GluedWordsAcrossASpaceStayInsideTheBox) {
    // "%" may not end a line, so "x% yy" is one unit with a space inside;
    // counting that space keeps the line within its width.
    auto l = lay(U"aaaaaa x% yy", U"body { margin: 0 } * { font-size: 10pt }", 115);
    // Every character is 10 points: aaaaaa is 60, the glued x% yy is 50 with its space, and 60 +
    // 10 + 50 = 120 exceeds 115, so the unit moves whole to the second line.
    EXPECT_EQ(lines(l), (Strings{"aaaaaa", "x% yy"}));
    EXPECT_LE(l.content_width, 115.0);
}

TEST(Lines, Filling) {
    struct Case {
        const char *name;
        std::vector<mb::Token> tokens;
        double width, indent;
        bool wrap;
        Strings expected;
    } cases[] = {
        {"trailing space counts for the next word",
         {tok(U"aaa", 30), space(5), tok(U"bbb", 30)},
         60,
         0,
         true,
         {"aaa", "bbb"}},
        {"fits exactly with the space",
         {tok(U"aaa", 30), space(5), tok(U"bbb", 30)},
         65,
         0,
         true,
         {"aaa_bbb"}},
        {"a hanging space is trimmed", {tok(U"aaa", 58), space(5)}, 60, 0, true, {"aaa"}},
        {"indent shortens the first line",
         {tok(U"a", 40), space(0), tok(U"b", 40), space(0), tok(U"c", 40), space(0), tok(U"d", 40)},
         100,
         20,
         true,
         {"a_b", "c_d"}},
        {"a negative indent lengthens it",
         {tok(U"a", 60), space(0), tok(U"b", 60)},
         100,
         -20,
         true,
         {"a_b"}},
        {"forced breaks",
         {tok(U"a", 10), forced(), forced(), tok(U"b", 10)},
         100,
         0,
         true,
         {"a", "", "b"}},
        {"forced break first", {forced(), tok(U"a", 10)}, 100, 0, true, {"", "a"}},
        {"nowrap",
         {tok(U"a", 80), space(5), tok(U"b", 80), forced(), tok(U"c", 80)},
         100,
         0,
         false,
         {"a_b", "c"}},
        {"no units", {}, 100, 0, true, {""}},
    };
    // Worked: 30 + 5 + 30 = 65 fits 65 but not 60; an indent of 20 leaves 80 for a_b (40 + 0 + 40)
    // while -20 gives 120 for 60 + 60; two forced breaks in a row leave an empty line; with
    // wrapping off only forced breaks end lines; and no units still give one empty line.
    for (const auto &c : cases)
        EXPECT_EQ(wrap(c.tokens, c.width, c.indent, c.wrap), c.expected) << c.name;
}

TEST(Lines, OverlongUnitsAreCutBetweenCharacters) {
    FakeFont f;
    f.unit = 30.0;
    std::vector<mb::Token> store{tok(U"abcde", 150)};
    // abcde is 150 wide in a 100-point line, so it is cut at 30 points a character: three on the
    // first line (90), two on the next.
    auto lines = mb::wrap(mb::units(store), 100, 0, true, store, f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 3u);
    EXPECT_EQ(lines[1].size(), 2u);

    FakeFont wide;
    wide.widths[U'W'] = 120.0;
    store = {tok(U"W", 120), space(5), tok(U"x", 10)};
    // A single character wider than the line cannot be cut and stands alone on its line.
    EXPECT_EQ(wrap(store, 100, 0, true, wide), (Strings{"W", "x"}));

    // Indent 80 of 100: the first pieces are cut to 20 points and may share
    // the wider later lines.
    FakeFont ten;
    store = {tok(U"abcdefgh", 80)};
    // With ten-point characters the first line has 100 - 80 = 20 points, room for two, and the
    // other six (60) fit the full second line.
    lines = mb::wrap(mb::units(store), 100, 80, true, store, ten);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[1].size(), 6u);
    // An indent wider than the line still places every character.
    store = {tok(U"abc", 30)};
    lines = mb::wrap(mb::units(store), 100, 150, true, store, ten);
    size_t placed = 0;
    for (const auto &l : lines) placed += l.size();
    EXPECT_EQ(placed, 3u);
}

TEST(Lines, ACutWordKeepsTheSpaceBeforeTheNextWord) {
    // "abcdefghijk" is cut at 100 points; its last piece "k" shares the
    // second line with "xy", and the space between them must be drawn.
    auto l = lay(U"abcdefghijk xy", U"body { margin: 0 } * { font-size: 10pt }", 100);
    // At 10 points a character the 110-point word is cut after ten characters, and k + space + xy
    // = 40 fits beside the cut.
    EXPECT_EQ(lines(l), (Strings{"abcdefghij", "k xy"}));
    ASSERT_EQ(l.runs.size(), 2u);
    EXPECT_EQ(l.content_width, 100.0);
}

// --- box layout -------------------------------------------------------------------------------

TEST(Layout, EmptyBoxes) {
    // In each case no run is drawn, and fill_bottom 1 and content_bottom 2 leave only the 1-point
    // top and bottom edges seen as x = 1 in LineMetrics.
    for (auto [html, width] :
         {std::pair<std::u32string, double>{U"", 100}, {U"<span></span>", 100}, {U"text", 2.0}}) {
        auto l = lay(html, U"", width);
        EXPECT_TRUE(l.runs.empty());
        EXPECT_EQ(l.fill_bottom, 1.0);
        EXPECT_EQ(l.content_bottom, 2.0);
        EXPECT_EQ(l.content_width, 0.0);
    }
    // Body edges in em count as 0; the anonymous block that carries the
    // body's style then applies its 1em margins itself (11 points).
    struct Case {
        const char32_t *css;
        double top;
    } cases[] = {{U"body { margin: 0 }", 0.0}, {U"body { margin: 1em }", 11.0}};
    for (const auto &c : cases) {
        auto l = lay(U"x", c.css, 100);
        ASSERT_EQ(l.runs.size(), 1u);
        EXPECT_EQ(l.runs[0].x, 0.0) << to_utf8(c.css);
        // The default 11-point text has a 13.2-point line: half the 2.2 leading is 1.1, and the
        // baseline sits 8.8 (0.8 of the size) below that.
        EXPECT_NEAR(l.runs[0].baseline, c.top + 1.1 + 8.8, 1e-9) << to_utf8(c.css);
        EXPECT_NEAR(l.content_bottom - l.fill_bottom, c.top, 1e-9) << to_utf8(c.css);
    }
}

TEST(Layout, LineMetrics) {
    FakeFont f;
    f.widths[U'w'] = 50.0 * 10.0 / 11.0;  // one 11-point "w" is 50 points wide
    auto l = lay(U"w", U"", 200, f);
    ASSERT_EQ(l.runs.size(), 1u);
    EXPECT_EQ(l.runs[0].x, 1.0);
    EXPECT_NEAR(l.runs[0].baseline, 1.0 + 1.1 + 8.8, 1e-9);
    // The line box runs from 1 to 1 + 13.2 = 14.2; the 1-point bottom edge makes 15.2.
    EXPECT_NEAR(l.fill_bottom, 14.2, 1e-9);
    EXPECT_NEAR(l.content_bottom, 15.2, 1e-9);
    EXPECT_NEAR(l.content_width, 50.0, 1e-9);

    l = lay(U"x", U"body { margin: 0 } * { font-size: 10pt; line-height: 2 }", 200);
    // 10 points with line-height 2 is a 20-point line: half the 10 leading is 5, plus ascent 8,
    // gives 13.
    EXPECT_NEAR(l.runs[0].baseline, 13.0, 1e-9);
    EXPECT_NEAR(l.fill_bottom, 20.0, 1e-9);

    l = lay(U"a <span style='font-size: 20pt'>b</span>",
            U"body { margin: 0 } * { font-size: 10pt }", 200);
    ASSERT_EQ(l.runs.size(), 2u);
    // The 20-point b needs a 24-point line: leading 2 above it plus ascent 16 gives 18, and the a
    // shares that baseline.
    EXPECT_NEAR(l.runs[0].baseline, 18.0, 1e-9);
    EXPECT_EQ(l.runs[0].baseline, l.runs[1].baseline);
    EXPECT_NEAR(l.fill_bottom, 24.0, 1e-9);

    // A negative line height moves the next line up.
    l = lay(U"a<br>b", U"body { margin: 0 } * { font-size: 10pt; line-height: -1 }", 200);
    ASSERT_EQ(l.runs.size(), 2u);
    EXPECT_NEAR(l.runs[1].baseline - l.runs[0].baseline, -10.0, 1e-9);
}

TEST(Layout, VerticalMargins) {
    const std::u32string base = U"body { margin: 0 } * { font-size: 10pt; line-height: 1 } ";
    // Adjacent margins of 10 and 6 collapse to the larger, not the sum.
    auto l =
        lay(U"<p style='margin-bottom: 10pt'>a</p><p style='margin-top: 6pt'>b</p>", base, 200);
    EXPECT_NEAR(l.runs[1].baseline - l.runs[0].baseline, 20.0,
                1e-9);  // 10 line + 10 collapsed margin

    l = lay(U"<p style='margin-top: 5pt'>a</p>", U"* { font-size: 10pt; line-height: 1 }", 200);
    EXPECT_NEAR(l.runs[0].baseline, 6.0 + 8.0, 1e-9);  // line box at 1 + 5

    l = lay(U"<p style='margin-bottom: 4pt'>a</p>", U"* { font-size: 10pt; line-height: 1 }", 200);
    // A paragraph's bottom margin meets the body's 1-point edge by taking the larger, so 4
    // replaces it.
    EXPECT_NEAR(l.content_bottom - l.fill_bottom, 4.0, 1e-9);
    l = lay(U"<p style='margin-bottom: 0.5pt'>a</p>", U"* { font-size: 10pt; line-height: 1 }",
            200);
    EXPECT_NEAR(l.content_bottom - l.fill_bottom, 1.0, 1e-9);  // the body's edge wins

    // An empty paragraph takes one empty line of its own line height.
    l = lay(U"<p>a</p><p style='line-height: 3'></p><p>b</p>", base, 200);
    EXPECT_NEAR(l.runs[1].baseline - l.runs[0].baseline, 40.0, 1e-9);
    l = lay(U"a<br><br>b", base, 200);
    EXPECT_NEAR(l.runs[1].baseline - l.runs[0].baseline, 20.0, 1e-9);

    // Text directly in the body carries the body's style, margins included.
    l = lay(U"x", U"body { margin: 5pt; padding-left: 4pt } * { font-size: 10pt; line-height: 1 }",
            200);
    EXPECT_NEAR(l.runs[0].baseline, 10.0 + 8.0, 1e-9);
    // The x is the body margin 5 plus padding-left 4.
    EXPECT_NEAR(l.runs[0].x, 9.0, 1e-9);
}

TEST(Layout, AlignmentAndIndent) {
    const std::u32string base = U"body { margin: 0 1pt } * { font-size: 10pt } ";
    struct Case {
        const char32_t *css;
        Strings expected;
    } cases[] = {
        {U"p { text-align: right }", {"aaaa@61,9"}},
        {U"p { text-align: center }", {"aaaa@31,9"}},
        {U"p { text-align: justify }", {"aaaa@1,9"}},
        {U"p { text-align: JUSTIFY; text-indent: 20pt }", {"aaaa@21,9"}},
    };
    for (const auto &c : cases) {
        // The body keeps 1 point each side of 102, so the content is 100 wide and aaaa 40: right
        // gives 1 + 60 = 61, centre 1 + 30 = 31, a single justified line stays at 1 and the indent
        // moves it to 21; baseline 9 is half the 2-point leading plus ascent 8.
        auto l = lay(U"<p>aaaa</p>", base + c.css, 102);
        EXPECT_EQ(runs(l), c.expected) << to_utf8(c.css);
    }
    // The indent shortens only the first line; centred, that line is still
    // centred on the full width.
    auto l = lay(U"<p>aaaaa bbbb</p>", base + U"p { text-indent: 20pt }", 102);
    // The first line has 80 points, and aaaaa (50) + space (10) + bbbb (40) = 100 does not fit.
    EXPECT_EQ(lines(l), (Strings{"aaaaa", "bbbb"}));
    EXPECT_EQ(l.runs[0].x, 21.0);
    EXPECT_EQ(l.runs[1].x, 1.0);
    l = lay(U"<p>aaaaa bbbb</p>", base + U"p { text-indent: 20pt; text-align: center }", 102);
    EXPECT_EQ(lines(l), (Strings{"aaaaa", "bbbb"}));
    // Centred on the full 100: 1 + (100 - 50) / 2 = 26.
    EXPECT_EQ(l.runs[0].x, 26.0);
}

TEST(Layout, RunsMergeOnlyWithinALine) {
    auto l = lay(U"Hello <b>world</b>", U"", 200);
    // "Hello " is six 11-point characters, 66 wide from x = 1, so world starts at 67 as a run of
    // its own.
    EXPECT_EQ(runs(l), (Strings{"Hello @1,10.9", "world@67,10.9"}));
    l = lay(U"aa bb cc", U"body { margin: 0 } * { font-size: 10pt }", 50);
    EXPECT_EQ(lines(l), (Strings{"aa bb", "cc"}));
    // aa bb fills exactly 50 and merges into one run; cc opens a new line and so its own run.
    EXPECT_EQ(l.runs.size(), 2u);
    l = lay(U"<u>aa</u>bb", U"", 200);
    // Underlining differs between the two, so they stay apart.
    EXPECT_EQ(l.runs.size(), 2u);
    EXPECT_TRUE(l.runs[0].underline);
    EXPECT_FALSE(l.runs[1].underline);
}

TEST(Layout, MalformedLengthsRaise) {
    EXPECT_NO_THROW(lay(U"x", U"p { font-size: 1.2.3pt }", 100));  // the rule applies to nothing
    // A malformed value raises only once its rule applies to an element being laid out; the body's
    // margin applies to any text.
    EXPECT_THROW(lay(U"<p>x</p>", U"p { font-size: 1.2.3pt }", 100), mb::ValueError);
    EXPECT_THROW(lay(U"<p>x</p>", U"p { margin-top: . }", 100), mb::ValueError);
    EXPECT_THROW(lay(U"x", U"body { margin: 1.2.3pt }", 100), mb::ValueError);
}

TEST(Layout, LongInputsFinish) {
    // A word of a million characters is cut into lines; a huge style sheet
    // is read once.
    std::u32string word(1000000, U'a');
    auto l = lay(word, U"", 1000);
    // With 1-point edges each line holds 998 points, 90 eleven-point characters, so a million
    // characters give over 11000 runs.
    EXPECT_GT(l.runs.size(), 10000u);
    std::u32string css;
    // 100000 rules cycling p.ca to p.cz; only p.ca matches the paragraph, and its red reaches the
    // single run.
    for (int i = 0; i < 100000; ++i)
        css += U"p.c" + std::u32string(1, U'a' + i % 26) + U" { color: red } ";
    l = lay(U"<p class='ca'>x</p>", css, 100);
    ASSERT_EQ(l.runs.size(), 1u);
    EXPECT_EQ(l.runs[0].color, (mb::Rgb{1, 0, 0}));
}
