// How many characters of saved bytes are still extractable inside
// redaction rectangles: the check a save runs after its stream rewrites.
#pragma once

#include "form_scrub/walker.h"
#include "pdfium_bridge/page/document_state.h"

#include <map>
#include <string>
#include <vector>

namespace pagora::bridge::redact {

// A font's base name without leading slashes and without a six-character
// subset prefix.
std::string normalise_name(const std::string &name);

// Whether a character box (centre) lies in one of `runs` drawn in `base`,
// with 0.5 pt of slack.
bool inside_own_run(const std::vector<InsertedRun> &runs, const std::string &base, double left,
                    double bottom, double right, double top);

// By page, where the engine reads the origins of the characters a check
// counts.
using Leftovers = std::map<PageIndex, form_scrub::KeptGlyphs>;

// Characters of `data` whose box (tall boxes pulled in by 0.125 em at top
// and bottom) touches a rectangle of their page, edges included; pages in
// `skip`, with no rectangles or past the end are not examined; generated
// and white-space characters and characters of the caller's own runs are
// not counted. A glyph's box is the one the save-time rewrite tests: across
// the baseline its font's declared ascent and descent, along it the ink, or
// the advance for a glyph turned off the page's axes (the ink alone for a
// font the page's resources do not name). With `core`, a box counts only by
// its middle (each side pulled in by a tenth of its width and height) and
// across the baseline by MuPDF's extent of the font, the rule by which the
// save-time rewrite erases glyphs, and only where that middle reaches past a
// rectangle's edges by kEdgeDoubtEm of the glyph's size: a glyph a rectangle
// merely grazes, where the two engines' readings may part, is not reported.
// `walks`, where given, holds by page what the rewrite's walks reported
// (form_scrub::redact_streams): a character read back at the place of a
// glyph the rewrite judged and kept, each place taken once, is never
// counted, whatever box the engine's reading would give it. Throws
// std::runtime_error when the bytes cannot be opened.
long long residual_text(const std::string &data,
                        const std::map<PageIndex, std::vector<RedactBox>> &pages,
                        const PageSet &skip, const PageRecords<InsertedRun> &runs,
                        bool core = false,
                        const std::map<PageIndex, form_scrub::WalkReport> *walks = nullptr);

// The same count, as the places of the characters counted.
Leftovers residual_glyphs(const std::string &data,
                          const std::map<PageIndex, std::vector<RedactBox>> &pages,
                          const PageSet &skip, const PageRecords<InsertedRun> &runs,
                          bool core = false,
                          const std::map<PageIndex, form_scrub::WalkReport> *walks = nullptr);

// How deep (in em of the glyph's size) a glyph's middle must reach into a
// rectangle before the core check counts it.
inline constexpr double kEdgeDoubtEm = 0.02;

}  // namespace pagora::bridge::redact
