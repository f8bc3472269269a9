#include "pdfium_bridge/text/lines.h"
#include "pdfium_bridge/text/entry_steps.h"
#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/char_reads.h"
#include "pdfium_bridge/text/spaces.h"
#include "support/pdfium/edit.h"
#include "support/text_string.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace pagora::bridge::text {

namespace {

// MuPDF reads a line whose right-to-left letters were drawn left to right
// (in the order they appear) in reading order: each run of them, with the
// white space and punctuation that follows inside it, is turned round.
// Runs drawn from right to left are in reading order already.
void turn_right_to_left_runs(const Entries &entries, Line &line) {
    Flow flow = Flow::left;
    size_t run = 0;
    for (size_t k = 0; k <= line.size(); ++k) {
        Flow f = k < line.size() ? flow_of(entries.chars[line[k]].c) : Flow::left;
        if (f == Flow::neutral) continue;
        if (f == Flow::right && flow != Flow::right) run = k;
        if (f != Flow::right && flow == Flow::right) {
            // The run ends at its last character before this one, white
            // space and punctuation included.
            std::reverse(line.begin() + static_cast<std::ptrdiff_t>(run),
                         line.begin() + static_cast<std::ptrdiff_t>(k));
        }
        flow = f;
    }
}

}  // namespace

std::vector<Line> group_lines(const Entries &entries) {
    std::vector<Line> lines;
    Line current;
    std::optional<std::array<double, 2>> ref_band;
    double ref_thickness = 0.0;
    std::optional<Dir> line_dir;
    double line_size = 0.0;
    std::optional<double> baseline;
    std::optional<double> line_end;
    // The last glyph with thickness: where it starts and ends along the
    // line and where its origin lies; the way the line's letters run.
    std::array<double, 2> last_along{0.0, 0.0};
    double last_origin = 0.0;
    Flow line_flow = Flow::neutral;
    bool line_right = false;  // the line holds right-to-left letters
    bool turned = false;      // right-to-left letters were drawn left to right

    auto origin_band = [](const CharEntry &e) {
        Dir n = normal(e.dir);
        return e.origin.x * n[0] + e.origin.y * n[1];
    };
    auto finish = [&] {
        if (turned) turn_right_to_left_runs(entries, current);
        lines.push_back(std::move(current));
        current.clear();
        // Lines of a page run to much the same length: room for the next
        // one at once, not by doubling.
        current.reserve(lines.back().size());
        turned = false;
    };

    const auto &chars = entries.chars;
    for (int i = 0; i < static_cast<int>(chars.size()); ++i) {
        const CharEntry &e = chars[i];
        const Dir &d = e.dir;
        // Text set at a slant is measured on its quad: the page box of a
        // glyph at 45 degrees reaches back over the glyph before it.
        std::optional<std::array<Point, 4>> quad;
        if (std::fabs(d[0]) > 1e-6 && std::fabs(d[1]) > 1e-6 && e.extent >= 0) quad = char_quad(e);
        auto spans_on = [&](const Dir &axis) {
            if (!quad) return project(e.box, axis);
            std::array<double, 2> out{INFINITY, -INFINITY};
            for (const Point &p : *quad) {
                double v = p.x * axis[0] + p.y * axis[1];
                out[0] = std::min(out[0], v);
                out[1] = std::max(out[1], v);
            }
            return out;
        };
        auto across = spans_on(normal(d));
        double thickness = across[1] - across[0];
        if (!(thickness > 0)) {
            // A box without area (a space the engine made up for a gap) can
            // neither start a line nor move its band or end: MuPDF, which
            // has no such character, measures the gap from the last glyph.
            if (current.empty()) continue;
            current.push_back(i);
            continue;
        }
        auto along = spans_on(d);
        double origin_along = e.origin.x * d[0] + e.origin.y * d[1];
        Flow flow = flow_of(e.c);
        // White space and punctuation run the way the letters before them do.
        Flow runs = flow == Flow::neutral ? line_flow : flow;
        if (ref_band) {
            bool aligned = line_dir && line_end && dot(d, *line_dir) > 0.999;
            bool near = false;
            if (aligned) {
                if (!line_right) {
                    near = std::fabs(along[0] - *line_end) <= 0.8 * e.size;
                } else {
                    // Right-to-left letters may be drawn either way: MuPDF
                    // goes on from the last glyph, forwards as ever, or
                    // backwards where this one ends just before it begins.
                    double behind = last_along[0] - along[1];
                    near = std::fabs(along[0] - last_along[1]) <= 0.8 * e.size ||
                           (line_flow == Flow::right && runs == Flow::right &&
                            behind > -0.15 * e.size && behind <= 0.8 * e.size);
                }
                // Where the script turns (a right-to-left letter beside a
                // letter or digit of another), MuPDF keeps to the line
                // however far along it the next one lies.
                bool turn =
                    flow != Flow::neutral && line_flow != Flow::neutral && flow != line_flow;
                near = near || turn;
            }
            bool joins = aligned && near && across[1] > (*ref_band)[0] + 0.5 * ref_thickness &&
                         across[0] < (*ref_band)[1] - 0.5 * ref_thickness;
            if (!joins && aligned && near && baseline) {
                double tolerance = std::max(1.5, 0.5 * std::max(e.size, line_size));
                joins = std::fabs(origin_band(e) - *baseline) <= tolerance;
            }
            if (!joins) {
                finish();
                ref_band.reset();
                line_dir.reset();
                line_end.reset();
                line_flow = Flow::neutral;
                line_right = false;
            } else if (runs == Flow::right && origin_along > last_origin) {
                turned = true;
            }
        }
        current.push_back(i);
        ref_band = across;
        ref_thickness = thickness;
        line_dir = d;
        line_size = e.size;
        baseline = origin_band(e);
        // std::max(*line_end, along[1]) where there is one; written out, as
        // GCC takes the optional for unset inside std::max once inlined.
        line_end = line_end && !(*line_end < along[1]) ? line_end : along[1];
        last_along = along;
        last_origin = origin_along;
        if (flow != Flow::neutral) line_flow = flow;
        line_right = line_right || flow == Flow::right;
    }
    if (!current.empty()) finish();
    return lines;
}

DrawingOrder::DrawingOrder(FPDF_PAGE page) {
    if (!page) return;
    // Forms nest only as deep as the engine let them; the guard keeps a
    // damaged tree from running away all the same. A form whose matrix
    // cannot be read still counts its objects, which the content shows.
    auto walk = [&](auto &self, FPDF_PAGEOBJECT obj, const Mat &form, bool placed, int clip,
                    int depth) -> void {
        if (!obj) return;
        int type = FPDFPageObj_GetType(obj);
        if (type == FPDF_PAGEOBJ_TEXT) {
            objects_.push_back({obj, form, placed, clip});
        } else if (type == FPDF_PAGEOBJ_FORM && depth < 64) {
            FS_MATRIX fm{};
            bool known = placed && FPDFPageObj_GetMatrix(obj, &fm);
            Mat inner = known ? compose({fm.a, fm.b, fm.c, fm.d, fm.e, fm.f}, form) : form;
            // The clip a form is drawn under holds for all it draws; the
            // engine keeps it on the form, in the space the form is drawn in.
            int inner_clip = clip;
            if (known) {
                if (std::optional<Box> own = clip_box(obj, form)) {
                    inner_clip = static_cast<int>(clips_.size());
                    clips_.push_back(clip >= 0 ? intersect(*own, clips_[static_cast<size_t>(clip)])
                                               : *own);
                }
            }
            int n = FPDFFormObj_CountObjects(obj);
            for (int i = 0; i < n; ++i)
                self(self, FPDFFormObj_GetObject(obj, static_cast<unsigned long>(i)), inner, known,
                     inner_clip, depth + 1);
        }
    };
    int n = FPDFPage_CountObjects(page);
    for (int i = 0; i < n; ++i) walk(walk, FPDFPage_GetObject(page, i), kIdentity, true, -1, 0);
    if (objects_.empty()) return;
    size_t size = 2;
    shift_ = 63;
    while (size < 2 * objects_.size()) {
        size *= 2;
        --shift_;
    }
    slots_.resize(size);
    const size_t mask = size - 1;
    for (size_t k = 0; k < objects_.size(); ++k) {
        FPDF_PAGEOBJECT obj = objects_[k].object;
        // An object met twice keeps its first place.
        for (size_t i = slot_of(obj);; i = (i + 1) & mask) {
            Slot &s = slots_[i];
            if (s.object == obj) break;
            if (!s.object) {
                s = {obj, static_cast<int>(k)};
                break;
            }
        }
    }
}

void keep_drawing_order(std::vector<Line> &lines, const Entries &entries,
                        const DrawingOrder &order) {
    if (lines.size() < 2 || order.empty()) return;
    std::vector<std::pair<int, size_t>> places;  // (drawing place, engine place)
    places.reserve(lines.size());
    int last = -1;
    bool sorted = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        int place = last;
        // A line whose right-to-left runs were turned round into reading
        // order starts with what was drawn last: its earliest glyph counts.
        bool turned = false;
        for (int c : lines[i]) turned = turned || flow_of(entries.chars[c].c) == Flow::right;
        bool found = false;
        for (int c : lines[i]) {
            int at = entries.chars[c].object ? order.place(entries.chars[c].object) : -1;
            if (at < 0) continue;
            place = found ? std::min(place, at) : at;
            found = true;
            if (!turned) break;
        }
        sorted = sorted && place >= last;
        last = place;
        places.emplace_back(place, i);
    }
    if (sorted) return;
    std::stable_sort(places.begin(), places.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Line> out;
    out.reserve(lines.size());
    for (const auto &p : places) out.push_back(std::move(lines[p.second]));
    lines = std::move(out);
}

namespace {

char32_t mirrored(char32_t c) {
    static constexpr char32_t pairs[][2] = {{U'(', U')'}, {U'[', U']'}, {U'{', U'}'},
                                            {U'<', U'>'}, {0xAB, 0xBB}, {0x2039, 0x203A}};
    for (const auto &p : pairs) {
        if (c == p[0]) return p[1];
        if (c == p[1]) return p[0];
    }
    return 0;
}

// The engine mirrors a bracket it sets among right-to-left letters (the
// letter drawn before it, or after it at the start); MuPDF reports the
// character drawn. Digits do not count as letters here.
void unmirror_brackets(std::vector<CharEntry> &stretch) {
    auto letter = [](char32_t c) {
        Flow f = flow_of(c);
        return (c >= U'0' && c <= U'9') ? Flow::neutral : f;
    };
    Flow before = Flow::neutral;
    for (size_t k = 0; k < stretch.size(); ++k) {
        CharEntry &e = stretch[k];
        Flow f = letter(e.c);
        if (f != Flow::neutral) {
            before = f;
            continue;
        }
        char32_t other = mirrored(e.c);
        if (!other || e.synthesised) continue;
        Flow side = before;
        for (size_t m = k + 1; side == Flow::neutral && m < stretch.size(); ++m)
            side = letter(stretch[m].c);
        if (side == Flow::right) e.c = other;
    }
}

}  // namespace

void restore_drawn_order(Entries &entries, const DrawingOrder &order, const Frame &frame) {
    auto &chars = entries.chars;
    // The engine's own reading decides what it turned, also where the
    // entry now reads otherwise (a glyph without Unicode).
    auto engine_rtl = [](const CharEntry &e) {
        return right_to_left_letter(e.c) || (!e.synthesised && right_to_left_letter(e.code));
    };
    auto pos = [](const CharEntry &e) {
        double v = e.origin.x * e.dir[0] + e.origin.y * e.dir[1];
        return std::isfinite(v) ? v : 0.0;
    };
    // Glyphs it could not map but reads as letters of those scripts, by a
    // Unicode value it does not tell, turn it as well: they show as an
    // object whose glyphs come backwards, three in a row or a word back.
    // Whether entry `k` (after k - 1) shows such an object, `run` counting
    // the backward steps so far.
    auto steps_back = [&](size_t k, size_t &run) {
        const CharEntry &a = chars[k - 1], &b = chars[k];
        bool back =
            a.object && a.object == b.object && a.unmapped && b.unmapped && pos(b) < pos(a) - 0.01;
        run = back ? run + 1 : 0;
        return run >= 2 || (back && pos(b) < pos(a) - std::max(a.size, b.size));
    };
    auto object_backwards = [&](size_t from, size_t to) {
        size_t run = 0;
        for (size_t k = from + 1; k < to; ++k)
            if (steps_back(k, run)) return true;
        return false;
    };
    // Most pages have neither: one pass over the entries tells.
    bool any = false;
    for (size_t k = 0, run = 0; k < chars.size() && !any; ++k)
        any = engine_rtl(chars[k]) || (k > 0 && steps_back(k, run));
    if (!any) return;
    if (order.empty()) return;

    auto band = [](const CharEntry &e) {
        Dir n = normal(e.dir);
        return e.origin.x * n[0] + e.origin.y * n[1];
    };
    std::vector<CharEntry> out;
    out.reserve(chars.size());
    const size_t n = chars.size();
    size_t i = 0;
    while (i < n) {
        // A stretch: consecutive entries along one baseline.
        std::optional<size_t> ref;
        if (chars[i].size > 0) ref = i;
        size_t j = i + 1;
        bool rtl = engine_rtl(chars[i]);
        for (; j < n; ++j) {
            const CharEntry &e = chars[j];
            if (e.size > 0) {
                if (ref) {
                    const CharEntry &r = chars[*ref];
                    if (dot(e.dir, r.dir) <= 0.999) break;
                    if (std::fabs(band(e) - band(r)) > 0.5 * std::max(e.size, r.size)) break;
                }
                ref = j;
            }
            rtl = rtl || engine_rtl(e);
        }
        if (!rtl && !object_backwards(i, j)) {
            for (; i < j; ++i) out.push_back(std::move(chars[i]));
            continue;
        }
        // Its drawn glyphs in the order they were drawn: objects by their
        // drawing place, glyphs of one object along its baseline. The
        // spaces the engine made up for its own order go, and MuPDF's
        // are placed again.
        std::vector<std::pair<std::pair<int, double>, size_t>> keyed;
        int place = -1;
        for (size_t k = i; k < j; ++k) {
            const CharEntry &e = chars[k];
            if (e.synthesised && is_whitespace(e.c)) continue;
            int at = e.object ? order.place(e.object) : -1;
            if (at >= 0) place = at;
            keyed.push_back({{place, pos(e)}, k});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<CharEntry> stretch;
        stretch.reserve(keyed.size());
        for (const auto &kv : keyed) stretch.push_back(std::move(chars[kv.second]));
        if (rtl) unmirror_brackets(stretch);
        place_spaces(stretch, frame);
        for (auto &e : stretch) out.push_back(std::move(e));
        i = j;
    }
    chars = std::move(out);
}

namespace {

struct ActualText {
    FPDF_PAGEOBJECTMARK mark = nullptr;  // null: the object has none
    std::u32string text;
};

// The outermost span with an /ActualText the object is drawn under: it
// replaces everything inside it.
ActualText actual_text(FPDF_PAGEOBJECT obj) {
    int marks = FPDFPageObj_CountMarks(obj);
    for (int i = 0; i < marks; ++i) {
        FPDF_PAGEOBJECTMARK mark = FPDFPageObj_GetMark(obj, static_cast<unsigned long>(i));
        if (!mark) continue;
        unsigned long length = 0;
        if (!FPDFPageObjMark_GetParamBlobValue(mark, "ActualText", nullptr, 0, &length)) continue;
        ActualText out;
        out.mark = mark;
        if (length == 0 || length > (1u << 20)) return out;
        std::string bytes(length, '\0');
        unsigned long got = 0;
        if (!FPDFPageObjMark_GetParamBlobValue(
                mark, "ActualText", reinterpret_cast<unsigned char *>(bytes.data()), length, &got))
            return out;
        bytes.resize(std::min<size_t>(got, length));
        // The string's own bytes: the engine's string reading takes them
        // for UTF-8, which loses every letter of a UTF-16 text past ASCII.
        out.text = content::pdf_text_string(bytes);
        return out;
    }
    return {};
}

// One object of a replaced span: its entries [first, last) and the place
// of its glyphs' start.
struct Replaced {
    FPDF_PAGEOBJECT object;
    size_t first, last;
    int ordinal;
};

// The glyphs the content shows for one object, laid out from its first
// entry's origin: (origin, extent) each, in page space.
std::vector<std::pair<Point, double>> glyph_places(const Entries &entries, const CharEntry &lead,
                                                   const ShownText &shown) {
    std::vector<std::pair<Point, double>> out;
    if (lead.key < 0) return out;
    const Mat &m = entries.keys[lead.key].matrix;
    double unit = std::hypot(m[0], m[1]);  // user space per text-space unit
    double tf = std::hypot(lead.advance[0], lead.advance[1]) / unit;  // the Tf size
    if (!(unit > 0) || !(tf > 0) || !std::isfinite(tf)) return out;
    double pen = 0;  // along the baseline, user space
    for (size_t k = 0; k < shown.glyphs.size(); ++k) {
        const ShownGlyph &g = shown.glyphs[k];
        // A font without widths (a standard one) measures as the engine does.
        double width =
            g.width >= 0
                ? g.width
                : (lead.font ? engine_advance(lead.font, g.c) : std::nullopt).value_or(-1.0);
        if (width < 0) return {};
        // The object's origin already stands after the numbers before its
        // first string.
        if (k > 0) pen -= g.kern / 1000.0 * tf * unit;
        Point at{lead.origin.x + lead.dir[0] * pen, lead.origin.y + lead.dir[1] * pen};
        double extent = width * tf * unit;
        out.emplace_back(at, extent);
        pen += (width * tf + shown.char_spacing + (g.word_space ? shown.word_spacing : 0.0)) * unit;
    }
    return out;
}

CharEntry placed(const CharEntry &lead, char32_t c, const Point &origin, double extent) {
    CharEntry e = lead;
    e.c = c;
    e.code = c;
    e.unmapped = false;
    e.letters = {};
    e.origin = origin;
    e.extent = extent;
    e.box = {origin.x, origin.y, origin.x, origin.y};
    if (char_quad(e)) e.box = char_box(e);
    return e;
}

}  // namespace

void apply_actual_text(Entries &entries, const DrawingOrder &order, const ShowsFor &shows,
                       const Frame &frame) {
    auto &chars = entries.chars;
    // The objects in reading order, with their spans.
    std::vector<std::pair<Replaced, ActualText>> objects;
    std::unordered_map<FPDF_PAGEOBJECT, ActualText> known;
    bool any = false;
    // An object's glyphs are mostly consecutive: the last one found without
    // a mark is not looked up again.
    FPDF_PAGEOBJECT unmarked = nullptr;
    for (size_t i = 0; i < chars.size(); ++i) {
        FPDF_PAGEOBJECT obj = chars[i].object;
        if (!obj || obj == unmarked) continue;
        if (!objects.empty() && objects.back().first.object == obj) {
            objects.back().first.last = i + 1;
            continue;
        }
        // Most objects carry no mark at all: they need no reading kept.
        if (FPDFPageObj_CountMarks(obj) <= 0) {
            unmarked = obj;
            continue;
        }
        auto it = known.find(obj);
        if (it == known.end()) it = known.emplace(obj, actual_text(obj)).first;
        if (!it->second.mark) {
            unmarked = obj;
            continue;
        }
        any = true;
        objects.push_back({{obj, i, i + 1, order.place(obj)}, it->second});
    }
    if (!any) return;

    // Spans: runs of objects in one marked sequence, drawn one after another.
    std::vector<std::vector<size_t>> spans;
    for (size_t n = 0; n < objects.size(); ++n) {
        const auto &[r, at] = objects[n];
        bool joins = !spans.empty() && objects[spans.back().back()].second.mark == at.mark &&
                     objects[spans.back().back()].first.ordinal + 1 == r.ordinal;
        if (!joins) spans.emplace_back();
        spans.back().push_back(n);
    }
    std::vector<size_t> wanted;
    for (const auto &[r, at] : objects)
        if (!at.text.empty() && r.ordinal >= 0) wanted.push_back(static_cast<size_t>(r.ordinal));
    std::sort(wanted.begin(), wanted.end());
    std::optional<std::vector<ShownText>> shown;
    if (!wanted.empty() && shows) {
        shown = shows(order.size(), wanted);
        if (shown && shown->size() != wanted.size()) shown.reset();
    }
    auto shown_for = [&](int ordinal) -> const ShownText * {
        if (!shown || ordinal < 0) return nullptr;
        auto it = std::lower_bound(wanted.begin(), wanted.end(), static_cast<size_t>(ordinal));
        if (it == wanted.end() || *it != static_cast<size_t>(ordinal)) return nullptr;
        return &(*shown)[it - wanted.begin()];
    };

    // What replaces each entry range: (first, last, new entries).
    std::vector<std::tuple<size_t, size_t, std::vector<CharEntry>>> edits;
    for (const auto &span : spans) {
        const ActualText &at = objects[span.front()].second;
        size_t first = objects[span.front()].first.first;
        size_t last = objects[span.back()].first.last;
        if (at.text.empty()) {
            edits.emplace_back(first, last, std::vector<CharEntry>{});
            continue;
        }
        const std::u32string &text = at.text;
        std::vector<std::pair<Point, double>> places;
        std::vector<const CharEntry *> leads;
        bool whole = true;
        for (size_t n : span) {
            const Replaced &r = objects[n].first;
            const ShownText *content = shown_for(r.ordinal);
            if (!content) {
                whole = false;
                break;
            }
            auto glyphs = glyph_places(entries, chars[r.first], *content);
            if (glyphs.size() != content->glyphs.size()) {
                whole = false;
                break;
            }
            for (auto &g : glyphs) {
                places.push_back(g);
                leads.push_back(&chars[r.first]);
            }
        }
        if (!whole || places.empty()) continue;
        std::vector<CharEntry> run;
        run.reserve(text.size());
        for (size_t k = 0; k < text.size(); ++k) {
            if (k < places.size()) {
                run.push_back(placed(*leads[k], text[k], places[k].first, places[k].second));
            } else {
                const auto &[origin, extent] = places.back();
                const CharEntry &lead = *leads.back();
                Point end{origin.x + lead.dir[0] * extent, origin.y + lead.dir[1] * extent};
                run.push_back(placed(lead, text[k], end, 0.0));
            }
        }
        // The engine spaced what follows from its own placing: a space it
        // made up for a gap that the glyphs' true places close goes too.
        if (!run.empty()) {
            const CharEntry &end = run.back();
            double stop = (end.origin.x + end.dir[0] * end.extent) * end.dir[0] +
                          (end.origin.y + end.dir[1] * end.extent) * end.dir[1];
            size_t after = last;
            while (after < chars.size() && chars[after].generated && is_whitespace(chars[after].c))
                ++after;
            if (after > last && after < chars.size() && !chars[after].generated) {
                const CharEntry &next = chars[after];
                double start = next.origin.x * end.dir[0] + next.origin.y * end.dir[1];
                if (std::fabs(start - stop) <= 0.1 * end.size) last = after;
            }
        }
        edits.emplace_back(first, last, std::move(run));
    }
    if (edits.empty()) return;
    std::vector<CharEntry> out;
    out.reserve(chars.size());
    size_t next = 0;
    for (auto &[first, last, run] : edits) {
        for (; next < first; ++next) out.push_back(std::move(chars[next]));
        for (auto &e : run) out.push_back(std::move(e));
        next = std::max(next, last);
    }
    for (; next < chars.size(); ++next) out.push_back(std::move(chars[next]));
    chars = std::move(out);
    // The glyphs moved: the spaces between words are judged again.
    place_spaces(chars, frame);
}

Dir line_direction(const Entries &entries, const Line &line) {
    for (int i : line) {
        const Dir &d = entries.chars[i].dir;
        if (!(d[0] == 1.0 && d[1] == 0.0)) return d;
    }
    return {1.0, 0.0};
}

}  // namespace pagora::bridge::text
