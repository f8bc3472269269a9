// The steps the entries builder reads a page in, shared between its files:
// the engine's own characters, then the glyphs of text objects the engine
// left off its text page. Internal to text/.
#pragma once

#include "pdfium_bridge/text/entries.h"
#include "support/pdfium/types.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pagora::bridge::text {

// The axes of a glyph's advance in PDF user space.
struct Axes {
    std::array<double, 2> u{1, 0}, n{0, 1};
    double scale = 0;  // PDF length of one text space unit of advance
};

inline Axes axes_of(const std::array<double, 2> &advance) {
    Axes a;
    a.scale = std::hypot(advance[0], advance[1]);
    if (a.scale > 0) {
        a.u = {advance[0] / a.scale, advance[1] / a.scale};
        a.n = {-a.u[1], a.u[0]};
    }
    return a;
}

// (min, max) of a PDF-space box's corners projected on `axis`.
inline std::array<double, 2> span_of(const Box &b, const std::array<double, 2> &axis) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : {b[0], b[2]})
        for (double y : {b[1], b[3]}) {
            double v = x * axis[0] + y * axis[1];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return {lo, hi};
}

// The glyph's box from its origin over `length` (PDF units) along the
// advance direction, across as `loose` (the engine's box).
inline Box advance_box(const Box &loose, const std::array<double, 2> &origin, const Axes &a,
                       double length) {
    auto across = span_of(loose, a.n);
    double along = origin[0] * a.u[0] + origin[1] * a.u[1];
    Box out{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (double s : {along, along + length})
        for (double t : {across[0], across[1]}) {
            double x = s * a.u[0] + t * a.n[0];
            double y = s * a.u[1] + t * a.n[1];
            out[0] = std::min(out[0], x);
            out[1] = std::min(out[1], y);
            out[2] = std::max(out[2], x);
            out[3] = std::max(out[3], y);
        }
    return out;
}

inline Box intersect(const Box &a, const Box &b) {
    return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])};
}

// The box of the clip path an object is drawn under, its points mapped
// through `to_page` (the matrix of the forms it is drawn in): the paths'
// points' bounds, intersected; nullopt when nothing clips it.
std::optional<Box> clip_box(FPDF_PAGEOBJECT obj, const Mat &to_page);

// A Unicode value read from a glyph name stands as MuPDF reads it, a
// control code included; only a line break never reaches an entry.
inline char32_t readable(char32_t u) {
    if (u == U'\r' || u == U'\n') return U'-';
    return u;
}

// The run keys of a page's glyphs: one id per distinct key, in the order
// the keys are first met, with the engine font of each.
class RunKeys {
public:
    explicit RunKeys(Entries &out) : out_(out) {}
    // The key of a glyph matrix, with the drawn size and direction.
    int key_of(const std::string &name, FPDF_FONT font, float size, const FS_MATRIX &raw,
               double &drawn, Dir &dir);
    FPDF_FONT font(int key) const { return fonts_[static_cast<size_t>(key)]; }

private:
    Entries &out_;
    std::unordered_map<std::string, int> ids_;
    std::vector<FPDF_FONT> fonts_;
    std::string bytes_;  // reused for each new key's identity
};

// The engine's characters of the text page (`count` of them), in its
// order, with a ligature the engine spelled as its letters put back
// together. Boxes and origins stay in PDF user space; metrics and widths
// are settled later.
void read_engine_chars(FPDF_TEXTPAGE tp, int count, Entries &out, RunKeys &keys);

// Adds the glyphs of the page's text objects (`order`) the engine left off
// its text page, where they go among the entries, and marks their fonts in `uses`
// where their glyphs may not be spaces (or are read from the content).
// `rounds` tells a font whose widths MuPDF rounds, whose objects are read
// from the content. Answers the objects whose glyphs the content gave.
std::unordered_set<FPDF_PAGEOBJECT> add_left_off_glyphs(
    const DrawingOrder &order, Entries &out, RunKeys &keys, FontUses &uses, const ShowsFor &shows,
    const std::function<bool(FPDF_FONT)> &rounds = {});

// Glyphs of fonts whose ToUnicode map gives Arabic presentation forms,
// which the engine folds into base letters (one form may become two
// letters at one origin), read as the map's values from the content where
// its glyphs pair one to one with the engine's.
void restore_presentation_forms(const DrawingOrder &order, std::vector<CharEntry> &chars,
                                const std::function<const fonts::FontFacts *(FPDF_FONT)> &facts_of,
                                const ShowsFor &shows);

// The engine writes a hyphen that ends a line as its placeholder code 2,
// whether the content drew a hyphen or a soft hyphen; MuPDF keeps the soft
// hyphen U+00AD. For fonts that can give U+00AD at all, the hyphens their
// objects show, in order, tell which.
void restore_soft_hyphens(const DrawingOrder &order, std::vector<CharEntry> &chars,
                          const std::function<const fonts::FontFacts *(FPDF_FONT)> &facts_of,
                          const ShowsFor &shows);

// MuPDF shows nothing of a TJ array holding an item that is no number or
// string, and does not move its pen over it, where the engine shows the
// array as if the item were absent: the characters of the objects such
// arrays made go, and those shown after them before the text position is
// set again move back by their advance (read from where the engine started
// the object after each).
void drop_malformed_tj(const DrawingOrder &order, std::vector<CharEntry> &chars,
                       const std::vector<RunKey> &keys, const ShowsFor &shows);

}  // namespace pagora::bridge::text
