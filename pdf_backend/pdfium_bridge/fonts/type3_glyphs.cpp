/*
 * Bounds what a Type 3 glyph procedure paints by scanning its operators with a small graphics
 * state: the matrix, line width, join, miter limit and clip. Path points are taken through the
 * matrix into a running box. Each fill, stroke, image, form or shading adds its clipped box to the
 * glyph's box. When nothing paints, the d1 box stands instead.
 */
#include "pdfium_bridge/fonts/type3_glyphs.h"

#include "support/content_scan.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pagora::bridge::fonts {

namespace {

using Mat = std::array<double, 6>;

// A box of zero width or height has no area.
bool has_area(const GlyphBox &b) { return b[0] < b[2] && b[1] < b[3]; }

void include(std::optional<GlyphBox> &into, const GlyphBox &b) {
    if (!has_area(b)) return;  // as MuPDF's union, which passes over empty boxes
    if (!into) {
        into = b;
        return;
    }
    GlyphBox &u = *into;
    u = {std::min(u[0], b[0]), std::min(u[1], b[1]), std::max(u[2], b[2]), std::max(u[3], b[3])};
}

// The defaults are PDF's initial graphics state; operators that stack_.step handles, and that then
// return, go no further.
struct State {
    Mat ctm{1, 0, 0, 1, 0, 0};
    double line_width = 1;
    int join = 0;  // miter
    double miter_limit = 10;
    std::optional<GlyphBox> clip;  // none: unclipped
};

class Bounder {
public:
    explicit Bounder(const XObjectBox &xobjects) : xobjects_(xobjects) {}

    void op(std::string_view op, const std::vector<content::Operand> &a) {
        if (stack_.step(op, gs_)) return;
        // The last n operands, as an interpreter pops them: all finite numbers.
        size_t base = 0;
        // Only the last n operands are read, so "1 2 3 4 5 6 7 cm" uses 2 to 7; a non-number or
        // non-finite value among them drops the whole operator.
        auto at = [&](size_t n) {
            if (a.size() < n) return false;
            base = a.size() - n;
            for (size_t i = base; i < a.size(); ++i) {
                auto v = a[i].number();
                if (!v || !std::isfinite(*v)) return false;
            }
            return true;
        };
        auto num = [&](size_t i) { return *a[i].number(); };
        if (op == "d1") {
            if (!at(6)) return;
            GlyphBox b{
                std::min(num(base + 2), num(base + 4)), std::min(num(base + 3), num(base + 5)),
                std::max(num(base + 2), num(base + 4)), std::max(num(base + 3), num(base + 5))};
            // The d1 box is kept untransformed and only if it has area.
            if (has_area(b)) d1_ = b;
        } else if (op == "cm") {
            if (!at(6)) return;
            Mat m{num(base),     num(base + 1), num(base + 2),
                  num(base + 3), num(base + 4), num(base + 5)};
            const Mat &c = gs_.ctm;
            // The new matrix is the operand times the current one: a scale of 2 followed by a
            // translation of 5 in x puts the translation at 10.
            gs_.ctm = {m[0] * c[0] + m[1] * c[2],        m[0] * c[1] + m[1] * c[3],
                       m[2] * c[0] + m[3] * c[2],        m[2] * c[1] + m[3] * c[3],
                       m[4] * c[0] + m[5] * c[2] + c[4], m[4] * c[1] + m[5] * c[3] + c[5]};
        } else if (op == "w") {
            if (at(1)) gs_.line_width = std::fabs(num(base));
        } else if (op == "j") {
            if (at(1)) gs_.join = static_cast<int>(num(base));
        } else if (op == "M") {
            if (at(1)) gs_.miter_limit = num(base);
        } else if (op == "m") {
            if (!at(2)) return;
            segments_ = 0;
            point(num(base), num(base + 1));
        } else if (op == "l" || op == "c" || op == "v" || op == "y") {
            size_t n = op == "l" ? 2 : op == "c" ? 6 : 4;
            if (!at(n)) return;
            // Control points enter the box as well as end points, so a curve is bounded by its
            // hull.
            for (size_t i = 0; i < n; i += 2) point(num(base + i), num(base + i + 1));
            // A join needs two segments in one subpath.
            if (++segments_ >= 2) joined_ = true;
        } else if (op == "re") {
            if (!at(4)) return;
            double x = num(base), y = num(base + 1), w = num(base + 2), h = num(base + 3);
            point(x, y);
            point(x + w, y);
            point(x + w, y + h);
            point(x, y + h);
            // A rectangle starts a subpath of its own and does not mark the path as joined.
            segments_ = 0;
        } else if (op == "W" || op == "W*") {
            clipping_ = true;
        } else if (op == "f" || op == "F" || op == "f*") {
            end_path(false, true);
        } else if (op == "S" || op == "s" || op == "B" || op == "B*" || op == "b" || op == "b*") {
            end_path(true, true);
        } else if (op == "n") {
            end_path(false, false);
        } else if (op == "BI") {
            paint_through({0, 0, 1, 1});
        } else if (op == "Do") {
            if (a.empty() || a.back().kind != content::Operand::Kind::Name || !xobjects_) return;
            if (auto box = xobjects_(a.back().bytes())) paint_through(*box);
        } else if (op == "sh") {
            // A shading fills the clip: bounded only by one.
            if (gs_.clip) paint(*gs_.clip);
        }
    }

    // Once anything has painted, d1 is ignored even when the clip has emptied the box, and the
    // result is then nullopt.
    std::optional<GlyphBox> result() const { return painted_ ? box_ : d1_; }

private:
    void point(double x, double y) {
        const Mat &m = gs_.ctm;
        double px = m[0] * x + m[2] * y + m[4], py = m[1] * x + m[3] * y + m[5];
        if (!path_) {
            path_ = GlyphBox{px, py, px, py};
            return;
        }
        GlyphBox &p = *path_;
        p = {std::min(p[0], px), std::min(p[1], py), std::max(p[2], px), std::max(p[3], py)};
    }

    void end_path(bool stroke, bool fill_or_stroke) {
        if (path_ && fill_or_stroke) {
            GlyphBox b = *path_;
            if (stroke) {
                const Mat &m = gs_.ctm;
                // Half the line width, or the full miter limit for a mitred join, scaled by the
                // largest linear entry of the matrix, with width 0 counting as 1. Width 2 under a
                // scale of 3 gives 3 for a round join and 60 for a mitred one at limit 10.
                double expand = gs_.line_width == 0 ? 1.0 : gs_.line_width;
                expand *=
                    std::max({std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2]), std::fabs(m[3])});
                bool mitred = gs_.join == 0 && gs_.miter_limit > 1 && joined_;
                expand *= mitred ? gs_.miter_limit : 0.5;
                b = {b[0] - expand, b[1] - expand, b[2] + expand, b[3] + expand};
            }
            paint(b);
        }
        // A clip takes the path's own bounds, after the painting.
        if (clipping_) {
            // W with no path clips to an empty box, so every later paint comes out without area
            // and is dropped.
            GlyphBox c = path_.value_or(GlyphBox{0, 0, 0, 0});
            if (gs_.clip) {
                const GlyphBox &o = *gs_.clip;
                c = {std::max(c[0], o[0]), std::max(c[1], o[1]), std::min(c[2], o[2]),
                     std::min(c[3], o[3])};
            }
            gs_.clip = c;
        }
        // Each painting operator ends the path: its clip request, its segment count and its join
        // flag are reset.
        path_.reset();
        segments_ = 0;
        joined_ = false;
        clipping_ = false;
    }

    // A box in the current user space (an image's unit square, a form's box).
    void paint_through(const GlyphBox &b) {
        // The path under construction is saved and restored, so an image or form met between path
        // operators leaves it untouched.
        std::optional<GlyphBox> saved = path_;
        path_.reset();
        point(b[0], b[1]);
        point(b[2], b[1]);
        point(b[2], b[3]);
        point(b[0], b[3]);
        GlyphBox through = *path_;
        path_ = saved;
        paint(through);
    }

    void paint(GlyphBox b) {
        // Painting counts even when the clip removes the whole box.
        painted_ = true;
        if (gs_.clip) {
            const GlyphBox &c = *gs_.clip;
            b = {std::max(b[0], c[0]), std::max(b[1], c[1]), std::min(b[2], c[2]),
                 std::min(b[3], c[3])};
        }
        include(box_, b);
    }

    // Held by reference: the bounder must not outlive the callback it was given, which
    // type3_glyph_box ensures by keeping both within one call.
    const XObjectBox &xobjects_;
    State gs_;
    content::StateStack<State> stack_;
    std::optional<GlyphBox> path_;  // the path being built, through the matrix
    int segments_ = 0;              // of its current subpath
    bool joined_ = false;           // some subpath joins two segments
    bool clipping_ = false;         // W or W* waits for the painting operator
    bool painted_ = false;
    std::optional<GlyphBox> box_;
    std::optional<GlyphBox> d1_;
};

}  // namespace

std::optional<GlyphBox> type3_glyph_box(std::string_view procedure, const XObjectBox &xobjects) {
    Bounder bounder(xobjects);
    // What reads before any damage counts, as it is drawn.
    content::scan_operators(
        procedure,
        [&](std::string_view op, const std::vector<content::Operand> &a) { bounder.op(op, a); });
    return bounder.result();
}

}  // namespace pagora::bridge::fonts
