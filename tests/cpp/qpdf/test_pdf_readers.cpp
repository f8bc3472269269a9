// The readers every module shares: page attributes inherited through the
// page tree, and a font's /W and /Widths, malformed entries included.
#include "support/font_widths.h"
#include "support/page_tree.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pagora::qpdf;

namespace {

// A chain of page-tree nodes, nodes[0] the page, each the /Parent of the one
// before; `keys[i]` holds node i's own entries (PDF text).
std::vector<Object> chain(QPDF &pdf, const std::vector<std::string> &keys) {
    std::vector<Object> nodes;
    for (auto &k : keys) nodes.push_back(pdf.makeIndirectObject(Object::parse("<< " + k + " >>")));
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].replaceKey("/Parent", nodes[i + 1]);
    return nodes;
}

std::string text_of(Object o) { return o.isNull() ? "null" : o.unparse(); }

}  // namespace

TEST(PageTree, InheritsFromTheNearestNodeThatHasTheKey) {
    struct Case {
        std::vector<std::string> nodes;
        const char *key;
        const char *attribute;  // inherited_attribute, unparsed
        bool resources;         // inherited_resources found a dictionary
    } cases[] = {
        {{"/Resources << /A 1 >>", "/Resources << /B 2 >>"}, "/Resources", "<< /A 1 >>", true},
        {{"", "", "/Resources << /B 2 >>"}, "/Resources", "<< /B 2 >>", true},
        {{"/MediaBox [0 0 10 10]", "/MediaBox [0 0 99 99]"}, "/MediaBox", "[ 0 0 10 10 ]", false},
        {{"", "/MediaBox [0 0 99 99]"}, "/MediaBox", "[ 0 0 99 99 ]", false},
        // A value of the wrong kind still stops the search, as the engine
        // reads it: the page then has no resources.
        {{"/Resources 5", "/Resources << /B 2 >>"}, "/Resources", "5", false},
        // A null value is an absent one.
        {{"/Resources null", "/Resources << /B 2 >>"}, "/Resources", "<< /B 2 >>", true},
        {{"", ""}, "/Resources", "null", false},
    };
    for (auto &c : cases) {
        Document doc;
        auto nodes = chain(doc.pdf(), c.nodes);
        SCOPED_TRACE(nodes[0].unparseResolved());
        EXPECT_EQ(text_of(inherited_attribute(nodes[0], c.key)), c.attribute);
        EXPECT_EQ(inherited_resources(nodes[0]).isDictionary(), c.resources);
    }
    EXPECT_TRUE(inherited_attribute(Object::newInteger(3), "/Resources").isNull());
}

TEST(PageTree, LoopsAndDeepChainsEnd) {
    Document doc;
    QPDF &pdf = doc.pdf();
    // page -> a -> b -> a: nothing found, and the search ends.
    auto looped = chain(pdf, {"", "", ""});
    looped[2].replaceKey("/Parent", looped[1]);
    EXPECT_TRUE(inherited_attribute(looped[0], "/Resources").isNull());
    // A page that is its own parent.
    auto self = chain(pdf, {""});
    self[0].replaceKey("/Parent", self[0]);
    EXPECT_TRUE(inherited_attribute(self[0], "/Rotate").isNull());
    // A loop below the node that has the key does not hide it.
    auto above = chain(pdf, {"", "", "/Rotate 90"});
    above[2].replaceKey("/Parent", above[0]);
    EXPECT_EQ(text_of(inherited_attribute(above[0], "/Rotate")), "90");

    // The value kMaxPageTreeDepth - 1 levels up is found, one level more is not.
    for (int levels : {kMaxPageTreeDepth - 1, kMaxPageTreeDepth}) {
        std::vector<std::string> keys(size_t(levels), "");
        keys.push_back("/Rotate 180");
        auto nodes = chain(pdf, keys);
        EXPECT_EQ(inherited_attribute(nodes[0], "/Rotate").isNull(), levels == kMaxPageTreeDepth)
            << levels;
    }
}

TEST(FontWidths, CidWidthsAndMalformedEntries) {
    constexpr double kNone = -1;  // no width from /W
    struct Case {
        const char *w;
        std::vector<std::pair<long long, double>> widths;
    } cases[] = {
        {"[1 [100 200] 10 20 300]",
         {{0, kNone}, {1, 100}, {2, 200}, {3, kNone}, {10, 300}, {20, 300}, {21, kNone}}},
        // Entries cut short at the end are left out.
        {"[1 [100] 5]", {{1, 100}, {5, kNone}}},
        {"[1 [100] 5 6]", {{1, 100}, {5, kNone}, {6, kNone}}},
        // A first CID that is no number, negative or out of range skips its
        // entry only.
        {"[(a) [100] 3 [300]]", {{0, kNone}, {3, 300}}},
        {"[-5 [100 200 300 400 500 600] 3 [300]]", {{0, kNone}, {3, 300}}},
        {"[99999999999.5 [5] 99999999999.5 99999999999.9 7 4 4 40]", {{4, 40}}},
        {"[0 4294967296 250 4 4 40]", {{4, 40}, {4294967296LL, kNone}}},
        // A range with a bad end or width, or reversed, is skipped whole.
        {"[1 /N 500 7 [70]]", {{1, kNone}, {7, 70}}},
        {"[1 2 (w) 7 [70]]", {{1, kNone}, {2, kNone}, {7, 70}}},
        {"[10 5 100 7 [70]]", {{5, kNone}, {10, kNone}, {7, 70}}},
        // An element that is no number leaves its CID to later entries.
        {"[1 [100 (x) 300] 2 2 222]", {{1, 100}, {2, 222}, {3, 300}}},
        {"[1 [100 null 300]]", {{2, kNone}, {3, 300}}},
        // The first entry for a CID wins.
        {"[0 [10 20 30] 1 5 99]", {{0, 10}, {1, 20}, {2, 30}, {3, 99}, {5, 99}, {6, kNone}}},
        {"[2 3 50 0 [1 (x) 3 4 5]]", {{0, 1}, {1, kNone}, {2, 50}, {3, 50}, {4, 5}}},
        // Huge ranges are one run; reals are cut to whole CIDs.
        {"[0 4294967295 250 1 [600 700]]", {{1, 250}, {4000000000LL, 250}, {4294967295LL, 250}}},
        {"[1.7 [100] 3 4.9 40]", {{1, 100}, {2, kNone}, {4, 40}, {5, kNone}}},
        {"5", {{5, kNone}}},
        {"[]", {{0, kNone}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.w);
        CidWidths table(Object::parse(c.w));
        for (auto [cid, expected] : c.widths) {
            auto got = table.width(cid);
            EXPECT_EQ(got.value_or(kNone), expected) << "cid " << cid;
        }
    }
}

TEST(FontWidths, ManyOverlappingRangesStayCheap) {
    // Every entry after the first covers codes already given: each adds at
    // most the gap it fills.
    std::string w = "[";
    for (int i = 0; i < 20000; ++i)
        w += std::to_string(i) + " 4294967295 " + std::to_string(i) + " ";
    w += "]";
    CidWidths table(Object::parse(w));
    EXPECT_EQ(table.width(0).value_or(-1), 0);
    EXPECT_EQ(table.width(123456789).value_or(-1), 0);
}

TEST(FontWidths, SimpleWidths) {
    struct Case {
        const char *font;
        std::vector<std::pair<long long, double>> widths;
    } cases[] = {
        {"<< /FirstChar 32 /Widths [250 300] >>", {{31, -1}, {32, 250}, {33, 300}, {34, -1}}},
        {"<< /Widths [250 300] >>", {{0, 250}, {1, 300}}},
        {"<< /FirstChar 32 /Widths [250 /x 300] >>", {{32, 250}, {33, -1}, {34, 300}}},
        {"<< /FirstChar /A /Widths [250] >>", {{0, 250}}},
        {"<< /FirstChar 32 /Widths 5 >>", {{32, -1}}},
        {"<< /FirstChar 99999999999999999999.0 /Widths [250] >>", {{0, 250}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.font);
        auto widths = read_simple_widths(Object::parse(c.font));
        for (auto [code, expected] : c.widths)
            EXPECT_EQ(widths.width(code).value_or(-1), expected) << code;
    }
}

TEST(FontWidths, DescriptorOfSimpleAndCompositeFonts) {
    struct Case {
        const char *font;
        const char *name;  // the descriptor's /FontName, "" for none
    } cases[] = {
        {"<< /Subtype /TrueType /FontDescriptor << /FontName /Own >> >>", "/Own"},
        {"<< /Subtype /Type0 /DescendantFonts [<< /FontDescriptor << /FontName /Kid >> >>] >>",
         "/Kid"},
        // A composite font's own entry is not where its metrics are.
        {"<< /Subtype /Type0 /FontDescriptor << /FontName /Own >> /DescendantFonts [<< >>] >>", ""},
        {"<< /Subtype /Type1 /DescendantFonts [<< /FontDescriptor << /FontName /Kid >> >>] >>", ""},
        {"<< /Subtype /Type0 /DescendantFonts 5 >>", ""},
        {"<< /Subtype /Type1 /FontDescriptor [1 2] >>", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.font);
        EXPECT_EQ(name_of(get(font_descriptor(Object::parse(c.font)), "/FontName")), c.name);
    }
}
