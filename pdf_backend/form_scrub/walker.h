// The content-stream walker: one stream (a page's, or a form's under the
// matrix and text state it is drawn with) walked instruction by instruction,
// passing on as parsed everything but the operators that paint under the
// rectangles. Its parts live apart: show.cpp (glyph removal in show
// operators), removal.cpp (paths and images), forms.cpp (descent into Form
// XObjects and their private copies), walker.cpp (the walk itself).
#pragma once

#include "form_scrub/fonts.h"
#include "form_scrub/geometry.h"
#include "form_scrub/instructions.h"
#include "form_scrub/text_state.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagora::form_scrub {

// A stream walked at this depth or deeper draws its forms unchanged.
inline constexpr int kMaxDepth = 8;
// Instructions one page's walk may visit, forms included, before the page is
// given up (it then keeps its content): hostile nesting cannot hang a save.
inline constexpr size_t kMaxWalkedInstructions = 4'000'000;

// Redaction modes, as pdf_backend.types numbers them.
inline constexpr int kLineArtNone = 0;
inline constexpr int kLineArtRemoveIfCovered = 1;
inline constexpr int kLineArtRemoveIfTouched = 2;
inline constexpr int kImageNone = 0;
inline constexpr int kImageRemove = 1;
inline constexpr int kImagePixels = 2;

// A run the caller drew after recording its rectangles: kept whole.
struct KeepRun {
    std::string basefont;
    double size = 0.0, x = 0.0, y = 0.0, width = 0.0;
    long long count = 0;
};

// A glyph's page-space origin where the engine reads it: for a glyph the
// walk judged and kept, the save's residual check takes a glyph it reads
// back there as rightly left, so that the check and the rewrite never judge
// one glyph apart; as a target, a glyph the check found left that a retry
// takes out. `reach` is how far off a reading may still be that glyph
// (a quarter of its advance, at most of its em): distinct glyphs stand
// further apart.
struct GlyphPoint {
    double x = 0.0, y = 0.0;
    double reach = 0.0;
};
using KeptGlyphs = std::vector<GlyphPoint>;

// Whether a reading at (x, y) is the glyph at `p`: within its reach, and
// never further off than the engine's single precision puts one glyph
// (seen: 0.0005 pt on a page drawn through three matrices).
bool same_glyph(const GlyphPoint &p, double x, double y);
double same_place(double x, double y);

// What one page's walk tells the save's check.
struct WalkReport {
    KeptGlyphs kept;  // the glyphs the rule judged and kept
    // Form glyphs the aggressive pass dropped though no rectangle takes
    // them by the rule.
    long long dropped_beyond = 0;
    bool failed = false;  // the walk threw: the page kept its content
};

// A page's walk went over kMaxWalkedInstructions.
class LimitExceeded : public std::runtime_error {
public:
    LimitExceeded();
};

// What one page's walk cost (tests assert these, never times).
struct WalkStats {
    size_t streams_parsed = 0;  // distinct streams parsed
    size_t streams_walked = 0;  // walk calls that went through a stream
    size_t walks_reused = 0;    // form draws answered from an identical walk
    size_t draws_skipped = 0;   // form draws whose /BBox touches no rectangle
    size_t instructions_walked = 0;
};

class Walker {
public:
    struct Options {
        std::vector<Rect> rects;
        bool aggressive = false;
        int graphics = kLineArtNone;
        int images = kImageNone;
        // Per-rectangle (graphics, images); ignored unless one per rectangle.
        std::optional<std::vector<std::pair<int, int>>> modes;
        std::vector<KeepRun> keep_runs;
        size_t limit = kMaxWalkedInstructions;
        // Glyphs are hit by hits_core, not hits.
        bool glyph_core = false;
        // Form glyphs that go wherever the rule puts them: those the save's
        // check found left, by the places the engine reads them at.
        KeptGlyphs targets;
        // Where given, every glyph the rule keeps is added to its `kept`.
        WalkReport *report = nullptr;
    };

    // The rewritten instructions (none when the stream is unchanged) and the
    // private form copies the stream now draws, by resource name.
    struct Result {
        std::optional<Instructions> instructions;
        std::vector<std::pair<std::string, Object>> rewrites;
    };

    Walker(QPDF &pdf, Options options, Object page_resources);

    // Walks one stream, or a page's array of streams. `seen` holds the keys of
    // the forms between the page and this stream. Throws LimitExceeded.
    Result walk(Object stream, Object resources, const Matrix &ctm, Text text, int depth = 0,
                const std::vector<std::pair<int, int>> &seen = {});

    // A copy of `resources` whose /XObject also draws `rewrites`.
    static Object install(Object resources,
                          const std::vector<std::pair<std::string, Object>> &rewrites);

    const WalkStats &stats() const { return stats_; }

    // Parts of the walk, public for tests.
    std::optional<Instructions> show(const Instruction &instruction, Text &state,
                                     const Matrix &ctm);
    bool drop_path(const std::optional<Rect> &box) const;
    bool drop_image(const Matrix &ctm) const;
    std::shared_ptr<const Font> metrics(Object resources, const std::string &name);

private:
    struct Memo {
        std::optional<std::string> data;  // the form's rewritten content
        std::vector<std::pair<std::string, Object>> rewrites;
        KeptGlyphs kept;  // what the walk added to Options::report
        long long dropped_beyond = 0;
    };

    std::shared_ptr<const Instructions> parsed(Object stream);
    std::shared_ptr<const Instructions> parsed_pieces(Object contents);
    std::optional<Object> descend(Object form, const Matrix &ctm, const Text &text, int depth,
                                  const std::vector<std::pair<int, int>> &seen,
                                  std::pair<int, int> key);
    Object clone(Object form, const std::string *data);
    std::vector<std::pair<int, int>> modes() const;
    const KeepRun *own_run(const Text &state, const Matrix &render) const;
    // Whether a target lies where the engine reads a glyph of this reach.
    bool targeted(double x, double y, double reach) const;

    QPDF &pdf_;
    Options options_;
    Object page_resources_;
    std::vector<std::pair<int, int>> modes_;
    std::map<std::pair<int, int>, std::shared_ptr<const Font>> fonts_;
    std::map<const void *, std::shared_ptr<const Font>> direct_fonts_;
    std::vector<Object> pinned_;
    std::map<std::pair<int, int>, std::shared_ptr<const Instructions>> parsed_;
    // Streams of /Contents arrays read alone; null where one cannot be.
    std::map<std::pair<int, int>, std::shared_ptr<const Instructions>> pieces_;
    std::unordered_map<std::string, Memo> memo_;
    WalkStats stats_;
    double targets_reach_ = 0.0;  // the widest reach of a target
};

}  // namespace pagora::form_scrub
