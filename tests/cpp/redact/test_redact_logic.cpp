// The residual check's name and own-run rules, the information entries a
// save writes, and the hit rules of the engine-side redaction.
#include "pdfium_bridge/redact/hits.h"
#include "pdfium_bridge/redact/residual.h"
#include "pdfium_bridge/save/pipeline.h"

#include <gtest/gtest.h>

namespace pb = pagora::bridge;

TEST(ResidualNames, SubsetPrefixAndSlashes) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""},
                 {"//Helvetica", "Helvetica"},
                 {"/ABCDEF+Droid", "Droid"},
                 {"abc123+Droid", "Droid"},
                 {"ABCDE+Droid", "ABCDE+Droid"},
                 {"ABCDEFG+Droid", "ABCDEFG+Droid"},
                 {"AAAAAA+BBBBBB+Font", "BBBBBB+Font"},
                 {"ABCDEF+", "ABCDEF+"}};
    for (auto &c : cases) EXPECT_EQ(pb::redact::normalise_name(c.in), c.out) << c.in;
}

TEST(ResidualOwnRuns, CentreWithHalfPointSlackAndExactName) {
    std::vector<pb::InsertedRun> runs{{"Droid", 10, 0, 0, 50, 5, 100, 100, 200, 120}};
    // A 2 x 2 box centred 0.5 outside the run's left edge still belongs.
    EXPECT_TRUE(pb::redact::inside_own_run(runs, "Droid", 98.5, 109, 100.5, 111));
    EXPECT_FALSE(pb::redact::inside_own_run(runs, "Droid", 98.4, 109, 100.4, 111));
    EXPECT_FALSE(pb::redact::inside_own_run(runs, "droid", 150, 109, 152, 111));
    EXPECT_FALSE(pb::redact::inside_own_run({}, "Droid", 150, 109, 152, 111));
}

TEST(ResidualText, UnreadableBytesFail) {
    EXPECT_THROW(pb::redact::residual_text("not a pdf", {}, {}, {}), std::runtime_error);
}

TEST(HitRules, StrictOverlapAndInclusiveCover) {
    pb::redact::Boxes boxes{{10, 10, 20, 20}};
    EXPECT_FALSE(pb::redact::overlaps(20, 10, 30, 20, boxes));  // shares an edge only
    EXPECT_TRUE(pb::redact::overlaps(19.9, 10, 30, 20, boxes));
    EXPECT_TRUE(pb::redact::inside_one(10, 10, 20, 20, boxes));  // equal bounds
    EXPECT_FALSE(pb::redact::inside_one(9.5, 10, 20, 20, boxes));
    // Inside two overlapping boxes together but neither alone: not covered.
    pb::redact::Boxes two{{0, 0, 10, 10}, {5, 0, 15, 10}};
    EXPECT_FALSE(pb::redact::inside_one(2, 2, 12, 8, two));
}

TEST(InfoEntries, KeysAnyCaseLaterWinsEmptySkipped) {
    auto got = pb::save::info_entries(
        {{"Title", "a"}, {"TITLE", "b"}, {"author", ""}, {"bogus", "x"}, {"moddate", "D:1"}});
    std::vector<std::pair<std::string, std::string>> want{{"/Title", "b"}, {"/ModDate", "D:1"}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(pb::save::write_info("%PDF", {{"author", ""}}).has_value());
}
