// The draw area's pure logic: pixel boxes, matrices the form renderer takes,
// sample conversions, dash numbers, rectangles and the annotation tables.
#include "pdfium_bridge/draw/annotations.h"
#include "pdfium_bridge/draw/paths.h"
#include "pdfium_bridge/draw/render.h"

#include <gtest/gtest.h>

using namespace pagora::bridge;
using namespace pagora::bridge::draw;

// Low edges floor and high edges ceil unless within a thousandth of a whole number: 300.0012 is
// 0.0012 past 300, so the width is 301.
TEST(PixelBox, RoundsOutwardLessAThousandth) {
    PixelBox b = round_out(0, 0, 300.0012, 151.8);
    EXPECT_EQ(b.width(), 301);
    EXPECT_EQ(b.height(), 152);
    b = round_out(10.6, 10.6, 20.5, 21.5);
    EXPECT_EQ(b.x0, 10);
    EXPECT_EQ(b.y0, 10);
    EXPECT_EQ(b.width(), 11);
    EXPECT_EQ(b.height(), 12);
    // Each edge here snaps: -0.0005 gives 0, not -1, and 10.001, exactly a thousandth over, still
    // gives 10.
    b = round_out(-0.0005, 4.9995, 9.0009, 10.001);  // within the thousandth
    EXPECT_EQ(b.x0, 0);
    EXPECT_EQ(b.y0, 5);
    EXPECT_EQ(b.x1, 9);
    EXPECT_EQ(b.y1, 10);
}

// Each of these throws invalid_argument: a zero matrix, a clip wholly off the 612 by 792 page, and
// a 2000-fold scale whose bitmap would need too many bytes.
TEST(PixelBox, RefusesWhatLeavesNoPixelOrTooManyBytes) {
    EXPECT_THROW(render_box(612, 792, {0, 0, 0, 0, 0, 0}, std::nullopt, 3), std::invalid_argument);
    EXPECT_THROW(render_box(612, 792, kIdentity, std::array<double, 4>{700, 900, 800, 1000}, 3),
                 std::invalid_argument);
    EXPECT_THROW(render_box(612, 792, {2000, 0, 0, 2000, 0, 0}, std::nullopt, 3),
                 std::invalid_argument);
    // A turned page: the box follows the mapped rectangle.
    PixelBox b = render_box(612, 792, {0, 1, -1, 0, 0, 0}, std::nullopt, 3);
    // The matrix maps (x, y) to (-y, x), so x runs from -792 to 0 and the width and height swap.
    EXPECT_EQ(b.x0, -792);
    EXPECT_EQ(b.width(), 792);
    EXPECT_EQ(b.height(), 612);
}

// Translation and scale size are ignored; a mirror, an axis swap or a shear gives nullopt.
TEST(QuarterTurn, OnlyScalesAndQuarterTurns) {
    struct Case {
        Mat m;
        std::optional<int> turn;
    } cases[] = {{{2, 0, 0, 3, 5, 5}, 0},
                 {{-1, 0, 0, -1, 0, 0}, 2},
                 {{0, 1, -1, 0, 0, 0}, 1},
                 {{0, -2, 2, 0, 0, 0}, 3},
                 {{-1, 0, 0, 1, 0, 0}, std::nullopt},
                 {{0, 1, 1, 0, 0, 0}, std::nullopt},
                 {{1, 0.5, 0, 1, 0, 0}, std::nullopt}};
    for (const auto &c : cases) EXPECT_EQ(quarter_turn(c.m), c.turn);
}

// Bytes come in B, G, R, A order; after the row come width, height, stride in bytes, the alpha
// flag and the space.
TEST(Samples, PillowFormulas) {
    // One BGRA row: opaque red, half-transparent green, transparent blue.
    const std::uint8_t row[] = {0, 0, 255, 255, 0, 255, 0, 128, 255, 0, 0, 0};
    auto rgb = convert_bgra(row, 3, 1, 12, false, ColourSpace::RGB);
    EXPECT_EQ(rgb, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255}));
    auto grey = convert_bgra(row, 3, 1, 12, false, ColourSpace::Gray);
    EXPECT_EQ(grey, (std::vector<std::uint8_t>{76, 150, 29}));  // Pillow's L of R, G, B
    auto cmyk = convert_bgra(row, 1, 1, 12, false, ColourSpace::CMYK);
    EXPECT_EQ(cmyk, (std::vector<std::uint8_t>{0, 255, 255, 0}));
    // With alpha the colour is scaled by it: green at 128 gives 0, 128, 0, and its grey falls from
    // 150 to 75.
    auto rgba = convert_bgra(row, 3, 1, 12, true, ColourSpace::RGB);
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 128, 0, 128, 0, 0, 0, 0}));
    auto la = convert_bgra(row, 3, 1, 12, true, ColourSpace::Gray);
    EXPECT_EQ(la, (std::vector<std::uint8_t>{76, 255, 75, 128, 0, 0}));
    // CMYK with alpha: the colour on white, then the alpha.
    auto cmyka = convert_bgra(row, 3, 1, 12, true, ColourSpace::CMYK);
    // Green at alpha 128 over white is about 127, 255, 127, hence C and Y 128; the transparent
    // blue becomes white, with no ink.
    EXPECT_EQ(cmyka,
              (std::vector<std::uint8_t>{0, 255, 255, 0, 255, 128, 0, 128, 0, 128, 0, 0, 0, 0, 0}));
    EXPECT_EQ(band_count(ColourSpace::CMYK, true), 5);
}

// 1.7232799 rounds to 1.72328; negative zero prints as 0.
TEST(Dashes, MuPDFNumbers) {
    EXPECT_EQ(dash_number(3.0), "3");
    EXPECT_EQ(dash_number(0.5), ".5");
    EXPECT_EQ(dash_number(1.7232799), "1.72328");
    EXPECT_EQ(dash_number(-0.25), "-.25");
    EXPECT_EQ(dash_number(0.0), "0");
    EXPECT_EQ(dash_number(-0.0), "0");
}

TEST(Rectangles, HorizontalFirstEdgeAndWinding) {
    auto r = subpath_rect({0, 0}, {{10, 0}, {10, 10}, {0, 10}, {0, 0}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, -1);  // signed area +100
    // This square starts at (10, 0) and runs the other way, so its winding flips to 1.
    r = subpath_rect({10, 0}, {{0, 0}, {0, 10}, {10, 10}, {10, 0}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, 1);
    // A vertical first edge is refused; an edge may be 0.001 off level but not 0.0011.
    EXPECT_FALSE(subpath_rect({0, 0}, {{0, 10}, {10, 10}, {10, 0}, {0, 0}}));
    EXPECT_TRUE(subpath_rect({0, 0}, {{10, 0.001}, {10, 10}, {0, 10}, {0, 0}}));
    EXPECT_FALSE(subpath_rect({0, 0}, {{10, 0.0011}, {10, 10}, {0, 10}, {0, 0}}));
    EXPECT_FALSE(subpath_rect({0, 0}, {{10, 0}, {10, 10}, {0, 10}, {0.002, 0}}));
}

TEST(Annotations, Tables) {
    EXPECT_EQ(annot_type(9), std::make_pair(8, std::string("Highlight")));
    EXPECT_EQ(annot_type(20), std::make_pair(21, std::string("Widget")));
    EXPECT_EQ(annot_type(28), std::make_pair(12, std::string("Redact")));
    EXPECT_EQ(annot_type(26), std::make_pair(20, std::string("RichMedia")));
    EXPECT_EQ(annot_type(13), std::make_pair(13, std::string("Stamp")));
    EXPECT_EQ(annot_type(27), std::make_pair(26, std::string("Unknown27")));
    EXPECT_EQ(annot_type(0), std::make_pair(-1, std::string("Unknown0")));
    EXPECT_EQ(field_type_name(4), "ComboBox");
    EXPECT_EQ(field_type_name(8), "");
    // da_font finds Tf anywhere in the string; with no size before Tf it returns an empty string.
    EXPECT_EQ(da_font("/Helv 12 Tf 0 g"), "Helv");
    EXPECT_EQ(da_font("0 g /F1 0 Tf"), "F1");
    EXPECT_EQ(da_font("/Helv Tf"), "");
    EXPECT_EQ(da_font(""), "");
}

TEST(WideStrings, Utf16ToUtf8) {
    std::u16string text = u"Ab\u4e2d\U0001F600";
    // The accessor reports the bytes needed, terminator included (here 12: five UTF-16 units and a
    // zero), and fills the buffer only when it is big enough.
    auto accessor = [&](FPDF_WCHAR *buffer, FPDF_DWORD size) -> FPDF_DWORD {
        FPDF_DWORD need = FPDF_DWORD((text.size() + 1) * 2);
        if (buffer && size >= need) {
            for (size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
            buffer[text.size()] = 0;
        }
        return need;
    };
    EXPECT_EQ(read_wide(accessor), "Ab\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ(read_wide([](FPDF_WCHAR *, FPDF_DWORD) -> FPDF_DWORD { return 2; }), "");
    EXPECT_EQ(read_wide([](FPDF_WCHAR *, FPDF_DWORD) -> FPDF_DWORD { return 0; }), "");
}
