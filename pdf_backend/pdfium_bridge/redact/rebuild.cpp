#include "pdfium_bridge/redact/rebuild.h"
#include "support/engine_optional.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/page.h"
#include "support/pdfium/text.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace pagora::bridge::redact {

namespace opt = pagora::pdfium::engine_optional;

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<Run> cut_runs(const std::vector<Survivor> &survivors, const Advance &advance) {
    std::vector<Run> runs;
    Run current;
    std::optional<int> expected;
    // Where the font's advances put the next glyph of the current run.
    bool predicted = false;
    double px = 0, py = 0;
    auto close = [&] {
        if (!current.empty()) runs.push_back(std::move(current));
        current.clear();
    };
    for (const Survivor &s : survivors) {
        if (is_space(s.code)) {
            close();
            expected.reset();
            continue;
        }
        bool next = expected && s.index == *expected;
        if (!current.empty() && next && s.glyph >= 0 && s.glyph == current.back().glyph) {
            current.push_back(s);
            predicted = false;
            expected = s.index + (s.code > 0xFFFF ? 2 : 1);
            continue;
        }
        bool follows = !current.empty() && next && predicted &&
                       std::fabs(px - s.x) <= kDriftTolerance &&
                       std::fabs(py - s.y) <= kDriftTolerance;
        if (!follows) {
            close();
            px = s.x, py = s.y;
        }
        current.push_back(s);
        // The prediction runs on from the prediction, so small errors cannot
        // add up along a run.
        auto step = advance(s.code);
        predicted = step.has_value();
        if (step) px += step->first, py += step->second;
        expected = s.index + (s.code > 0xFFFF ? 2 : 1);
    }
    close();
    return runs;
}

namespace {

bool placeholder(char32_t c) { return c == 2 || c == 0xFFFE || c == 0xFFFF; }
bool surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::u16string utf16(const Run &run) {
    std::u16string out;
    for (const Survivor &s : run) {
        char32_t c = s.code;
        if (c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The clip's paths, when each is an axis-aligned rectangle.
std::optional<std::vector<std::array<double, 4>>> clip_rectangles(FPDF_CLIPPATH clip) {
    std::vector<std::array<double, 4>> out;
    int paths = FPDFClipPath_CountPaths(clip);
    if (paths < 0) return out;            // the engine keeps no clip for the object
    if (paths == 0) return std::nullopt;  // text clips alone: cannot tell
    for (int p = 0; p < paths; ++p) {
        int n = FPDFClipPath_CountPathSegments(clip, p);
        if (n < 4) return std::nullopt;
        std::vector<std::pair<float, float>> pts;
        for (int i = 0; i < n; ++i) {
            FPDF_PATHSEGMENT seg = FPDFClipPath_GetPathSegment(clip, p, i);
            float x, y;
            if (!seg || FPDFPathSegment_GetType(seg) == FPDF_SEGMENT_BEZIERTO ||
                !FPDFPathSegment_GetPoint(seg, &x, &y))
                return std::nullopt;
            pts.emplace_back(x, y);
        }
        auto [xl, xh] = std::minmax_element(pts.begin(), pts.end(),
                                            [](auto &a, auto &b) { return a.first < b.first; });
        auto [yl, yh] = std::minmax_element(pts.begin(), pts.end(),
                                            [](auto &a, auto &b) { return a.second < b.second; });
        std::array<double, 4> r{xl->first, yl->second, xh->first, yh->second};
        constexpr double eps = 1e-3;
        for (auto [x, y] : pts) {
            bool on_x = std::fabs(x - r[0]) < eps || std::fabs(x - r[2]) < eps;
            bool on_y = std::fabs(y - r[1]) < eps || std::fabs(y - r[3]) < eps;
            if (!on_x || !on_y) return std::nullopt;
        }
        // Consecutive corners must share a side, or the path is a bow tie.
        for (size_t i = 1; i < pts.size(); ++i)
            if (std::fabs(pts[i].first - pts[i - 1].first) >= eps &&
                std::fabs(pts[i].second - pts[i - 1].second) >= eps)
                return std::nullopt;
        out.push_back(r);
    }
    return out;
}

// Whether the object's clip leaves every drawn survivor whole: the
// replacements carry no clip.
bool clip_spares(FPDF_PAGEOBJECT obj, const std::vector<Survivor> &survivors) {
    FPDF_CLIPPATH clip = FPDFPageObj_GetClipPath(obj);
    if (!clip) return true;
    auto rects = clip_rectangles(clip);
    if (!rects) return false;
    constexpr double eps = 0.01;
    for (const Survivor &s : survivors) {
        if (is_space(s.code)) continue;
        double l = s.has_box ? s.left : s.x, b = s.has_box ? s.bottom : s.y;
        double r = s.has_box ? s.right : s.x, t = s.has_box ? s.top : s.y;
        for (const auto &c : *rects)
            if (l < c[0] - eps || b < c[1] - eps || r > c[2] + eps || t > c[3] + eps) return false;
    }
    return true;
}

std::optional<TextStyle> style_of(FPDF_PAGEOBJECT obj) {
    TextStyle st;
    st.font = FPDFTextObj_GetFont(obj);
    if (!st.font || !FPDFTextObj_GetFontSize(obj, &st.size)) return std::nullopt;
    auto mode_of = opt::text_render_mode();
    if (!mode_of) return std::nullopt;
    st.mode = mode_of(obj);
    if (st.mode < 0) return std::nullopt;
    st.has_fill = FPDFPageObj_GetFillColor(obj, &st.fill[0], &st.fill[1], &st.fill[2], &st.fill[3]);
    st.has_stroke =
        FPDFPageObj_GetStrokeColor(obj, &st.stroke[0], &st.stroke[1], &st.stroke[2], &st.stroke[3]);
    if (!FPDFPageObj_GetStrokeWidth(obj, &st.stroke_width)) st.stroke_width = 1;
    if (!FPDFPageObj_GetMatrix(obj, &st.matrix)) return std::nullopt;
    return st;
}

// A new text object drawing `run` with the glyphs of `codes`, or from its
// characters without codes, on no page yet; null when the engine refuses
// any step (nothing is left over then).
FPDF_PAGEOBJECT make_object(FPDF_DOCUMENT document, const TextStyle &st, const Run &run,
                            const std::vector<uint32_t> &codes) {
    FPDF_PAGEOBJECT obj = FPDFPageObj_CreateTextObj(document, st.font, st.size);
    if (!obj) return nullptr;
    bool ok;
    if (!codes.empty()) {
        ok = FPDFText_SetCharcodes(obj, codes.data(), codes.size());
    } else {
        std::u16string text = utf16(run);
        ok = FPDFText_SetText(obj, reinterpret_cast<FPDF_WIDESTRING>(text.c_str()));
    }
    if (ok && st.has_fill)
        FPDFPageObj_SetFillColor(obj, st.fill[0], st.fill[1], st.fill[2], st.fill[3]);
    if (ok && st.has_stroke && st.mode != 0) {
        FPDFPageObj_SetStrokeColor(obj, st.stroke[0], st.stroke[1], st.stroke[2], st.stroke[3]);
        FPDFPageObj_SetStrokeWidth(obj, st.stroke_width);
    }
    if (ok && st.mode != 0) ok = FPDFTextObj_SetTextRenderMode(obj, st.mode);
    FS_MATRIX m{st.matrix.a,
                st.matrix.b,
                st.matrix.c,
                st.matrix.d,
                static_cast<float>(run.front().x),
                static_cast<float>(run.front().y)};
    if (ok) ok = FPDFPageObj_SetMatrix(obj, &m);
    if (!ok) {
        FPDFPageObj_Destroy(obj);
        return nullptr;
    }
    return obj;
}

std::optional<size_t> index_of(FPDF_PAGE page, FPDF_PAGEOBJECT obj) {
    int count = FPDFPage_CountObjects(page);
    for (int i = 0; i < count; ++i)
        if (FPDFPage_GetObject(page, i) == obj) return static_cast<size_t>(i);
    return std::nullopt;
}

struct PageOwner {
    FPDF_PAGE page;
    ~PageOwner() {
        if (page) FPDF_ClosePage(page);
    }
};

struct TextOwner {
    FPDF_TEXTPAGE text;
    ~TextOwner() {
        if (text) FPDFText_ClosePage(text);
    }
};

int g_refuse_at = 0;

const std::vector<uint32_t> &codes_of(const Replacement &r, size_t run) {
    static const std::vector<uint32_t> none;
    return r.codes.empty() ? none : r.codes[run];
}

// The codes of each run: one per glyph, each glyph wholly in one run.
// Empty when a glyph would be drawn in part or twice.
std::vector<std::vector<uint32_t>> run_codes(const PartialObject &p, const std::vector<Run> &runs,
                                             const std::vector<uint32_t> &codes) {
    std::vector<std::vector<uint32_t>> out;
    std::vector<int> drawn(p.glyph_chars.size(), 0);
    for (const Run &run : runs) {
        out.emplace_back();
        for (size_t k = 0; k < run.size(); ++k) {
            int g = run[k].glyph;
            if (g < 0 || static_cast<size_t>(g) >= codes.size()) return {};
            if (k == 0 || run[k - 1].glyph != g) {
                if (drawn[g]) return {};
                out.back().push_back(codes[g]);
            }
            drawn[g] += run[k].code > 0xFFFF ? 2 : 1;
        }
    }
    for (const Run &run : runs)
        for (const Survivor &s : run)
            if (drawn[s.glyph] != p.glyph_chars[s.glyph]) return {};
    return out;
}

}  // namespace

RebuildPlan plan_rebuild(const std::vector<PartialObject> &partial, const ObjectCodes &codes) {
    RebuildPlan plan;
    for (const PartialObject &p : partial) {
        for (const Survivor &s : p.survivors) {
            if (surrogate(s.code)) return {{}, "a lone surrogate survives"};
            if (placeholder(s.code)) return {{}, "a hyphen placeholder survives"};
        }
        auto style = style_of(p.object);
        if (!style) return {{}, "the text object's font, size, mode or matrix is unknown"};
        // Modes 4 to 7 add the glyphs to the clip of what follows.
        if (style->mode > 3) return {{}, "the text object is part of a clip"};
        if (!clip_spares(p.object, p.survivors)) return {{}, "a clip cuts into a surviving glyph"};
        const TextStyle &st = *style;
        Advance advance = [&st](char32_t c) -> std::optional<std::pair<double, double>> {
            float w;
            if (!FPDFFont_GetGlyphWidth(st.font, static_cast<uint32_t>(c), st.size, &w))
                return std::nullopt;
            return std::make_pair(double(st.matrix.a) * w, double(st.matrix.b) * w);
        };
        Replacement r{p.object, st, cut_runs(p.survivors, advance), {}};
        auto shown = codes.find(p.object);
        if (shown != codes.end() && shown->second.size() == p.glyph_chars.size()) {
            r.codes = run_codes(p, r.runs, shown->second);
            // A glyph the box cuts through cannot be drawn again in part.
            if (r.codes.empty() && !r.runs.empty()) return {{}, "a glyph is partly covered"};
        } else {
            // Drawn from its characters, a ligature would come back as its
            // letters: other glyphs, other places.
            for (const Survivor &s : p.survivors)
                if (s.glyph >= 0 && p.glyph_chars[s.glyph] > (s.code > 0xFFFF ? 2 : 1))
                    return {{}, "a glyph reads as several characters and its code is unknown"};
        }
        plan.objects.push_back(std::move(r));
    }
    return plan;
}

std::string verify_rebuild(FPDF_DOCUMENT document, int page_index, FPDF_PAGE live,
                           const RebuildPlan &plan) {
    // The live page cannot be read back with its old objects on it (the
    // engine's text page drops a glyph that repeats one drawn just before at
    // the same place, whichever object draws it), and taking them off and
    // putting them back would make the engine rewrite the whole stream.
    // A second load of the page is a private copy to try the change on.
    PageOwner copy{FPDF_LoadPage(document, page_index)};
    if (!copy.page) return "the page cannot be loaded a second time";
    std::vector<FPDF_PAGEOBJECT> mine = page_objects(live), theirs = page_objects(copy.page);
    if (mine.size() != theirs.size()) return "the page's objects differ from a fresh load";
    // Read back run by run: (plan object, run) of every new object.
    std::map<FPDF_PAGEOBJECT, std::pair<size_t, size_t>> made;
    for (size_t i = 0; i < plan.objects.size(); ++i) {
        const Replacement &r = plan.objects[i];
        auto at = std::find(mine.begin(), mine.end(), r.old);
        if (at == mine.end()) return "the text object is not on the page";
        FPDF_PAGEOBJECT twin = theirs[static_cast<size_t>(at - mine.begin())];
        float a[4], b[4];
        if (FPDFPageObj_GetType(twin) != kObjectText ||
            !FPDFPageObj_GetBounds(r.old, &a[0], &a[1], &a[2], &a[3]) ||
            !FPDFPageObj_GetBounds(twin, &b[0], &b[1], &b[2], &b[3]))
            return "the page's objects differ from a fresh load";
        for (int k = 0; k < 4; ++k)
            if (std::fabs(a[k] - b[k]) > 0.01) return "the page's objects differ from a fresh load";
        if (!FPDFPage_RemoveObject(copy.page, twin)) return "the engine keeps the text object";
        FPDFPageObj_Destroy(twin);
        for (size_t j = 0; j < r.runs.size(); ++j) {
            FPDF_PAGEOBJECT obj = make_object(document, r.style, r.runs[j], codes_of(r, j));
            if (!obj) return "the engine cannot draw a run";
            // The engine owns the object from here on, accepted or not.
            if (!FPDFPage_InsertObject(copy.page, obj)) return "the engine refuses a run";
            made[obj] = {i, j};
        }
    }
    std::vector<std::vector<std::vector<Survivor>>> read(plan.objects.size());
    for (size_t i = 0; i < plan.objects.size(); ++i) read[i].resize(plan.objects[i].runs.size());
    {
        TextOwner text{FPDFText_LoadPage(copy.page)};
        if (!text.text) return "the page's text cannot be read";
        int count = FPDFText_CountChars(text.text);
        for (int i = 0; i < count; ++i) {
            auto it = made.find(FPDFText_GetTextObject(text.text, i));
            if (it == made.end() || FPDFText_IsGenerated(text.text, i) == 1) continue;
            Survivor s;
            s.index = i;
            s.code = FPDFText_GetUnicode(text.text, i);
            FPDFText_GetCharOrigin(text.text, i, &s.x, &s.y);
            auto &glyphs = read[it->second.first][it->second.second];
            // A low surrogate completes the pair read just before it.
            if (s.code >= 0xDC00 && s.code <= 0xDFFF && !glyphs.empty() &&
                glyphs.back().code >= 0xD800 && glyphs.back().code <= 0xDBFF &&
                glyphs.back().index == i - 1) {
                glyphs.back().code =
                    0x10000 + ((glyphs.back().code - 0xD800) << 10) + (s.code - 0xDC00);
                continue;
            }
            glyphs.push_back(s);
        }
    }
    for (size_t i = 0; i < plan.objects.size(); ++i)
        for (size_t j = 0; j < plan.objects[i].runs.size(); ++j) {
            const Run &want = plan.objects[i].runs[j];
            const auto &got = read[i][j];
            if (got.size() != want.size()) return "a run reads back with other characters";
            for (size_t k = 0; k < want.size(); ++k) {
                if (got[k].code != want[k].code) return "a run reads back with other characters";
                if (std::fabs(got[k].x - want[k].x) > kOriginTolerance ||
                    std::fabs(got[k].y - want[k].y) > kOriginTolerance)
                    return "a surviving glyph would move";
            }
        }
    return {};
}

bool insert_replacements(FPDF_DOCUMENT document, FPDF_PAGE page, const RebuildPlan &plan) {
    std::vector<FPDF_PAGEOBJECT> accepted;
    auto take_back = [&] {
        // Only objects the page accepted are ours to take back; each is
        // destroyed once the page no longer holds it.
        for (auto it = accepted.rbegin(); it != accepted.rend(); ++it)
            if (FPDFPage_RemoveObject(page, *it)) FPDFPageObj_Destroy(*it);
        return false;
    };
    for (const Replacement &r : plan.objects) {
        for (size_t j = 0; j < r.runs.size(); ++j) {
            auto at = index_of(page, r.old);
            if (!at) return take_back();
            FPDF_PAGEOBJECT obj = make_object(document, r.style, r.runs[j], codes_of(r, j));
            if (!obj) return take_back();
            size_t index = *at;  // before the old object, after the earlier runs
            if (g_refuse_at > 0 && --g_refuse_at == 0)
                index = static_cast<size_t>(FPDFPage_CountObjects(page)) + 1;
            // A refused object is freed by the engine: it is never touched again.
            if (!FPDFPage_InsertObjectAtIndex(page, obj, index)) return take_back();
            accepted.push_back(obj);
        }
    }
    return true;
}

void refuse_insertion_for_tests(int n) { g_refuse_at = n < 0 ? 0 : n; }

}  // namespace pagora::bridge::redact
