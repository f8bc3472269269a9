// The tables measuring reads, their cache, glyph-name codes and the
// engine's standard programs.
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/font_tables.h"
#include "support/pdfium_engine.h"

#include <gtest/gtest.h>

using namespace pagora::bridge::fonts;

TEST(FontTables, AdvanceSumsGlyphWidthsWithGlyphZeroForUnmapped) {
    FontTables t;
    t.map(65, 5);
    t.set_width(0, 0.5);
    t.set_width(5, 0.25);
    EXPECT_EQ(t.glyph(65), 5u);
    EXPECT_EQ(t.glyph(66), 0u);
    // A maps to glyph 5 (0.25) and B falls back to glyph 0 (0.5), so the sum 0.75 scaled by size
    // 10 gives 7.5; empty text gives 0.
    EXPECT_DOUBLE_EQ(t.advance(U"AB", 10), 7.5);
    EXPECT_DOUBLE_EQ(t.advance(U"", 10), 0.0);
    // A later mapping of a code replaces the earlier one, in place.
    t.map(65, 7);
    // The remap overwrote the existing cmap_items entry instead of adding a second one, and glyph
    // 7 has no width set, so width reports 0.
    ASSERT_EQ(t.cmap_items.size(), 1u);
    EXPECT_EQ(t.cmap_items[0].second, 7u);
    EXPECT_DOUBLE_EQ(t.width(7), 0.0);
    // Far glyph ids stay out of the dense array.
    t.set_width(1u << 30, 2.0);
    EXPECT_DOUBLE_EQ(t.width(1u << 30), 2.0);
    // Setting the width of glyph 2^30 did not grow the widths vector to that index, yet width
    // still returns the stored 2.0.
    EXPECT_LT(t.widths.size(), 10u);
}

TEST(FontTablesCache, KeepsTheMostRecentlyUsed) {
    FontTablesCache cache(2);
    auto a = std::make_shared<FontTables>(), b = std::make_shared<FontTables>(),
         c = std::make_shared<FontTables>();
    cache.store("a", a);
    cache.store("b", b);
    EXPECT_EQ(cache.find("a"), a);  // a is now the most recent
    // With capacity 2, storing c evicts b, which the find of a had left as the least recently
    // used.
    cache.store("c", c);
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_EQ(cache.find("a"), a);
    EXPECT_EQ(cache.find("c"), c);
    // Storing under an existing key replaces its value without growing the cache.
    cache.store("c", a);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("c"), a);
}

TEST(GlyphNameCode, Conventions) {
    struct Case {
        const char *name;
        long long code;  // -1: none
    } cases[] = {{"uni20AC", 0x20AC}, {"uni00e9", 0xE9},   {"u0041", 0x41}, {"u1F600", 0x1F600},
                 {"uniXYZW", -1},     {"uni00410042", -1}, {"uacute", -1},  {"u10FFFF", 0x10FFFF},
                 {"u12", -1},         {"unii", -1},        {"", -1}};
    // Only uni with exactly four hex digits or u with four to six is accepted, in either letter
    // case: uni00410042, u12 and non-hex names give nothing.
    for (const auto &c : cases) {
        auto got = glyph_name_code(c.name);
        if (c.code < 0)
            EXPECT_FALSE(got) << c.name;
        else
            EXPECT_EQ(got.value_or(-1), c.code) << c.name;
    }
}

TEST(StandardPrograms, AreBareCffNotCidKeyed) {
    pagora::pdfium::ensure_library();
    for (const char *name : {"Helvetica", "Times-Roman", "Courier-Bold", "ZapfDingbats"}) {
        std::string program = standard_program_bytes(name);
        EXPECT_TRUE(is_bare_cff(program)) << name;
        EXPECT_FALSE(is_cid_keyed_cff(program)) << name;
    }
    // Empty input and this five-byte string are both rejected as CID-keyed.
    EXPECT_FALSE(is_cid_keyed_cff(""));
    EXPECT_FALSE(is_cid_keyed_cff(std::string("\x01\x00\x04\x02\x00", 5)));
}
