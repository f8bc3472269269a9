// Pure logic of text extraction: decimal rounding of run keys, the reading
// of ToUnicode maps for ligature spellings, and the script tests.
#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/spaces.h"
#include "pdfium_bridge/text/text_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace tx = pagora::bridge::text;
namespace ft = pagora::bridge::fonts;

namespace {

// printf rounds the exact binary value, ties to even: the reference.
double printed(double v, int digits) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return std::strtod(buf, nullptr);
}

}  // namespace

TEST(RoundTo, AgreesWithPrintfOnRandomAndHalfwayValues) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-5000.0, 5000.0);
    std::uniform_int_distribution<long long> ticks(-100000000, 100000000);
    for (int i = 0; i < 200000; ++i) {
        for (int digits : {3, 4}) {
            double v = wide(rng);
            ASSERT_EQ(tx::round_to(v, digits), printed(v, digits)) << v;
            // Values on and next to halfway points of the last digit.
            double half =
                (static_cast<double>(ticks(rng)) + 0.5) / (digits == 3 ? 1000.0 : 10000.0);
            for (double w : {half, std::nextafter(half, 1e300), std::nextafter(half, -1e300)})
                ASSERT_EQ(tx::round_to(w, digits), printed(w, digits)) << w;
        }
    }
    for (double v : {0.0, -0.0, 1e12, -1e15 + 0.5, 0.00005, 0.00015, 2.5e-5, 12.0004999999})
        EXPECT_EQ(tx::round_to(v, 4), printed(v, 4)) << v;
}

TEST(SpellsLigature, FindsLetterDestinationsOnly) {
    struct Case {
        const char *map;
        bool spells;
    };
    const Case cases[] = {
        {"1 beginbfchar\n<1F> <00660069>\nendbfchar", true},
        {"1 beginbfchar\n<1F> <0066 006C>\nendbfchar", true},
        {"1 beginbfrange\n<20> <20> [<006600660069>]\nendbfrange", true},
        {"2 beginbfchar\n<1F> <FB01>\n<20> <0041>\nendbfchar", false},
        {"1 beginbfchar\n<1F> <00660069006A>\nendbfchar", false},
        {"1 beginbfchar\n<0066> <0069>\nendbfchar", false},
        {"<0066006", false},
        {"", false},
        {"<zz><00730074>", true},
    };
    for (const Case &c : cases) EXPECT_EQ(ft::spells_ligature(c.map), c.spells) << c.map;
}

// The script tests decide most characters without the table of
// right-to-left ranges: they must answer as the table does for every code
// point, so that a new range in the table cannot go unseen.
TEST(ScriptTests, AgreeWithTheRightToLeftTableEverywhere) {
    namespace glyphs = pagora::bridge::glyphs;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        bool table = glyphs::right_to_left(c);
        ASSERT_EQ(tx::right_to_left_letter(c), table) << std::hex << uint32_t(c);
        ASSERT_EQ(tx::flow_of(c) == tx::Flow::right, table) << std::hex << uint32_t(c);
    }
}
