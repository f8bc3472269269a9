// Page writing logic that stands alone: the path a batch of shape
// primitives becomes (through a recording sink), dash texts, the aspect
// fit of inserted images and background covers.
#include "pdfium_bridge/write/images.h"
#include "pdfium_bridge/write/shapes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace pagora::bridge;
using namespace pagora::bridge::write;

namespace {

// Writes each engine call as one word, e.g. "start 10,20" or "close".
class Recorder : public PathSink {
public:
    // Each entry is one engine call in the order build_path made it, formatted by add; tests
    // compare the whole vector, so the order matters as much as the words.
    std::vector<std::string> calls;
    // The default of -1 matches no index, so every call succeeds unless a test sets it.
    int refuse_at = -1;  // index of the call that answers false

    // Every override records its call through add and returns add's verdict, so a refusal can land
    // on any kind of call.
    bool start(float x, float y) override { return add("start", {x, y}); }
    bool move_to(float x, float y) override { return add("move", {x, y}); }
    bool line_to(float x, float y) override { return add("line", {x, y}); }
    bool bezier_to(float x1, float y1, float x2, float y2, float x3, float y3) override {
        return add("curve", {x1, y1, x2, y2, x3, y3});
    }
    bool close() override { return add("close", {}); }

private:
    // Streams the numbers with default formatting, so 10.0 prints as "10" and 99.5 as "99.5". The
    // call is recorded before the verdict, so after a refusal at index k the vector holds k + 1
    // entries, which is what the refusal test checks.
    bool add(const char *what, std::vector<float> v) {
        std::ostringstream s;
        s << what;
        for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : " ") << v[i];
        calls.push_back(s.str());
        return int(calls.size()) - 1 != refuse_at;
    }
};

// Both points are in the neutral space that build_path moves into the frame.
Primitive line(Pt a, Pt b) { return {Kind::Straight, {a, b}}; }
Primitive rect(double x0, double y0, double x1, double y1) {
    // The shape's corner order: bottom-left, bottom-right, top-right, top-left on the page.
    return {Kind::Rect, {{x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}};
}
// Corners run upper-left, upper-right, lower-right, lower-left, and the first corner is not
// repeated at the end.
Primitive quad(Pt ul, Pt ur, Pt lr, Pt ll) { return {Kind::Quad, {ul, ur, lr, ll}}; }
// The start point, two control points and the end point; only the last three reach bezier_to.
Primitive curve(Pt s, Pt c1, Pt c2, Pt e) { return {Kind::Bezier, {s, c1, c2, e}}; }

std::vector<std::string> calls_of(const std::vector<Primitive> &prims, bool close,
                                  Frame frame = {0, 100}) {
    Recorder r;
    build_path(prims, frame, close, r);
    return r.calls;
}

using Calls = std::vector<std::string>;

}  // namespace

// In the rectangle case the line ends at neutral (0, 20), which is page 0,80, and the rectangle's
// first corner is that same point, yet a move is still expected. After the rectangle, the line
// from (0, 20) needs no move because the current point is back at the first corner.
TEST(PathBuilding, SubpathsFollowTheCurrentPoint) {
    struct Case {
        const char *name;
        std::vector<Primitive> prims;
        bool close;
        Calls want;
    } cases[] = {
        {"lines that meet continue one subpath",
         {line({0, 0}, {10, 0}), line({10, 0}, {10, 10})},
         false,
         {"start 0,100", "line 10,100", "line 10,90"}},
        {"a gap starts a new subpath",
         {line({0, 0}, {10, 0}), line({20, 0}, {30, 0})},
         false,
         {"start 0,100", "line 10,100", "move 20,100", "line 30,100"}},
        {"a rectangle opens its own subpath even where the line ended",
         {line({5, 5}, {0, 20}), rect(0, 10, 10, 20)},
         false,
         {"start 5,95", "line 0,80", "move 0,80", "line 10,80", "line 10,90", "line 0,90",
          "close"}},
        {"after a rectangle the current point is its first corner",
         {rect(0, 10, 10, 20), line({0, 20}, {0, 40})},
         false,
         {"start 0,80", "line 10,80", "line 10,90", "line 0,90", "close", "line 0,60"}},
        {"a quad walks back to its first corner instead of closing",
         {quad({0, 0}, {10, 0}, {10, 10}, {0, 10})},
         false,
         {"start 0,100", "line 10,100", "line 10,90", "line 0,90", "line 0,100"}},
        {"curves chain and the start only decides the move",
         {curve({0, 0}, {1, 1}, {2, 2}, {3, 3}), curve({3, 3}, {4, 4}, {5, 5}, {6, 6}),
          curve({9, 9}, {1, 2}, {3, 4}, {5, 6})},
         true,
         {"start 0,100", "curve 1,99,2,98,3,97", "curve 4,96,5,95,6,94", "move 9,91",
          "curve 1,98,3,96,5,94", "close"}},
        {"a rectangle closed by the batch closes twice (the redaction fill)",
         {rect(0, 0, 10, 10)},
         true,
         {"start 0,90", "line 10,90", "line 10,100", "line 0,100", "close", "close"}},
    };
    // The case name is printed on failure, since one vector mismatch says little on its own.
    for (auto &c : cases) EXPECT_EQ(calls_of(c.prims, c.close), c.want) << c.name;
}

// Frame {36, 756} adds 36 to x and subtracts y from 756, so (100, 50) becomes 136,706.
TEST(PathBuilding, FramePlacesNeutralPoints) {
    Calls got = calls_of({line({0, 0}, {100, 50})}, false, {36, 756});
    EXPECT_EQ(got, (Calls{"start 36,756", "line 136,706"}));
}

// Two disjoint lines with close give the sequence start(0), line(1), move(2), line(3), close(4).
// Each refused index must throw a runtime_error that names the matching PDFium function.
TEST(PathBuilding, RefusedStepNamesTheEngineCall) {
    struct Case {
        int refuse_at;
        const char *message;
    } cases[] = {{0, "PDFium backend: FPDFPageObj_CreateNewPath() failed."},
                 {1, "PDFium backend: FPDFPath_LineTo() failed."},
                 {2, "PDFium backend: FPDFPath_MoveTo() failed."},
                 {4, "PDFium backend: FPDFPath_Close() failed."}};
    for (auto &c : cases) {
        Recorder r;
        r.refuse_at = c.refuse_at;
        try {
            // A zero frame keeps the points as given, since only the call order is under test
            // here.
            build_path({line({0, 0}, {1, 0}), line({5, 5}, {6, 6})}, {0, 0}, true, r);
            ADD_FAILURE() << "no error at " << c.refuse_at;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // build_path must make no further call after the refusal, so the recorder holds exactly
        // refuse_at + 1 entries.
        EXPECT_EQ(int(r.calls.size()), c.refuse_at + 1) << "stops at the refusal";
    }
}

// The lengths are taken as the whitespace-separated texts inside the brackets, with no numeric
// check: "3,2" stays one length and "-.5." is a valid phase. The phase is the first word after the
// bracket, and later words are ignored. A missing bracket or a missing phase fails the parse.
TEST(DashText, MatchesTheStartOnly) {
    struct Case {
        const char *text;
        bool ok;
        std::vector<std::string> lengths;
        std::string phase;
    } cases[] = {
        {"[ 3 2 ] 0", true, {"3", "2"}, "0"},
        {"  [3 2]1.5  ", true, {"3", "2"}, "1.5"},
        {"[3 2] 1 trailing words", true, {"3", "2"}, "1"},
        {"[] 0", true, {}, "0"},
        {"[3,2] 0", true, {"3,2"}, "0"},
        {"[3 2] -.5.", true, {"3", "2"}, "-.5."},
        {"3 2 0", false, {}, ""},
        {"[3 2]", false, {}, ""},
        {"[3 2 0", false, {}, ""},
        {"", false, {}, ""},
    };
    for (auto &c : cases) {
        auto got = parse_dash_text(c.text);
        ASSERT_EQ(bool(got), c.ok) << c.text;
        // A failed parse has no fields to compare, so only the verdict is checked.
        if (!got) continue;
        EXPECT_EQ(got->lengths, c.lengths) << c.text;
        EXPECT_EQ(got->phase, c.phase) << c.text;
    }
}

// Boxes are x0, y0, x1, y1. A 200 by 100 image in a 100 by 100 box scales by 0.5 to a height of
// 50, centred at y 25..75. A zero image dimension leaves the box unchanged.
TEST(ImageFit, CentresTheImageAspect) {
    struct Case {
        Box box;
        double w, h;
        Box want;
    } cases[] = {
        {{0, 0, 100, 100}, 200, 100, {0, 25, 100, 75}},
        {{0, 0, 100, 100}, 100, 200, {25, 0, 75, 100}},
        {{10, 10, 30, 20}, 1, 1, {15, 10, 25, 20}},
        {{0, 0, 100, 100}, 0, 50, {0, 0, 100, 100}},
    };
    for (auto &c : cases) {
        Box got = fit_aspect(c.box, c.w, c.h);
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]);
    }
}

// 70000 × 70000 × 4 bytes per pixel is 19,600,000,000, which is past 32 bits. A width of 2^30
// makes a four-byte stride past int, so the size comes back as 0, as it does for an empty bitmap.
TEST(ImageFit, BitmapSizesInSixtyFourBits) {
    EXPECT_EQ(bitmap_bytes(70000, 70000), 19600000000ull);
    EXPECT_EQ(bitmap_bytes(0, 10), 0u);
    EXPECT_EQ(bitmap_bytes(1ll << 30, 1), 0u) << "a stride past int";
}

// The corners are neutral points and the frame {0, 792} flips y. The top y of 20 becomes y1 = 772
// and the bottom y of 70 becomes y0 = 722, so x0 ≤ x1 and y0 ≤ y1 hold after the flip. Colour
// bytes are scaled to 0..1.
TEST(Covers, BoundingBoxInUserSpace) {
    std::vector<Pt> corners{{10, 70}, {110, 70}, {110, 20}, {10, 20}};
    BackgroundCover c = cover_of(corners, {0, 792}, {255, 128, 0});
    EXPECT_EQ(c.x0, 10.0);
    EXPECT_EQ(c.y0, 722.0);
    EXPECT_EQ(c.x1, 110.0);
    EXPECT_EQ(c.y1, 772.0);
    EXPECT_DOUBLE_EQ(c.rgb[1], 128 / 255.0);
    // With frame {36, 756}, neutral (0, 50) to (100, 0) lands on x 36..136 and y 706..756.
    BackgroundCover offset = cover_of({{0, 50}, {100, 50}, {100, 0}, {0, 0}}, {36, 756}, {0, 0, 0});
    EXPECT_EQ(offset.x0, 36.0);
    EXPECT_EQ(offset.y0, 706.0);
    EXPECT_EQ(offset.x1, 136.0);
    EXPECT_EQ(offset.y1, 756.0);
}

#include "pdfium_bridge/write/text_layout.h"

// quarter_turn brings a multiple of 90 into 0..359 (−90 to 270, 450 to 90) and gives nothing for
// any other angle. In run_box the ascender and descender are scaled by the size: 10.75 above the
// baseline and 2.99 below it. At 90 degrees the run extends 27.8 up the page, and the ascent and
// descent move onto the x axis, left and right of the origin.
TEST(TextLayout, QuarterTurnsAndRunBoxes) {
    EXPECT_EQ(quarter_turn(-90), 270);
    EXPECT_EQ(quarter_turn(450), 90);
    EXPECT_EQ(quarter_turn(360), 0);
    EXPECT_FALSE(quarter_turn(45));
    EXPECT_FALSE(quarter_turn(-45));
    // five characters at size 10, ascender 1.075, descender -0.299, at (72, 692)
    Box flat = run_box(72, 692, 27.8, 10, 1.075, -0.299, rotation_axes(0));
    EXPECT_DOUBLE_EQ(flat[0], 72);
    EXPECT_DOUBLE_EQ(flat[1], 692 - 2.99);
    EXPECT_DOUBLE_EQ(flat[2], 72 + 27.8);
    EXPECT_DOUBLE_EQ(flat[3], 692 + 10.75);
    Box up = run_box(72, 692, 27.8, 10, 1.075, -0.299, rotation_axes(90));
    EXPECT_DOUBLE_EQ(up[0], 72 - 10.75);
    EXPECT_DOUBLE_EQ(up[1], 692);
    EXPECT_DOUBLE_EQ(up[2], 72 + 2.99);
    EXPECT_DOUBLE_EQ(up[3], 692 + 27.8);
}

// \n, \r\n, U+2028 and the vertical tab each end a line. A break at the very end adds no empty
// line, while an empty line between two breaks is kept, and empty text gives no lines.
TEST(TextLayout, LineBoundaries) {
    using L = std::vector<std::u32string>;
    EXPECT_EQ(split_lines(U"a\nb\n"), (L{U"a", U"b"}));
    EXPECT_EQ(split_lines(U"a\r\n\r\nb"), (L{U"a", U"", U"b"}));
    EXPECT_EQ(split_lines(U"a\u2028b\x0b"
                          U"c"),
              (L{U"a", U"b", U"c"}));
    EXPECT_EQ(split_lines(U""), L{});
}

// Breaking is greedy, filling each line before starting the next. A word longer than the width is
// cut at the width ("abcdefghij" at 3), and a character wider than the width still gets a line of
// its own, so the loop always advances.
TEST(TextLayout, GreedyBreaking) {
    // Every character one unit wide.
    auto width = [](std::u32string_view s) { return double(s.size()); };
    using L = std::vector<std::u32string>;
    struct Case {
        std::u32string text;
        double max;
        L want;
    } cases[] = {
        {U"aaa bbb ccc", 100, {U"aaa bbb ccc"}},
        {U"aaa bbb", 3, {U"aaa", U"bbb"}},
        {U"  aaa bb", 5, {U"  aaa", U"bb"}},  // leading spaces stay when the word fits after them
        {U"  aaaaa", 5, {U"aaaaa"}},          // ... and go when it fits only alone
        {U"abcdefghij", 3, {U"abc", U"def", U"ghi", U"j"}},
        {U"ab cdefgh ij", 3, {U"ab", U"cde", U"fgh", U"ij"}},
        {U"", 5, {U""}},
        {U"   ", 5, {U""}},
        {U"x", 0.5, {U"x"}},  // a character wider than the line stands alone
    };
    // The expected lines carry no trailing spaces at the breaks, so the spaces between words are
    // dropped where a line is cut.
    for (auto &c : cases) EXPECT_EQ(break_lines(c.text, c.max, width), c.want);
}

// The attempts count every layout call made by fit_search. The result must fit and lie less than
// 0.001 above the smallest scale that fits. The growth bound shows in the 1e12 case, where the
// search stops after 30 calls without a result.
TEST(TextLayout, FitSearchAttempts) {
    struct Case {
        double scale_low, fits_from;
        int attempts;
        bool found;
    } cases[] = {
        {0, 1.0, 1, true},                           // fits at full size
        {0, 2.0, 13, true},                          // 1 + 1 + ten bisections + the final layout
        {0, 1.5, 13, true},   {0, 1e12, 30, false},  // 1 and 2 .. 2^29, then 2^30 exceeds 1e9
        {1, 1.5, 2, false},                          // the full size twice, then given up
        {0.5, 3.0, 2, false}, {0.5, 1.5, 13, true},  // 1, 2, ten bisections, the final layout
    };
    for (auto &c : cases) {
        int calls = 0;
        auto got = fit_search(c.scale_low, [&](double p) {
            ++calls;
            return p >= c.fits_from;
        });
        EXPECT_EQ(calls, c.attempts) << c.scale_low << " " << c.fits_from;
        ASSERT_EQ(bool(got), c.found);
        if (got) {
            EXPECT_GE(*got, c.fits_from);
            EXPECT_LT(*got - c.fits_from, 0.001);
        }
    }
}
