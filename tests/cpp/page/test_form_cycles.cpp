// The form-cycle walk: which `Do` edges it cuts, that it leaves shared
// dictionaries and sound forms alone, and that it never expands paths.
#include "pdfium_bridge/page/form_cycles.h"

#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pagora::bridge {
namespace {

using qpdf::Object;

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

}  // namespace
}  // namespace pagora::bridge
