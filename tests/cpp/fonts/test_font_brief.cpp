// Font dictionaries read from a file's bytes: each answer given is the one
// qpdf's reading of the same file gives, and whatever is not plainly
// written is left to qpdf.
#include "pdfium_bridge/fonts/font_brief.h"
#include "support/plain_objects.h"

#include "../qpdf/plain_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace pagora::bridge::fonts {
namespace {

using test::file_of;

QPDFObjGen og_of(qpdf::Object o) { return o.isInitialized() ? o.getObjGen() : QPDFObjGen(); }

auto fields(const FontRecord &r) {
    return std::make_tuple(og_of(r.dict), r.base_font, r.subtype, r.names, r.to_unicode,
                           og_of(r.unicode_stream), r.identity_unicode, r.has_descriptor, r.ascent,
                           r.descent, r.empty_box, r.embedded, og_of(r.program), r.type3_name,
                           r.cid, r.identity_encoding, r.ordering);
}

const std::string kStream = "<< /Length 3 >>\nstream\nabc\nendstream\nendobj\n";

// Object 3 is the font; 4 a stream, 5 a descriptor, 6 a descendant, 7 a
// widths array, 8 an indirect number.
struct Case {
    const char *what;
    std::string font, descriptor, descendant;
    bool plain;                  // the brief record is read from the bytes
    std::optional<bool> widths;  // what the widths test reads from the bytes
};

TEST(FontBrief, BytesGiveQpdfsRecordOrNothing) {
    const std::string simple = "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Ar#69al ";
    const std::string type0 =
        "<< /Type /Font /Subtype /Type0 /BaseFont /Song /Encoding /Identity-H ";
    const std::string descriptor = "<< /Type /FontDescriptor /FontName /Arial /Ascent 905 ";
    const std::vector<Case> cases = {
        {"simple, embedded, fractional widths",
         simple + "/FirstChar 32 /Widths 7 0 R /FontDescriptor 5 0 R /ToUnicode 4 0 R >>\nendobj\n",
         descriptor + "/Descent -212.5 /FontBBox [0 0 0 0] /FontFile2 4 0 R >>\nendobj\n", "", true,
         true},
        {"simple, direct descriptor, whole widths",
         simple + "/Widths [250 333.0 500] /FontDescriptor << /Ascent 800 /FontFile 4 0 R >> "
                  ">>\nendobj\n",
         "", "", true, false},
        {"composite, reals only in a nested list",
         type0 + "/DescendantFonts [6 0 R] /ToUnicode /Identity-H >>\nendobj\n",
         descriptor + ">>\nendobj\n",
         "<< /Subtype /CIDFontType2 /BaseFont /Song#2dBold /FontDescriptor 5 0 R "
         "/CIDSystemInfo << /Registry (Adobe) /Ordering <4A6170616E31> >> "
         "/W [1 [500 600.25] 10 20 1000] >>\nendobj\n",
         true, true},
        {"composite, indirect descendant list, ordering with nesting",
         type0 + "/DescendantFonts 7 0 R >>\nendobj\n", "",
         "<< /CIDSystemInfo << /Ordering (Ja(pa)n1) >> /W [1 2 500] >>\nendobj\n", true, false},
        {"type 3 with a name",
         "<< /Type /Font /Subtype /Type3 /Name /T3 /Widths [1.5] >>\nendobj\n", "", "", true, true},
        {"indirect ascent", simple + "/FontDescriptor 5 0 R >>\nendobj\n",
         "<< /Ascent 8 0 R >>\nendobj\n", "", false, false},
        {"ordering with an escape", type0 + "/DescendantFonts [6 0 R] >>\nendobj\n", "",
         "<< /CIDSystemInfo << /Ordering (Jap\\141n1) >> >>\nendobj\n", false, false},
        {"descriptor that is a stream", simple + "/FontDescriptor 4 0 R >>\nendobj\n", "", "",
         false, false},
        {"program written with CR alone", simple + "/FontDescriptor 5 0 R >>\nendobj\n",
         "<< /FontFile 6 0 R >>\nendobj\n", "<< /Length 3 >>\nstream\rabc\nendstream\nendobj\n",
         false, false},
        {"reference among the widths", simple + "/Widths [250 8 0 R] >>\nendobj\n", "", "", true,
         std::nullopt},
        {"duplicate key", simple + "/BaseFont /Other >>\nendobj\n", "", "", false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto or_null = [](const std::string &body) {
            return body.empty() ? "null\nendobj\n" : body;
        };
        // Object 7 is a widths array, or the descendant list where the
        // font names it so.
        std::string seven = c.font.find("/DescendantFonts 7 0 R") != std::string::npos
                                ? "[6 0 R]\nendobj\n"
                                : "[250 500.5]\nendobj\n";
        std::string bytes = file_of({c.font, kStream, or_null(c.descriptor), or_null(c.descendant),
                                     seven, "-300\nendobj\n"});
        qpdf::Document doc(bytes);
        qpdf::PlainObjects plain(doc.pdf(), bytes);
        std::optional<WidthsAt> at;
        auto brief = brief_from_bytes(plain, QPDFObjGen(3, 0), &at);
        bool cid = c.font.find("/Type0") != std::string::npos;
        auto widths = widths_fraction_from_bytes(plain, QPDFObjGen(3, 0), cid);
        EXPECT_EQ(brief.has_value(), c.plain);
        EXPECT_EQ(widths, c.widths);
        // Where the brief reading found the widths, the test reads the same.
        EXPECT_EQ(at.has_value(), c.plain);
        if (at) {
            EXPECT_EQ(widths_fraction_at(plain, *at), c.widths);
        }
        // A fresh reading through qpdf agrees, without a warning.
        qpdf::Document fresh(bytes);
        qpdf::Object font = fresh.pdf().getObjectByID(3, 0);
        if (brief) {
            EXPECT_EQ(fields(*brief), fields(read_brief(font)));
        }
        if (widths) {
            EXPECT_EQ(*widths, widths_fraction(font, cid));
        }
        if (brief || widths) {
            EXPECT_EQ(fresh.pdf().numWarnings(), 0u);
        }
        // The wrong generation is never answered for.
        EXPECT_FALSE(brief_from_bytes(plain, QPDFObjGen(3, 1)));
    }
}

}  // namespace
}  // namespace pagora::bridge::fonts
