// Redrawing the surviving glyphs of partly covered text objects as new text
// objects, all or nothing: every replacement is built and read back through
// the engine before the page is touched, and a page whose survivors would
// change or move is left as it was (its caller then erases at save instead).
#pragma once

#include "pdfium_bridge/redact/hits.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::redact {

// Unicode white space (category Zs, bidirectional class WS, B or S): dropped
// from the runs, as nothing is drawn for it.
bool is_space(char32_t c);

// A run of survivors drawn by one new text object anchored at its first
// glyph's origin.
using Run = std::vector<Survivor>;

// The page-space step from one glyph's origin to the next one's, as a new
// object with the old object's font, size and linear part would take it;
// none when the font cannot tell.
using Advance = std::function<std::optional<std::pair<double, double>>(char32_t)>;

// How far a glyph may be from where the run's font advances put it before
// it starts a run of its own.
constexpr double kDriftTolerance = 0.02;
// How far a read-back origin may be from the survivor's.
constexpr double kOriginTolerance = 0.05;

// Cuts the survivors into runs: at white space (dropped), at gaps in the
// text-page indices and wherever the font's own advances would put a glyph
// elsewhere than it stood (character spacing, kerning, scaling). The
// characters of one glyph stay in one run, and a glyph of several
// characters ends the font's prediction (its advance is not its first
// character's).
std::vector<Run> cut_runs(const std::vector<Survivor> &survivors, const Advance &advance);

// What a replacement repeats of the old object.
struct TextStyle {
    FPDF_FONT font = nullptr;
    float size = 0;
    int mode = 0;
    bool has_fill = false, has_stroke = false;
    unsigned fill[4] = {0, 0, 0, 255}, stroke[4] = {0, 0, 0, 255};
    float stroke_width = 1;
    FS_MATRIX matrix{1, 0, 0, 1, 0, 0};
};

// One partly covered object, ready to be replaced.
struct Replacement {
    FPDF_PAGEOBJECT old = nullptr;
    TextStyle style;
    std::vector<Run> runs;
    // Per run, the character codes its glyphs were drawn with; empty when
    // the codes are unknown and the runs are drawn from their characters.
    std::vector<std::vector<uint32_t>> codes;
};

// The plan for every partly covered object of the page, or the reason why
// the page cannot be rebuilt through the engine.
struct RebuildPlan {
    std::vector<Replacement> objects;
    std::string refusal;  // empty when the plan can go ahead
};
// The character codes text objects show, one per drawn glyph, as the page's
// content gives them; an object left out is drawn again from its
// characters.
using ObjectCodes = std::unordered_map<FPDF_PAGEOBJECT, std::vector<uint32_t>>;
RebuildPlan plan_rebuild(const std::vector<PartialObject> &partial, const ObjectCodes &codes = {});

// Reads the replacements back through a second, scratch load of page
// `page_index` of `document` (the live page is not touched): every run must
// read as its survivors' characters with origins within kOriginTolerance.
// `live` is the page as loaded; its own objects must match the scratch
// load's. Empty when they do; otherwise why not.
std::string verify_rebuild(FPDF_DOCUMENT document, int page_index, FPDF_PAGE live,
                           const RebuildPlan &plan);

// Inserts every replacement before its old object on the live page. All or
// nothing: when the engine refuses one, those it accepted are taken off the
// page again and destroyed, and false is returned (the refused one belongs
// to the engine, which has freed it). The old objects stay in either case.
bool insert_replacements(FPDF_DOCUMENT document, FPDF_PAGE page, const RebuildPlan &plan);

// Test seam: the `n`th insertion from now (1-based) is handed to the engine
// at an index it refuses; 0 turns the seam off.
void refuse_insertion_for_tests(int n);

}  // namespace pagora::bridge::redact
