// What lies under redaction boxes on an engine page: the page's own objects
// of one kind, the count of those nested in Form XObjects (their bounds
// mapped to page space through every enclosing form), and the text objects
// whose glyphs a box covers.
#pragma once

#include "pdfium_bridge/page/document_state.h"
#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium/types.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge::redact {

constexpr int kObjectText = 1;
constexpr int kObjectPath = 2;
constexpr int kObjectImage = 3;
constexpr int kObjectForm = 5;
// Forms nested deeper than this are neither walked nor counted.
constexpr int kMaxFormDepth = 64;

// The line-art and image modes the callers pass.
constexpr int kImageNone = 0;
constexpr int kImageRemove = 1;
constexpr int kLineArtNone = 0;
constexpr int kLineArtRemoveIfCovered = 1;

using Boxes = std::vector<RedactBox>;

// The page's own objects in content order.
std::vector<FPDF_PAGEOBJECT> page_objects(FPDF_PAGE page);

// Strict overlap (positive area) of (l, b, r, t) with one of `boxes`.
bool overlaps(double l, double b, double r, double t, const Boxes &boxes);

// A glyph as MuPDF measures it when it decides what a redaction takes:
// `matrix` maps [0, 1] x [descender, ascender] (one advance along the
// baseline, the font's band in em across it) into PDF user space. MuPDF
// takes the glyph when the upright bounds of that box, pulled in by a tenth
// of their width and height, touch a box (the stream rewrite's hits_core).
// Under a turned matrix those bounds reach well past the glyph's ink, so
// the engine's ink box cannot stand in for them.
struct MeasuredGlyph {
    Mat matrix{};
    double ascender = 0, descender = 0;
};
// By text-page index.
using MeasuredGlyphs = std::unordered_map<int, MeasuredGlyph>;
// Wholly inside one box, edges included.
bool inside_one(double l, double b, double r, double t, const Boxes &boxes);

// Own objects of `type` meeting `hit`, and the number of nested ones.
struct Hits {
    std::vector<FPDF_PAGEOBJECT> own;
    long long nested = 0;
};
enum class Rule { Overlap, Covered };
Hits object_hits(FPDF_PAGE page, const Boxes &boxes, int type, Rule rule);

// Whether one of the page's form objects draws text, forms nested up to
// eight levels below it searched too.
bool form_has_text(FPDF_PAGEOBJECT form, int depth = 0);
bool page_has_form_text(FPDF_PAGE page);

// A surviving glyph without a Unicode value: the page cannot be rebuilt.
struct NoUnicode : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One character of a hit text object that stays: its text-page index, its
// character (a supplementary-plane character joined from a surrogate pair),
// its origin and its tight glyph box in page user space, and which of the
// object's drawn glyphs it comes from (one glyph may read as several
// characters, a ligature as its letters, all on the glyph's origin).
struct Survivor {
    int index = 0;
    char32_t code = 0;
    double x = 0, y = 0;
    bool has_box = false;
    double left = 0, bottom = 0, right = 0, top = 0;
    int glyph = -1;  // into PartialObject::glyph_chars; -1 when unknown
};

// An own text object some of whose glyphs are hit and some stay.
struct PartialObject {
    FPDF_PAGEOBJECT object = nullptr;
    std::vector<Survivor> survivors;  // ascending index order
    // How many characters each of the object's glyphs reads as, in drawing
    // order, the hit ones included.
    std::vector<int> glyph_chars;
};

// The text step's plan, made before anything changes.
struct TextPlan {
    std::vector<FPDF_PAGEOBJECT> doomed;  // own objects every drawn glyph of which is hit
    std::vector<PartialObject> partial;   // own hit objects that keep some glyphs
    long long nested = 0;                 // hit objects inside Form XObjects
    // An own text object the text page does not hold is partly under a
    // box: only the page's stream can lose some of its glyphs and keep the
    // others.
    bool hidden_partial = false;
};

// A glyph of the page's own reading that the engine's text page does not
// hold (a glyph without ink drawn alone, a copy the engine takes for a
// repeat): its object, whether it reads as white space, and its loose box.
struct ReadGlyph {
    FPDF_PAGEOBJECT object = nullptr;
    bool space = false;
    double left = 0, bottom = 0, right = 0, top = 0;
    std::optional<MeasuredGlyph> measured;  // judged by it when known
};

// Reads the page's glyphs through a fresh text page; the page's own text
// objects the text page leaves out are judged by `left_off` (their glyphs
// in the page's reading) or else by their bounds. A glyph of `measured` is
// hit by MuPDF's rule (a ligature's later characters go with its first);
// any other by the strict overlap of the engine's ink box. Characters the
// engine made up draw nothing and are never hit. Throws NoUnicode when a
// surviving glyph of a hit object has no Unicode value.
TextPlan plan_text(FPDF_PAGE page, const Boxes &boxes, const std::vector<ReadGlyph> &left_off = {},
                   const MeasuredGlyphs &measured = {});

// Removes `object` from the page and destroys it; false when the engine
// refused (the object then stays on the page and is not destroyed).
bool remove_object(FPDF_PAGE page, FPDF_PAGEOBJECT object);

// A filled rectangle in PDF user space, opaque, no stroke, on no page yet.
FPDF_PAGEOBJECT fill_rect(const RedactBox &box, int red, int green, int blue);

}  // namespace pagora::bridge::redact
