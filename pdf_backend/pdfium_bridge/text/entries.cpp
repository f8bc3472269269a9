// The entries builder: the engine's characters, the glyphs it left off,
// what the fonts' dictionaries say of them, then their boxes and the
// spaces between words as MuPDF reports them.
#include "pdfium_bridge/text/entry_steps.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/char_reads.h"
#include "pdfium_bridge/text/lines.h"
#include "pdfium_bridge/text/spaces.h"

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>
#include <tuple>

namespace pagora::bridge::text {

std::optional<Box> clip_box(FPDF_PAGEOBJECT obj, const Mat &to_page) {
    FPDF_CLIPPATH clip = FPDFPageObj_GetClipPath(obj);
    if (!clip) return std::nullopt;
    int paths = FPDFClipPath_CountPaths(clip);
    std::optional<Box> out;
    for (int p = 0; p < paths; ++p) {
        int segments = FPDFClipPath_CountPathSegments(clip, p);
        Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (int k = 0; k < segments; ++k) {
            float fx = 0, fy = 0;
            FPDF_PATHSEGMENT seg = FPDFClipPath_GetPathSegment(clip, p, k);
            if (!seg || !FPDFPathSegment_GetPoint(seg, &fx, &fy)) continue;
            auto [x, y] = apply(to_page, fx, fy);
            b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
        }
        if (!(b[0] <= b[2] && b[1] <= b[3])) continue;
        out = out ? intersect(*out, b) : b;
    }
    return out;
}

namespace {

// Whether an object's own matrix is the one its glyphs are drawn with:
// it is then drawn straight on the page, not in a form whose clip path
// the engine keeps in the form's space.
bool drawn_on_page(FPDF_PAGEOBJECT obj, const Mat &drawn) {
    FS_MATRIX own{};
    float size = 0;
    if (!FPDFPageObj_GetMatrix(obj, &own) || !FPDFTextObj_GetFontSize(obj, &size)) return false;
    // The run's matrix is turned for a negative font size.
    double turn = size < 0 ? -1.0 : 1.0;
    const double mine[6] = {own.a * turn, own.b * turn, own.c * turn, own.d * turn, own.e, own.f};
    for (int k = 0; k < 6; ++k)
        if (std::fabs(mine[k] - drawn[k]) > 1e-3 * std::max(1.0, std::fabs(drawn[k]))) return false;
    return true;
}

// The clip an object's glyphs are drawn under, in page space: its own
// clip path and that of the forms it is drawn in (a form's /BBox among
// them), which the engine keeps in the space of each form.
std::optional<Box> drawn_clip(FPDF_PAGEOBJECT obj, const Mat &glyphs, const DrawingOrder &order) {
    int place = order.place(obj);
    const DrawingOrder::Drawn *d =
        place >= 0 ? &order.objects()[static_cast<size_t>(place)] : nullptr;
    std::optional<Box> clip;
    if (d && d->placed)
        clip = clip_box(obj, d->form);
    else if (drawn_on_page(obj, glyphs))
        clip = clip_box(obj, kIdentity);
    if (!d || d->form_clip < 0) return clip;
    const Box &outer = order.clips()[static_cast<size_t>(d->form_clip)];
    return clip ? intersect(*clip, outer) : outer;
}

// MuPDF, asked to clip to the media box, leaves out a glyph drawn wholly
// outside the clip path it is drawn under.
void drop_clipped(std::vector<CharEntry> &chars, const std::vector<RunKey> &keys,
                  const DrawingOrder &order) {
    FPDF_PAGEOBJECT last = nullptr;
    std::optional<Box> clip;
    bool dropped = false;
    for (CharEntry &e : chars) {
        if (!e.object || e.key < 0) continue;
        if (e.object != last) {
            last = e.object;
            clip = drawn_clip(e.object, keys[e.key].matrix, order);
        }
        if (!clip) continue;
        const Box &c = *clip, &r = e.raw;
        if (r[2] < c[0] || r[0] > c[2] || r[3] < c[1] || r[1] > c[3]) {
            e.index = -2;  // marked for removal
            dropped = true;
        }
    }
    if (!dropped) return;
    // An engine space next to a dropped glyph was made for the gap to it:
    // it goes with it.
    for (size_t i = 0; i < chars.size(); ++i) {
        if (!chars[i].generated || chars[i].index == -2) continue;
        bool before = i > 0 && chars[i - 1].index == -2;
        bool after = i + 1 < chars.size() && chars[i + 1].index == -2;
        if (before || after) chars[i].index = -3;
    }
    for (CharEntry &e : chars)
        if (e.index == -3) e.index = -2;
    chars.erase(std::remove_if(chars.begin(), chars.end(),
                               [](const CharEntry &e) { return e.index == -2; }),
                chars.end());
}

// What each font drew, for asking its dictionary: the advances the engine
// gave its unmapped glyphs, and whether it spelled a ligature.
FontUses font_uses(const std::vector<CharEntry> &chars) {
    FontUses uses;
    FPDF_FONT use_font = nullptr;
    FontUse *use_of = nullptr;
    bool type3 = false;  // only Type 3 fonts have no base font name
    for (const CharEntry &e : chars) {
        if (!e.font) continue;
        if (e.font != use_font) {
            use_font = e.font;
            use_of = &uses[e.font];
            type3 = fonts::base_font_name_bytes(e.font).empty();
        }
        FontUse &use = *use_of;
        if (e.letters[0]) use.ligatures = true;
        if (e.code == 2 && !e.unmapped) use.line_end_hyphens = true;
        bool wanted = e.unmapped ? use.advances.size() < 64
                                 : type3 && use.mapped_advances.size() < 64 && e.code > 32;
        if (!wanted) continue;
        Axes a = axes_of(e.advance);
        if (!(a.scale > 0)) continue;
        auto along = span_of(e.raw, a.u);
        double advance = (along[1] - along[0]) / a.scale;
        if (e.unmapped)
            use.advances.emplace_back(e.code, advance);
        else
            use.mapped_advances.emplace_back(static_cast<char32_t>(e.code), advance);
    }
    return uses;
}

// The facts of the page's fonts, asked once; consecutive glyphs mostly
// share a font, so the last answer is kept.
class FactsLookup {
public:
    explicit FactsLookup(std::unordered_map<FPDF_FONT, const fonts::FontFacts *> known)
        : known_(std::move(known)) {}

    const fonts::FontFacts *operator()(FPDF_FONT f) {
        if (!f || known_.empty()) return nullptr;
        if (f != font_) {
            font_ = f;
            auto it = known_.find(f);
            found_ = it == known_.end() ? nullptr : it->second;
        }
        return found_;
    }
    // Whether one of the page's fonts has what `has` asks: a step that
    // needs such a font is skipped for a page without one.
    template <class Has>
    bool any(Has has) const {
        return std::any_of(known_.begin(), known_.end(),
                           [&](const auto &known) { return known.second && has(*known.second); });
    }

private:
    std::unordered_map<FPDF_FONT, const fonts::FontFacts *> known_;
    FPDF_FONT font_ = nullptr;
    const fonts::FontFacts *found_ = nullptr;
};

// A font not embedded whose encoding names its own glyphs may lack the
// glyph its left-out object draws (the engine's stand-in font has no such
// name): that glyph is no space, and is not reported at all.
void drop_missing_left_off(std::vector<CharEntry> &chars, const FontUses &uses,
                           FactsLookup &facts_of,
                           const std::unordered_set<FPDF_PAGEOBJECT> &shown_objects) {
    bool drop = false;
    for (const auto &[f, use] : uses)
        if (use.absent) {
            const fonts::FontFacts *ff = facts_of(f);
            drop |= ff && ff->record && !ff->record->differences.empty();
        }
    if (!drop) return;
    chars.erase(std::remove_if(chars.begin(), chars.end(),
                               [&](const CharEntry &e) {
                                   if (e.index != -1 || !e.font || shown_objects.count(e.object))
                                       return false;
                                   const fonts::FontFacts *ff = facts_of(e.font);
                                   return ff && ff->record && !ff->record->embedded &&
                                          !ff->record->differences.empty();
                               }),
                chars.end());
}

// The advances of drawn glyphs, settled from the fonts' facts or the
// engine, and the boxes over them.
class GlyphWidths {
public:
    // `on_pen` tells an object the content shows where the pen stood (no
    // text positioning since the object before); may be empty.
    GlyphWidths(FPDF_TEXTPAGE tp, FactsLookup &facts_of,
                std::function<bool(FPDF_PAGEOBJECT)> on_pen = {})
        : tp_(tp), facts_of_(facts_of), on_pen_(std::move(on_pen)) {}

    // A drawn entry's character, origin and box over its advance, PDF user
    // space; later glyphs of a Type 3 object move with the widths before.
    void settle(CharEntry &e);
    // An engine space: moved with the glyphs of the object before it.
    void shift_generated(CharEntry &e) const {
        e.origin = {e.origin.x + shift_[0], e.origin.y + shift_[1]};
        e.raw = {e.raw[0] + shift_[0], e.raw[1] + shift_[1], e.raw[2] + shift_[0],
                 e.raw[3] + shift_[1]};
    }

private:
    // The engine's width of a mapped glyph, when its box agrees: its box
    // runs to the advance unless the ink reaches further.
    std::optional<double> engine_width(const CharEntry &e, const std::array<double, 2> &origin,
                                       const Box &loose, const Axes &a);

    // Whether `e` starts on the engine's pen after the glyph before, to the
    // engine's single precision: an object its own matrix places a few
    // thousandths of a point away was not placed by the pen.
    bool continues_pen(const CharEntry &e, const Axes &a) const {
        if (!pen_ || !(a.scale > 0) || shift_ == std::array<double, 2>{0.0, 0.0}) return false;
        if (std::fabs(a.u[0] - pen_->u[0]) > 1e-6 || std::fabs(a.u[1] - pen_->u[1]) > 1e-6)
            return false;
        double dx = e.origin.x - pen_->at[0], dy = e.origin.y - pen_->at[1];
        double along = dx * a.u[0] + dy * a.u[1];
        double across = dx * a.n[0] + dy * a.n[1];
        return std::fabs(across) <= 0.002 && std::fabs(along) <= 0.002;
    }
    // Whether `e` starts a step along the pen from the glyph before (a TJ
    // array's first number moved it): the content says no text
    // positioning came between.
    bool follows_pen(const CharEntry &e, const Axes &a) const {
        // One glyph's cut is at most a thousandth of the em: the content is
        // read only for a shift of more (not on pages that set each glyph
        // on its own).
        if (!pen_ || !on_pen_ || !(std::hypot(shift_[0], shift_[1]) > 0.0015 * e.size))
            return false;
        if (std::fabs(a.u[0] - pen_->u[0]) > 1e-6 || std::fabs(a.u[1] - pen_->u[1]) > 1e-6)
            return false;
        return on_pen_(e.object);
    }

    // The glyphs of a run share its advance and up vectors: their axes
    // and length are worked out again only when the bits change.
    const Axes &axes_for(const std::array<double, 2> &advance) {
        if (!axes_known_ || std::memcmp(&advance, &axes_advance_, sizeof advance) != 0) {
            axes_known_ = true;
            axes_advance_ = advance;
            axes_ = axes_of(advance);
        }
        return axes_;
    }
    double up_length(const std::array<double, 2> &up) {
        if (!up_known_ || std::memcmp(&up, &up_, sizeof up) != 0) {
            up_known_ = true;
            up_ = up;
            up_length_ = std::hypot(up[0], up[1]);
        }
        return up_length_;
    }

    struct Pen {
        std::array<double, 2> at, u;
    };
    bool axes_known_ = false, up_known_ = false;
    std::array<double, 2> axes_advance_{}, up_{};
    Axes axes_;
    double up_length_ = 0;
    FPDF_TEXTPAGE tp_;
    FactsLookup &facts_of_;
    std::function<bool(FPDF_PAGEOBJECT)> on_pen_;
    std::optional<Pen> pen_;
    FPDF_PAGEOBJECT shifted_obj_ = nullptr;
    std::array<double, 2> shift_{0.0, 0.0};
    // One engine reading per (font, character).
    std::optional<double> engine_advance_of(FPDF_FONT font, char32_t c) {
        if (c < kTable) {
            // The glyph before was mostly of the same font.
            if (!table_ || font != table_font_) {
                auto &t = tables_[font];
                if (!t) t = std::make_unique<WidthTable>();
                table_font_ = font;
                table_ = t.get();
            }
            WidthTable &t = *table_;
            if (!t.known[c]) {
                t.known[c] = true;
                t.width[c] = engine_advance(font, c);
            }
            return t.width[c];
        }
        uint64_t wkey = (reinterpret_cast<uint64_t>(font) << 21) ^ c;
        auto cached = widths_.find(wkey);
        if (cached == widths_.end() || cached->second.first != font)
            cached =
                widths_.insert_or_assign(wkey, std::make_pair(font, engine_advance(font, c))).first;
        return cached->second.second;
    }

    // Latin characters in a table per font, the rest in a map.
    static constexpr char32_t kTable = 256;
    struct WidthTable {
        std::array<std::optional<double>, kTable> width{};
        std::bitset<kTable> known;
    };
    std::unordered_map<FPDF_FONT, std::unique_ptr<WidthTable>> tables_;
    FPDF_FONT table_font_ = nullptr;
    WidthTable *table_ = nullptr;
    std::unordered_map<uint64_t, std::pair<FPDF_FONT, std::optional<double>>> widths_;
};

void GlyphWidths::settle(CharEntry &e) {
    const fonts::FontFacts *f = facts_of_(e.font);
    if (e.unmapped && f) {
        e.c = readable(f->unicode_of(e.code));
    }
    const Axes &a = axes_for(e.advance);
    if (e.object != shifted_obj_) {
        shifted_obj_ = e.object;
        // An object shown right where the one before ended (no text
        // positioning between them) was placed by the engine after the
        // widths it cut: it keeps their shift.
        if (!continues_pen(e, a) && !follows_pen(e, a)) shift_ = {0.0, 0.0};
    }
    std::array<double, 2> origin{e.origin.x + shift_[0], e.origin.y + shift_[1]};
    Box loose{e.raw[0] + shift_[0], e.raw[1] + shift_[1], e.raw[2] + shift_[0],
              e.raw[3] + shift_[1]};
    std::optional<double> width;
    uint32_t code = e.code;
    if (f && f->type3 && !e.unmapped) {
        // A mapped Type 3 glyph: its code from the ToUnicode map.
        auto it = f->type3_codes.find(e.c);
        if (it != f->type3_codes.end()) {
            code = it->second;
            width = f->advance(code);
        }
    }
    if (f && (e.unmapped || (e.from_content && !f->type3))) width = f->advance(code);
    if (f && f->type3 && width) {
        // The engine and MuPDF keep Type 3 widths in thousandths of the em,
        // rounded and cut: later glyphs of the object move by the
        // difference.
        double engine = f->engine_advance(code).value_or(*width);
        shift_[0] += (*width - engine) * e.advance[0];
        shift_[1] += (*width - engine) * e.advance[1];
    } else if (!width && !e.unmapped) {
        width = engine_width(e, origin, loose, a);
    }
    double delta = 0.0;  // what MuPDF's width exceeds the engine's by
    if (f && f->gbk_cids && !e.unmapped && !e.from_content && a.scale > 0) {
        // MuPDF's width goes by the code's CID; the engine placed the
        // glyphs after this one with its own (its box where it gave none).
        double along_origin = origin[0] * a.u[0] + origin[1] * a.u[1];
        double engine =
            width ? *width : std::max(0.0, span_of(loose, a.u)[1] - along_origin) / a.scale;
        width = f->gbk_advance(e.c);
        delta = *width - engine;
        shift_[0] += delta * e.advance[0];
        shift_[1] += delta * e.advance[1];
    } else if (f && !f->type3 && !f->code_rounding.empty()) {
        // The engine placed the glyphs after this one with its cut width.
        if (e.unmapped || e.from_content) {
            auto it = f->code_rounding.find(e.code);
            if (it != f->code_rounding.end()) delta = it->second;
        } else if (auto it = f->unicode_rounding.find(e.c); it != f->unicode_rounding.end()) {
            delta = it->second;
            if (width) *width += delta;
        }
        shift_[0] += delta * e.advance[0];
        shift_[1] += delta * e.advance[1];
    }
    if (a.scale > 0) {
        if (!width) {
            // Unknown advance: the engine's box, started at the origin.
            double along_origin = origin[0] * a.u[0] + origin[1] * a.u[1];
            width = std::max(0.0, span_of(loose, a.u)[1] - along_origin) / a.scale;
        }
        loose = advance_box(loose, origin, a, *width * a.scale);
        e.extent = *width * a.scale;
    }
    // Where the engine's pen stands after a glyph whose font's widths are
    // known, in its own placing (Type 3 widths are kept apart: MuPDF's pen
    // goes by its own); a glyph of whole widths carries the shift of those
    // before it on to the next object.
    pen_ = std::nullopt;
    if (a.scale > 0 && width && f && !f->type3) {
        double engine_length = (*width - delta) * a.scale;
        pen_ = Pen{{e.origin.x + a.u[0] * engine_length, e.origin.y + a.u[1] * engine_length}, a.u};
    }
    e.origin = {origin[0], origin[1]};
    e.raw = loose;
    if (f && f->no_unicode) e.c = glyphs::kReplacement;
}

std::optional<double> GlyphWidths::engine_width(const CharEntry &e,
                                                const std::array<double, 2> &origin,
                                                const Box &loose, const Axes &a) {
    std::optional<double> w = engine_advance_of(e.font, e.c);
    if (!w || !(a.scale > 0)) return std::nullopt;
    double along_origin = origin[0] * a.u[0] + origin[1] * a.u[1];
    double end = span_of(loose, a.u)[1] - along_origin;
    double length = *w * a.scale;
    double tol = 0.01 + 0.001 * e.size;
    bool ink_end = false;
    if (length < end - tol) {
        double l = 0, r = 0, b = 0, t = 0;
        if (FPDFText_GetCharBox(tp_, e.index, &l, &r, &b, &t)) {
            Box tight{l + shift_[0], b + shift_[1], r + shift_[0], t + shift_[1]};
            ink_end = span_of(tight, a.u)[1] - along_origin >= end - tol;
        }
    }
    // Boxes of text at an angle or sheared are the engine's upright bounds
    // of the slanted glyph: they only bound the advance.
    double up_len = up_length(e.up);
    double skew = up_len > 0 ? (e.up[0] * a.u[0] - e.up[1] * a.u[1]) / up_len : 0;
    bool slanted = (std::fabs(a.u[0]) > 1e-6 && std::fabs(a.u[1]) > 1e-6) || std::fabs(skew) > 1e-6;
    if (length <= end + tol && (slanted || length >= end - tol || ink_end)) return w;
    return std::nullopt;
}

// Bold faked by drawing a glyph several times at a small offset: MuPDF
// keeps the first copy. Taken in drawing order, a glyph repeats the last
// glyph kept when it is the same character (in any font or size) and its
// origin lies less than a tenth of its own drawn size from that glyph's.
bool repeats(const CharEntry &kept, const CharEntry &e) {
    if (kept.c != e.c) return false;
    double dx = e.origin.x - kept.origin.x, dy = e.origin.y - kept.origin.y;
    double reach = 0.1 * std::fabs(e.size);
    return dx * dx + dy * dy < reach * reach;
}
bool drawn_glyph(const CharEntry &e) { return !e.synthesised && e.object; }

// Whether a page has a glyph that repeats one read a few entries before it.
// The engine sets a baseline's objects left to right, so a glyph that lies
// on another lies among the few read before it; a page without such a pair
// needs no drawing order. Entries are seen in order, each once its origin
// is settled, in the pass that settles them.
class RepeatScan {
public:
    void see(const CharEntry &e) {
        const bool drawn = drawn_glyph(e);
        if (drawn && !found_) {
            // The test of repeats() against each of the last few, without
            // a branch per entry: most glyphs repeat none of them.
            double reach = 0.1 * std::fabs(e.size);
            bool hit = false;
            for (size_t k = 0; k < kLookBack; ++k) {
                double dx = e.origin.x - x_[k], dy = e.origin.y - y_[k];
                hit |= (c_[k] == e.c) & (dx * dx + dy * dy < reach * reach);
            }
            found_ = hit;
        }
        // An entry not drawn is never repeated: its origin is left NaN,
        // which no distance test passes.
        c_[next_] = e.c;
        x_[next_] = drawn ? e.origin.x : NAN;
        y_[next_] = drawn ? e.origin.y : NAN;
        next_ = (next_ + 1) % kLookBack;
    }
    bool found() const { return found_; }

private:
    // The last few entries' characters and origins, apart from the
    // entries so that they stay at hand.
    static constexpr size_t kLookBack = 8;
    std::array<char32_t, kLookBack> c_{};
    std::array<double, kLookBack> x_{NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
    std::array<double, kLookBack> y_{NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
    size_t next_ = 0;
    bool found_ = false;
};

// What the settling pass saw of the page, for the steps after it.
struct Settled {
    bool ligatures_to_spell = false;  // a ligature glyph whose font maps it to letters
    RepeatScan repeats;
};

// Metrics, characters and advance boxes of every entry, then page space.
Settled settle_entries(FPDF_TEXTPAGE tp, Entries &out,
                       const std::vector<fonts::VMetrics> &key_metrics, FactsLookup &facts_of,
                       const Frame &frame, std::function<bool(FPDF_PAGEOBJECT)> on_pen) {
    Settled seen;
    GlyphWidths widths(tp, facts_of, std::move(on_pen));
    for (CharEntry &e : out.chars) {
        if (e.key >= 0) {
            e.asc = e.box_asc = key_metrics[e.key].ascender;
            e.desc = e.box_desc = key_metrics[e.key].descender;
        }
        const fonts::FontFacts *f = facts_of(e.font);
        if (f && f->box_band) {
            e.box_asc = f->box_band->ascender;
            e.box_desc = f->box_band->descender;
        }
        if (e.letters[0] && f && !f->ligature_glyphs) seen.ligatures_to_spell = true;
        if (e.generated)
            widths.shift_generated(e);
        else
            widths.settle(e);
        e.box = rect_from_pdf(e.raw, frame);
        e.origin = point_from_pdf(e.origin.x, e.origin.y, frame);
        seen.repeats.see(e);
    }
    return seen;
}

// A ligature glyph whose font maps it to its letters (a ToUnicode map that
// names no ligature character) reads as those letters, the first over the
// glyph's advance and the others without width at its end, as MuPDF reads
// it. Asked only of a page with such a glyph.
void spell_ligatures(std::vector<CharEntry> &chars, FactsLookup &facts_of) {
    std::vector<CharEntry> out;
    out.reserve(chars.size() + 16);
    for (CharEntry &e : chars) {
        const fonts::FontFacts *f = e.letters[0] ? facts_of(e.font) : nullptr;
        if (!f || f->ligature_glyphs) {
            out.push_back(std::move(e));
            continue;
        }
        std::array<char32_t, 3> letters = e.letters;
        e.letters = {};
        CharEntry first = e;
        first.c = letters[0];
        out.push_back(first);
        double end = e.extent >= 0 ? e.extent : 0.0;
        Point pen{e.origin.x + e.dir[0] * end, e.origin.y + e.dir[1] * end};
        for (size_t k = 1; k < letters.size() && letters[k]; ++k) {
            CharEntry next = e;
            next.c = letters[k];
            next.origin = pen;
            next.extent = 0;
            next.box = {pen.x, e.box.y0, pen.x, e.box.y1};
            if (std::fabs(e.dir[1]) > std::fabs(e.dir[0]))
                next.box = {e.box.x0, pen.y, e.box.x1, pen.y};
            out.push_back(std::move(next));
        }
    }
    chars = std::move(out);
}

// Drops the repeated copies of glyphs (see RepeatScan) from a page that has
// one.
void drop_repeated_glyphs(Entries &out, const DrawingOrder &order) {
    std::vector<CharEntry> &chars = out.chars;
    // Drawing order: the objects' places on the page (an object the walk
    // did not meet stays after the one read before it), and in an object
    // the pen's way along its advance. The engine's own order in an object
    // will not do: it reorders runs it reads as right to left.
    std::unordered_map<FPDF_PAGEOBJECT, std::pair<int, int>> runs;  // place, rank
    std::vector<std::tuple<int, int, double>> place(chars.size());
    std::vector<size_t> seq;
    int last_place = -1;
    for (size_t i = 0; i < chars.size(); ++i) {
        const CharEntry &e = chars[i];
        if (!drawn_glyph(e)) continue;
        auto [it, fresh] = runs.try_emplace(e.object);
        if (fresh) {
            int at = order.place(e.object);
            if (at >= 0) last_place = at;
            it->second = {last_place, static_cast<int>(runs.size())};
        }
        place[i] = {it->second.first, it->second.second,
                    e.origin.x * e.dir[0] + e.origin.y * e.dir[1]};
        seq.push_back(i);
    }
    std::stable_sort(seq.begin(), seq.end(),
                     [&](size_t a, size_t b) { return place[a] < place[b]; });
    // Marks stacked on one place (a TJ step back of a hundredth of a point)
    // keep the engine's order, which mostly holds them in the content's.
    constexpr double kSamePlace = 0.05;
    for (size_t lo = 0, hi; lo < seq.size(); lo = hi) {
        const auto &[p0, r0, a0] = place[seq[lo]];
        for (hi = lo + 1; hi < seq.size(); ++hi) {
            const auto &[p, r, a] = place[seq[hi]];
            if (p != p0 || r != r0 || a - a0 > kSamePlace) break;
        }
        if (hi - lo > 1) std::sort(seq.begin() + lo, seq.begin() + hi);
    }
    std::vector<bool> dropped(chars.size(), false);
    std::optional<size_t> kept;
    for (size_t i : seq) {
        if (kept && repeats(chars[*kept], chars[i]))
            dropped[i] = true;
        else
            kept = i;
    }
    size_t n = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (dropped[i]) continue;
        if (n != i) chars[n] = std::move(chars[i]);
        ++n;
    }
    chars.resize(n);
}

// The objects that go on along the baseline of the drawn glyph before them
// (PDF user space, as the engine reads them), by their drawing place: those
// that may start where the pen stood.
std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> pen_candidates(const std::vector<CharEntry> &chars,
                                                               const DrawingOrder &order) {
    std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> out;
    const CharEntry *before = nullptr;
    for (const CharEntry &e : chars) {
        if (e.generated || !e.object) continue;
        if (before && e.object != before->object) {
            Axes a = axes_of(e.advance), b = axes_of(before->advance);
            double dx = e.origin.x - before->origin.x, dy = e.origin.y - before->origin.y;
            int place = order.place(e.object);
            if (place >= 0 && a.scale > 0 && std::fabs(a.u[0] - b.u[0]) <= 1e-6 &&
                std::fabs(a.u[1] - b.u[1]) <= 1e-6 &&
                std::fabs(dx * a.n[0] + dy * a.n[1]) <= 0.002 && dx * a.u[0] + dy * a.u[1] > 0)
                out.emplace_back(static_cast<size_t>(place), e.object);
        }
        before = &e;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Which of the candidates the content shows where the pen stood, in one
// read of the page's content; none where the content cannot be read so.
std::unordered_set<FPDF_PAGEOBJECT> objects_on_pen(
    const std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> &candidates, const DrawingOrder &order,
    const ShowsFor &shows) {
    std::unordered_set<FPDF_PAGEOBJECT> out;
    if (candidates.empty()) return out;
    std::vector<size_t> places;
    places.reserve(candidates.size());
    for (const auto &c : candidates) places.push_back(c.first);
    auto shown = shows(order.size(), places);
    if (!shown || shown->size() != places.size()) return out;
    for (size_t k = 0; k < places.size(); ++k)
        if (!(*shown)[k].positioned) out.insert(candidates[k].second);
    return out;
}

}  // namespace

Entries read_entries(FPDF_TEXTPAGE tp, const Frame &frame, const MetricsFor &metrics,
                     const FactsFor &facts, FPDF_PAGE page, const ShowsFor &shows,
                     bool malformed_tj, std::optional<DrawingOrder> *order) {
    Entries out;
    int count = FPDFText_CountChars(tp);
    if (count <= 0 && !page) return out;
    out.chars.reserve(static_cast<size_t>(std::max(count, 0)));
    std::optional<DrawingOrder> own;
    std::optional<DrawingOrder> &order_read = order ? *order : own;
    if (!order_read) order_read.emplace(page);
    const DrawingOrder &drawn = *order_read;
    RunKeys keys(out);
    read_engine_chars(tp, count, out, keys);

    FontUses uses = font_uses(out.chars);
    // Objects left off the text page whose glyphs the content gave.
    std::unordered_set<FPDF_PAGEOBJECT> shown_objects;
    // A font whose widths MuPDF rounds (asked only of embedded fonts whose
    // objects the engine left off).
    auto rounds = [&facts](FPDF_FONT f) {
        if (!facts) return false;
        FontUses one;
        one.try_emplace(f);
        auto known = facts(one);
        auto it = known.find(f);
        return it != known.end() && it->second && !it->second->code_rounding.empty();
    };
    if (page) shown_objects = add_left_off_glyphs(drawn, out, keys, uses, shows, rounds);
    drop_clipped(out.chars, out.keys, drawn);
    if (malformed_tj) drop_malformed_tj(drawn, out.chars, out.keys, shows);

    FactsLookup facts_of(facts ? facts(uses)
                               : std::unordered_map<FPDF_FONT, const fonts::FontFacts *>{});
    drop_missing_left_off(out.chars, uses, facts_of, shown_objects);
    if (facts_of.any([](const fonts::FontFacts &f) { return !f.presentation_forms.empty(); }))
        restore_presentation_forms(
            drawn, out.chars, [&](FPDF_FONT f) { return facts_of(f); }, shows);
    if (facts_of.any([](const fonts::FontFacts &f) { return f.soft_hyphen; }))
        restore_soft_hyphens(
            drawn, out.chars, [&](FPDF_FONT f) { return facts_of(f); }, shows);

    std::vector<fonts::VMetrics> key_metrics;
    key_metrics.reserve(out.keys.size());
    for (size_t k = 0; k < out.keys.size(); ++k) {
        FPDF_FONT font = keys.font(static_cast<int>(k));
        key_metrics.push_back(metrics(out.keys[k], static_cast<int>(k), font, facts_of(font)));
    }
    // Where the fonts' widths are cut by the engine and rounded by MuPDF,
    // the difference goes on along the pen into the next object unless
    // the text position was set: only the content tells, read once when
    // first asked.
    std::optional<std::unordered_set<FPDF_PAGEOBJECT>> on_pen;
    std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> candidates;
    std::function<bool(FPDF_PAGEOBJECT)> asks_pen;
    if (shows && facts_of.any([](const fonts::FontFacts &f) { return !f.code_rounding.empty(); }))
        candidates = pen_candidates(out.chars, drawn);
    if (!candidates.empty())
        asks_pen = [&](FPDF_PAGEOBJECT obj) {
            if (!on_pen) on_pen = objects_on_pen(candidates, drawn, shows);
            return on_pen->count(obj) > 0;
        };
    Settled settled = settle_entries(tp, out, key_metrics, facts_of, frame, std::move(asks_pen));
    if (settled.ligatures_to_spell) {
        spell_ligatures(out.chars, facts_of);
        settled.repeats = RepeatScan();
        for (const CharEntry &e : out.chars) settled.repeats.see(e);
    }
    if (settled.repeats.found()) drop_repeated_glyphs(out, drawn);
    place_spaces(out.chars, frame);
    return out;
}

}  // namespace pagora::bridge::text
