// The glyphs of text objects the engine leaves off its text page: white
// space as a rule (a lone space has no width; a run of spaces after a space
// repeats it), which MuPDF reports all the same. They are read as spaces,
// or as the codes the page's content shows where a glyph may be no plain
// space, and put among the engine's entries where they belong on the line.
#include "pdfium_bridge/text/entry_steps.h"
#include "support/pdfium/edit.h"

#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/char_reads.h"

#include <optional>

namespace pagora::bridge::text {

namespace {

// How many glyphs a run of spaces `step` apart holds whose first and last
// origins lie `length` apart: 1 + whole steps, up to 64; 0 when the length
// is no whole number of steps.
int spaces_spanned(double length, double step, double size) {
    if (!(step > 0)) return 0;
    double steps = std::round(length / step);
    if (steps < 1 || steps > 63 || std::fabs(length - steps * step) > 0.001 * size) return 0;
    return 1 + static_cast<int>(steps);
}

// A text object the engine left off its text page: one whose glyphs have
// no width on the page (a lone space) or that repeats the space before it.
// MuPDF reports its glyphs all the same.
struct AbsentText {
    FPDF_PAGEOBJECT object = nullptr;
    Mat matrix{};        // its glyph matrix on the page
    Box bounds{};        // its bounds on the page
    size_t at = 0;       // the entries it follows
    size_t ordinal = 0;  // among all the page's text objects, in drawing order
    // Whether the text page holds the objects drawn before and after it
    // next to each other (the engine keeps drawing order there).
    bool in_order = false;
};

// The entries each text object on the text page spans, [first, last), by
// the object's place in drawing order (objects the walk did not meet are
// asked for by no one).
class ObjectSpans {
public:
    ObjectSpans(const std::vector<CharEntry> &chars, const DrawingOrder &order)
        : spans_(order.size(), {kNone, kNone}) {
        std::pair<size_t, size_t> *run = nullptr;
        FPDF_PAGEOBJECT run_object = nullptr;
        for (size_t i = 0; i < chars.size(); ++i) {
            const CharEntry &e = chars[i];
            if (!e.object) continue;
            if (e.object != run_object) {
                run_object = e.object;
                int place = order.place(e.object);
                run = place < 0 ? nullptr : &spans_[static_cast<size_t>(place)];
                if (run && run->first == kNone) run->first = i;
            }
            if (run) run->second = i + 1;
        }
    }
    // The span of the object at `place`; null for none.
    const std::pair<size_t, size_t> *of(int place) const {
        if (place < 0 || spans_[static_cast<size_t>(place)].first == kNone) return nullptr;
        return &spans_[static_cast<size_t>(place)];
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    std::vector<std::pair<size_t, size_t>> spans_;
};

// The page's text objects in drawing order (into forms, whose matrices
// apply), those the text page lacks with the place their glyphs go: after
// the entries of the last object before them that it holds.
void find_absent_text(const DrawingOrder &order, const ObjectSpans &spans,
                      const std::vector<CharEntry> &chars, std::vector<AbsentText> &absent) {
    size_t at = 0;
    size_t waiting = 0;  // absent objects before it wait for the next held one
    // The engine's own spaces between two held objects do not break their
    // order: it makes one up for the gap a left-off space leaves.
    auto made_up_until = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (!chars[i].generated) return false;
        return from <= to;
    };
    const auto &objects = order.objects();
    for (size_t ordinal = 0; ordinal < objects.size(); ++ordinal) {
        const DrawingOrder::Drawn &d = objects[ordinal];
        FPDF_PAGEOBJECT obj = d.object;
        if (const std::pair<size_t, size_t> *known = spans.of(order.place(obj))) {
            for (; waiting < absent.size(); ++waiting)
                absent[waiting].in_order = made_up_until(absent[waiting].at, known->first);
            at = known->second;
            continue;
        }
        if (!d.placed) continue;
        FS_MATRIX m{};
        float l = 0, b = 0, r = 0, t = 0;
        if (!FPDFPageObj_GetMatrix(obj, &m) || !FPDFPageObj_GetBounds(obj, &l, &b, &r, &t))
            continue;
        AbsentText a;
        a.object = obj;
        a.matrix = compose({m.a, m.b, m.c, m.d, m.e, m.f}, d.form);
        a.bounds = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (double x : {double(l), double(r)})
            for (double y : {double(b), double(t)}) {
                auto p = apply(d.form, x, y);
                a.bounds = {std::min(a.bounds[0], p[0]), std::min(a.bounds[1], p[1]),
                            std::max(a.bounds[2], p[0]), std::max(a.bounds[3], p[1])};
            }
        a.at = at;
        a.ordinal = ordinal;
        absent.push_back(a);
    }
    for (; waiting < absent.size(); ++waiting) absent[waiting].in_order = true;
}

// Whether a left-off object starts where the last glyph of the object drawn
// before it ends (its box runs to its advance): the engine's pen went on
// into it, and the shift of the widths before can go on past it.
bool continues_pen(const AbsentText &a, const std::vector<CharEntry> &chars) {
    if (a.at == 0 || a.at > chars.size()) return false;
    const CharEntry &before = chars[a.at - 1];
    if (before.generated || before.object == a.object) return false;
    Axes ax = axes_of(before.advance);
    if (!(ax.scale > 0)) return false;
    double end = span_of(before.raw, ax.u)[1];
    double start = a.matrix[4] * ax.u[0] + a.matrix[5] * ax.u[1];
    double across =
        (a.matrix[4] - before.origin.x) * ax.n[0] + (a.matrix[5] - before.origin.y) * ax.n[1];
    return std::fabs(start - end) <= 0.002 && std::fabs(across) <= 0.002;
}

// Whether the content must be read: where a glyph left off may be no plain
// space, in a font the document does not embed, one without a width for
// the space code or one whose glyphs the engine cannot map (the glyph it
// took for a space is some code of the font, as wide as /W makes that
// code), or where an object's bounds are not a whole number of space
// advances long (spacing the bounds do not tell); or where an object the
// pen goes through is in a font whose widths MuPDF rounds (the glyphs
// after it are placed with its glyphs' widths).
bool needs_content(const std::vector<AbsentText> &absent, const std::vector<CharEntry> &chars,
                   const std::unordered_set<FPDF_FONT> &unmapped_fonts,
                   const std::function<bool(FPDF_FONT)> &rounds) {
    std::unordered_map<FPDF_FONT, bool> rounding;
    for (const AbsentText &a : absent) {
        FPDF_FONT f = FPDFTextObj_GetFont(a.object);
        if (!f) continue;
        auto space = engine_advance(f, 32);
        if (!fonts::is_embedded(f) || !space || unmapped_fonts.count(f)) return true;
        if (rounds && continues_pen(a, chars)) {
            auto known = rounding.find(f);
            if (known == rounding.end()) known = rounding.emplace(f, rounds(f)).first;
            if (known->second) return true;
        }
        // Several glyphs whose bounds are not whole space advances long.
        float size = 0;
        if (!FPDFTextObj_GetFontSize(a.object, &size) || !(size > 0)) continue;
        Axes ax = axes_of({double(size) * a.matrix[0], double(size) * a.matrix[1]});
        auto reach = span_of(a.bounds, ax.u);
        double length = reach[1] - reach[0];
        if (length > 1e-3 && !spaces_spanned(length, *space * ax.scale, double(size))) return true;
    }
    return false;
}

// Where a run of left-off glyphs goes: after the object drawn before them
// where the text page keeps drawing order there; else next to the entry on
// their line that ends where they start (or starts where they end), as the
// engine orders a line's objects its own way.
class Placement {
public:
    explicit Placement(const std::vector<CharEntry> &chars) : chars_(chars) {}

    // The place among the entries of a run from `first` to `last`
    // (origins) of an object: `fit_advance` is the last glyph's advance for
    // the fit after the object before, `advance` the one for the search.
    size_t place(const AbsentText &a, const Point &first, const Point &last, double fit_advance,
                 double advance, const Axes &ax, double em) {
        size_t at = std::min(a.at, chars_.size());
        bool here = a.in_order || (at > 0 && fit(at - 1, first, last, fit_advance, ax, em, true));
        if (!here) at = nearest(first, last, advance, ax, em, at);
        return at;
    }

private:
    static constexpr double kCell = 16.0;
    static long long cell_of(long long cx, long long cy) {
        return (cx << 32) ^ (cy & 0xffffffffLL);
    }
    // The grid column or row of a coordinate; positions past 2^30 cells
    // (and NaN) share the edge cells, so that keys and their neighbours
    // stay in range.
    static long long cell_index(double v) {
        constexpr long long kEdge = 1LL << 30;
        double c = std::floor(v / kCell);
        if (!(c > -double(kEdge))) return -kEdge;
        if (c > double(kEdge)) return kEdge;
        return static_cast<long long>(c);
    }

    void fill_grid() {
        for (size_t i = 0; i < chars_.size(); ++i) {
            const CharEntry &c = chars_[i];
            if (c.generated) continue;
            grid_[cell_of(cell_index(c.origin.x), cell_index(c.origin.y))].push_back(
                static_cast<int>(i));
        }
    }

    // Whether a run from `first` to `last` with advance `adv` along the
    // axes fits after entry `i` (or before it); the gap on the line when it
    // does.
    std::optional<double> fit(size_t i, const Point &first, const Point &last, double adv,
                              const Axes &ax, double em, bool after) const {
        const CharEntry &c = chars_[i];
        if (c.generated) return std::nullopt;
        Axes own = axes_of(c.advance);
        if (own.u[0] * ax.u[0] + own.u[1] * ax.u[1] <= 0.999) return std::nullopt;
        double across = (first.x - c.origin.x) * ax.n[0] + (first.y - c.origin.y) * ax.n[1];
        if (std::fabs(across) > 0.2 * em) return std::nullopt;
        auto along = span_of(c.raw, ax.u);
        double start = first.x * ax.u[0] + first.y * ax.u[1];
        double end = last.x * ax.u[0] + last.y * ax.u[1] + adv;
        double gap = after ? start - along[1] : along[0] - end;
        if (gap < -0.01 * em || gap > 0.5 * em) return std::nullopt;
        // Not over the glyph on the other side.
        size_t other = after ? i + 1 : i - 1;
        if ((after || i > 0) && other < chars_.size()) {
            const CharEntry &o = chars_[other];
            double oa = (o.origin.x - c.origin.x) * ax.n[0] + (o.origin.y - c.origin.y) * ax.n[1];
            if (!o.generated && std::fabs(oa) <= 0.2 * em) {
                auto reach = span_of(o.raw, ax.u);
                if (after ? reach[0] < end - 0.01 * em : reach[1] > start + 0.01 * em)
                    return std::nullopt;
            }
        }
        return std::fabs(gap);
    }

    // The place beside the entry on their line that the run fits best;
    // `at` when none does.
    size_t nearest(const Point &first, const Point &last, double adv, const Axes &ax, double em,
                   size_t at) {
        if (grid_.empty()) fill_grid();
        std::optional<double> best;
        size_t best_at = at;
        long long cx = cell_index(first.x);
        long long cy = cell_index(first.y);
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy) {
                auto found = grid_.find(cell_of(cx + dx, cy + dy));
                if (found == grid_.end()) continue;
                for (int i : found->second) {
                    for (bool after : {true, false}) {
                        auto gap = fit(size_t(i), first, last, adv, ax, em, after);
                        if (gap && (!best || *gap < *best)) {
                            best = gap;
                            best_at = size_t(i) + (after ? 1 : 0);
                        }
                    }
                }
            }
        return best_at;
    }

    const std::vector<CharEntry> &chars_;
    std::unordered_map<long long, std::vector<int>> grid_;
};

// What one left-off object's glyphs share: the entry they are copied from,
// and the font's measures for their boxes.
struct LeftOffObject {
    CharEntry entry;
    FS_MATRIX raw{};
    float size = 0;
    Axes ax;
    double width = 0;  // the space glyph's advance, text space units
    float ascent = 0, descent = 0;

    // A glyph's box from origin (ox, oy) over `w` (em), PDF user space.
    Box glyph_box(double ox, double oy, double w) const {
        Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (double x : {0.0, w * size})
            for (double y : {double(descent), double(ascent)}) {
                double px = ox + raw.a * x + raw.c * y;
                double py = oy + raw.b * x + raw.d * y;
                box = {std::min(box[0], px), std::min(box[1], py), std::max(box[2], px),
                       std::max(box[3], py)};
            }
        return box;
    }
    double em() const { return entry.size > 0 ? entry.size : double(size); }
};

// The shared part of an object's glyphs; nullopt for an object without a
// font, size or advance. The run key is made even then.
std::optional<LeftOffObject> left_off_object(const AbsentText &a, RunKeys &keys,
                                             const std::unordered_set<FPDF_FONT> &unmapped_fonts) {
    LeftOffObject o;
    FPDF_FONT f = FPDFTextObj_GetFont(a.object);
    if (!f || !FPDFTextObj_GetFontSize(a.object, &o.size) || !(o.size > 0)) return std::nullopt;
    float size = o.size;
    o.raw = {float(a.matrix[0]), float(a.matrix[1]), float(a.matrix[2]),
             float(a.matrix[3]), float(a.matrix[4]), float(a.matrix[5])};
    CharEntry &e = o.entry;
    e.index = -1;
    e.c = U' ';
    e.code = 32;
    e.font = f;
    e.object = a.object;
    e.unmapped = unmapped_fonts.count(f) > 0;
    if (e.unmapped) e.c = glyphs::kReplacement;
    e.key = keys.key_of(fonts::base_font_name_bytes(f), f, size, o.raw, e.size, e.dir);
    e.advance = {double(size) * o.raw.a, double(size) * o.raw.b};
    e.up = {double(size) * o.raw.c, -double(size) * o.raw.d};
    unsigned r = 0, g = 0, b = 0, alpha = 0;
    if (FPDFPageObj_GetFillColor(a.object, &r, &g, &b, &alpha))
        e.color = ((r & 255u) << 16) | ((g & 255u) << 8) | (b & 255u);
    o.ax = axes_of(e.advance);
    if (!(o.ax.scale > 0)) return std::nullopt;
    o.width = engine_advance(f, 32).value_or(0.0);
    FPDFFont_GetAscent(f, size, &o.ascent);
    FPDFFont_GetDescent(f, size, &o.descent);
    return o;
}

// The codes the content shows, spaced as the content spaces them.
std::vector<CharEntry> shown_glyphs(const LeftOffObject &o, const AbsentText &a,
                                    const ShownText &text) {
    std::vector<CharEntry> run;
    double size = o.size;
    double pen = 0;  // text space units along the baseline
    double unit = o.ax.scale / size;
    for (size_t k = 0; k < text.glyphs.size(); ++k) {
        const ShownGlyph &g = text.glyphs[k];
        if (k > 0) pen -= g.kern / 1000.0 * size * text.scale;
        double w = g.width >= 0 ? g.width : engine_advance(o.entry.font, g.c).value_or(0.0);
        CharEntry ge = o.entry;
        ge.c = g.c ? readable(g.c) : glyphs::kReplacement;
        ge.unmapped = ge.c == glyphs::kReplacement;
        ge.code = g.code;
        ge.from_content = true;
        ge.origin = {a.matrix[4] + o.ax.u[0] * pen * unit, a.matrix[5] + o.ax.u[1] * pen * unit};
        ge.raw = o.glyph_box(ge.origin.x, ge.origin.y, w);
        run.push_back(ge);
        pen +=
            (w * size + text.char_spacing + (g.word_space ? text.word_spacing : 0.0)) * text.scale;
    }
    return run;
}

// The object's bounds run from its first glyph's origin to its last one's:
// glyphs at both ends, and between them as many as whole space advances fit
// exactly (the glyphs in between are not known otherwise).
std::vector<CharEntry> spread_spaces(const LeftOffObject &o, const AbsentText &a) {
    auto reach = span_of(a.bounds, o.ax.u);
    double length = reach[1] - reach[0];
    double step = o.width * o.ax.scale;
    int count = length > 1e-3 ? std::max(2, spaces_spanned(length, step, o.size)) : 1;
    double pitch = count > 1 ? length / (count - 1) : 0.0;
    std::vector<CharEntry> run;
    CharEntry e = o.entry;
    for (int k = 0; k < count; ++k) {
        double ox = a.matrix[4] + o.ax.u[0] * pitch * k;
        double oy = a.matrix[5] + o.ax.u[1] * pitch * k;
        e.origin = {ox, oy};
        e.raw = o.glyph_box(ox, oy, o.width);
        run.push_back(e);
    }
    return run;
}

using Placed = std::vector<std::pair<size_t, std::vector<CharEntry>>>;

// The runs put in before the entries at their places, in the order made
// where places tie.
void merge(std::vector<CharEntry> &chars, Placed &placed) {
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    // Sized whole: the page keeps these entries, and a vector grown by
    // doubling would hold up to twice their room (and three times while
    // it moves).
    size_t total = chars.size();
    for (const auto &[at, run] : placed) total += run.size();
    if (total == chars.size()) return;
    if (total <= chars.capacity()) {
        // There is room (the engine's count holds the line breaks it makes,
        // which no entry keeps): in place, from the back, so that only the
        // entries after the first run move, and no second vector is made.
        size_t read = chars.size(), write = total;
        chars.resize(total);
        for (size_t r = placed.size(); r-- > 0;) {
            auto &[at, run] = placed[r];
            size_t stop = std::min(at, read);
            std::move_backward(chars.begin() + static_cast<std::ptrdiff_t>(stop),
                               chars.begin() + static_cast<std::ptrdiff_t>(read),
                               chars.begin() + static_cast<std::ptrdiff_t>(write));
            write -= read - stop;
            read = stop;
            std::move_backward(run.begin(), run.end(),
                               chars.begin() + static_cast<std::ptrdiff_t>(write));
            write -= run.size();
        }
        return;
    }
    std::vector<CharEntry> merged;
    merged.reserve(total);
    size_t next = 0;
    for (auto &[at, run] : placed) {
        while (next < at && next < chars.size()) merged.push_back(std::move(chars[next++]));
        for (CharEntry &g : run) merged.push_back(std::move(g));
    }
    while (next < chars.size()) merged.push_back(std::move(chars[next++]));
    chars = std::move(merged);
}

// The place of each of `wanted` among the page's text objects in drawing
// order (into forms); answers how many text objects the page draws.
size_t text_object_places(const DrawingOrder &order,
                          const std::unordered_set<FPDF_PAGEOBJECT> &wanted,
                          std::unordered_map<FPDF_PAGEOBJECT, size_t> &places) {
    for (FPDF_PAGEOBJECT obj : wanted) {
        int at = order.place(obj);
        if (at >= 0) places[obj] = static_cast<size_t>(at);
    }
    return order.size();
}

// What each of `objects` shows, as the page's content shows it; empty
// where the content cannot be read so.
std::unordered_map<FPDF_PAGEOBJECT, ShownText> shown_texts(
    const DrawingOrder &order, const std::unordered_set<FPDF_PAGEOBJECT> &objects,
    const ShowsFor &shows) {
    std::unordered_map<FPDF_PAGEOBJECT, ShownText> out;
    std::unordered_map<FPDF_PAGEOBJECT, size_t> places;
    size_t count = text_object_places(order, objects, places);
    std::vector<size_t> wanted;
    for (const auto &[obj, place] : places) wanted.push_back(place);
    std::sort(wanted.begin(), wanted.end());
    auto shown = shows(count, wanted);
    if (!shown || shown->size() != wanted.size()) return out;
    for (const auto &[obj, place] : places)
        out.emplace(
            obj, std::move((*shown)[size_t(std::lower_bound(wanted.begin(), wanted.end(), place) -
                                           wanted.begin())]));
    return out;
}

// The engine keeps the first of the spaces that end a text object (a run
// of spaces after a space repeats it; a line of spaces alone keeps one);
// MuPDF reports every one. A space has no ink, so the object's bounds end
// at its last space's origin: where that lies whole space advances past
// the kept one, the spaces between are put back after it.
void add_trailing_spaces(const DrawingOrder &order, const ObjectSpans &spans,
                         const std::vector<CharEntry> &chars, Placed &placed) {
    const auto &objects = order.objects();
    for (size_t place = 0; place < objects.size(); ++place) {
        const DrawingOrder::Drawn &d = objects[place];
        const std::pair<size_t, size_t> *span = spans.of(static_cast<int>(place));
        if (!span || !d.placed) continue;
        const CharEntry &last = chars[span->second - 1];
        if (last.c != U' ' || last.generated || last.object != d.object) continue;
        // A Type 3 font (no base font name) may draw its space code.
        if (fonts::base_font_name_bytes(last.font).empty()) continue;
        Axes ax = axes_of(last.advance);
        auto along = [&ax](const CharEntry &e) {
            return e.origin.x * ax.u[0] + e.origin.y * ax.u[1];
        };
        // The kept space must be the object's last glyph along its baseline.
        bool furthest = true;
        for (size_t i = span->first; furthest && i + 1 < span->second; ++i)
            furthest = chars[i].object != d.object || along(chars[i]) < along(last);
        auto space = engine_advance(last.font, 32);
        float l = 0, b = 0, r = 0, t = 0;
        if (!furthest || !(ax.scale > 0) || !space ||
            !FPDFPageObj_GetBounds(d.object, &l, &b, &r, &t))
            continue;
        double reach = -INFINITY;
        for (double x : {double(l), double(r)})
            for (double y : {double(b), double(t)}) {
                auto p = apply(d.form, x, y);
                reach = std::max(reach, p[0] * ax.u[0] + p[1] * ax.u[1]);
            }
        double step = *space * ax.scale;
        double length = reach - along(last);
        int count = spaces_spanned(length, step, last.size);
        if (count < 2) continue;
        std::vector<CharEntry> run;
        for (int k = 1; k < count; ++k) {
            CharEntry e = last;
            double dx = ax.u[0] * step * k, dy = ax.u[1] * step * k;
            e.index = -1;
            e.origin = {last.origin.x + dx, last.origin.y + dy};
            e.raw = {last.raw[0] + dx, last.raw[1] + dy, last.raw[2] + dx, last.raw[3] + dy};
            run.push_back(e);
        }
        placed.emplace_back(span->second, std::move(run));
    }
}

// The engine drops a glyph as a fake-bold copy where one of the few glyphs
// before it has the same code less than a fourteenth of the em away, and
// with it the spaces that end the objects between; MuPDF drops a copy only
// of the glyph right before it (drop_repeated_glyphs() follows that). An
// object whose first glyph on the text page is not at its start, next to
// such a glyph, lost its first glyphs so: they are read from the content,
// with the spaces that end the objects of those few glyphs.
void restore_engine_copies(const DrawingOrder &order, const ObjectSpans &spans,
                           const std::vector<CharEntry> &chars, RunKeys &keys,
                           const std::unordered_set<FPDF_FONT> &unmapped_fonts,
                           const ShowsFor &shows, Placed &placed, FontUses &uses) {
    constexpr size_t kLookBack = 7;
    // The objects that lost their first glyphs, and those before them.
    std::vector<size_t> leading, trailing;
    const auto &objects = order.objects();
    for (size_t place = 0; place < objects.size(); ++place) {
        const DrawingOrder::Drawn &d = objects[place];
        const std::pair<size_t, size_t> *span = spans.of(static_cast<int>(place));
        if (!span || !d.placed || span->first == 0) continue;
        const CharEntry &first = chars[span->first];
        if (first.generated || first.object != d.object) continue;
        FS_MATRIX m{};
        if (!FPDFPageObj_GetMatrix(d.object, &m)) continue;
        auto start = apply(d.form, m.e, m.f);
        Axes ax = axes_of(first.advance);
        double reach = 0.1 * first.size;
        double ahead =
            (first.origin.x - start[0]) * ax.u[0] + (first.origin.y - start[1]) * ax.u[1];
        if (!(ax.scale > 0) || !(ahead > 0.01 * first.size)) continue;
        bool near = false;
        for (size_t k = span->first; k-- > 0 && span->first - k <= kLookBack;) {
            const CharEntry &e = chars[k];
            near = near || (!e.generated && std::fabs(e.origin.x - start[0]) < reach &&
                            std::fabs(e.origin.y - start[1]) < reach);
        }
        if (!near) continue;
        leading.push_back(place);
        for (size_t k = span->first; k-- > 0 && span->first - k <= kLookBack;) {
            int at = chars[k].object ? order.place(chars[k].object) : -1;
            if (at >= 0 && static_cast<size_t>(at) != place) trailing.push_back(size_t(at));
        }
    }
    if (leading.empty() || !shows) return;
    std::vector<size_t> wanted = leading;
    wanted.insert(wanted.end(), trailing.begin(), trailing.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    auto shown = shows(order.size(), wanted);
    if (!shown || shown->size() != wanted.size()) return;
    for (size_t n = 0; n < wanted.size(); ++n) {
        const size_t place = wanted[n];
        const DrawingOrder::Drawn &d = objects[place];
        const std::pair<size_t, size_t> *span = spans.of(static_cast<int>(place));
        FS_MATRIX m{};
        if (!span || (*shown)[n].glyphs.empty() || !FPDFPageObj_GetMatrix(d.object, &m)) continue;
        AbsentText a;
        a.object = d.object;
        a.matrix = compose({m.a, m.b, m.c, m.d, m.e, m.f}, d.form);
        auto object = left_off_object(a, keys, unmapped_fonts);
        if (!object) continue;
        std::vector<CharEntry> glyphs = shown_glyphs(*object, a, (*shown)[n]);
        const Axes &ax = object->ax;
        auto along = [&ax](const CharEntry &e) {
            return e.origin.x * ax.u[0] + e.origin.y * ax.u[1];
        };
        const double tol = 0.01 * object->em();
        std::vector<CharEntry> run;
        size_t at = 0;
        if (std::binary_search(leading.begin(), leading.end(), place)) {
            // The glyphs before its first one on the text page.
            double first = along(chars[span->first]);
            for (CharEntry &g : glyphs)
                if (along(g) < first - tol) run.push_back(std::move(g));
            at = span->first;
        } else {
            // The spaces after its last one.
            const CharEntry &last = chars[span->second - 1];
            if (last.object != d.object) continue;
            for (CharEntry &g : glyphs)
                if (along(g) > along(last) + tol && g.c == U' ') run.push_back(std::move(g));
            at = span->second;
        }
        if (run.empty()) continue;
        uses.try_emplace(object->entry.font);
        placed.emplace_back(at, std::move(run));
    }
}

}  // namespace

std::unordered_set<FPDF_PAGEOBJECT> add_left_off_glyphs(
    const DrawingOrder &order, Entries &out, RunKeys &keys, FontUses &uses, const ShowsFor &shows,
    const std::function<bool(FPDF_FONT)> &rounds) {
    std::unordered_set<FPDF_PAGEOBJECT> shown_objects;
    std::unordered_set<FPDF_FONT> unmapped_fonts;
    // Asked once per run of a font's glyphs, not per glyph.
    FPDF_FONT last_unmapped = nullptr;
    for (const CharEntry &e : out.chars)
        if (e.unmapped && (e.font != last_unmapped || unmapped_fonts.empty())) {
            last_unmapped = e.font;
            unmapped_fonts.insert(e.font);
        }
    std::vector<AbsentText> absent;
    ObjectSpans spans(out.chars, order);
    find_absent_text(order, spans, out.chars, absent);
    // Put in before the left-off objects that follow them.
    Placed placed;
    add_trailing_spaces(order, spans, out.chars, placed);
    restore_engine_copies(order, spans, out.chars, keys, unmapped_fonts, shows, placed, uses);
    size_t objects = order.size();
    std::optional<std::vector<ShownText>> shown;
    if (shows && needs_content(absent, out.chars, unmapped_fonts, rounds)) {
        std::vector<size_t> wanted;
        wanted.reserve(absent.size());
        for (const AbsentText &a : absent) wanted.push_back(a.ordinal);
        shown = shows(objects, wanted);
        if (shown && shown->size() != absent.size()) shown.reset();
    }
    if (absent.empty()) {
        merge(out.chars, placed);
        return shown_objects;
    }
    Placement placement(out.chars);
    for (size_t n = 0; n < absent.size(); ++n) {
        const AbsentText &a = absent[n];
        auto object = left_off_object(a, keys, unmapped_fonts);
        if (!object) continue;
        const ShownText *text = shown ? &(*shown)[n] : nullptr;
        if (text && !text->glyphs.empty()) {
            std::vector<CharEntry> run = shown_glyphs(*object, a, *text);
            shown_objects.insert(a.object);
            // Its widths are the font's.
            uses.try_emplace(object->entry.font);
            const Box &end = run.back().raw;
            size_t at = placement.place(a, run.front().origin, run.back().origin,
                                        std::max(0.0, end[2] - end[0]),
                                        object->width * object->ax.scale, object->ax, object->em());
            placed.emplace_back(at, std::move(run));
            continue;
        }
        std::vector<CharEntry> run = spread_spaces(*object, a);
        double step = object->width * object->ax.scale;
        size_t at = placement.place(a, run.front().origin, run.back().origin, step, step,
                                    object->ax, object->em());
        placed.emplace_back(at, std::move(run));
    }
    merge(out.chars, placed);
    for (const auto &[at, run] : placed)
        if (!run.empty() && !shown_objects.count(run.front().object) &&
            !spans.of(order.place(run.front().object)) && !fonts::is_embedded(run.front().font))
            uses[run.front().font].absent = true;
    return shown_objects;
}

void restore_soft_hyphens(const DrawingOrder &order, std::vector<CharEntry> &chars,
                          const std::function<const fonts::FontFacts *(FPDF_FONT)> &facts_of,
                          const ShowsFor &shows) {
    if (order.empty() || !shows) return;
    std::unordered_set<FPDF_PAGEOBJECT> marked;
    FPDF_PAGEOBJECT last = nullptr;
    for (const CharEntry &e : chars) {
        if (e.generated || e.from_content || !e.object || e.code != 2 || e.unmapped ||
            e.object == last)
            continue;
        last = e.object;
        const fonts::FontFacts *f = facts_of(e.font);
        if (f && f->soft_hyphen) marked.insert(e.object);
    }
    if (marked.empty()) return;
    auto texts = shown_texts(order, marked, shows);
    auto hyphen = [](char32_t c) { return c == U'-' || c == 0xAD; };
    std::unordered_map<FPDF_PAGEOBJECT, std::vector<CharEntry *>> read;
    for (CharEntry &e : chars)
        if (!e.generated && !e.from_content && texts.count(e.object) &&
            (e.code == 2 || hyphen(e.c)))
            read[e.object].push_back(&e);
    for (const auto &[obj, text] : texts) {
        std::vector<char32_t> drawn;
        for (const ShownGlyph &g : text.glyphs)
            if (hyphen(g.c)) drawn.push_back(g.c);
        // Paired in order only where the counts agree.
        const auto &own = read[obj];
        if (own.size() != drawn.size()) continue;
        for (size_t k = 0; k < own.size(); ++k)
            if (own[k]->code == 2 && drawn[k] == 0xAD) own[k]->c = 0xAD;
    }
}

namespace {

// MuPDF applies a Tc or Tw met inside a malformed TJ array to the text
// after it, which the engine placed with the spacing before: each glyph of
// such an object moves on by the spacing MuPDF adds to the glyphs before it
// in the object and to the objects before it since the text position was
// last set (along the glyph's own advance, one Tf size per em).
void respace_after_malformed_tj(std::vector<CharEntry> &chars,
                                const std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> &order,
                                const std::vector<ShownText> &shown) {
    std::unordered_map<FPDF_PAGEOBJECT, const ShownText *> respaced;
    for (size_t k = 0; k < order.size(); ++k) {
        const ShownText &t = shown[k];
        if (!t.malformed && t.size != 0 &&
            (t.extra_char_spacing != 0 || t.extra_word_spacing != 0 || t.extra_pen != 0))
            respaced.emplace(order[k].second, &t);
    }
    if (respaced.empty()) return;
    // Each object's own glyphs in the engine's order.
    std::unordered_map<FPDF_PAGEOBJECT, std::vector<CharEntry *>> own;
    for (CharEntry &e : chars)
        if (!e.generated && !e.from_content && e.object && respaced.count(e.object))
            own[e.object].push_back(&e);
    for (auto &[obj, glyphs] : own) {
        const ShownText &t = *respaced[obj];
        // How far MuPDF's spacing moves each, unscaled text space units: the
        // content's glyphs are paired with the engine's in order by their
        // Unicode (the engine may leave a space out); where they do not
        // pair, only the pen before the object moves them.
        std::vector<double> moved(glyphs.size(), t.extra_pen);
        double along = t.extra_pen;
        size_t j = 0;
        for (size_t i = 0; i < glyphs.size(); ++i) {
            auto step = [&](const ShownGlyph &g) {
                along += t.extra_char_spacing + (g.word_space ? t.extra_word_spacing : 0.0);
            };
            while (j < t.glyphs.size() && t.glyphs[j].c != glyphs[i]->c) step(t.glyphs[j++]);
            if (j == t.glyphs.size()) {
                std::fill(moved.begin(), moved.end(), t.extra_pen);
                break;
            }
            moved[i] = along;
            step(t.glyphs[j++]);
        }
        for (size_t i = 0; i < glyphs.size(); ++i) {
            CharEntry &e = *glyphs[i];
            double d = moved[i] / t.size;  // em of the Tf size
            double dx = d * e.advance[0], dy = d * e.advance[1];
            e.origin = {e.origin.x + dx, e.origin.y + dy};
            e.raw = {e.raw[0] + dx, e.raw[1] + dy, e.raw[2] + dx, e.raw[3] + dy};
        }
    }
}

}  // namespace

void drop_malformed_tj(const DrawingOrder &drawn, std::vector<CharEntry> &chars,
                       const std::vector<RunKey> &keys, const ShowsFor &shows) {
    if (drawn.empty() || !shows) return;
    // Where the engine started each object (its run's matrix), and one unit
    // of text space along its line.
    struct Start {
        std::array<double, 2> at, unit;
    };
    std::unordered_map<FPDF_PAGEOBJECT, Start> start;
    std::unordered_set<FPDF_PAGEOBJECT> objects;
    for (const CharEntry &e : chars) {
        if (!e.object) continue;
        objects.insert(e.object);
        if (e.key >= 0 && static_cast<size_t>(e.key) < keys.size())
            start.try_emplace(e.object, Start{{keys[e.key].matrix[4], keys[e.key].matrix[5]},
                                              {e.advance[0], e.advance[1]}});
    }
    if (objects.empty()) return;
    std::unordered_map<FPDF_PAGEOBJECT, size_t> places;
    size_t count = text_object_places(drawn, objects, places);
    std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> order;
    for (const auto &[obj, place] : places) order.emplace_back(place, obj);
    std::sort(order.begin(), order.end());
    std::vector<size_t> wanted;
    std::unordered_map<size_t, FPDF_PAGEOBJECT> at;
    for (const auto &[place, obj] : order) {
        wanted.push_back(place);
        at.emplace(place, obj);
    }
    auto shown = shows(count, wanted);
    if (!shown || shown->size() != wanted.size()) return;
    std::unordered_set<FPDF_PAGEOBJECT> malformed;
    for (size_t k = 0; k < order.size(); ++k)
        if ((*shown)[k].malformed) malformed.insert(order[k].second);
    respace_after_malformed_tj(chars, order, *shown);
    if (malformed.empty()) return;
    // Where the pen stood when the object at `place` began: before the
    // numbers that lead its array.
    auto pen = [&](size_t place) -> std::optional<std::array<double, 2>> {
        auto obj = at.find(place);
        if (obj == at.end()) return std::nullopt;
        auto s = start.find(obj->second);
        if (s == start.end()) return std::nullopt;
        size_t k = size_t(std::lower_bound(wanted.begin(), wanted.end(), place) - wanted.begin());
        double lead = -(*shown)[k].lead / 1000.0;
        return std::array<double, 2>{s->second.at[0] - lead * s->second.unit[0],
                                     s->second.at[1] - lead * s->second.unit[1]};
    };
    std::unordered_map<FPDF_PAGEOBJECT, std::array<double, 2>> shift;
    for (size_t k = 0; k < order.size(); ++k) {
        std::array<double, 2> back{0.0, 0.0};
        bool known = true;
        for (size_t place : (*shown)[k].carried) {
            // Its advance: from its start to that of the object after it.
            auto a = pen(place), b = pen(place + 1);
            if (!a || !b) {
                known = false;
                break;
            }
            back[0] -= (*b)[0] - (*a)[0];
            back[1] -= (*b)[1] - (*a)[1];
        }
        if (known && (back[0] != 0.0 || back[1] != 0.0)) shift.emplace(order[k].second, back);
    }
    std::erase_if(chars, [&](const CharEntry &e) { return malformed.count(e.object) > 0; });
    for (CharEntry &e : chars) {
        auto it = e.object ? shift.find(e.object) : shift.end();
        if (it == shift.end()) continue;
        const auto &d = it->second;
        e.origin = {e.origin.x + d[0], e.origin.y + d[1]};
        e.raw = {e.raw[0] + d[0], e.raw[1] + d[1], e.raw[2] + d[0], e.raw[3] + d[1]};
    }
}

void restore_presentation_forms(const DrawingOrder &order, std::vector<CharEntry> &chars,
                                const std::function<const fonts::FontFacts *(FPDF_FONT)> &facts_of,
                                const ShowsFor &shows) {
    if (order.empty() || !shows) return;
    std::unordered_map<FPDF_PAGEOBJECT, const fonts::FontFacts *> marked;
    for (const CharEntry &e : chars) {
        if (e.generated || !e.object || marked.count(e.object)) continue;
        const fonts::FontFacts *f = facts_of(e.font);
        if (f && !f->presentation_forms.empty()) marked.emplace(e.object, f);
    }
    if (marked.empty()) return;
    std::unordered_set<FPDF_PAGEOBJECT> objects_wanted;
    for (const auto &[obj, f] : marked) objects_wanted.insert(obj);
    auto texts = shown_texts(order, objects_wanted, shows);
    if (texts.empty()) return;
    // Each object's entries, grouped by origin: a folded form's letters
    // share one.
    std::unordered_map<FPDF_PAGEOBJECT, std::vector<std::vector<size_t>>> groups;
    for (size_t i = 0; i < chars.size(); ++i) {
        const CharEntry &e = chars[i];
        if (e.generated || !texts.count(e.object)) continue;
        auto &list = groups[e.object];
        const CharEntry *last = list.empty() ? nullptr : &chars[list.back().front()];
        if (last && last->origin.x == e.origin.x && last->origin.y == e.origin.y)
            list.back().push_back(i);
        else
            list.push_back({i});
    }
    bool dropped = false;
    for (const auto &[obj, text] : texts) {
        auto &list = groups[obj];
        if (list.empty() || list.size() != text.glyphs.size()) continue;
        // The engine puts a right-to-left run in reading order; the content
        // draws it along the pen.
        const CharEntry &head = chars[list.front().front()];
        auto along = [&](const std::vector<size_t> &g) {
            const CharEntry &e = chars[g.front()];
            return e.origin.x * head.advance[0] + e.origin.y * head.advance[1];
        };
        std::stable_sort(list.begin(), list.end(),
                         [&](const auto &x, const auto &y) { return along(x) < along(y); });
        const auto &forms = marked[obj]->presentation_forms;
        for (size_t k = 0; k < list.size(); ++k) {
            auto form = forms.find(text.glyphs[k].code);
            if (form == forms.end()) continue;
            chars[list[k].front()].c = form->second;
            for (size_t j = 1; j < list[k].size(); ++j) {
                chars[list[k][j]].index = -2;  // marked for removal
                dropped = true;
            }
        }
    }
    if (dropped)
        chars.erase(std::remove_if(chars.begin(), chars.end(),
                                   [](const CharEntry &e) { return e.index == -2; }),
                    chars.end());
}

}  // namespace pagora::bridge::text
