// The colour scans on small pages: what paints through a named colour space
// or in DeviceCMYK, including the ways the first versions missed.
#include "colour_probe/colour_probe.h"

#include "build_pdf.h"

#include <gtest/gtest.h>

using namespace pagora::colour_probe;
using pagora::qpdf::Document;
using pagora::test::add_page;
using pagora::test::form;

namespace {

struct Page {
    Document doc;
    Object page;
};

// A page whose resources map /CS0 to an ICCBased space, /CS1 to /DeviceRGB,
// /CS2 to /DeviceCMYK, hold one pattern /P0 (without any /ColorSpace when
// `spaces` is false) and draw /Fm0 with `form_content`.
std::unique_ptr<Page> make(const std::string &content, const std::string &form_content = "",
                           bool spaces = true) {
    auto p = std::make_unique<Page>();
    QPDF &pdf = p->doc.pdf();
    Object res = Object::newDictionary();
    if (spaces) {
        Object icc = pdf.newStream(std::string("profile"));
        icc.getDict().replaceKey("/N", Object::newInteger(3));
        Object cs = Object::newDictionary();
        cs.replaceKey("/CS0", Object::newArray({Object::newName("/ICCBased"), icc}));
        cs.replaceKey("/CS1", Object::newName("/DeviceRGB"));
        cs.replaceKey("/CS2", Object::newName("/DeviceCMYK"));
        res.replaceKey("/ColorSpace", cs);
    }
    res.replaceKey("/Pattern",
                   Object::parse("<< /P0 << /PatternType 2 /Shading << /ShadingType 2 >> >> >>"));
    if (!form_content.empty()) {
        Object xo = Object::newDictionary();
        xo.replaceKey("/Fm0", pdf.makeIndirectObject(form(pdf, form_content, Object::newNull())));
        res.replaceKey("/XObject", xo);
    }
    p->page = add_page(pdf, content, res);
    return p;
}

}  // namespace

TEST(ColourProbe, NamedColourSpaces) {
    struct Case {
        const char *content;
        const char *form;
        bool spaces;
        bool named;
    } cases[] = {
        {"/CS0 cs 0.2 0.4 0.6 scn 0 0 10 10 re f", "", true, true},
        {"/CS0 cs 0.2 0.4 0.6 scn 0 0 10 10 re n", "", true, false},
        {"/CS0 cs 0.2 0.4 0.6 scn 1 0 0 rg 0 0 10 10 re f", "", true, false},
        {"q /CS0 cs 1 scn Q 0 0 10 10 re f", "", true, false},
        {"/CS0 CS 1 SCN 0 0 m 10 10 l S", "", true, true},
        {"/CS0 CS 1 SCN 0 0 m 10 10 l f", "", true, false},
        {"/CS1 cs 1 0 0 scn 0 0 10 10 re f", "", true, false},
        {"/CS0 cs BT /F1 12 Tf (A) Tj ET", "", true, true},
        {"/CS0 CS BT /F1 12 Tf (A) Tj ET", "", true, false},
        // A paint after cs alone, or with sc, was missed at the byte gate.
        {"/CS0 cs 0 0 10 10 re f", "", true, true},
        {"/CS0 cs 0.5 0.5 0.5 sc 0 0 10 10 re f", "", true, true},
        // A pattern fill on a page that declares no /ColorSpace.
        {"/Pattern cs /P0 scn 0 0 10 10 re f", "", false, true},
        // A form inheriting the page's named fill.
        {"/CS0 cs 1 scn /Fm0 Do", "0 0 10 10 re f", true, true},
        {"1 g /Fm0 Do", "0 0 10 10 re f", true, false},
        // The same form walked under a device colour, then drawn again
        // under a named one.
        {"1 g /Fm0 Do /CS0 cs /Fm0 Do", "0 0 10 10 re f", true, true},
        {"q ( unparsable", "", true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.content);
        auto p = make(c.content, c.form, c.spaces);
        EXPECT_EQ(paints_named_colours(p->page), c.named);
    }
}

TEST(ColourProbe, DeviceCmyk) {
    struct Case {
        const char *content;
        const char *form;
        bool cmyk;
    } cases[] = {
        {"0 0 0 1 k 0 0 10 10 re f", "", true},
        {"0 0 0 1 K 0 0 10 10 re S", "", true},
        {"0 0 0 1 K 0 0 10 10 re f", "", false},
        {"0 0 0 1 k 1 0 0 rg 0 0 10 10 re f", "", false},
        {"q 0 0 0 1 k Q 0 0 10 10 re f", "", false},
        {"Q 0 0 0 1 k 0 0 10 10 re f", "", true},
        {"/DeviceCMYK cs 0 0 0 1 scn 0 0 10 10 re f", "", true},
        {"/CS0 cs 0 0 0 1 scn 0 0 10 10 re f", "", false},  // ICC, four components or not
        {"0 0 0 1 k BT 3 Tr (x) Tj ET", "", true},
        // DeviceCMYK reached through a resource name, with no k or K anywhere.
        {"/CS2 cs 0 0 0 1 scn 0 0 10 10 re f", "", true},
        // A page that only draws a form painting in CMYK.
        {"q /Fm0 Do Q", "0 0 0 1 k 0 0 10 10 re f", true},
        // A form inheriting the page's CMYK fill.
        {"0 0 0 1 k /Fm0 Do", "0 0 10 10 re f", true},
        {"1 g /Fm0 Do 0 0 0 1 k /Fm0 Do", "0 0 10 10 re f", true},
        // A form drawn after Q sees the colour from before q.
        {"q 0 0 0 1 k Q /Fm0 Do", "0 0 10 10 re f", false},
        {"0 0 0 1 k q 1 g Q Q Q /Fm0 Do", "0 0 10 10 re f", true},
        {"q ( unparsable", "", false},
        // Content that cannot be read whole answers false, even past a paint.
        {"0 0 0 1 k 0 0 10 10 re f (", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.content);
        auto p = make(c.content, c.form);
        EXPECT_EQ(paints_device_cmyk(p->page), c.cmyk);
    }
}

TEST(ColourProbe, PageTreeAndContentPieces) {
    // Resources inherited from the page's parent; /Contents in two pieces
    // whose split falls right after the k.
    auto p = make("");
    QPDF &pdf = p->doc.pdf();
    Object page = p->page;
    Object parent = page.getKey("/Parent");
    parent.replaceKey("/Resources", page.getKey("/Resources"));
    page.removeKey("/Resources");
    page.replaceKey("/Contents", Object::newArray({pdf.newStream(std::string("/CS0 cs 0 0 0 1 k")),
                                                   pdf.newStream(std::string("0 0 10 10 re f"))}));
    EXPECT_TRUE(paints_device_cmyk(page));
    page.replaceKey("/Contents", Object::newArray({pdf.newStream(std::string("/CS0 cs 1 scn")),
                                                   pdf.newStream(std::string("0 0 10 10 re f"))}));
    EXPECT_TRUE(paints_named_colours(page));
    // Without the inherited table /CS0 names no space, and only a pattern could.
    parent.removeKey("/Resources");
    EXPECT_FALSE(paints_named_colours(page));
}

TEST(ColourProbe, NestingAndBudget) {
    // A chain of forms, the innermost painting in CMYK and through /CS0.
    auto build = [](int levels) {
        auto p = std::make_unique<Page>();
        QPDF &pdf = p->doc.pdf();
        Object cs = Object::parse("<< /CS0 [/CalRGB << /WhitePoint [1 1 1] >>] >>");
        Object inner = pdf.makeIndirectObject(
            form(pdf, "0 0 0 1 k /CS0 CS 1 1 1 SCN 0 0 10 10 re B", Object::newNull()));
        for (int i = 1; i < levels; ++i) {
            Object res = Object::newDictionary();
            res.replaceKey("/XObject", Object::newDictionary());
            res.getKey("/XObject").replaceKey("/Fn", inner);
            res.replaceKey("/ColorSpace", cs);
            inner = pdf.makeIndirectObject(form(pdf, "/Fn Do /Fn Do /Fn Do", res));
        }
        Object res = Object::newDictionary();
        res.replaceKey("/XObject", Object::newDictionary());
        res.getKey("/XObject").replaceKey("/Fn", inner);
        res.replaceKey("/ColorSpace", cs);
        p->page = add_page(pdf, "/Fn Do", res);
        return p;
    };
    auto eight = build(8), nine = build(9);
    ScanStats stats;
    EXPECT_TRUE(paints_device_cmyk(eight->page, &stats));
    EXPECT_TRUE(paints_named_colours(eight->page));
    EXPECT_FALSE(paints_device_cmyk(nine->page, &stats));
    EXPECT_FALSE(paints_named_colours(nine->page));
    // Every stream is parsed once per page, though drawn 3^8 times.
    EXPECT_LE(stats.streams_parsed, 10u);
    // Over the budget the answer is the safe one.
    EXPECT_TRUE(paints_named_colours(nine->page, nullptr, 5));
    EXPECT_TRUE(paints_device_cmyk(nine->page, nullptr, 5));
}

TEST(ColourProbe, Gates) {
    EXPECT_TRUE(mentions_named_colour("/P0 scn"));
    EXPECT_TRUE(mentions_named_colour("q /Fm1 Do Q"));
    EXPECT_TRUE(mentions_named_colour("/Do"));
    EXPECT_TRUE(mentions_named_colour("/CS0 cs"));
    for (const char *no : {"scnx", "_scn", "1scn", "Dox", "0.5 sc"})
        EXPECT_FALSE(mentions_named_colour(no)) << no;
    EXPECT_TRUE(mentions_cmyk("0 0 0 1 k"));
    EXPECT_TRUE(mentions_cmyk("/DeviceCMYK cs"));
    for (const char *no : {"mk", "k2", "DeviceCMYKA"}) EXPECT_FALSE(mentions_cmyk(no)) << no;
    EXPECT_TRUE(is_device("/CS0", Object::newName("/DeviceCMYK")));
    EXPECT_TRUE(is_device("/DeviceRGB", Object::newArray()));
    EXPECT_TRUE(is_device("/G", Object::newNull()));
    EXPECT_FALSE(is_device("/CS0", Object::newName("/Pattern")));
    EXPECT_FALSE(is_device("/CS0", Object::newArray({Object::newName("/DeviceRGB")})));
    EXPECT_FALSE(is_device("", Object::newNull()));
    EXPECT_EQ(space_tag("/CS0", Object::newName("/CMYK")), "cmyk");
    EXPECT_EQ(space_tag("/DeviceCMYK", Object::newNull()), "cmyk");
    EXPECT_EQ(space_tag("/CS0", Object::newArray()), "other");
}
