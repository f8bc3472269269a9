// The residual check's name and own-run rules, the information entries a
// save writes, the hit rules of the engine-side redaction and how surviving
// glyphs are cut into runs.
#include "pdfium_bridge/redact/hits.h"
#include "pdfium_bridge/redact/rebuild.h"
#include "pdfium_bridge/redact/residual.h"
#include "pdfium_bridge/save/pipeline.h"

#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>

namespace pb = pagora::bridge;

TEST(ResidualNames, SubsetPrefixAndSlashes) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""},
                 {"//Helvetica", "Helvetica"},
                 {"/ABCDEF+Droid", "Droid"},
                 {"abc123+Droid", "Droid"},
                 {"ABCDE+Droid", "ABCDE+Droid"},
                 {"ABCDEFG+Droid", "ABCDEFG+Droid"},
                 {"AAAAAA+BBBBBB+Font", "BBBBBB+Font"},
                 {"ABCDEF+", "ABCDEF+"}};
    for (auto &c : cases) EXPECT_EQ(pb::redact::normalise_name(c.in), c.out) << c.in;
}

TEST(ResidualOwnRuns, CentreWithHalfPointSlackAndExactName) {
    std::vector<pb::InsertedRun> runs{{"Droid", 10, 0, 0, 50, 5, 100, 100, 200, 120}};
    // A 2 x 2 box centred 0.5 outside the run's left edge still belongs.
    EXPECT_TRUE(pb::redact::inside_own_run(runs, "Droid", 98.5, 109, 100.5, 111));
    EXPECT_FALSE(pb::redact::inside_own_run(runs, "Droid", 98.4, 109, 100.4, 111));
    EXPECT_FALSE(pb::redact::inside_own_run(runs, "droid", 150, 109, 152, 111));
    EXPECT_FALSE(pb::redact::inside_own_run({}, "Droid", 150, 109, 152, 111));
}

TEST(ResidualText, UnreadableBytesFail) {
    EXPECT_THROW(pb::redact::residual_text("not a pdf", {}, {}, {}), std::runtime_error);
}

TEST(ResidualText, GlyphsJudgedByTheFontsDeclaredExtent) {
    // "gyp" at 20 pt on the baseline y = 100, in a font declaring a zero
    // descent: the descenders' ink reaches about 4 pt below the line, the
    // box the rewrite tests none. A rectangle topping out 1 pt above the
    // baseline is one the rewrite keeps the line beside; the check must not
    // count its descenders there, yet counts the glyphs under a rectangle
    // over the line itself. Drawn on the page, and in a flipped form at a
    // negative size (upright on the page all the same).
    const std::string font =
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 103 /LastChar 121"
        " /Widths [556 0 0 0 0 0 0 0 0 556 0 0 0 0 0 0 0 0 500] /FontDescriptor << /Type"
        " /FontDescriptor /FontName /Helvetica /Flags 32 /FontBBox [-166 -225 1000 931]"
        " /ItalicAngle 0 /Ascent 718 /Descent 0 /CapHeight 718 /StemV 88 >> >>";
    auto bytes = [&](bool in_form) {
        pagora::qpdf::Document doc;
        QPDF &pdf = doc.pdf();
        if (!in_form) {
            pagora::test::add_page(pdf, "BT /F1 20 Tf 50 100 Td (gyp) Tj ET",
                                   pagora::test::font_resources(pdf, font));
        } else {
            pagora::qpdf::Object fm =
                pagora::test::form(pdf, "q 1 0 0 -1 0 300 cm BT /F1 -20 Tf 50 200 Td (gyp) Tj ET Q",
                                   pagora::test::font_resources(pdf, font));
            auto res = pagora::qpdf::Object::newDictionary();
            auto xs = pagora::qpdf::Object::newDictionary();
            xs.replaceKey("/Fm1", fm);
            res.replaceKey("/XObject", xs);
            pagora::test::add_page(pdf, "q /Fm1 Do Q", res);
        }
        return doc.save();
    };
    struct Case {
        double y0, y1;
        long long count;
    } cases[] = {{80, 101, 0}, {104, 110, 3}};
    for (bool in_form : {false, true}) {
        std::string data = bytes(in_form);
        for (bool core : {false, true})
            for (const Case &c : cases) {
                std::map<pb::PageIndex, std::vector<pb::RedactBox>> pages{
                    {0, {{0, c.y0, 300, c.y1}}}};
                EXPECT_EQ(pb::redact::residual_text(data, pages, {}, {}, core), c.count)
                    << "form " << in_form << " core " << core << " rect " << c.y0 << ".." << c.y1;
            }
    }
}

TEST(ResidualText, TurnedGlyphJudgedByItsAdvanceAndMuPDFsExtent) {
    // "H" at 100 pt turned 30 degrees about (300, 400), in Helvetica without
    // a descriptor. By MuPDF's rule the glyph counts only where a rectangle
    // reaches the upright bounds of its advance (0.722 em) times MuPDF's
    // extent of the font (1.075 to -0.299 em), pulled in by a tenth:
    // x 259.37 .. 364.35, y 389.62 .. 513.69. The ink's upright box taken
    // back into glyph space reaches past the advance and would count the
    // glyph beyond those bounds; the AFM's extent falls short of them.
    pagora::qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    pagora::test::add_page(pdf, "BT /F1 100 Tf 0.866025 0.5 -0.5 0.866025 300 400 Tm (H) Tj ET",
                           pagora::test::font_resources(pdf));
    std::string data = doc.save();
    struct Case {
        pb::RedactBox box;
        long long count;
    } cases[] = {{{365, 0, 612, 792}, 0},   {{363.5, 0, 612, 792}, 1}, {{0, 0, 258.5, 792}, 0},
                 {{0, 0, 260.2, 792}, 1},   {{0, 0, 612, 388.8}, 0},   {{0, 0, 612, 390.5}, 1},
                 {{0, 514.5, 612, 792}, 0}, {{0, 512.8, 612, 792}, 1}};
    for (const Case &c : cases) {
        std::map<pb::PageIndex, std::vector<pb::RedactBox>> pages{{0, {c.box}}};
        EXPECT_EQ(pb::redact::residual_text(data, pages, {}, {}, true), c.count)
            << c.box.left << " " << c.box.bottom << " " << c.box.right << " " << c.box.top;
    }
}

TEST(HitRules, StrictOverlapAndInclusiveCover) {
    pb::redact::Boxes boxes{{10, 10, 20, 20}};
    EXPECT_FALSE(pb::redact::overlaps(20, 10, 30, 20, boxes));  // shares an edge only
    EXPECT_TRUE(pb::redact::overlaps(19.9, 10, 30, 20, boxes));
    EXPECT_TRUE(pb::redact::inside_one(10, 10, 20, 20, boxes));  // equal bounds
    EXPECT_FALSE(pb::redact::inside_one(9.5, 10, 20, 20, boxes));
    // Inside two overlapping boxes together but neither alone: not covered.
    pb::redact::Boxes two{{0, 0, 10, 10}, {5, 0, 15, 10}};
    EXPECT_FALSE(pb::redact::inside_one(2, 2, 12, 8, two));
}

TEST(InfoEntries, KeysAnyCaseLaterWinsEmptySkipped) {
    auto got = pb::save::info_entries(
        {{"Title", "a"}, {"TITLE", "b"}, {"author", ""}, {"bogus", "x"}, {"moddate", "D:1"}});
    std::vector<std::pair<std::string, std::string>> want{{"/Title", "b"}, {"/ModDate", "D:1"}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(pb::save::write_info("%PDF", {{"author", ""}}).has_value());
}

namespace {

// Survivors on one baseline, 10 pt apart unless `x` says otherwise.
pb::redact::Survivor glyph(int index, char32_t code, double x) {
    pb::redact::Survivor s;
    s.index = index;
    s.code = code;
    s.x = x;
    s.y = 700;
    return s;
}

std::vector<std::vector<int>> indices(const std::vector<pb::redact::Run> &runs) {
    std::vector<std::vector<int>> out;
    for (const auto &run : runs) {
        out.emplace_back();
        for (const auto &s : run) out.back().push_back(s.index);
    }
    return out;
}

}  // namespace

TEST(RebuildRuns, CutAtSpacesGapsAndDrift) {
    pb::redact::Advance ten = [](char32_t) { return std::make_pair(10.0, 0.0); };
    using V = std::vector<std::vector<int>>;
    // Indices 0..10, 5 a space, 2 and 3 hit: the space splits 4 from 6..10.
    std::vector<pb::redact::Survivor> line;
    for (int i : {0, 1, 4, 5, 6, 7, 8, 9, 10})
        line.push_back(glyph(i, i == 5 ? U' ' : U'a', 10.0 * i));
    EXPECT_EQ(indices(pb::redact::cut_runs(line, ten)), (V{{0, 1}, {4}, {6, 7, 8, 9, 10}}));
    // Character spacing: every glyph 0.5 pt further than the font puts it.
    std::vector<pb::redact::Survivor> spaced;
    for (int i = 0; i < 3; ++i) spaced.push_back(glyph(i, U'a', 10.5 * i));
    EXPECT_EQ(indices(pb::redact::cut_runs(spaced, ten)), (V{{0}, {1}, {2}}));
    // Small errors do not add up along a run: each glyph is measured from the anchor.
    std::vector<pb::redact::Survivor> creeping;
    for (int i = 0; i < 4; ++i) creeping.push_back(glyph(i, U'a', 10.015 * i));
    EXPECT_EQ(indices(pb::redact::cut_runs(creeping, ten)), (V{{0, 1}, {2, 3}}));
    // A joined pair takes two indices; a font without an advance cuts.
    std::vector<pb::redact::Survivor> wide{glyph(0, U'\U00020000', 0), glyph(2, U'a', 10)};
    EXPECT_EQ(indices(pb::redact::cut_runs(wide, ten)), (V{{0, 2}}));
    pb::redact::Advance none = [](char32_t) { return std::optional<std::pair<double, double>>(); };
    EXPECT_EQ(indices(pb::redact::cut_runs(wide, none)), (V{{0}, {2}}));
    // A ligature's letters share its origin and stay in one run; the font's
    // advance of its first letter is not the glyph's, so the next glyph
    // starts a run of its own.
    std::vector<pb::redact::Survivor> ligature;
    for (int i = 0; i < 6; ++i) {
        ligature.push_back(glyph(i, U"Prefix"[i], i < 4 ? 10.0 * i : i == 4 ? 30 : 50));
        ligature.back().glyph = i < 4 ? i : i - 1;
    }
    EXPECT_EQ(indices(pb::redact::cut_runs(ligature, ten)), (V{{0, 1, 2, 3, 4}, {5}}));
    // Only white space: no run at all. Zero width space is not white space.
    std::vector<pb::redact::Survivor> blank{glyph(0, U'\u3000', 0), glyph(1, U'\u00a0', 10)};
    EXPECT_TRUE(pb::redact::cut_runs(blank, ten).empty());
    EXPECT_FALSE(pb::redact::is_space(U'\u200b'));
    EXPECT_TRUE(pb::redact::is_space(U'\u2029'));
}
