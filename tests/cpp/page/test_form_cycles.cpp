// The form-cycle walk: which `Do` edges it cuts, that it leaves shared
// dictionaries and sound forms alone, and that it never expands paths.
#include "pdfium_bridge/page/form_cycles.h"

#include "../qpdf/plain_file.h"
#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <string>
#include <vector>

namespace pagora::bridge {
namespace {

using qpdf::Object;
using test::file_of;

Object xobjects(std::initializer_list<std::pair<std::string, Object>> entries) {
    Object res = Object::newDictionary();
    Object x = Object::newDictionary();
    for (auto &[name, target] : entries) x.replaceKey(name, target);
    res.replaceKey("/XObject", x);
    return res;
}

std::vector<QPDFObjGen> ids(const std::vector<QPDFObjectHandle> &objects) {
    std::vector<QPDFObjGen> out;
    for (auto o : objects) out.push_back(o.getObjGen());
    return out;
}

// A chain of forms, each drawing the next twice under two names: 2^60 ways
// through, one walk of 60 forms. The last draws the first again, which is
// the one cut; the resources the chain shares stay as they were.
TEST(FormCycles, LongDiamondChainIsWalkedOnceAndCutAtItsBackEdge) {
    qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    constexpr int kForms = 60;
    std::vector<Object> forms;
    for (int i = 0; i < kForms; ++i)
        forms.push_back(test::form(pdf, i + 1 < kForms ? "/A Do /B Do" : "/Back Do /Back Do",
                                   Object::newNull()));
    Object shared = pdf.makeIndirectObject(xobjects({{"/First", forms[0]}}));
    for (int i = 0; i + 1 < kForms; ++i)
        forms[i].getDict().replaceKey("/Resources",
                                      xobjects({{"/A", forms[i + 1]}, {"/B", forms[i + 1]}}));
    forms.back().getDict().replaceKey("/Resources", shared);
    shared.getKey("/XObject").replaceKey("/Back", forms[0]);
    test::add_page(pdf, "/First Do", shared);
    const std::string before = shared.unparseResolved();

    auto changed = cut_form_cycles(pdf);
    ASSERT_EQ(ids(changed), ids({forms.back()}));
    Object own = forms.back().getDict().getKey("/Resources");
    EXPECT_FALSE(own.isIndirect());
    EXPECT_FALSE(own.getKey("/XObject").hasKey("/Back"));
    EXPECT_TRUE(own.getKey("/XObject").hasKey("/First"));
    EXPECT_EQ(shared.unparseResolved(), before);
    // Nothing loops any more.
    EXPECT_TRUE(cut_form_cycles(pdf).empty());
}

// Dictionaries that name a form back without content drawing it are no loop.
TEST(FormCycles, NamesNeverDrawnCutNothing) {
    qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    Object a = test::form(pdf, "0 0 10 10 re f", Object::newNull());
    Object b = test::form(pdf, "/A Do", xobjects({{"/A", a}}));
    a.getDict().replaceKey("/Resources", xobjects({{"/B", b}}));
    // A form without resources, drawn through the page's that name it.
    Object c = test::form(pdf, "0 0 5 5 re f", Object::newNull());
    test::add_page(pdf, "/B Do /C Do", xobjects({{"/B", b}, {"/C", c}}));
    EXPECT_TRUE(cut_form_cycles(pdf).empty());
    EXPECT_FALSE(c.getDict().hasKey("/Resources"));
}

// An annotation's normal appearance is drawn with the page: a loop through
// it is cut too.
TEST(FormCycles, AppearanceLoopsAreCut) {
    qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    Object appearance = test::form(pdf, "/Inner Do", Object::newNull());
    Object inner = test::form(pdf, "/Ap Do", xobjects({{"/Ap", appearance}}));
    appearance.getDict().replaceKey("/Resources", xobjects({{"/Inner", inner}}));
    Object page = test::add_page(pdf, "", Object::newNull());
    Object annot = pdf.makeIndirectObject(
        Object::parse("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] >>"));
    Object ap = Object::newDictionary();
    Object states = Object::newDictionary();
    states.replaceKey("/On", appearance);
    ap.replaceKey("/N", states);
    annot.replaceKey("/AP", ap);
    page.replaceKey("/Annots", Object::newArray({annot}));

    auto changed = cut_form_cycles(pdf);
    ASSERT_EQ(ids(changed), ids({inner}));
    EXPECT_FALSE(inner.getDict().getKey("/Resources").getKey("/XObject").hasKey("/Ap"));
}

// Pages sharing one resource dictionary: a loop drawn only by a later page,
// and one through a later page's annotation (the only loop of its
// document), are cut all the same.
TEST(FormCycles, PagesSharingResourcesEachHaveTheirLoopsCut) {
    for (bool through_annotation : {false, true}) {
        SCOPED_TRACE(through_annotation ? "annotation" : "content");
        qpdf::Document doc;
        QPDF &pdf = doc.pdf();
        Object sound = test::form(pdf, "0 0 10 10 re f", test::font_resources(pdf));
        Object shared = pdf.makeIndirectObject(xobjects({{"/A", sound}}));
        Object loop = test::form(pdf, "/L Do", Object::newNull());
        if (through_annotation) {
            loop.getDict().replaceKey("/Resources", xobjects({{"/L", loop}}));
        } else {
            loop.getDict().replaceKey("/Resources", shared);
            shared.getKey("/XObject").replaceKey("/L", loop);
        }
        test::add_page(pdf, "/A Do", shared);
        test::add_page(pdf, "/A Do", shared);
        Object last = test::add_page(pdf, through_annotation ? "/A Do" : "/L Do", shared);
        if (through_annotation) {
            Object annot = pdf.makeIndirectObject(
                Object::parse("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] >>"));
            Object ap = Object::newDictionary();
            ap.replaceKey("/N", loop);
            annot.replaceKey("/AP", ap);
            last.replaceKey("/Annots", Object::newArray({annot}));
        }
        const std::string before = shared.unparseResolved();

        auto changed = cut_form_cycles(pdf);
        ASSERT_EQ(ids(changed), ids({loop}));
        EXPECT_FALSE(loop.getDict().getKey("/Resources").getKey("/XObject").hasKey("/L"));
        EXPECT_EQ(shared.unparseResolved(), before);
    }
}

// Object 3 read from the bytes: only images and plain dictionaries that
// qpdf reads without a warning are answered for; everything else is left to
// qpdf. Object 4 holds a length of 5, object 5 a name.
TEST(FormCycles, ImagesAndDictionariesAreToldByTheirBytesOnlyWhenCertain) {
    const std::string image = "<< /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 ";
    struct Case {
        const char *what;
        std::string body;
        bool no_form;
    };
    const Case cases[] = {
        {"image", image + "/Length 5 >>\nstream\nabcde\nendstream\nendobj\n", true},
        {"image, CR LF, indirect length",
         image + "/Length 4 0 R >>\nstream\r\nabcde\r\nendstream\nendobj\n", true},
        {"dictionary with every kind of value",
         "<< /PatternType 2 /Shading << /ShadingType 2 /Coords [0 -1.5 .5 +1] /Function 5 0 R "
         ">> /S (a(b)c\\)) /H <0aF 1> /B true /N null /E [] >>\nendobj\n",
         true},
        {"form",
         "<< /Subtype /Form /BBox [0 0 1 1] /Length 5 >>\nstream\nabcde\nendstream\nendobj\n",
         false},
        {"stream without subtype", "<< /Length 5 >>\nstream\nabcde\nendstream\nendobj\n", false},
        {"length too short", image + "/Length 4 >>\nstream\nabcde\nendstream\nendobj\n", false},
        {"length past the end", image + "/Length 99999 >>\nstream\nabcde\nendstream\nendobj\n",
         false},
        {"indirect length not a number",
         image + "/Length 5 0 R >>\nstream\nabcde\nendstream\nendobj\n", false},
        {"escaped names",
         image.substr(0, 12) + "/Im#61ge /Length 5 /Role / >>\nstream\nabcde\nendstream\nendobj\n",
         true},
        {"stray #", "<< /A /B#zz >>\nendobj\n", false},
        {"#00", "<< /A /B#00 >>\nendobj\n", false},
        {"keys the same once decoded", "<< /AB 1 /A#42 2 >>\nendobj\n", false},
        {"subtype not a name",
         "<< /Subtype (Image) /Length 5 >>\nstream\nabcde\nendstream\nendobj\n", false},
        {"duplicate key", "<< /A 1 /A 2 >>\nendobj\n", false},
        {"odd entries", "<< /A 1 /B >>\nendobj\n", false},
        {"reference to a missing object", "<< /A 99 0 R >>\nendobj\n", false},
        {"comment", "<< /A 1 % note\n>>\nendobj\n", false},
        {"bad hex string", "<< /A <0g> >>\nendobj\n", false},
        {"unterminated string", "<< /A (abc >>\nendobj\n", false},
        {"stray keyword", "<< /A foo >>\nendobj\n", false},
        {"CR alone after stream", image + "/Length 5 >>\nstream\rabcde\nendstream\nendobj\n",
         false},
        {"no endobj", "<< /A 1 >>\nendstream\n", false},
        {"not a dictionary", "[1 2 3]\nendobj\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = file_of({c.body, "5\nendobj\n", "/Name\nendobj\n"});
        qpdf::Document doc(bytes);
        EXPECT_EQ(plainly_no_form(doc.pdf(), bytes, QPDFObjGen(3, 0)), c.no_form);
        // The wrong generation, the length object and an encrypted or absent
        // source are never answered for.
        EXPECT_FALSE(plainly_no_form(doc.pdf(), bytes, QPDFObjGen(3, 1)));
        EXPECT_FALSE(plainly_no_form(doc.pdf(), {}, QPDFObjGen(3, 0)));
        if (!c.no_form) continue;
        // What qpdf then reads agrees, without a warning.
        Object o = doc.pdf().getObjectByID(3, 0);
        EXPECT_TRUE(!o.isStream() || qpdf::name_of(o.getDict().getKey("/Subtype")) == "/Image");
        EXPECT_TRUE(o.isStream() || o.isDictionary());
        EXPECT_EQ(doc.pdf().numWarnings(), 0u);
    }
}

// With the bytes given, a loop among forms is still found past the images
// its resources name.
TEST(FormCycles, LoopsAreCutPastImagesToldByTheirBytes) {
    const std::string bytes = file_of({
        "<< /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
        "/Length 1 >>\nstream\n\x7f\nendstream\nendobj\n",
        "<< /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F 4 0 R /Im 3 0 R >> >> "
        "/Length 5 >>\nstream\n/F Do\nendstream\nendobj\n",
    });
    qpdf::Document doc(bytes);
    QPDF &pdf = doc.pdf();
    test::add_page(pdf, "/Im Do /F Do",
                   xobjects({{"/F", pdf.getObjectByID(4, 0)}, {"/Im", pdf.getObjectByID(3, 0)}}));
    auto changed = cut_form_cycles(pdf, bytes);
    ASSERT_EQ(ids(changed), std::vector<QPDFObjGen>{QPDFObjGen(4, 0)});
    Object kept = pdf.getObjectByID(4, 0).getDict().getKey("/Resources").getKey("/XObject");
    EXPECT_FALSE(kept.hasKey("/F"));
    EXPECT_TRUE(kept.hasKey("/Im"));
    EXPECT_EQ(pdf.numWarnings(), 0u);
}

// The file qpdf writes of `pdf`, objects packed in object streams or not.
std::string written(QPDF &pdf, bool packed) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setObjectStreamMode(packed ? qpdf_o_generate : qpdf_o_disable);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
}

// One loop per document, reached through annotations (a direct dictionary
// of states; an indirect /AP), or through a form drawn with the resources
// of the form drawing it (indirect, as is their /XObject), past images and
// pattern dictionaries; and a document without one. Read from the bytes or
// by qpdf, with the objects plainly in the file or packed in object
// streams, the walk cuts the same forms.
TEST(FormCycles, BytesAndQpdfFindTheSameLoops) {
    enum Kind { states, indirect_ap, inherited, none };
    for (Kind kind : {states, indirect_ap, inherited, none}) {
        SCOPED_TRACE(kind);
        qpdf::Document built;
        QPDF &pdf = built.pdf();
        Object image = pdf.newStream(std::string(4, '\x7f'));
        image.getDict().replaceKey("/Subtype", Object::newName("/Image"));
        for (auto [key, value] : {std::pair{"/Width", 2}, {"/Height", 2}, {"/BitsPerComponent", 8}})
            image.getDict().replaceKey(key, Object::newInteger(value));
        image.getDict().replaceKey("/ColorSpace", Object::newName("/DeviceGray"));
        Object shading = pdf.makeIndirectObject(Object::parse(
            "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 "
            "1 1] /Function << /FunctionType 2 /Domain [0 1] /N 1 >> >> >>"));
        Object sound = test::form(pdf, "/Im Do", xobjects({{"/Im", image}}));
        Object resources = xobjects({{"/Im", image}, {"/Sound", sound}});
        resources.replaceKey("/Pattern", Object::newDictionary());
        resources.getKey("/Pattern").replaceKey("/Sh", shading);
        Object page = test::add_page(pdf, "/Im Do /Sound Do /Outer Do", resources);
        Object loop = test::form(pdf, "/L Do", Object::newNull());
        loop.getDict().replaceKey("/Resources", xobjects({{"/L", loop}, {"/Im", image}}));
        auto annotate = [&](Object ap) {
            Object annot = pdf.makeIndirectObject(
                Object::parse("<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] >>"));
            annot.replaceKey("/AP", ap);
            page.replaceKey("/Annots", Object::newArray({annot}));
            // Objects written between the page and its annotation, so that
            // this lands in an object stream of its own, which qpdf has not
            // read.
            Object filler = Object::newArray();
            for (int i = 0; i < 150; ++i)
                filler.appendItem(pdf.makeIndirectObject(Object::newInteger(i)));
            page.replaceKey("/AAFiller", filler);
        };
        if (kind == states) {
            Object ap = Object::parse("<< /N << >> >>");
            ap.getKey("/N").replaceKey("/On", loop);
            ap.getKey("/N").replaceKey("/Off", sound);
            annotate(ap);
        } else if (kind == indirect_ap) {
            Object ap = pdf.makeIndirectObject(Object::newDictionary());
            ap.replaceKey("/N", loop);
            annotate(ap);
        } else if (kind == inherited) {
            Object inner = test::form(pdf, "/Inner Do", Object::newNull());
            Object outer = test::form(pdf, "/Inner Do", Object::newNull());
            Object outer_xobjects = pdf.makeIndirectObject(Object::newDictionary());
            outer_xobjects.replaceKey("/Inner", inner);
            Object outer_resources = pdf.makeIndirectObject(Object::newDictionary());
            outer_resources.replaceKey("/XObject", outer_xobjects);
            outer.getDict().replaceKey("/Resources", outer_resources);
            resources.getKey("/XObject").replaceKey("/Outer", outer);
        }

        for (bool packed : {false, true}) {
            SCOPED_TRACE(packed ? "object streams" : "plain objects");
            const std::string bytes = written(pdf, packed);
            qpdf::Document by_qpdf(bytes), by_bytes(bytes);
            auto expected = ids(cut_form_cycles(by_qpdf.pdf()));
            EXPECT_EQ(expected.size(), kind == none ? 0u : 1u);
            EXPECT_EQ(ids(cut_form_cycles(by_bytes.pdf(), bytes)), expected);
            EXPECT_EQ(by_bytes.pdf().numWarnings(), 0u);
        }
    }
}

}  // namespace
}  // namespace pagora::bridge
