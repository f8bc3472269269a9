// CSS values, character classes, selectors and the cascade.
#include <gtest/gtest.h>

#include "markupbox/css.h"
#include "markupbox/markupbox.h"

namespace mb = pagora::markupbox;
using mb::text::to_utf8;

namespace {

// Flattens a DeclMap into UTF-8 pairs in its iteration order, so whole maps compare with == and
// the Declarations cases also pin that order.
std::vector<std::pair<std::string, std::string>> items(const mb::DeclMap &m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &[k, v] : m) out.emplace_back(to_utf8(k), to_utf8(v));
    return out;
}

using Items = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(CssChars, CjkAndSpaceClasses) {
    // Besides Han ideographs, is_cjk accepts CJK punctuation, fullwidth Latin, the ideographic
    // space, Extension B and an emoji, while kana, Hangul, dashes and the ellipsis fall outside.
    for (char32_t c :
         {U'中', U'\u3001', U'\uFF21', U'\u3000', U'\U00020000', U'\U0001F600', U'\u2E80'})
        EXPECT_TRUE(mb::is_cjk(c)) << std::hex << static_cast<uint32_t>(c);
    for (char32_t c : {U'\u3042', U'\uD55C', U'\u2014', U'\u2026', U'\U00010000', U'\u30FC',
                       U'\u3100', U'\u2FE0'})
        EXPECT_FALSE(mb::is_cjk(c)) << std::hex << static_cast<uint32_t>(c);
    // is_space counts the zero-width space but not the no-break space, the ideographic space or
    // the vertical tab.
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\f', U'\u200B'}) EXPECT_TRUE(mb::is_space(c));
    for (char32_t c : {U'\u00A0', U'\u3000', U'\v'}) EXPECT_FALSE(mb::is_space(c));
}

TEST(CssChars, LineBreakingClasses) {
    int no_start = 0, no_end = 0, after = 0;
    // Every code point up to U+10FFFF is scanned, so these totals pin the whole of each class:
    // adding or removing a single character changes a count.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        no_start += mb::no_start(c);
        no_end += mb::no_end(c);
        after += mb::break_after(c);
    }
    EXPECT_EQ(no_start, 32);
    EXPECT_EQ(no_end, 19);
    EXPECT_EQ(after, 8);
    // '%' sits in both no_start and no_end, so it may neither begin nor end a line.
    EXPECT_TRUE(mb::no_start(U'%') && mb::no_end(U'%'));
    EXPECT_TRUE(mb::no_start(U'\uFF0C') && mb::no_start(U'\u201D') && mb::no_end(U'\u201C'));
    EXPECT_TRUE(mb::break_after(U'\u2011') && mb::break_after(U'\u00AD') && mb::break_after(U'|'));
    EXPECT_FALSE(mb::no_start(U'\u2014') || mb::no_end(U'-') || mb::break_after(U'\u2014'));
}

TEST(CssValues, Colors) {
    struct Case {
        std::u32string in;
        std::optional<mb::Rgb> out;
    } cases[] = {
        {U" Red ", mb::Rgb{1, 0, 0}},
        {U"green", mb::Rgb{0, 0.5, 0}},
        {U"GREY", mb::Rgb{0.5, 0.5, 0.5}},
        {U"#ABC", mb::Rgb{170 / 255.0, 187 / 255.0, 204 / 255.0}},
        {U"#aabbcc", mb::Rgb{170 / 255.0, 187 / 255.0, 204 / 255.0}},
        {U"rgb(255, 0, 0)", mb::Rgb{1, 0, 0}},
        {U"RGBA(0, 0, 0, 0)", mb::Rgb{0, 0, 0}},
        {U"rgb(50%, 300, -5)", mb::Rgb{0.5, 1, 0}},
        {U"rgb(1, 2, 3, junk)", mb::Rgb{1 / 255.0, 2 / 255.0, 3 / 255.0}},
        {U"rgb(nan, inf, -inf)", mb::Rgb{1, 1, 0}},
        {U"#abcd", std::nullopt},
        {U"#ggg", std::nullopt},
        {U"#", std::nullopt},
        {U"rgb(1, 2)", std::nullopt},
        {U"rgb(1 2 3)", std::nullopt},
        {U"rgb(a, b, c)", std::nullopt},
        {U"rgb(1,2,3) ", mb::Rgb{1 / 255.0, 2 / 255.0, 3 / 255.0}},
        {U"rgb(1,2,3)x", std::nullopt},
        {U"hsl(0, 0%, 0%)", std::nullopt},
        {U"transparent", std::nullopt},
        {U"none", std::nullopt},
        {U"inherit", std::nullopt},
        {U"", std::nullopt},
    };
    // Names are trimmed and case-blind, rgb components clamp to 0..1 (300 gives 1, -5 and -inf
    // give 0, NaN gives 1), a percent is a share of the full range, a fourth argument is ignored,
    // and trailing spaces pass while trailing letters reject the whole value.
    for (const auto &c : cases) EXPECT_EQ(mb::parse_color(c.in), c.out) << to_utf8(c.in);
}

TEST(CssValues, Lengths) {
    struct Case {
        std::u32string in;
        std::optional<double> font_size;
        std::optional<double> out;
    } cases[] = {
        {U"12pt", {}, 12.0},    {U"12px", {}, 12.0}, {U"12", {}, 12.0},
        {U"12 pt", {}, 12.0},   {U"12PT", {}, 12.0}, {U"-3pt", {}, -3.0},
        {U"1.5em", 10.0, 15.0}, {U"1.5em", {}, 1.5}, {U"2rem", 10.0, 20.0},
        {U"50%", 12.0, 6.0},    {U"50%", {}, 50.0},  {U"\u0661\u0662pt", {}, 12.0},
        {U"+3pt", {}, {}},      {U"1e3", {}, {}},    {U"12in", {}, {}},
        {U"auto", {}, {}},      {U"", {}, {}},
    };
    // Without a font size, em, rem and % return the bare number (1.5em gives 1.5, 50% gives 50);
    // with one, 50% of 12 gives 6. pt, px and no unit are all points and Arabic-Indic digits read
    // as digits, while a leading plus, an exponent or an unknown unit give nothing.
    for (const auto &c : cases)
        EXPECT_EQ(mb::parse_length(c.in, c.font_size), c.out) << to_utf8(c.in);
    // A number that starts to parse but is malformed throws ValueError instead of returning
    // nothing.
    for (std::u32string bad : {U"1.2.3pt", U".", U"-."})
        EXPECT_THROW(mb::parse_length(bad), mb::ValueError);
}

TEST(CssValues, Families) {
    // Quotes are stripped, names lowercased, inner spacing kept and empty entries between commas
    // dropped.
    auto f = mb::parse_families(U"'Noto Sans', \"Serif\" ,, x");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], U"noto sans");
    EXPECT_EQ(f[1], U"serif");
    EXPECT_EQ(f[2], U"x");
    EXPECT_TRUE(mb::parse_families(U" , ,").empty());
    EXPECT_TRUE(mb::parse_families(U"").empty());
}

TEST(CssValues, Declarations) {
    struct Case {
        std::u32string in;
        Items out;
    } cases[] = {
        {U"Color: Red; MARGIN: 1pt 2pt",
         {{"color", "Red"},
          {"margin", "1pt 2pt"},
          {"margin-top", "1pt"},
          {"margin-right", "2pt"},
          {"margin-bottom", "1pt"},
          {"margin-left", "2pt"}}},
        {U"margin: 0; margin-top: 5pt",
         {{"margin", "0"},
          {"margin-top", "0"},
          {"margin-right", "0"},
          {"margin-bottom", "0"},
          {"margin-left", "0"}}},
        {U"padding: 1pt 2pt 3pt 4pt 5pt", {{"padding", "1pt 2pt 3pt 4pt 5pt"}}},
        {U"padding: 1pt 2pt 3pt",
         {{"padding", "1pt 2pt 3pt"},
          {"padding-top", "1pt"},
          {"padding-right", "2pt"},
          {"padding-bottom", "3pt"},
          {"padding-left", "2pt"}}},
        {U"color: red !important", {{"color", "red !important"}}},
        {U"a:b:c", {{"a", "b:c"}}},
        {U"foo bar: baz", {{"bar", "baz"}}},
        {U"color:; x: ;y:1", {{"x", ""}, {"y", "1"}}},
        {U"color: red color: blue", {{"color", "red color: blue"}}},
        {U"color: red; COLOR: blue", {{"color", "blue"}}},
    };
    // Names are lowercased but values keep their case and any !important; one to four margin or
    // padding values expand in top, right, bottom, left order (three values copy right to left),
    // five do not expand, and an explicit margin-top after the shorthand leaves the expanded 0 in
    // place. A repeated name keeps one entry with the later value, "color:" with nothing after the
    // colon is dropped while "x: " is kept empty, and only the last word before the first colon
    // becomes the name.
    for (const auto &c : cases)
        EXPECT_EQ(items(mb::parse_declarations(c.in)), c.out) << to_utf8(c.in);
}

TEST(CssSelectors, ParseAndSpecificity) {
    using C = mb::Compound;
    struct Case {
        std::u32string in;
        mb::Selector parts;
        mb::Specificity specificity;
    } cases[] = {
        {U"p", {C{U"p", {}}}, {0, 0, 1}},
        {U".note b", {C{{}, {U"note"}}, C{U"b", {}}}, {0, 1, 1}},
        {U"#main p", {C{U"p", {}}}, {1, 0, 1}},
        {U"div>p", {C{U"div", {}}}, {0, 0, 2}},
        {U"div > p", {C{U"div", {}}, C{U"p", {}}}, {0, 0, 2}},
        {U"a[href]", {C{U"a", {}}}, {0, 1, 1}},
        {U"*", {C{}}, {0, 0, 0}},
        {U"*.note", {C{{}, {U"note"}}}, {0, 1, 0}},
        {U".a.b", {C{{}, {U"a", U"b"}}}, {0, 2, 0}},
        {U"p:not(.x)", {C{U"p", {U"x"}}}, {0, 1, 1}},
        {U"P.Note", {C{U"p", {U"Note"}}}, {0, 1, 1}},
        {U"#main", {}, {1, 0, 0}},
        {U":root", {}, {0, 0, 0}},
        {U"li::marker", {C{U"li", {}}}, {0, 0, 1}},
    };
    // Specificity counts (ids, classes, types) over the whole text, but parse_selector keeps only
    // compounds with a type or class: ids drop out (#main alone leaves none), attributes count as
    // classes without appearing, :not(.x) adds its class, types are lowercased while classes keep
    // case, and div>p without spaces reads as the single compound div while still counting two
    // types.
    for (const auto &c : cases) {
        EXPECT_EQ(mb::parse_selector(c.in), c.parts) << to_utf8(c.in);
        EXPECT_EQ(mb::specificity(c.in), c.specificity) << to_utf8(c.in);
    }
}

namespace {

// A chain of elements given as (tag, classes) from the root down.
struct Chain {
    std::vector<mb::Element> elements;
    std::vector<const mb::Element *> ptrs;
    // Builds one Element per (tag, classes) pair, sorting classes to match the sorted order
    // parse_html gives and copying the tag's default declarations.
    Chain(std::initializer_list<std::pair<std::u32string, std::vector<std::u32string>>> shape) {
        for (const auto &[tag, classes] : shape) {
            mb::Element e;
            e.tag = tag;
            e.classes = classes;
            std::sort(e.classes.begin(), e.classes.end());
            if (const mb::DeclMap *d = mb::tag_declarations(tag)) e.tag_declarations = *d;
            elements.push_back(e);
        }
        // Pointers are taken only after every push_back, since a reallocation while filling would
        // leave earlier addresses dangling.
        for (const auto &e : elements) ptrs.push_back(&e);
    }
};

// Returns the cascaded color of the chain's last element, or an empty string when none applies.
std::string color_for(const mb::Stylesheet &s, const Chain &c) {
    auto d = s.declarations_for(c.ptrs);
    const auto *v = d.find(U"color");
    return v ? to_utf8(*v) : "";
}

}  // namespace

TEST(CssCascade, OrderSpecificityAndCombinators) {
    Chain pb{{U"body", {}}, {U"p", {}}, {U"b", {U"x"}}};
    // The class rule (0,1,0) outranks p b (0,0,2); in the next line equal specificity lets the
    // later rule win.
    EXPECT_EQ(color_for(mb::Stylesheet(U"p b { color: red } .x { color: blue }"), pb), "blue");
    EXPECT_EQ(color_for(mb::Stylesheet(U"b { color: red } b { color: blue }"), pb), "blue");
    // #main b keeps only b as its compound yet counts (1,0,1), so it matches and outranks .x,
    // while .x b finds no .x ancestor.
    EXPECT_EQ(color_for(mb::Stylesheet(U"#main b { color: red } .x b, .x { color: blue }"), pb),
              "red");
    EXPECT_EQ(color_for(mb::Stylesheet(U"div > b { color: red }"), pb), "");
    EXPECT_EQ(color_for(mb::Stylesheet(U"body   >   b { color: red }"), pb), "red");
    EXPECT_EQ(color_for(mb::Stylesheet(U"p>b { color: red }"), pb), "");  // reads as "p"
    // Pseudo-classes are dropped, so b:hover matches as b; rules inside @media, and declarations
    // around comments, even comments holding braces, still apply.
    EXPECT_EQ(color_for(mb::Stylesheet(U"a:hover, b:hover { color: red }"), pb), "red");
    EXPECT_EQ(color_for(mb::Stylesheet(U"@media print { b { color: red } }"), pb), "red");
    EXPECT_EQ(color_for(mb::Stylesheet(U"b { color: /* x */ red }"), pb), "red");
    EXPECT_EQ(color_for(mb::Stylesheet(U"/* b { color: red } */ b { color: /* } */ blue }"), pb),
              "blue");
    EXPECT_EQ(color_for(mb::Stylesheet(U"B.X { color: red }"), pb),
              "");  // class names keep their case

    // A matching rule beats the tag's own default; the style attribute beats every rule.
    Chain b{{U"body", {}}, {U"b", {}}};
    auto d = mb::Stylesheet(U"* { font-weight: 300 } b { font-weight: normal }")
                 .declarations_for(b.ptrs);
    EXPECT_EQ(to_utf8(*d.find(U"font-weight")), "normal");
    b.elements[1].inline_decls.set(U"font-weight", U"900");
    d = mb::Stylesheet(U"b { font-weight: normal }").declarations_for(b.ptrs);
    // The inline 900 wins even though the b rule matches.
    EXPECT_EQ(to_utf8(*d.find(U"font-weight")), "900");
}

TEST(CssStylesheet, RulesAndFontFaces) {
    mb::Stylesheet s(
        U"p, .note b { color: red } #id { color: blue } [x] {} "
        U"@font-face { font-family: 'My  Font'; src: local(X), url('fonts/x.ttf') format(\"truetype\"), url(y.ttf) } "
        U"@font-face { font-family: Other; src: url( a b.ttf ) } "
        U"@font-face { font-family: Lost; src: local(X) } "
        U"@FONT-FACE { font-family: Upper; src: url(u.ttf) }");
    ASSERT_EQ(s.rules().size(), 2u);  // ids, attributes and "@FONT-FACE" give no rule
    // Both selectors of "p, .note b" share one declarations object rather than two copies.
    EXPECT_EQ(s.rules()[0].declarations.get(), s.rules()[1].declarations.get());
    // Families are lowercased with inner spacing kept, the first url source is taken past local()
    // and trimmed of spaces, and a face with only local sources is left out.
    EXPECT_EQ(items(s.font_faces()), (Items{{"my  font", "fonts/x.ttf"}, {"other", "a b.ttf"}}));
}
