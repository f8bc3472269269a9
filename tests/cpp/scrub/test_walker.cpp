// The content-stream rewrite: glyph removal with surviving glyphs kept in
// place, font metrics (composite code spaces, /W ranges, Type3 matrices),
// form copies and their names, the limits that keep hostile nesting cheap,
// and q/Q balancing.
#include "form_scrub/form_scrub.h"

#include "build_pdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

using namespace pagora::form_scrub;
using pagora::qpdf::Document;
using pagora::test::add_page;
using pagora::test::font_resources;
using pagora::test::form;

namespace {

std::string written(const std::optional<Instructions> &list) {
    return list ? pagora::qpdf::unparse(*list) : std::string("<unchanged>");
}

Instruction parse_one(Document &doc, const std::string &text) {
    auto list = pagora::qpdf::parse_bytes(doc.pdf(), text);
    EXPECT_TRUE(list && list->size() == 1) << text;
    return list->front();
}

// A simple font whose every code measures 500.
std::shared_ptr<const Font> flat_font() {
    auto f = std::make_shared<Font>();
    f->widths.assign(256, 500.0);
    f->basefont = "Helvetica";
    return f;
}

// The codes a font reads `data` as, with their byte counts; a code that
// cannot complete ends the list with (-1, 0).
std::vector<std::pair<long long, size_t>> split(const Font &font, const std::string &data) {
    std::vector<std::pair<long long, size_t>> codes;
    for (size_t at = 0; at < data.size();) {
        long long code = 0;
        size_t step = font.next_code(data, at, code);
        if (step == 0) {
            codes.emplace_back(-1, 0);
            break;
        }
        codes.emplace_back(code, step);
        at += step;
    }
    return codes;
}

}  // namespace

TEST(Geometry, MatricesAndTouching) {
    EXPECT_EQ(concat({1, 0, 0, 1, 10, 0}, {2, 0, 0, 2, 0, 0}), (Matrix{2, 0, 0, 2, 20, 0}));
    EXPECT_EQ(concat({2, 0, 0, 2, 0, 0}, {1, 0, 0, 1, 10, 0}), (Matrix{2, 0, 0, 2, 10, 0}));
    EXPECT_EQ(apply({0, 1, -1, 0, 0, 0}, 1, 0), std::make_pair(0.0, 1.0));
    EXPECT_TRUE(touches(10, 0, 20, 5, {{20, 0, 30, 5}}));
    EXPECT_FALSE(touches(10, 0, 20, 5, {{20.001, 0, 30, 5}}));
    EXPECT_TRUE(touches(20, 1, 20, 2, {{20, 0, 30, 5}}));
    EXPECT_FALSE(touches(0, 0, 1, 1, {}));
    // The 1 em glyph box is tested pulled in to [-0.125, 0.625].
    EXPECT_FALSE(hits(kIdentity, 0.5, 0.75, -0.25, {{0, -1, 1, -0.2}}));
    EXPECT_TRUE(hits(kIdentity, 0.5, 0.75, -0.25, {{0, -1, 1, -0.1}}));
    EXPECT_TRUE(hits(kIdentity, 0.5, 0.25, 0.0, {{0, 0.24, 1, 1}}));  // exactly 0.25 em: unchanged
    EXPECT_TRUE(hits(kIdentity, 0.0, 0.75, -0.25, {{0, 0, 1, 1}}));   // zero width on the left edge
}

TEST(Geometry, NumberText) {
    struct Case {
        double value;
        const char *text;
    } cases[] = {{1.0, "1"},
                 {100, "100"},
                 {0.5, "0.5"},
                 {-12.25, "-12.25"},
                 {1.23456789, "1.234568"},
                 {1e20, "100000000000000000000"},
                 {4e-7, "0"},
                 {-4e-7, "-0"},
                 {5e-10, "0"},
                 {-0.0, "0"},
                 {INFINITY, "0"},
                 {NAN, "0"}};
    for (auto &c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
    EXPECT_EQ(number(-4e-7).unparse(), "0");  // "-0" is the integer zero
    EXPECT_EQ(number_bytes(12.345678), "12.3457");
    EXPECT_EQ(number_bytes(-0.00001), "-0");
}

TEST(Show, SurvivingGlyphsKeepTheirPlace) {
    Document doc;
    struct Case {
        const char *show;
        Rect rect;
        const char *result;
    } cases[] = {
        {"(AB) Tj", {100, 100, 101, 101}, "<unchanged>"},
        {"(AB) Tj", {6, -1, 9, 8}, "[ (A) -500 ] TJ"},
        {"(AB) Tj", {1, -1, 4, 8}, "[ -500 (B) ] TJ"},
        {"[(A) -250 (B)] TJ", {1, -1, 4, 8}, "[ -750 (B) ] TJ"},
        {"(AB) Tj", {0, -1, 10, 8}, "[ -1000 ] TJ"},
        {"(AB) '", {6, -13, 9, -4}, "T*\n[ (A) -500 ] TJ"},
        {"2 0.5 (AB) \"", {7, -13, 11, -4}, "2 Tw\n0.5 Tc\nT*\n[ (A) -550 ] TJ"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.show);
        Walker::Options options;
        options.rects = {c.rect};
        Walker walker(doc.pdf(), options, Object::newNull());
        Text state;
        state.font = flat_font();
        state.size = 10;
        state.leading = 12;
        auto out = walker.show(parse_one(doc, c.show), state, kIdentity);
        EXPECT_EQ(written(out), c.result);
        if (std::string(c.show) == "(AB) Tj") {
            EXPECT_DOUBLE_EQ(state.matrix[4], 10.0);
        }
    }
}

TEST(Show, AggressiveEmptiesFormsOnly) {
    Document doc;
    Walker::Options options;
    options.aggressive = true;
    options.rects = {{1000, 1000, 1001, 1001}};
    Walker walker(doc.pdf(), options, Object::newNull());
    Text page;
    page.font = flat_font();
    page.size = 10;
    EXPECT_EQ(written(walker.show(parse_one(doc, "(AB) Tj"), page, kIdentity)), "<unchanged>");
    Text inside = page;
    inside.matrix = kIdentity;
    inside.in_form = true;
    EXPECT_EQ(written(walker.show(parse_one(doc, "(AB) Tj"), inside, kIdentity)), "[ -1000 ] TJ");
}

TEST(Show, OwnRunsStay) {
    Document doc;
    for (auto [count, keeps] : {std::pair{2, true}, std::pair{3, false}}) {
        Walker::Options options;
        options.rects = {{90, 690, 120, 720}};
        options.keep_runs = {{"Helvetica", 10.0, 100.0, 700.0, 10.0, count}};
        Walker walker(doc.pdf(), options, Object::newNull());
        Text state;
        state.font = flat_font();
        state.size = 10;
        state.matrix = state.line = {1, 0, 0, 1, 100, 700};
        auto out = walker.show(parse_one(doc, "(AB) Tj"), state, kIdentity);
        EXPECT_EQ(!out.has_value(), keeps) << count;
    }
}

TEST(Fonts, CompositeCodesAndWidths) {
    Document doc;
    QPDF &pdf = doc.pdf();
    // A /W range over four billion codes stays one entry.
    Object huge = Object::parse(
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [ << "
        "/Subtype /CIDFontType2 /DW 500 /W [0 4294967295 250 1 [600 700] ] >> ] >>");
    Font f = read_font(huge);
    EXPECT_EQ(f.width(4000000000LL), 250.0);
    EXPECT_EQ(f.width(2), 250.0);             // the range comes first and wins over [600 700]
    EXPECT_EQ(f.width(4294967296LL), 500.0);  // past every entry: /DW
    // GBK-EUC-H: one byte below 0x81, two above.
    Object gbk = Object::parse(
        "<< /Subtype /Type0 /Encoding /GBK-EUC-H /DescendantFonts [ << /DW 1000 >> ] >>");
    Font g = read_font(gbk);
    std::string data =
        "A\xB0\xA1"
        "B";
    auto codes = split(g, data);
    EXPECT_EQ(codes,
              (std::vector<std::pair<long long, size_t>>{{0x41, 1}, {0xB0A1, 2}, {0x42, 1}}));
    // A cut-off two-byte code is not laid out.
    long long code = 0;
    EXPECT_EQ(g.next_code("\xB0", 0, code), 0u);
    // An embedded CMap: its code space and its CID ranges.
    Object cmap =
        pdf.newStream(std::string("/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                                  "1 begincodespacerange <00> <7F> endcodespacerange\n"
                                  "1 begincodespacerange <8000> <FFFF> endcodespacerange\n"
                                  "1 begincidrange <20> <7E> 1 endcidrange\n"
                                  "endcmap CMapName currentdict /CMap defineresource pop end end"));
    Object embedded =
        Object::parse("<< /Subtype /Type0 /DescendantFonts [ << /DW 1000 /W [34 [333]] >> ] >>");
    embedded.replaceKey("/Encoding", cmap);
    Font e = read_font(embedded);
    EXPECT_EQ(e.next_code("\x41", 0, code), 1u);
    EXPECT_EQ(e.width(0x41), 333.0);  // code 0x41 is CID 34
    EXPECT_EQ(e.width(0x42), 1000.0);
}

TEST(Fonts, SimpleFontsType3AndFallbacks) {
    // /MissingWidth covers codes outside /Widths; a malformed entry is absent.
    Font m = read_font(
        Object::parse("<< /Subtype /TrueType /FirstChar 32 /Widths [278 (x)] "
                      "/FontDescriptor << /MissingWidth 250 /Ascent 800 /Descent -200 >> >>"));
    EXPECT_EQ(m.width(32), 278.0);
    EXPECT_EQ(m.width(33), 250.0);
    EXPECT_EQ(m.width(40), 250.0);
    EXPECT_EQ(m.ascent, 800.0);
    // Type3 advances go through /FontMatrix.
    Font t = read_font(
        Object::parse("<< /Subtype /Type3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 -0.2 1 0.8] "
                      "/FirstChar 97 /Widths [0.5 0.75] >>"));
    EXPECT_DOUBLE_EQ(t.width(97), 500.0);
    EXPECT_DOUBLE_EQ(t.width(98), 750.0);
    EXPECT_DOUBLE_EQ(t.ascent, 800.0);
    EXPECT_DOUBLE_EQ(t.descent, -200.0);
    // Standard 14 without /Widths.
    Font h = read_font(Object::parse("<< /Subtype /Type1 /BaseFont /ABCDEF+Helvetica >>"));
    EXPECT_EQ(h.width(65), 667.0);
    EXPECT_EQ(h.width(7), 500.0);
    EXPECT_EQ(h.ascent, 718.0);
    EXPECT_EQ(h.basefont, "Helvetica");
    EXPECT_EQ(normalise_base_font("/LongPrefixName+Arial"), "LongPrefixName+Arial");
    EXPECT_NE(standard_metrics("/LongPrefixName+Helvetica"), nullptr);
}

TEST(Fonts, GbkNamedFontsSplitAndMeasureAsMuPDFReadsThem) {
    // SimSun named in GBK bytes over WinAnsiEncoding, every code's width its
    // own value: strings split into GBK-EUC codes; the pen moves by the
    // bytes' widths, MuPDF measures by the CID's (row A1 punctuation) or
    // /MissingWidth.
    std::string widths;
    for (int i = 0; i < 256; ++i) widths += std::to_string(i) + " ";
    auto font = [&](const std::string &first, const std::string &encoding, bool descriptor) {
        return read_font(Object::parse(
            "<< /Subtype /TrueType /BaseFont /#CB#CE#CC#E5 /Encoding " + encoding + " /FirstChar " +
            first + " /Widths [" + widths + "]" +
            (descriptor ? " /FontDescriptor << /MissingWidth 1000 /Ascent 1000 /Descent -200 >>"
                        : "") +
            " >>"));
    };
    Font f = font("0", "/WinAnsiEncoding", true);
    ASSERT_TRUE(f.gbk);
    std::string text = "\xA1\xAD A\xC4\xBF";
    EXPECT_EQ(split(f, text), (std::vector<std::pair<long long, size_t>>{
                                  {0xA1AD, 2}, {0x20, 1}, {0x41, 1}, {0xC4BF, 2}}));
    EXPECT_EQ(f.width(0xA1AD), 0xA1 + 0xAD);
    EXPECT_EQ(f.measured_width(0xA1AD), 96 + (0xAD - 0xA1));  // CID 108
    EXPECT_EQ(f.measured_width(0x41), 1000.0);
    EXPECT_EQ(f.measured_width(0xC4BF), 1000.0);
    // An array running past code 255 reaches no CID.
    EXPECT_EQ(font("1", "/WinAnsiEncoding", true).measured_width(0xA1AD), 1000.0);
    // Another encoding, or no descriptor: an ordinary simple font.
    for (Font other :
         {font("0", "/MacRomanEncoding", true), font("0", "/WinAnsiEncoding", false)}) {
        EXPECT_FALSE(other.gbk);
        EXPECT_EQ(other.measured_width(0xA1), 0xA1);
    }
    // MuPDF's rule measures the glyph by its CID's width (0.108 em here):
    // a rectangle over where the second byte would stand does not take it.
    Document doc;
    Walker::Options options;
    options.rects = {{3, -1, 9, 8}};
    options.glyph_core = true;
    Walker walker(doc.pdf(), options, Object::newNull());
    Text state;
    state.font = std::make_shared<Font>(f);
    state.size = 10;
    EXPECT_EQ(written(walker.show(parse_one(doc, "<A1AD> Tj"), state, kIdentity)), "<unchanged>");
    EXPECT_DOUBLE_EQ(state.matrix[4], (0xA1 + 0xAD) / 100.0);
}

TEST(Fonts, DescriptorExtent) {
    // A zero /Descent beside a real /Ascent is kept: the glyphs stand on the
    // baseline. Only a descriptor that gives neither falls back. MuPDF's
    // band, which its redaction measures by, takes 0.8 and -0.2 em where
    // /Ascent is not above zero and turns a positive /Descent downwards.
    for (auto [entries, ascent, descent, band_ascent, band_descent] :
         {std::tuple{"/Ascent 1048 /Descent 0", 1048.0, 0.0, 1048.0, 0.0},
          std::tuple{"/Descent 0", kFallbackAscent, 0.0, kFallbackAscent, 0.0},
          std::tuple{"/Ascent 0 /Descent 0", kFallbackAscent, kFallbackDescent, 800.0, -200.0},
          std::tuple{"/Ascent 0 /Descent -207", kFallbackAscent, -207.0, 800.0, -200.0},
          std::tuple{"/Ascent 905", 905.0, kFallbackDescent, 905.0, kFallbackDescent},
          std::tuple{"/Ascent 744 /Descent 282", 744.0, 282.0, 744.0, -282.0}}) {
        Font f = read_font(Object::parse(std::string("<< /Subtype /TrueType /FontDescriptor << ") +
                                         entries + " >> >>"));
        EXPECT_EQ(f.ascent, ascent) << entries;
        EXPECT_EQ(f.descent, descent) << entries;
        EXPECT_EQ(f.band_ascent, band_ascent) << entries;
        EXPECT_EQ(f.band_descent, band_descent) << entries;
    }
}

TEST(Fonts, VerticalWritingModeAndMetrics) {
    Document doc;
    auto font = [](const std::string &encoding, const std::string &descendant) {
        return read_font(Object::parse("<< /Subtype /Type0 /Encoding " + encoding +
                                       " /DescendantFonts [ << /DW 1000 " + descendant +
                                       " >> ] >>"));
    };
    EXPECT_TRUE(font("/Identity-V", "").vertical);
    EXPECT_TRUE(font("/UniJIS-UCS2-V", "").vertical);
    EXPECT_FALSE(font("/Identity-H", "").vertical);
    EXPECT_FALSE(font("/GBK-EUC-H", "").vertical);
    // An embedded CMap says so in its dictionary or in its program.
    for (auto [dict, program, vertical] :
         {std::tuple{"<< /WMode 1 >>", "", true}, std::tuple{"<< >>", "/WMode 1 def", true},
          std::tuple{"<< /UseCMap /Identity-V >>", "", true},
          std::tuple{"<< /UseCMap /Identity-V >>", "/WMode 0 def", false}}) {
        Object cmap = doc.pdf().newStream(
            std::string(program) + "\n1 begincodespacerange <0000> <FFFF> endcodespacerange");
        Object more = Object::parse(dict);
        for (auto &key : more.getKeys()) cmap.getDict().replaceKey(key, more.getKey(key));
        Object f = Object::parse("<< /Subtype /Type0 /DescendantFonts [ << >> ] >>");
        f.replaceKey("/Encoding", cmap);
        EXPECT_EQ(read_font(f).vertical, vertical) << dict << program;
    }
    // /DW2 (vy, w1) and /W2 in both forms; vx defaults to half the width.
    // Malformed entries are skipped, the first entry for a CID wins.
    Font v = font("/Identity-V",
                  "/W [5 [600]] /DW2 [800 -900] /W2 [2 [-500 250 700 (x) 1 1] 3 4 -700 400 600 "
                  "(bad) [1 2 3] 2 2 -1 1 1 9 8 -1 1 1]");
    struct Case {
        long long code;
        double w1, vx, vy;
    } cases[] = {{1, -900, 500, 800}, {2, -500, 250, 700}, {3, -700, 400, 600},
                 {4, -700, 400, 600}, {5, -900, 300, 800}, {8, -900, 500, 800}};
    for (auto &c : cases) {
        auto m = v.vertical_metric(c.code, v.width(c.code));
        EXPECT_EQ(std::tuple(m.w1, m.vx, m.vy), std::tuple(c.w1, c.vx, c.vy)) << c.code;
    }
    Font d = font("/Identity-V", "/DW2 [1 (x)]");  // unusable: the defaults stay
    auto m = d.vertical_metric(7, 1000);
    EXPECT_EQ(std::tuple(m.w1, m.vx, m.vy), std::tuple(-1000.0, 500.0, 880.0));
}

TEST(Show, VerticalGlyphsStackDownwards) {
    // Identity-V at size 10 from the origin: glyph 1's pen is at y 0, its
    // outline (placed by the position vector) spans y -10..0 and its text
    // extraction box y -18.8..-8.8; glyph 2 lies 10 lower.
    Document doc;
    auto font = std::make_shared<const Font>(read_font(
        Object::parse("<< /Subtype /Type0 /Encoding /Identity-V /DescendantFonts [ << /DW 1000 "
                      "/FontDescriptor << /Ascent 880 /Descent -120 >> >> ] >>")));
    struct Case {
        const char *show;
        Rect rect;
        const char *result;
        double end;  // the pen's y afterwards
        double hscale = 1.0;
    } cases[] = {
        {"<00010002> Tj", {-1, -4, 1, -3}, "[ 1000 <0002> ] TJ", -20},    // glyph 1's outline
        {"<00010002> Tj", {-1, -27, 1, -26}, "[ <0001> 1000 ] TJ", -20},  // glyph 2's reading
        {"<00010002> Tj", {-1, -9.7, 1, -9.5}, "<unchanged>", -20},       // between the two
        {"[<0001> 500 <0002>] TJ", {-1, -4, 1, -3}, "[ 1500 <0002> ] TJ", -25},  // 500 moves down
        // Horizontal scaling narrows the glyphs about the pen but leaves the
        // vertical advance and the numbers alone.
        {"<00010002> Tj", {3, -4, 4, -3}, "[ 1000 <0002> ] TJ", -20},
        {"<00010002> Tj", {3, -4, 4, -3}, "<unchanged>", -20, 0.5},
        {"[<0001> 500 <0002>] TJ", {2, -4, 2.4, -3}, "[ 1500 <0002> ] TJ", -25, 0.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.show);
        Walker::Options options;
        options.rects = {c.rect};
        Walker walker(doc.pdf(), options, Object::newNull());
        Text state;
        state.font = font;
        state.size = 10;
        state.hscale = c.hscale;
        auto out = walker.show(parse_one(doc, c.show), state, kIdentity);
        EXPECT_EQ(written(out), c.result);
        EXPECT_DOUBLE_EQ(state.matrix[5], c.end);
        EXPECT_DOUBLE_EQ(state.matrix[4], 0.0);
    }
}

TEST(Show, BulletAtDelIsHitInsideItsOwnBox) {
    // Viewers draw a bullet at DEL in a WinAnsi standard font: the rectangle
    // of that bullet's own box takes it, and the next glyph keeps its place.
    Document doc;
    auto helvetica = std::make_shared<const Font>(read_font(
        Object::parse("<< /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")));
    Walker::Options options;
    options.rects = {{5.56 + 0.01, -2.07, 5.56 + 3.5 - 0.01, 7.18}};  // inside [5.56, 9.06]
    Walker walker(doc.pdf(), options, Object::newNull());
    Text state;
    state.font = helvetica;
    state.size = 10;
    auto out = walker.show(parse_one(doc, "<617f62> Tj"), state, kIdentity);
    EXPECT_EQ(written(out), "[ (a) -350 (b) ] TJ");
}

TEST(PageRewrite, FormCopiesAndNames) {
    Document doc;
    QPDF &pdf = doc.pdf();
    Object fres = font_resources(pdf);
    Object fm = pdf.makeIndirectObject(form(pdf, "BT /F1 10 Tf 0 0 Td (AB) Tj ET", fres));
    fm.getDict().replaceKey("/Filter",
                            Object::newArray());  // any filter entry must not reach the copy
    fm.replaceStreamData("BT /F1 10 Tf 0 0 Td (AB) Tj ET", Object::newNull(), Object::newNull());
    Object res = Object::parse("<< /XObject << >> >>");
    res.getKey("/XObject").replaceKey("/Fm1", fm);
    res.getKey("/XObject").replaceKey("/Fm1_1", fm);
    Object twice = add_page(pdf, "q 1 0 0 1 10 10 cm /Fm1 Do Q q 1 0 0 1 10 100 cm /Fm1 Do Q", res);
    Object once = add_page(pdf, "q 1 0 0 1 10 10 cm /Fm1 Do Q", res);
    PageRequest request;
    request.rects = {{0, 0, 300, 300}};
    ASSERT_TRUE(rewrite_page(pdf, twice, request));
    EXPECT_EQ(pagora::qpdf::contents_bytes(twice.getKey("/Contents")),
              "q\n1 0 0 1 10 10 cm\n/Fm1_2 Do\nQ\nq\n1 0 0 1 10 100 cm\n/Fm1_3 Do\nQ");
    Object table = twice.getKey("/Resources").getKey("/XObject");
    for (const char *name : {"/Fm1_2", "/Fm1_3"}) {
        Object copy = table.getKey(name);
        ASSERT_TRUE(copy.isStream()) << name;
        EXPECT_FALSE(copy.getDict().hasKey("/Filter"));
        EXPECT_EQ(pagora::qpdf::stream_data_or_throw(copy),
                  "BT\n/F1 10 Tf\n0 0 Td\n[ -1334 ] TJ\nET");
    }
    EXPECT_TRUE(table.getKey("/Fm1").isSameObjectAs(fm));
    ASSERT_TRUE(rewrite_page(pdf, once, request));
    Object copy = once.getKey("/Resources").getKey("/XObject").getKey("/Fm1");
    EXPECT_FALSE(copy.isSameObjectAs(fm));
    // The shared form and the shared resources stay as they were.
    EXPECT_EQ(pagora::qpdf::stream_data_or_throw(fm), "BT /F1 10 Tf 0 0 Td (AB) Tj ET");
    EXPECT_TRUE(res.getKey("/XObject").getKey("/Fm1").isSameObjectAs(fm));
}

TEST(PageRewrite, KeptGlyphsAreThoseTheRuleSpares) {
    // "AB" at 10 pt in a form drawn twice at one place (the second draw is
    // answered from the first walk) and once 20 pt lower, under the form's
    // box but not the glyphs; the rectangle takes the B of the first place
    // only. Every A, and the lower B, is kept at its pen point. A target
    // takes the glyph the engine reads at its place, and that glyph only;
    // the aggressive pass keeps nothing of a form, and says how many glyphs
    // it took that no rectangle takes.
    Document doc;
    QPDF &pdf = doc.pdf();
    Object fm =
        pdf.makeIndirectObject(form(pdf, "BT /F1 10 Tf 0 0 Td (AB) Tj ET", font_resources(pdf)));
    Object res = Object::parse("<< /XObject << >> >>");
    res.getKey("/XObject").replaceKey("/Fm1", fm);
    Object page = add_page(pdf,
                           "q 1 0 0 1 100 100 cm /Fm1 Do Q q 1 0 0 1 100 100 cm /Fm1 Do Q"
                           " q 1 0 0 1 100 80 cm /Fm1 Do Q",
                           res);
    auto points = [](const KeptGlyphs &kept) {
        std::multiset<std::pair<double, double>> out;
        for (auto &p : kept) out.insert({std::round(p.x * 1000) / 1000, p.y});
        return out;
    };
    using Points = std::multiset<std::pair<double, double>>;
    struct Case {
        const char *name;
        bool aggressive;
        KeptGlyphs targets;
        Points kept;
        long long beyond;
    } cases[] = {
        {"rule", false, {}, {{100, 100}, {100, 100}, {100, 80}, {106.67, 80}}, 0},
        // The lower B, read 0.05 pt off its place: within a quarter of its
        // advance.
        {"target", false, {{106.72, 80.0}}, {{100, 100}, {100, 100}, {100, 80}}, 0},
        // Halfway between the two glyphs is neither.
        {"target between",
         false,
         {{103.3, 80.0}},
         {{100, 100}, {100, 100}, {100, 80}, {106.67, 80}},
         0},
        {"aggressive", true, {}, {}, 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PageRequest request;
        request.rects = {{108, 95, 120, 110}};
        request.glyph_core = true;
        request.aggressive = c.aggressive;
        request.targets = c.targets;
        WalkReport report;
        WalkStats stats;
        Document copy(doc.save());
        ASSERT_TRUE(rewrite_page(copy.pdf(), copy.pages()[0], request, &stats, {}, &report));
        if (!c.aggressive) {
            EXPECT_EQ(stats.walks_reused, 1u);
        }
        EXPECT_EQ(points(report.kept), c.kept);
        EXPECT_EQ(report.dropped_beyond, c.beyond);
        EXPECT_FALSE(report.failed);
    }
}

TEST(PageRewrite, PathsImagesAndClips) {
    Document doc;
    QPDF &pdf = doc.pdf();
    Object img = pdf.newStream(std::string("\xff", 1));
    img.getDict().replaceKey("/Subtype", Object::newName("/Image"));
    Object res = Object::newDictionary();
    res.replaceKey("/XObject", Object::newDictionary());
    res.getKey("/XObject").replaceKey("/Im0", img);
    Object page = add_page(pdf,
                           "10 10 m 20 20 l S 0 0 50 50 re W n 0 0 50 50 re W f 10 10 m 20 20 l n "
                           "q 100 0 0 50 10 10 cm /Im0 Do Q 30 30 m 40 40 l",
                           res);
    PageRequest request;
    request.rects = {{0, 0, 120, 70}};
    request.graphics = kLineArtRemoveIfCovered;
    request.images = kImageRemove;
    ASSERT_TRUE(rewrite_page(pdf, page, request));
    EXPECT_EQ(pagora::qpdf::contents_bytes(page.getKey("/Contents")),
              "10 10 m\n20 20 l\nn\n0 0 50 50 re\nW\nn\n0 0 50 50 re\nW\nf\n10 10 m\n20 20 l\nn\n"
              "q\n100 0 0 50 10 10 cm\nQ");
}

TEST(PageRewrite, DeepNestingStaysWithinItsBudget) {
    // Nine forms, each drawing the next ten times: 10^9 draws in all.
    Document doc;
    QPDF &pdf = doc.pdf();
    Object fres = font_resources(pdf);
    Object next = Object::newNull();
    for (int level = 9; level >= 1; --level) {
        std::string body = "BT /F1 4 Tf 0 0 Td (x) Tj ET";
        Object res = fres.shallowCopy();
        if (!next.isNull()) {
            for (int i = 0; i < 10; ++i)
                body += " q 1 0 0 1 " + std::to_string(i) + " 0 cm /Fn Do Q";
            Object xo = Object::newDictionary();
            xo.replaceKey("/Fn", next);
            res.replaceKey("/XObject", xo);
        }
        next = pdf.makeIndirectObject(form(pdf, body, res));
    }
    Object xo = Object::newDictionary();
    xo.replaceKey("/Fn", next);
    Object res = Object::newDictionary();
    res.replaceKey("/XObject", xo);
    Object page = add_page(pdf, "/Fn Do", res);
    std::string original = pagora::qpdf::contents_bytes(page.getKey("/Contents"));

    // A rectangle over one corner: draws whose box misses it are skipped,
    // identical draws reuse their walk, and every stream is parsed once.
    PageRequest request;
    request.rects = {{0, 0, 0.5, 0.5}};
    WalkStats stats;
    EXPECT_TRUE(rewrite_page(pdf, page, request, &stats));
    EXPECT_LE(stats.streams_parsed, 10u);
    EXPECT_LE(stats.instructions_walked, kMaxWalkedInstructions);
    EXPECT_GT(stats.walks_reused + stats.draws_skipped, 0u);

    // The aggressive pass may skip no draw; identical walks (the same form
    // under the same matrix and text state) are still done once.
    Document saved(doc.save());
    PageRequest aggressive;
    aggressive.aggressive = true;
    WalkStats all_stats;
    EXPECT_TRUE(rewrite_page(saved.pdf(), saved.pages()[0], aggressive, &all_stats));
    EXPECT_LE(all_stats.streams_parsed, 20u);
    EXPECT_LE(all_stats.streams_walked, 1000u);
    EXPECT_LE(all_stats.instructions_walked, kMaxWalkedInstructions);

    // Over the budget the page keeps its content and the failure is printed.
    std::vector<std::string> lines;
    RedactRequest request_all;
    aggressive.limit = 1000;
    request_all.pages = {{0, aggressive}};
    auto out =
        redact_streams(doc.save(), request_all, [&](const std::string &l) { lines.push_back(l); });
    EXPECT_FALSE(out.has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("[pdfium] form 改写失败（页 1）：RuntimeError('content too complex", 0), 0u);
}

TEST(PageRewrite, FormsOutsideTheRectanglesAreNotOpened) {
    Document doc;
    QPDF &pdf = doc.pdf();
    Object fm = pdf.makeIndirectObject(
        form(pdf, "BT /F1 10 Tf (AB) Tj ET", font_resources(pdf), "/BBox [0 0 20 20]"));
    Object res = Object::newDictionary();
    res.replaceKey("/XObject", Object::newDictionary());
    res.getKey("/XObject").replaceKey("/Fm0", fm);
    Object page =
        add_page(pdf, "q 1 0 0 1 200 200 cm /Fm0 Do Q q 1 0 0 1 200 200 cm /Fm0 Do Q", res);
    PageRequest request;
    request.rects = {{0, 0, 50, 50}};
    WalkStats stats;
    EXPECT_FALSE(rewrite_page(pdf, page, request, &stats));
    EXPECT_EQ(stats.streams_parsed, 1u);
    EXPECT_EQ(stats.draws_skipped, 2u);
}

TEST(Balance, DepthAndRepair) {
    Document doc;
    QPDF &pdf = doc.pdf();
    struct Case {
        const char *content;
        long long net, lowest;
    } cases[] = {{"q Q", 0, 0}, {"q", 1, 0}, {"Q Q", -2, -2}, {"Q q", 0, -1}, {"Q q q", 1, -1}};
    for (auto &c : cases) {
        Object page = add_page(pdf, c.content, Object::newNull());
        auto depth = graphics_depth(page);
        EXPECT_EQ(depth.net, c.net) << c.content;
        EXPECT_EQ(depth.lowest, c.lowest) << c.content;
    }
    Object broken = add_page(pdf, "q ( unterminated", Object::newNull());
    EXPECT_THROW(graphics_depth(broken), pagora::qpdf::ContentError);

    std::vector<std::string> lines;
    auto out = balance_page_streams(doc.save(), std::nullopt,
                                    [&](const std::string &l) { lines.push_back(l); });
    ASSERT_TRUE(out);
    Document balanced(*out);
    auto pages = balanced.pages();
    auto body = [&](int i) { return pagora::qpdf::contents_bytes(pages[i].getKey("/Contents")); };
    EXPECT_EQ(body(0), "q Q");
    EXPECT_EQ(body(1), "q\nQ");
    EXPECT_EQ(body(2), "q\nq\nQ Q");
    EXPECT_EQ(body(3), "q\nQ q\nQ");  // closed before opened: reopened in front, closed at the end
    EXPECT_EQ(body(4), "q\nQ q q\nQ\nQ");
    for (int i = 0; i < 5; ++i) {
        auto d = graphics_depth(pages[i]);
        EXPECT_EQ(d.net, 0);
        EXPECT_EQ(d.lowest, 0);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[pdfium] 内容流无法解析，跳过自洽修复（页 6）：", 0), 0u);
    EXPECT_FALSE(balance_page_streams(*out, std::nullopt, [](const std::string &) {}));
    EXPECT_FALSE(balance_page_streams("not a pdf", std::nullopt));
}

TEST(Terminate, PiecesEndWithWhiteSpace) {
    Document doc;
    QPDF &pdf = doc.pdf();
    Object shared = pdf.newStream(std::string("BT ET"));
    Object page = add_page(pdf, "q", Object::newNull());
    page.replaceKey("/Contents",
                    Object::newArray({shared, pdf.newStream(std::string("Q\n")),
                                      pdf.newStream(std::string()), Object::newNull()}));
    Object other = add_page(pdf, "q", Object::newNull());
    other.replaceKey("/Contents", shared);
    auto out = terminate_page_streams(doc.save(), {1, 0, 1, 7, -1});
    ASSERT_TRUE(out);
    Document done(*out);
    auto pages = done.pages();
    auto pieces = pages[0].getKey("/Contents").getArrayAsVector();
    EXPECT_EQ(pagora::qpdf::stream_data_or_throw(pieces[0]), "BT ET\n");
    EXPECT_EQ(pagora::qpdf::stream_data_or_throw(pieces[1]), "Q\n");
    EXPECT_EQ(pagora::qpdf::stream_data_or_throw(pieces[2]), "");
    EXPECT_EQ(pagora::qpdf::stream_data_or_throw(pages[1].getKey("/Contents")), "BT ET\n");
    EXPECT_FALSE(terminate_page_streams(*out, {0, 1}));
}

TEST(RedactStreams, CoversAndFailures) {
    Document doc;
    QPDF &pdf = doc.pdf();
    add_page(pdf, "BT ET", Object::newNull());
    Object bad = add_page(pdf, "q", Object::newNull());
    std::string bytes = doc.save();
    RedactRequest request;
    request.label = "page";
    PageRequest covers;
    covers.covers = {{10, 20, 110, 70, {1, 1, 1}}};
    PageRequest failing;
    failing.failure = "ValueError('bad rectangle')";
    request.pages = {{1, failing}, {0, covers}, {5, covers}};
    std::vector<std::string> lines;
    auto out = redact_streams(bytes, request, [&](const std::string &l) { lines.push_back(l); });
    ASSERT_TRUE(out);
    Document done(*out);
    EXPECT_EQ(pagora::qpdf::contents_bytes(done.pages()[0].getKey("/Contents")),
              "q\n1 1 1 rg\n10 20 100 50 re f\nQ\nBT ET");
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[pdfium] page 改写失败（页 2）：ValueError('bad rectangle')"});
    lines.clear();
    EXPECT_FALSE(
        redact_streams("not a pdf", request, [&](const std::string &l) { lines.push_back(l); }));
    EXPECT_TRUE(lines.empty());
}

// A /Contents array that repeats its streams is parsed one stream at a time,
// each once, and rewritten as the joined bytes would be; an instruction
// whose operands end one stream and whose operator opens the next still
// reads as one.
TEST(PageRewrite, RepeatedContentStreamsAreParsedOnce) {
    struct Case {
        std::vector<std::string> pieces;
        size_t repeats;
        bool alone;  // each piece reads on its own
    };
    const Case cases[] = {
        {{"BT /F1 10 Tf 10 10 Td (AB) Tj ET", "BT /F1 10 Tf 100 100 Td (CD) Tj ET"}, 50, true},
        {{"BT /F1 10 Tf 1 0 0 1 10 10", "Tm (AB) Tj ET"}, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pieces[0]);
        Document doc;
        QPDF &pdf = doc.pdf();
        Object page = add_page(pdf, "", font_resources(pdf));
        std::vector<Object> streams;
        for (const auto &piece : c.pieces) streams.push_back(pdf.newStream(piece));
        Object contents = Object::newArray();
        for (size_t r = 0; r < c.repeats; ++r)
            for (auto &s : streams) contents.appendItem(s);
        page.replaceKey("/Contents", contents);
        std::string joined = pagora::qpdf::contents_bytes(contents);

        // The same page drawn from one stream of the joined bytes.
        Document one;
        Object flat = add_page(one.pdf(), joined, font_resources(one.pdf()));

        PageRequest request;
        request.rects = {{0, 0, 50, 50}};
        WalkStats stats, flat_stats;
        ASSERT_TRUE(rewrite_page(pdf, page, request, &stats));
        ASSERT_TRUE(rewrite_page(one.pdf(), flat, request, &flat_stats));
        EXPECT_EQ(pagora::qpdf::contents_bytes(page.getKey("/Contents")),
                  pagora::qpdf::contents_bytes(flat.getKey("/Contents")));
        if (c.alone) {
            EXPECT_EQ(stats.streams_parsed, c.pieces.size());
        }
    }
}
