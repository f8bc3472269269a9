// The memos text extraction keeps of a document's fonts: the record behind
// each engine font, the facts of each record, and the metrics of each run.
#include "pdfium_bridge/fonts/document_fonts.h"
#include "pdfium_bridge/text/page_fonts.h"
#include "support/pdfium/types.h"

#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tx = pagora::bridge::text;
namespace ft = pagora::bridge::fonts;
namespace qpdf = pagora::qpdf;
namespace test = pagora::test;

namespace {

// Engine handles are opaque: any distinct addresses stand for fonts.
FPDF_FONT fake_font(int n) {
    return reinterpret_cast<FPDF_FONT>(static_cast<uintptr_t>(0x1000 * n));
}

std::unique_ptr<ft::FontCatalog> empty_catalog() {
    return std::make_unique<ft::FontCatalog>(std::string());
}

}  // namespace

TEST(DocumentFonts, MatchesEachHandleOnceUnlessType3OrRenamed) {
    ft::DocumentFonts doc(nullptr, empty_catalog());
    struct Step {
        int font;
        const char *name;
        bool type3;
        int found;     // what matching would answer now
        bool matches;  // whether matching is asked
        int id;        // the answer
    };
    const Step steps[] = {
        {1, "Helvetica", false, 3, true, 3},
        {1, "Helvetica", false, 9, false, 3},
        // A handle seen under another name is matched afresh.
        {1, "Times-Roman", false, 4, true, 4},
        {1, "Times-Roman", false, 9, false, 4},
        // No record is an answer too.
        {2, "Courier", false, -1, true, -1},
        {2, "Courier", false, 5, false, -1},
        // Type 3 fonts are told apart by what a page drew: asked every time.
        {3, "", true, 6, true, 6},
        {3, "", true, 7, true, 7},
    };
    for (const Step &s : steps) {
        bool asked = false;
        int id = doc.record_of(fake_font(s.font), s.name, s.type3, [&] {
            asked = true;
            return s.found;
        });
        EXPECT_EQ(asked, s.matches) << s.font << " " << s.name;
        EXPECT_EQ(id, s.id) << s.font << " " << s.name;
    }
}

TEST(DocumentFonts, HoldsItsSourceAndKnowsIt) {
    auto source = std::make_shared<int>(1);
    std::weak_ptr<int> watch = source;
    const void *identity = source.get();
    auto doc = std::make_unique<ft::DocumentFonts>(std::move(source), empty_catalog());
    // While the fonts live no other source can be given the same identity.
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(doc->reads(identity));
    int other = 0;
    EXPECT_FALSE(doc->reads(&other));
    doc.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(DocumentFonts, WholeFactsServeVerticalAsksButNotTheOtherWayRound) {
    auto catalog = ft::FontCatalog::from_file(std::string(PAGORA_CORPUS_DIR) + "/tracemonkey.pdf");
    ft::FontCatalog *raw = catalog.get();
    ft::DocumentFonts doc(nullptr, std::move(catalog));
    std::vector<int> ids = raw->page_fonts(0);
    ASSERT_GE(ids.size(), 2u);
    int first = ids[0], second = ids[1];

    // Vertical first: a record of its own, and asking for the whole facts
    // then reads them (a vertical-only record lacks the glyph names).
    const ft::FontFacts *vertical = &doc.facts(first, false, nullptr);
    EXPECT_EQ(vertical, &doc.facts(first, false, nullptr));
    const ft::FontFacts *whole = &doc.facts(first, true, nullptr);
    EXPECT_NE(whole, vertical);
    EXPECT_EQ(whole, &doc.whole_facts(first));
    EXPECT_EQ(whole->record, &raw->record(first));
    // Once read whole, every ask gets the whole facts.
    EXPECT_EQ(&doc.facts(first, false, nullptr), whole);
    ASSERT_TRUE(vertical->vertical && whole->vertical);
    EXPECT_EQ(vertical->vertical->ascender, whole->vertical->ascender);
    EXPECT_EQ(vertical->vertical->descender, whole->vertical->descender);

    // Whole first: never a second reading.
    const ft::FontFacts *read = &doc.facts(second, true, nullptr);
    EXPECT_EQ(&doc.facts(second, false, nullptr), read);
    EXPECT_EQ(&doc.facts(second, true, nullptr), read);
}

namespace {

// A composite font with an identity encoding unless `encoding` says
// otherwise, its widths as `w`.
std::string type0(const std::string &w, const std::string &encoding = "/Identity-H") {
    return "<< /Type /Font /Subtype /Type0 /BaseFont /Cid /Encoding " + encoding +
           " /DescendantFonts [ << /Type /Font /Subtype /CIDFontType2 /BaseFont /Cid"
           " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
           " /W " +
           w + " >> ] >>";
}

std::string simple(const std::string &widths) {
    return "<< /Type /Font /Subtype /TrueType /BaseFont /Simple /FirstChar 32 /Widths " + widths +
           " >>";
}

}  // namespace

TEST(DocumentFonts, FractionalWidthsAreTheOnesTheRecordGives) {
    struct Case {
        std::string font;
        bool fractional;
    };
    const Case cases[] = {
        {simple("[500 600]"), false},
        {simple("[500 600.0]"), false},
        {simple("[500 560.5469]"), true},
        {simple("[500 /Bad 600]"), false},
        {type0("[1 [500 600]]"), false},
        {type0("[1 [500 600.25]]"), true},
        {type0("[1 5 700.5]"), true},
        // A fraction in a place no width comes from: the first entry for
        // a CID wins, and a CID is cut to its whole part.
        {type0("[1 [500] 1 [600.5]]"), false},
        {type0("[3.5 [500]]"), false},
        // The array held elsewhere in the file.
        {type0("INDIRECT"), true},
        // Codes that are no CIDs: their /W widths are not placed from the font.
        {type0("[1 [500.5]]", "/GBK-EUC-H"), false},
    };
    qpdf::Document built;
    QPDF &pdf = built.pdf();
    for (const Case &c : cases) {
        bool indirect = c.font.find("INDIRECT") != std::string::npos;
        qpdf::Object res = test::font_resources(pdf, indirect ? type0("[]") : c.font);
        if (indirect)
            res.getKey("/Font")
                .getKey("/F1")
                .getKey("/DescendantFonts")
                .getArrayItem(0)
                .replaceKey("/W", pdf.makeIndirectObject(qpdf::Object::parse("[1 [250.75]]")));
        test::add_page(pdf, "BT /F1 12 Tf (x) Tj ET", res);
    }
    // A page with a font of whole widths and one that is not.
    qpdf::Object both = test::font_resources(pdf, simple("[500 600]"));
    both.getKey("/Font").replaceKey(
        "/F2", pdf.makeIndirectObject(qpdf::Object::parse(type0("[1 [500.5]]"))));
    test::add_page(pdf, "BT /F1 12 Tf (x) Tj ET", both);

    auto catalog = std::make_unique<ft::FontCatalog>(built.save());
    ft::FontCatalog *raw = catalog.get();
    ft::DocumentFonts doc(nullptr, std::move(catalog));
    for (int page = 0; page < static_cast<int>(std::size(cases)); ++page) {
        std::vector<int> ids = raw->page_fonts(page, false);
        ASSERT_EQ(ids.size(), 1u) << page;
        EXPECT_EQ(doc.fractional_widths(ids[0]), cases[page].fractional) << cases[page].font;
        EXPECT_EQ(doc.dictionaries_matter(page), cases[page].fractional) << cases[page].font;
    }
    int last = static_cast<int>(std::size(cases));
    EXPECT_EQ(raw->page_fonts(last, false).size(), 2u);
    EXPECT_TRUE(doc.dictionaries_matter(last));
}

TEST(RunMetrics, ReadsEachFontOncePerReadingAndKeepsKeysAcrossReadings) {
    tx::RunMetrics metrics;
    std::map<FPDF_FONT, int> reads;
    auto read = [&](FPDF_FONT font) {
        ++reads[font];
        return font == fake_font(1) ? ft::VMetrics{0.9, -0.1} : ft::VMetrics{0.8, -0.3};
    };
    const tx::RunKey upright{"F1", 12.0, {1, 0, 0, 1, 0, 0}};
    const tx::RunKey turned{"F1", 12.0, {0, 1, -1, 0, 0, 0}};  // differs in the matrix alone
    const tx::RunKey larger{"F1", 14.0, {1, 0, 0, 1, 0, 0}};
    const tx::RunKey other{"F2", 12.0, {1, 0, 0, 1, 0, 0}};

    metrics.new_reading();
    EXPECT_EQ(metrics.get(upright, fake_font(1), nullptr, read).ascender, 0.9);
    EXPECT_EQ(metrics.get(larger, fake_font(1), nullptr, read).ascender, 0.9);
    EXPECT_EQ(reads[fake_font(1)], 1);
    // A run told apart only by its matrix is a key of its own.
    EXPECT_EQ(metrics.get(turned, fake_font(2), nullptr, read).ascender, 0.8);
    EXPECT_EQ(reads[fake_font(2)], 1);

    // The facts decide where they say.
    ft::FontFacts facts;
    facts.vertical = ft::VMetrics{0.7, -0.2};
    metrics.new_reading();
    auto decided = metrics.get(other, fake_font(3), &facts, read);
    EXPECT_EQ(decided.ascender, 0.7);
    EXPECT_EQ(decided.descender, -0.2);
    EXPECT_EQ(reads.count(fake_font(3)), 0u);
    // Keys met before stand in a later reading, even under another handle.
    EXPECT_EQ(metrics.get(upright, fake_font(4), nullptr, read).ascender, 0.9);
    EXPECT_EQ(metrics.get(turned, fake_font(4), nullptr, read).ascender, 0.8);
    EXPECT_EQ(reads.count(fake_font(4)), 0u);

    // A page of many runs over two fonts: each keeps its first metrics
    // however many keys came after it.
    auto run = [](int k) {
        return tx::RunKey{k % 2 ? "F1" : "F3", 10.0, {1, 0, 0, 1, 72.0 + k, 700.0 - k}};
    };
    metrics.new_reading();
    for (int k = 0; k < 5000; ++k) metrics.get(run(k), fake_font(k % 2 ? 1 : 2), nullptr, read);
    metrics.new_reading();
    for (int k = 0; k < 5000; ++k)
        ASSERT_EQ(metrics.get(run(k), fake_font(5), nullptr, read).ascender, k % 2 ? 0.9 : 0.8)
            << k;
    EXPECT_EQ(reads.count(fake_font(5)), 0u);
    EXPECT_EQ(metrics.get(upright, fake_font(5), nullptr, read).ascender, 0.9);
}

TEST(FontCatalog, ShownObjectsNameTheirFontOnlyWhenItIsADictionary) {
    // MuPDF's extra spacing from a Tc inside a malformed TJ array moves the
    // pen of the objects after it by glyphs: one byte a glyph in a simple
    // font, two in a composite one. A font resource that is missing or no
    // dictionary is no font: the objects count, name none and read as simple.
    struct Case {
        std::string resource;  // what /F1 holds; empty for no such resource
        bool named;
        double pen;  // the last object's extra pen: "ab" at 2 a glyph
    };
    const Case cases[] = {
        {simple("[500 600]"), true, 4.0},
        {type0("[1 [500]]"), true, 2.0},
        {"", false, 4.0},
        {"5", false, 4.0},
        {"[/Font]", false, 4.0},
    };
    qpdf::Document built;
    QPDF &pdf = built.pdf();
    for (const Case &c : cases) {
        qpdf::Object res = test::font_resources(pdf);
        if (c.resource.empty())
            res.getKey("/Font").removeKey("/F1");
        else
            res.getKey("/Font").replaceKey("/F1", qpdf::Object::parse(c.resource));
        test::add_page(pdf, "BT /F1 10 Tf [(x) 2 Tc (y)] TJ (ab) Tj (c) Tj ET", res);
    }
    ft::FontCatalog catalog(built.save());
    for (int page = 0; page < static_cast<int>(std::size(cases)); ++page) {
        const Case &c = cases[page];
        auto shows = catalog.page_shows(page, {0, 1, 2});
        ASSERT_TRUE(shows) << c.resource;
        EXPECT_EQ(shows->objects, 3u) << c.resource;
        ASSERT_EQ(shows->wanted.size(), 3u) << c.resource;
        EXPECT_TRUE(shows->wanted[0].second.malformed) << c.resource;
        for (const auto &[ordinal, s] : shows->wanted)
            EXPECT_EQ(s.font >= 0, c.named) << c.resource << " object " << ordinal;
        EXPECT_EQ(shows->wanted[1].second.extra_pen, 0.0) << c.resource;
        EXPECT_EQ(shows->wanted[2].second.extra_pen, c.pen) << c.resource;
    }
}
