/*
 * Decides what redaction boxes take on an engine page. Whole objects of one type are tested by
 * their bounds, and objects inside forms are only counted, with their bounds mapped through each
 * enclosing form's matrix. Text is planned per character on a fresh text page. Each own text
 * object becomes doomed, partial (its surviving characters, with their places and glyph numbers)
 * or nested, and own objects the text page leaves out are judged separately. A character is judged
 * by the MuPDF measurement when one is known, otherwise by strict overlap of the engine's ink box.
 */
#include "pdfium_bridge/redact/hits.h"
#include "form_scrub/geometry.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

namespace pagora::bridge::redact {

namespace {

// PDF matrix order: a point maps to (a x + c y + e, b x + d y + f).
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// `first` applied before `second`.
Affine concat(const Affine &m, const Affine &n) {
    // m is applied first, then n. Example: m translates by e = 10 and n scales by a = 2, so the
    // result has e = 20 and maps 0 to 20.
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
            m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

Affine matrix_of(FPDF_PAGEOBJECT obj) {
    FS_MATRIX m;
    // When the engine reports no matrix, the identity is used.
    if (!FPDFPageObj_GetMatrix(obj, &m)) return {};
    return {m.a, m.b, m.c, m.d, m.e, m.f};
}

// The object's bounds mapped through `to_page` (the enclosing forms).
std::optional<std::array<double, 4>> bounds(FPDF_PAGEOBJECT obj, const Affine &to_page) {
    float l, b, r, t;
    if (!FPDFPageObj_GetBounds(obj, &l, &b, &r, &t)) return std::nullopt;
    // All four corners are mapped because under a rotation or skew the upright bounds of the
    // result come from any of them. The ±1e300 starting values are replaced by the first corner.
    double xs[4] = {l, r, r, l}, ys[4] = {b, b, t, t};
    std::array<double, 4> out{1e300, 1e300, -1e300, -1e300};
    for (int i = 0; i < 4; ++i) {
        double x = to_page.a * xs[i] + to_page.c * ys[i] + to_page.e;
        double y = to_page.b * xs[i] + to_page.d * ys[i] + to_page.f;
        out[0] = std::min(out[0], x);
        out[1] = std::min(out[1], y);
        out[2] = std::max(out[2], x);
        out[3] = std::max(out[3], y);
    }
    return out;
}

// Every object nested in `form`, with the matrix from its space to the page.
template <typename Visit>
void walk_form(FPDF_PAGEOBJECT form, const Affine &to_page, int depth, const Visit &visit) {
    if (depth >= kMaxFormDepth) return;
    // Children's bounds are taken in the form's space, so the form's own matrix is applied before
    // the matrices of the forms enclosing it.
    Affine inner = concat(matrix_of(form), to_page);
    int count = FPDFFormObj_CountObjects(form);
    for (int i = 0; i < count; ++i) {
        FPDF_PAGEOBJECT child = FPDFFormObj_GetObject(form, static_cast<unsigned long>(i));
        if (!child) continue;
        // A child is visited before its own contents, so a nested form can be judged itself and
        // then walked.
        visit(child, inner);
        if (FPDFPageObj_GetType(child) == kObjectForm) walk_form(child, inner, depth + 1, visit);
    }
}

}  // namespace

// Null objects are dropped, so a position in this vector need not equal the engine's object index.
std::vector<FPDF_PAGEOBJECT> page_objects(FPDF_PAGE page) {
    std::vector<FPDF_PAGEOBJECT> out;
    int count = FPDFPage_CountObjects(page);
    for (int i = 0; i < count; ++i)
        if (FPDF_PAGEOBJECT o = FPDFPage_GetObject(page, i)) out.push_back(o);
    return out;
}

// Comparisons are strict, so touching edges do not count. Example: an object with r = 10 against a
// box with left = 10 is no hit.
bool overlaps(double l, double b, double r, double t, const Boxes &boxes) {
    for (const RedactBox &x : boxes)
        if (r > x.left && l < x.right && t > x.bottom && b < x.top) return true;
    return false;
}

namespace {

// The boxes as the stream rewrite's rule takes them, converted once a page.
std::vector<form_scrub::Rect> as_rects(const Boxes &boxes) {
    std::vector<form_scrub::Rect> rects;
    rects.reserve(boxes.size());
    for (const RedactBox &x : boxes) rects.push_back({x.left, x.bottom, x.right, x.top});
    return rects;
}

bool measured_hit(const MeasuredGlyph &glyph, const std::vector<form_scrub::Rect> &rects) {
    return form_scrub::hits_core(glyph.matrix, 1.0, glyph.ascender, glyph.descender, rects);
}

}  // namespace

// Edges count as inside. Example: (0, 0, 10, 10) is inside a box (0, 0, 10, 10).
bool inside_one(double l, double b, double r, double t, const Boxes &boxes) {
    for (const RedactBox &x : boxes)
        if (x.left <= l && x.bottom <= b && x.right >= r && x.top >= t) return true;
    return false;
}

Hits object_hits(FPDF_PAGE page, const Boxes &boxes, int type, Rule rule) {
    Hits hits;
    auto hit = [&](FPDF_PAGEOBJECT obj, const Affine &to_page) {
        // The type filter sits in the test rather than in the walk, so every child of a form is
        // visited but only children of `type` are counted.
        if (FPDFPageObj_GetType(obj) != type) return false;
        auto box = bounds(obj, to_page);
        if (!box) return false;
        auto [l, b, r, t] = *box;
        return rule == Rule::Covered ? inside_one(l, b, r, t, boxes) : overlaps(l, b, r, t, boxes);
    };
    for (FPDF_PAGEOBJECT obj : page_objects(page)) {
        // A form object can both be collected as an own hit (when `type` is kObjectForm) and then
        // have its contents walked and counted.
        if (hit(obj, Affine{})) hits.own.push_back(obj);
        if (FPDFPageObj_GetType(obj) == kObjectForm)
            walk_form(obj, Affine{}, 0, [&](FPDF_PAGEOBJECT child, const Affine &m) {
                if (hit(child, m)) ++hits.nested;
            });
    }
    return hits;
}

bool form_has_text(FPDF_PAGEOBJECT form, int depth) {
    int count = FPDFFormObj_CountObjects(form);
    for (int i = 0; i < count; ++i) {
        FPDF_PAGEOBJECT child = FPDFFormObj_GetObject(form, static_cast<unsigned long>(i));
        if (!child) continue;
        int type = FPDFPageObj_GetType(child);
        if (type == kObjectText) return true;
        // The top form is depth 0; forms nested more than eight levels below it are not searched.
        if (type == kObjectForm && depth < 8 && form_has_text(child, depth + 1)) return true;
    }
    return false;
}

bool page_has_form_text(FPDF_PAGE page) {
    for (FPDF_PAGEOBJECT obj : page_objects(page))
        if (FPDFPageObj_GetType(obj) == kObjectForm && form_has_text(obj)) return true;
    return false;
}

namespace {

// The origins and boxes of one glyph's characters are the same numbers.
constexpr double kSamePlace = 1e-3;

// Closes the text page on every exit from plan_text, including the throws.
struct TextPageOwner {
    FPDF_TEXTPAGE text;
    ~TextPageOwner() {
        if (text) FPDFText_ClosePage(text);
    }
};

bool glyph_hit(FPDF_TEXTPAGE text, int index, const Boxes &boxes) {
    double l, r, b, t;
    // The engine returns the box in the order left, right, bottom, top, hence the order of the
    // locals.
    if (!FPDFText_GetCharBox(text, index, &l, &r, &b, &t)) return false;
    return overlaps(l, b, r, t, boxes);
}

// Where the engine puts a character: its origin and its box.
std::optional<std::array<double, 6>> engine_place(FPDF_TEXTPAGE text, int index) {
    // Layout: [0] and [1] are the origin x and y, [2] to [5] are left, right, bottom and top.
    std::array<double, 6> at;
    if (!FPDFText_GetCharOrigin(text, index, &at[0], &at[1]) ||
        !FPDFText_GetCharBox(text, index, &at[2], &at[3], &at[4], &at[5]))
        return std::nullopt;
    return at;
}

bool same_place(const std::optional<std::array<double, 6>> &a,
                const std::optional<std::array<double, 6>> &b) {
    // A character whose place cannot be read never matches, so it never inherits a measurement or
    // joins a glyph.
    if (!a || !b) return false;
    for (size_t k = 0; k < a->size(); ++k)
        if (std::fabs((*a)[k] - (*b)[k]) > kSamePlace) return false;
    return true;
}

// The hit characters of one object's `indices`.
std::set<int> object_glyph_hits(FPDF_TEXTPAGE text, const std::vector<int> &indices,
                                const Boxes &boxes, const std::vector<form_scrub::Rect> &rects,
                                const MeasuredGlyphs &measured) {
    std::set<int> hits;
    const MeasuredGlyph *last = nullptr;
    int last_index = -1;
    for (int i : indices) {
        // Generated characters neither count nor reset `last`, so a glyph's chain survives one
        // placed between its characters.
        if (FPDFText_IsGenerated(text, i) == 1) continue;
        auto found = measured.find(i);
        const MeasuredGlyph *glyph = found == measured.end() ? nullptr : &found->second;
        // The engine reads one glyph's several characters on the glyph's
        // own place; the reading keeps the glyph under its first. Places
        // are read only for a character the reading does not measure.
        if (!glyph && last && same_place(engine_place(text, i), engine_place(text, last_index)))
            glyph = last;
        if (glyph ? measured_hit(*glyph, rects) : glyph_hit(text, i, boxes)) hits.insert(i);
        last = glyph;
        last_index = i;
    }
    return hits;
}

// Own text objects the text page left out: each goes whole when every glyph
// of it that shows is under a box, and marks the plan when only some are.
void plan_left_out(FPDF_PAGE page, const Boxes &boxes, const std::vector<form_scrub::Rect> &rects,
                   const std::map<FPDF_PAGEOBJECT, std::vector<int>> &held,
                   const std::vector<ReadGlyph> &left_off, TextPlan &plan) {
    std::map<FPDF_PAGEOBJECT, std::vector<const ReadGlyph *>> read;
    for (const ReadGlyph &g : left_off) read[g.object].push_back(&g);
    for (FPDF_PAGEOBJECT obj : page_objects(page)) {
        if (held.count(obj) || FPDFPageObj_GetType(obj) != kObjectText) continue;
        bool hit = false, kept = false;
        if (auto it = read.find(obj); it != read.end()) {
            for (const ReadGlyph *g : it->second) {
                bool under = g->measured ? measured_hit(*g->measured, rects)
                                         : overlaps(g->left, g->bottom, g->right, g->top, boxes);
                hit |= under;
                // Spaces left uncovered do not keep an object, so one whose only uncovered glyphs
                // are spaces goes whole.
                kept |= !under && !g->space;
            }
        } else {
            // Unread: by its bounds, which a glyph without ink shrinks to
            // its origin.
            float l, b, r, t;
            // An object with no bounds is neither removed nor marked.
            if (!FPDFPageObj_GetBounds(obj, &l, &b, &r, &t)) continue;
            bool inside = inside_one(l, b, r, t, boxes);
            hit = inside || overlaps(l, b, r, t, boxes);
            // Wholly inside one box means doomed; merely overlapping means only the stream rewrite
            // can handle it.
            kept = !inside;
        }
        if (!hit) continue;
        if (kept)
            plan.hidden_partial = true;
        else
            plan.doomed.push_back(obj);
    }
}

}  // namespace

TextPlan plan_text(FPDF_PAGE page, const Boxes &boxes, const std::vector<ReadGlyph> &left_off,
                   const MeasuredGlyphs &measured) {
    TextPlan plan;
    TextPageOwner owner{FPDFText_LoadPage(page)};
    if (!owner.text) throw std::runtime_error("PDFium backend: FPDFText_LoadPage() failed.");
    int count = FPDFText_CountChars(owner.text);
    std::set<FPDF_PAGEOBJECT> own;
    for (FPDF_PAGEOBJECT o : page_objects(page)) own.insert(o);
    // Groups in the order their first character is met.
    std::vector<FPDF_PAGEOBJECT> order;
    std::map<FPDF_PAGEOBJECT, std::vector<int>> groups;
    for (int i = 0; i < count; ++i) {
        FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(owner.text, i);
        auto [it, fresh] = groups.try_emplace(obj);
        if (fresh) order.push_back(obj);
        it->second.push_back(i);
    }
    const std::vector<form_scrub::Rect> rects = as_rects(boxes);
    // Left-out objects are planned first, so they precede the text page's objects in `doomed`.
    plan_left_out(page, boxes, rects, groups, left_off, plan);
    for (FPDF_PAGEOBJECT obj : order) {
        const std::vector<int> &indices = groups[obj];
        std::set<int> hits;
        if (obj) hits = object_glyph_hits(owner.text, indices, boxes, rects, measured);
        if (hits.empty()) continue;
        // A hit object that is not among the page's own objects lies inside a form and can only be
        // counted.
        if (!own.count(obj)) {
            ++plan.nested;
            continue;
        }
        PartialObject partial{obj, {}, {}};
        std::set<int> consumed;
        for (size_t k = 0; k < indices.size(); ++k) {
            int i = indices[k];
            if (hits.count(i) || consumed.count(i) || FPDFText_IsGenerated(owner.text, i) == 1)
                continue;
            unsigned code = FPDFText_GetUnicode(owner.text, i);
            // Both 0 and U+FFFD mean the engine has no mapping; such a survivor cannot be redrawn,
            // so the whole page plan fails.
            if (code == 0 || code == 0xFFFD)
                throw NoUnicode("a surviving glyph has no Unicode mapping");
            Survivor s;
            s.index = i;
            s.code = code;
            if (code >= 0xD800 && code <= 0xDBFF) {
                // The low half is read whether or not it is itself hit.
                bool next_in_group = k + 1 < indices.size() && indices[k + 1] == i + 1;
                unsigned low = next_in_group ? FPDFText_GetUnicode(owner.text, i + 1) : 0;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    s.code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    consumed.insert(i + 1);
                }
            }
            // The return value is ignored; on failure x and y keep their default of 0.
            FPDFText_GetCharOrigin(owner.text, i, &s.x, &s.y);
            double l, r, b, t;
            if (FPDFText_GetCharBox(owner.text, i, &l, &r, &b, &t)) {
                s.has_box = true;
                s.left = l, s.bottom = b, s.right = r, s.top = t;
            }
            partial.survivors.push_back(s);
        }
        // No surviving character means every drawn character was hit, so the object goes whole.
        if (partial.survivors.empty()) {
            plan.doomed.push_back(obj);
            continue;
        }
        // The engine reads one glyph's several characters all with the
        // glyph's own origin and box; the next glyph starts where they
        // change (a glyph without advance shares its origin with the next
        // one, never its box).
        std::map<int, int> glyph_of;
        // `last` starts empty, so the first character always opens glyph 0 and back() never meets
        // an empty vector.
        std::optional<std::array<double, 6>> last;
        for (int i : indices) {
            if (FPDFText_IsGenerated(owner.text, i) == 1) continue;
            auto at = engine_place(owner.text, i);
            // Example: a "fi" ligature whose two characters share origin and box adds one entry of
            // 2.
            if (!same_place(at, last)) partial.glyph_chars.push_back(0);
            ++partial.glyph_chars.back();
            glyph_of[i] = static_cast<int>(partial.glyph_chars.size()) - 1;
            last = at;
        }
        // Each survivor's index is a non-generated member of `indices`, so glyph_of holds it.
        for (Survivor &s : partial.survivors) s.glyph = glyph_of[s.index];
        plan.partial.push_back(std::move(partial));
    }
    return plan;
}

bool remove_object(FPDF_PAGE page, FPDF_PAGEOBJECT object) {
    // The object is destroyed only once the page has let it go; otherwise the page still owns it.
    if (!FPDFPage_RemoveObject(page, object)) return false;
    FPDFPageObj_Destroy(object);
    return true;
}

FPDF_PAGEOBJECT fill_rect(const RedactBox &box, int red, int green, int blue) {
    FPDF_PAGEOBJECT path = FPDFPageObj_CreateNewRect(
        static_cast<float>(box.left), static_cast<float>(box.bottom),
        static_cast<float>(box.right - box.left), static_cast<float>(box.top - box.bottom));
    if (!path) throw std::runtime_error("PDFium backend: FPDFPageObj_CreateNewPath() failed.");
    // No stroke (0); the fill alone draws the box.
    if (!FPDFPath_SetDrawMode(path, 1 /* alternate */, 0)) {
        FPDFPageObj_Destroy(path);
        throw std::runtime_error("PDFium backend: FPDFPath_SetDrawMode() failed.");
    }
    // Alpha 255 makes the fill opaque.
    FPDFPageObj_SetFillColor(path, static_cast<unsigned>(red), static_cast<unsigned>(green),
                             static_cast<unsigned>(blue), 255);
    return path;
}

}  // namespace pagora::bridge::redact
