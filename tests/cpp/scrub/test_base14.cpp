// The standard-14 advance table against the published telling rows.
#include "base14_advances/base14_advances.h"

#include <gtest/gtest.h>

using namespace pagora::base14;

// Each row holds one character code's advances for the seven faces in `names`, column by column.
TEST(Base14, TellingRows) {
    const char *names[] = {"Helvetica",    "Helvetica-Bold",   "Times-Roman", "Times-Bold",
                           "Times-Italic", "Times-BoldItalic", "Courier"};
    struct Row {
        int code;
        int widths[7];
    } rows[] = {
        {32, {278, 278, 250, 250, 250, 250, 600}},      {39, {191, 238, 180, 278, 214, 278, 600}},
        {64, {1015, 975, 921, 930, 920, 832, 600}},     {65, {667, 722, 722, 722, 611, 667, 600}},
        {96, {333, 333, 333, 333, 333, 333, 600}},      {97, {556, 556, 444, 500, 500, 500, 600}},
        {105, {222, 278, 278, 278, 278, 278, 600}},     {127, {350, 350, 350, 350, 350, 350, 600}},
        {128, {556, 556, 500, 500, 500, 500, 600}},     {149, {350, 350, 350, 350, 350, 350, 600}},
        {153, {1000, 1000, 980, 1000, 980, 1000, 600}}, {160, {278, 278, 250, 250, 250, 250, 600}},
        {173, {333, 333, 333, 333, 333, 333, 600}},     {236, {278, 278, 278, 278, 278, 278, 600}},
    };
    for (auto &row : rows)
        for (int i = 0; i < 7; ++i) {
            const Face *face = find(names[i]);
            // ASSERT stops the test at the first face that find cannot resolve, before it is
            // dereferenced.
            ASSERT_NE(face, nullptr);
            EXPECT_EQ(face->advance(row.code), row.widths[i]) << names[i] << " " << row.code;
        }
}

TEST(Base14, Shape) {
    EXPECT_EQ(faces().size(), 12u);
    for (auto &face : faces()) {
        int keys = 0, largest = 0;
        // advance returns an empty optional for a code without an entry, so `keys` counts defined
        // codes; 224 is exactly the codes 32 to 255.
        for (int code = 0; code < 300; ++code)
            if (auto w = face.advance(code)) {
                ++keys;
                largest = std::max(largest, *w);
            }
        EXPECT_EQ(keys, 224) << face.name;
        EXPECT_LE(largest, 1015);
        // The codes just below the first defined one, just past 255, and a negative code all have
        // no advance.
        for (int outside : {31, 256, -1}) EXPECT_FALSE(face.advance(outside));
        // DEL and the codes cp1252 leaves undefined are drawn as bullets.
        for (int bullet : {127, 129, 141, 143, 144, 157})
            EXPECT_EQ(face.advance(bullet), face.advance(149));
        // Courier faces are monospaced: every code from 32 to 255 advances 600.
        if (face.name.starts_with("Courier")) {
            for (int code = 32; code < 256; ++code) EXPECT_EQ(face.advance(code), 600);
        }
    }
    // The obliques share their upright faces' advances.
    EXPECT_EQ(find("Helvetica-Oblique")->advances, find("Helvetica")->advances);
    EXPECT_EQ(find("Helvetica-BoldOblique")->advances, find("Helvetica-Bold")->advances);
    EXPECT_EQ(find("Times-Bold")->ascent, 676);
    EXPECT_EQ(find("Times-BoldItalic")->descent, -205);
    // find matches the plain face name only: a leading slash or a subset prefix is not stripped,
    // and Symbol and ZapfDingbats are not among the twelve faces.
    for (const char *missing :
         {"Symbol", "ZapfDingbats", "/Helvetica", "ABCDEF+Helvetica", "Arial"})
        EXPECT_EQ(find(missing), nullptr) << missing;
}
