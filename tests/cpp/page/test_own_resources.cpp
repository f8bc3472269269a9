// Pages that share resource dictionaries get their own copies before the
// engine sees the file: the first page keeps each dictionary, later pages
// get direct, shallow copies, and pages that share nothing stay as written.
#include "pdfium_bridge/page/own_resources.h"

#include "../scrub/build_pdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pagora::bridge {
namespace {

using qpdf::Object;

// Whether `changed` holds exactly `pages`, in order.
bool same_pages(const std::vector<QPDFObjectHandle> &changed, std::vector<Object> pages) {
    // The sizes are checked first so the loop never indexes past either vector. Each page is
    // compared by object identity, not by content, so a page that had been copied would not match.
    if (changed.size() != pages.size()) return false;
    for (size_t i = 0; i < pages.size(); ++i)
        if (!changed[i].isSameObjectAs(pages[i])) return false;
    return true;
}

// The first two pages share both the indirect font table and the indirect graphics-state table.
// The third page shares only the font table, and the fourth page shares nothing.
TEST(OwnResources, LaterPagesCopyTheDictionariesAnEarlierPageUses) {
    qpdf::Document doc;
    QPDF &pdf = doc.pdf();
    Object font = pdf.makeIndirectObject(Object::parse(test::kHelvetica));
    Object fonts = pdf.makeIndirectObject(Object::newDictionary());
    fonts.replaceKey("/F1", font);
    Object states = pdf.makeIndirectObject(Object::parse("<< /GS1 << /ca 0.5 >> >>"));
    Object mine = pdf.makeIndirectObject(Object::parse("<< >>"));
    // Each call builds a fresh direct /Resources dictionary. Only the indirect /Font and
    // /ExtGState values inside it are shared between pages.
    auto resources = [&](Object gs) {
        Object r = Object::newDictionary();
        r.replaceKey("/Font", fonts);
        r.replaceKey("/ExtGState", gs);
        r.replaceKey("/ProcSet", Object::parse("[/PDF /Text]"));
        return r;
    };
    Object first = test::add_page(pdf, "/GS1 gs", resources(states));
    Object second = test::add_page(pdf, "/GS1 gs", resources(states));
    Object third = test::add_page(pdf, "", resources(mine));
    Object alone = test::add_page(pdf, "", Object::parse("<< /Font << /F9 << /Type /Font >> >> >>"));
    // The lone page's resources are captured as text before the call, so any rewrite of them would
    // show up as a difference afterwards.
    const std::string alone_before = alone.getKey("/Resources").unparse();

    // Only the later users of a shared dictionary come back, in page order. The first page keeps
    // the originals.
    auto changed = own_resources(pdf);
    ASSERT_TRUE(same_pages(changed, {second, third}));
    EXPECT_TRUE(first.getKey("/Resources").getKey("/Font").isSameObjectAs(fonts));
    EXPECT_TRUE(first.getKey("/Resources").getKey("/ExtGState").isSameObjectAs(states));
    for (Object page : {second, third}) {
        Object own = page.getKey("/Resources");
        EXPECT_FALSE(own.isIndirect());
        // A shallow copy: the font itself stays one object.
        EXPECT_FALSE(own.getKey("/Font").isIndirect());
        // The copy goes one level deep: /Font becomes a direct dictionary, but its /F1 entry still
        // points at the one shared font object.
        EXPECT_TRUE(own.getKey("/Font").getKey("/F1").isSameObjectAs(font));
        EXPECT_EQ(own.getKey("/ProcSet").unparse(), "[ /PDF /Text ]");
    }
    EXPECT_FALSE(second.getKey("/Resources").getKey("/ExtGState").isIndirect());
    // The copied ExtGState dictionary matches the shared one fully resolved, so the nested /GS1
    // entry is carried over unchanged.
    EXPECT_EQ(second.getKey("/Resources").getKey("/ExtGState").unparse(), states.unparseResolved());
    // A dictionary only one page uses stays where it is.
    EXPECT_TRUE(third.getKey("/Resources").getKey("/ExtGState").isSameObjectAs(mine));
    EXPECT_EQ(alone.getKey("/Resources").unparse(), alone_before);
    // After one pass nothing is shared any more, so a second call changes no page and returns an
    // empty list.
    EXPECT_TRUE(own_resources(pdf).empty());
}

// The loop runs twice. First, each page points at the same indirect /Resources dictionary. Second,
// neither page has its own /Resources and both inherit the table from the /Pages node.
TEST(OwnResources, SharedWholeAndInheritedResourcesAreCopiedWithTheirDictionaries) {
    for (bool inherited : {false, true}) {
        qpdf::Document doc;
        QPDF &pdf = doc.pdf();
        Object fonts = pdf.makeIndirectObject(Object::parse("<< /F1 << /Type /Font >> >>"));
        Object table = Object::newDictionary();
        table.replaceKey("/Font", fonts);
        table.replaceKey("/XObject", Object::parse("<< /Im1 << /Subtype /Image >> >>"));
        Object whole = pdf.makeIndirectObject(table);
        Object a = test::add_page(pdf, "", inherited ? Object::newNull() : whole);
        Object b = test::add_page(pdf, "", inherited ? Object::newNull() : whole);
        if (inherited) pdf.getRoot().getKey("/Pages").replaceKey("/Resources", table);

        auto changed = own_resources(pdf);
        ASSERT_TRUE(same_pages(changed, {b})) << inherited;
        // The first page is left as written: with inheritance it still has no own /Resources and
        // keeps reading the tree's value.
        EXPECT_TRUE(a.getKey("/Resources").isNull() == inherited);
        Object own = b.getKey("/Resources");
        ASSERT_TRUE(own.isDictionary());
        EXPECT_FALSE(own.isIndirect());
        EXPECT_FALSE(own.getKey("/Font").isIndirect());
        // The /XObject dictionary in the copy is a distinct object from the table's, yet it
        // resolves to the same text.
        EXPECT_FALSE(own.getKey("/XObject").isSameObjectAs(table.getKey("/XObject")));
        EXPECT_EQ(own.getKey("/XObject").unparseResolved(),
                  table.getKey("/XObject").unparseResolved());
    }
}

}  // namespace
}  // namespace pagora::bridge
