// Text primitives that must answer as the interpreter's str and float do.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "markupbox/text.h"
#include "markupbox/ucd.h"

namespace mb = pagora::markupbox;
namespace text = pagora::markupbox::text;
namespace ucd = pagora::markupbox::ucd;

// Each expectation pins one code point to the answer the ucd predicates must give, so a change to
// the character tables that flips any of these shows up here first.
TEST(Unicode, PropertiesOfSampleCharacters) {
    // Whitespace is the interpreter's: NBSP and the ASCII separators count,
    // the zero-width space does not.
    EXPECT_TRUE(ucd::is_space(U'\u00A0'));
    // This ASCII separator counts as space for is_space, yet to_float below still rejects it in
    // front of a number, so the two use different sets of blanks.
    EXPECT_TRUE(ucd::is_space(U'\x1C'));
    EXPECT_TRUE(ucd::is_space(U'\u2028'));
    EXPECT_TRUE(ucd::is_space(U'\u3000'));
    // Zero-width does not mean space: strip below leaves this character in place.
    EXPECT_FALSE(ucd::is_space(U'\u200B'));
    EXPECT_FALSE(ucd::is_space(U'\u180E'));
    // \w takes letters and numbers of every script.
    EXPECT_TRUE(ucd::is_word(U'é'));
    EXPECT_TRUE(ucd::is_word(U'中'));
    // Letter numbers and other numbers both pass is_word, so \w covers more than the decimal
    // digits.
    EXPECT_TRUE(ucd::is_word(U'\u2167'));  // ROMAN NUMERAL EIGHT (Nl)
    EXPECT_TRUE(ucd::is_word(U'\u00B2'));  // SUPERSCRIPT TWO (No)
    EXPECT_FALSE(ucd::is_word(U'-'));
    // A combining mark is neither letter nor number, so is_word rejects it even though it attaches
    // to a letter.
    EXPECT_FALSE(ucd::is_word(U'\u0301'));  // combining mark
    // \d is Decimal only; isdigit() also takes Digit.
    EXPECT_TRUE(ucd::is_decimal(U'\u0663'));
    // decimal_value gives the digit's weight, so Arabic-Indic digits read as ordinary numbers in
    // to_float and to_int16 below.
    EXPECT_EQ(ucd::decimal_value(U'\u0663'), 3);
    EXPECT_FALSE(ucd::is_decimal(U'\u00B2'));
    // Superscript two is a Digit but not a Decimal, which is why to_float below rejects "1"
    // followed by it.
    EXPECT_TRUE(ucd::is_digit(U'\u00B2'));
    EXPECT_FALSE(ucd::is_digit(U'\u2167'));
    // East Asian Width, including unassigned planes 2 and 3.
    EXPECT_TRUE(ucd::is_wide(U'\U00020000'));
    EXPECT_TRUE(ucd::is_wide(U'\U0002FFFD'));
    EXPECT_TRUE(ucd::is_wide(U'\U0001F600'));
    // Width is decided per range, not per plane: plane 1 holds both wide and narrow characters.
    EXPECT_FALSE(ucd::is_wide(U'\U00010000'));
    EXPECT_FALSE(ucd::is_wide(U'\U0001F000'));
}

TEST(Text, LowerUsesFullMappingsAndFinalSigma) {
    struct Case {
        std::u32string in, out;
    } cases[] = {
        {U"ABC", U"abc"},
        {U"\u0130", U"i\u0307"},  // I WITH DOT ABOVE: two characters
        {U"\u212A", U"k"},        // KELVIN SIGN
        {U"\u039F\u0394\u039F\u03A3", U"\u03BF\u03B4\u03BF\u03C2"},  // final sigma
        {U"\u03A3\u039F", U"\u03C3\u03BF"},                          // sigma starting a word
        {U"A\u03A3'", U"a\u03C2'"},                                  // case-ignorable after it
        {U"A\u03A3'B", U"a\u03C3'b"},                                // a cased letter follows
        {U"\u03A3", U"\u03C3"},                                      // alone
    };
    // The input is printed as UTF-8 because a u32string gives no readable failure message.
    for (const auto &c : cases) EXPECT_EQ(text::lower(c.in), c.out) << text::to_utf8(c.in);
}

TEST(Text, StripAndSplitUseUnicodeWhitespace) {
    // Only the ends are stripped: the inner space between a and b stays.
    EXPECT_EQ(text::strip(U"\u00A0 a b\u2028\x1F"), U"a b");
    EXPECT_EQ(text::strip(U"\u200Ba\u200B"), U"\u200Ba\u200B");
    // Runs of mixed blanks count as one separator, and leading or trailing blanks give no empty
    // parts, so this yields three parts.
    auto parts = text::split_ws(U"  a\u3000b\t\tc ");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], U"a");
    EXPECT_EQ(parts[1], U"b");
    EXPECT_EQ(parts[2], U"c");
    // A string of blanks only gives no parts at all, not one empty part.
    EXPECT_TRUE(text::split_ws(U" \n ").empty());
}

// Accepted are blanks at the ends, a sign, digits missing on one side of the point, single
// underscores between digits, an exponent, inf spelled in any case, and decimal digits of any
// script; overflow gives infinity and tiny values stay subnormal instead of failing.
TEST(Text, FloatAcceptsWhatTheInterpreterAccepts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::u32string in;
        double value;
    } ok[] = {
        {U"1", 1.0},
        {U" 1.5\t", 1.5},
        {U"-2.", -2.0},
        {U".5", 0.5},
        {U"+3", 3.0},
        {U"1_000.5", 1000.5},
        {U"1e3", 1000.0},
        {U"1E-2", 0.01},
        {U"inf", inf},
        {U"-Infinity", -inf},
        {U"\u0661\u0662", 12.0},  // Arabic-Indic digits
        {U"\u00A01\u2003", 1.0},  // Unicode blanks
        {U"1e400", inf},
        {U"4e-320", 4e-320},
    };
    for (const auto &c : ok) {
        auto v = text::to_float(c.in);
        ASSERT_TRUE(v.has_value()) << text::to_utf8(c.in);
        // Exact equality, so parsing must round to the nearest double, e.g. "1E-2" must equal the
        // literal 0.01.
        EXPECT_EQ(*v, c.value) << text::to_utf8(c.in);
    }
    // NaN never equals itself, so it is checked with isnan rather than in the table above.
    EXPECT_TRUE(std::isnan(*text::to_float(U"NaN")));
    // The NUL case is built with an explicit length of 3 so the NUL sits inside the string instead
    // of ending it.
    for (std::u32string bad :
         {std::u32string(U""), std::u32string(U"."), std::u32string(U"-."),
          std::u32string(U"1.2.3"), std::u32string(U"1__0"), std::u32string(U"_1"),
          std::u32string(U"1_"), std::u32string(U"1e"), std::u32string(U"0x10"),
          std::u32string(U"in"), std::u32string(U"1 2"),
          std::u32string(U"\x1C"
                         U"1"),
          std::u32string(U"1\u00B2"),
          std::u32string(U"1\0"
                         U"2",
                         3)}) {
        EXPECT_FALSE(text::to_float(bad).has_value()) << text::to_utf8(bad);
    }
}

// The message quotes the input exactly as the interpreter's float() error does.
TEST(Text, FloatErrorCarriesTheInterpretersMessage) {
    try {
        text::to_float_or_raise(U"1.2.3");
        // Reached only if no ValueError was thrown.
        FAIL();
    } catch (const mb::ValueError &e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: '1.2.3'");
    }
}

TEST(Text, Int16AcceptsWhatTheInterpreterAccepts) {
    struct Case {
        std::u32string in;
        long long value;
    } ok[] = {
        {U"aabbcc", 0xAABBCC}, {U"0x1_ff", 0x1FF}, {U"-fffff", -0xFFFFF},
        {U" 1f ", 0x1F},       {U"0X_a", 0xA},     {U"\u0661\u0662", 0x12},
    };
    for (const auto &c : ok) {
        auto v = text::to_int16(c.in);
        ASSERT_TRUE(v.has_value()) << text::to_utf8(c.in);
        EXPECT_EQ(*v, c.value) << text::to_utf8(c.in);
    }
    // A bare prefix, doubled underscores and an inner blank are each rejected.
    for (std::u32string bad : {U"", U"0x", U"gg", U"1__2", U"_1", U"1_", U"0x__1", U"1 2"})
        EXPECT_FALSE(text::to_int16(bad).has_value()) << text::to_utf8(bad);
}

// FloatSum compensates rounding error, so 0.1, 0.2 and 0.3 add to exactly the double 0.6.
TEST(Text, SumIsCompensatedLikeTheInterpreters) {
    text::FloatSum s;
    for (double x : {0.1, 0.2, 0.3}) s.add(x);
    EXPECT_EQ(s.value(), 0.6);  // plain left-to-right addition gives 0.6000000000000001
    text::FloatSum big;
    // Overflow must still give infinity; compensation must not turn it into NaN.
    for (double x : {1e308, 1e308}) big.add(x);
    EXPECT_TRUE(std::isinf(big.value()));
}

TEST(Text, Utf8RoundTrip) {
    // One character each of one, two, three and four UTF-8 bytes.
    std::u32string s = U"a\u00E9\u4E2D\U0001F600";
    EXPECT_EQ(text::from_utf8(text::to_utf8(s)), s);
    // An invalid byte becomes U+FFFD and decoding carries on with the following 'a'.
    EXPECT_EQ(text::from_utf8("\xFF"
                              "a"),
              U"\uFFFD"
              U"a");
}
