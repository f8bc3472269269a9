// The residual check's name and own-run rules, the information entries a
// save writes, the hit rules of the engine-side redaction and how surviving
// glyphs are cut into runs.
#include "form_scrub/page_rewrite.h"
#include "pdfium_bridge/redact/hits.h"
#include "pdfium_bridge/redact/rebuild.h"
#include "pdfium_bridge/redact/residual.h"
#include "pdfium_bridge/save/pipeline.h"

#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
    // glyph beyond those bounds; the AFM's extent falls short of them. A
    // rectangle must reach 0.02 em (2 pt) into those bounds: one that only
    // grazes them is where the two engines' readings may part.
    pagora::qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    pagora::test::add_page(pdf, "BT /F1 100 Tf 0.866025 0.5 -0.5 0.866025 300 400 Tm (H) Tj ET",
                           pagora::test::font_resources(pdf));
    std::string data = doc.save();
    struct Case {
        pb::RedactBox box;
        long long count;
    } cases[] = {{{365, 0, 612, 792}, 0},   {{363.5, 0, 612, 792}, 0}, {{361.9, 0, 612, 792}, 1},
                 {{0, 0, 258.5, 792}, 0},   {{0, 0, 260.2, 792}, 0},   {{0, 0, 261.8, 792}, 1},
                 {{0, 0, 612, 388.8}, 0},   {{0, 0, 612, 390.5}, 0},   {{0, 0, 612, 392.1}, 1},
                 {{0, 514.5, 612, 792}, 0}, {{0, 512.8, 612, 792}, 0}, {{0, 511.2, 612, 792}, 1}};
    for (const Case &c : cases) {
        std::map<pb::PageIndex, std::vector<pb::RedactBox>> pages{{0, {c.box}}};
        EXPECT_EQ(pb::redact::residual_text(data, pages, {}, {}, true), c.count)
            << c.box.left << " " << c.box.bottom << " " << c.box.right << " " << c.box.top;
    }
}

TEST(ResidualText, GlyphsTheFormRewriteKeptAreNotLeft) {
    // test_2645_2: the page is one form turned 30 degrees, each glyph of a
    // CID TrueType font placed by its own Td in a flipped inner form.
    // Erasing the line boxes of lines 0, 2, 4 ... (PyMuPDF's, top-down), the
    // rewrite keeps glyphs beside the boxes by MuPDF's rule; the engine's
    // reading of one of them ("j") reaches a box all the same. Judged
    // against the places the rewrite kept glyphs at, nothing is left; the
    // same places do not hide glyphs that were never erased.
    std::ifstream in(std::string(PAGORA_CORPUS_DIR) + "/../corpus-road/test_2645_2.pdf",
                     std::ios::binary);
    ASSERT_TRUE(in);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double top_down[][4] = {
        {155.72552490234375, 306.8599548339844, 200.2992706298828, 338.02783203125},
        {167.88973999023438, 281.0712890625, 293.6251525878906, 359.09716796875},
        {180.05393981933594, 305.84014892578125, 299.3815612792969, 380.16650390625},
        {137.4180145263672, 533.8572387695312, 250.6376190185547, 604.6571044921875},
        {149.5822296142578, 550.3786010742188, 270.6793212890625, 625.7265014648438},
        {161.74642944335938, 578.6331176757812, 270.3982849121094, 646.7958374023438},
        {173.91064453125, 633.6630859375, 223.73997497558594, 667.8651733398438},
        {19.070695877075195, 349.39105224609375, 150.96112060546875, 430.970458984375},
        {31.23490333557129, 370.137939453125, 163.68380737304688, 452.039794921875},
        {43.39911651611328, 420.77947998046875, 124.6266860961914, 473.1091613769531},
        {302.37615966796875, 184.3099365234375, 436.89434814453125, 267.406494140625},
        {314.54034423828125, 220.31591796875, 423.1871337890625, 288.475830078125},
        {326.7045593261719, 234.12075805664062, 447.9339904785156, 309.545166015625},
        {338.8687744140625, 276.1517333984375, 423.791015625, 330.614501953125},
        {351.0329895019531, 278.8847961425781, 467.7151184082031, 351.6838684082031},
        {363.19720458984375, 343.65606689453125, 404.18426513671875, 372.7532043457031},
        {375.36138916015625, 352.11968994140625, 438.1824951171875, 393.8225402832031},
        {387.5256042480469, 355.6074523925781, 480.7993469238281, 414.8918762207031},
        {399.6898193359375, 373.1988525390625, 498.98760986328125, 435.9612121582031},
        {201.90472412109375, 347.97064208984375, 313.8133850097656, 418.01373291015625},
        {214.06893920898438, 357.8871765136719, 345.2950744628906, 439.08306884765625},
        {226.23313903808594, 376.86920166015625, 361.0746765136719, 460.1524353027344},
        {238.39735412597656, 406.3355407714844, 358.69464111328125, 481.2217712402344},
        {256.6436767578125, 431.32989501953125, 388.38934326171875, 512.8257446289062},
        {268.8078918457031, 455.1429138183594, 395.80133056640625, 533.8950805664062},
        {280.97210693359375, 475.0718688964844, 409.9407958984375, 554.9644165039062},
        {293.13629150390625, 492.244873046875, 428.853759765625, 576.0337524414062},
        {305.3005065917969, 523.0601806640625, 424.1372375488281, 597.1030883789062}};
    std::map<pb::PageIndex, std::vector<pb::RedactBox>> pages;
    pagora::form_scrub::PageRequest request;
    for (auto &b : top_down) {
        pages[0].push_back({b[0], 842 - b[3], b[2], 842 - b[1]});
        request.rects.push_back({b[0], 842 - b[3], b[2], 842 - b[1]});
    }
    request.glyph_core = true;
    pagora::form_scrub::RedactRequest job;
    job.pages.emplace_back(0, request);
    std::map<long long, pagora::form_scrub::WalkReport> kept;
    auto first = pagora::form_scrub::redact_streams(source, job, {}, &kept);
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(kept[0].kept.empty());
    EXPECT_EQ(pb::redact::residual_text(*first, pages, {}, {}, true, &kept), 0);
    EXPECT_GT(pb::redact::residual_text(source, pages, {}, {}, true, &kept), 100);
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

namespace {

// A page drawing "ABCD" (Helvetica, 10 pt, at 100 100) through a form, with
// one rectangle over the A only: the save's form rewrite with a check that
// answers what `check` says, each answer given the call's number.
struct FormSave {
    std::string source;
    pb::DocumentState state;
    std::vector<std::string> lines;
    int checks = 0;

    FormSave() {
        pagora::qpdf::Document doc;
        QPDF &pdf = doc.pdf();
        pagora::qpdf::Object fm = pdf.makeIndirectObject(pagora::test::form(
            pdf, "BT /F1 10 Tf 100 100 Td (ABCD) Tj ET", pagora::test::font_resources(pdf)));
        auto res = pagora::qpdf::Object::parse("<< /XObject << >> >>");
        res.getKey("/XObject").replaceKey("/Fm1", fm);
        pagora::test::add_page(pdf, "q /Fm1 Do Q", res);
        source = doc.save();
        state.form_rects[0] = {{99, 98, 103, 108}};
    }

    std::string run(const std::function<pb::save::Leftovers(int)> &check) {
        pb::save::Stages stages;
        stages.sink = [this](const std::string &line) { lines.push_back(line); };
        stages.residual = [this, check](const std::string &, const auto &, const auto &,
                                        const pb::save::Walks &) { return check(++checks); };
        return pb::save::rewrite_forms(source, state, stages);
    }
};

// The text the page's form shows, by the strings of its show operators.
std::string shown(const std::string &data) {
    pagora::qpdf::Document doc(data);
    auto fm = doc.pages()[0].getKey("/Resources").getKey("/XObject").getKey("/Fm1");
    auto instructions = pagora::qpdf::parse_stream(fm);
    std::string out;
    if (!instructions) return "(unreadable)";
    for (auto &in : *instructions)
        for (auto &operand : in.operands) {
            auto items = operand.isArray() ? operand.getArrayAsVector()
                                           : std::vector<pagora::qpdf::Object>{operand};
            for (auto &item : items)
                if (item.isString()) out += item.getStringValue();
        }
    return out;
}

}  // namespace

TEST(SaveForms, WhatTheCheckFindsGoesByItsPlaceAndNothingElse) {
    // The check finds the C left, where the engine reads it (0.05 pt off
    // its pen): the retry takes the C with the A and keeps B and D, the
    // check after it finds nothing, and nothing is said.
    FormSave save;
    std::string out = save.run([](int call) {
        pb::save::Leftovers left;
        if (call == 1) left[0] = {{113.39, 100.0, 0.0}};
        return left;
    });
    EXPECT_EQ(save.checks, 2);
    EXPECT_EQ(shown(out), "BD");
    EXPECT_TRUE(save.lines.empty()) << save.lines.front();

    // Found nothing: one pass, the A alone goes.
    FormSave clean;
    EXPECT_EQ(shown(clean.run([](int) { return pb::save::Leftovers{}; })), "BCD");
    EXPECT_EQ(clean.checks, 1);
}

TEST(SaveForms, ACheckThatCannotJudgeEmptiesTheFormsAndSaysSo) {
    // The glyphs the rectangle does not take go too, and a line names the
    // page; so does a page the caller marked for the whole-form pass.
    FormSave save;
    std::string out = save.run([](int call) -> pb::save::Leftovers {
        if (call == 1) throw std::runtime_error("unreadable");
        return {};
    });
    EXPECT_EQ(shown(out), "");
    ASSERT_EQ(save.lines.size(), 2u);
    EXPECT_EQ(save.lines[0], "[pdfium] 无法复核 form 擦除结果：unreadable");
    EXPECT_EQ(
        save.lines[1],
        "[pdfium] form 内擦除矩形外的 3 个字符也被删除（页 [1]），这些页的 form 无法逐字擦除");

    FormSave marked;
    marked.state.form_aggressive.insert(0);
    EXPECT_EQ(shown(marked.run([](int) { return pb::save::Leftovers{}; })), "");
    ASSERT_EQ(marked.lines.size(), 1u);
    EXPECT_EQ(
        marked.lines[0],
        "[pdfium] form 内擦除矩形外的 3 个字符也被删除（页 [1]），这些页的 form 无法逐字擦除");

    // What a retry cannot take is still reported.
    FormSave stuck;
    out = stuck.run([](int) {
        pb::save::Leftovers left;
        left[0] = {{200.0, 200.0, 0.0}};
        return left;
    });
    EXPECT_EQ(shown(out), "BCD");
    ASSERT_EQ(stuck.lines.size(), 1u);
    EXPECT_EQ(stuck.lines[0],
              "[pdfium] 保存后仍有 1 个字符落在擦除矩形内（页 [1]），form 内的原文可能仍可提取");
}
