#include "pdfium_bridge/redact/residual.h"

#include "form_scrub/fonts.h"
#include "form_scrub/geometry.h"
#include "pdfium_bridge/redact/hits.h"
#include "support/engine_optional.h"
#include "support/page_tree.h"
#include "support/pdfium_engine.h"
#include "support/pdfium/document.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/page.h"
#include "support/pdfium/text.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

namespace pagora::bridge::redact {

namespace {

using qpdf::Object;

// The rewrite's own hit slack and core margin: a glyph counts as left
// exactly where the rewrite would have taken it.
using form_scrub::kCoreMargin;
using form_scrub::kHitToleranceEm;

bool white_space(unsigned c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string base_name(FPDF_PAGEOBJECT obj) {
    auto get = pdfium::engine_optional::font_base_name();
    FPDF_FONT font = FPDFTextObj_GetFont(obj);
    if (!get || !font) return {};
    size_t n = get(font, nullptr, 0);
    if (n <= 1) return {};
    std::string out(n, '\0');
    if (get(font, out.data(), n) != n) return {};
    out.resize(n - 1);
    return out;
}

FS_MATRIX char_matrix(FPDF_TEXTPAGE text, int index, FPDF_PAGEOBJECT obj) {
    FS_MATRIX m{1, 0, 0, 1, 0, 0};
    auto get = pdfium::engine_optional::text_get_matrix();
    if (!get || !get(text, index, &m))
        if (!FPDFPageObj_GetMatrix(obj, &m)) m = FS_MATRIX{1, 0, 0, 1, 0, 0};
    return m;
}

float font_size(FPDF_PAGEOBJECT obj) {
    float size = 0;
    if (!FPDFTextObj_GetFontSize(obj, &size)) size = 0;
    return size;
}

double drawn_size(float size, const FS_MATRIX &m) {
    double det = std::fabs(double(m.a) * m.d - double(m.b) * m.c);
    double scale = std::sqrt(det);
    // A negative Tf size only mirrors the glyphs: the slack taken from it is
    // a length, and a negative one would grow the box instead of pulling it
    // in, so a neighbouring line would count as left in the rectangle.
    return std::fabs(scale > 0 ? size * scale : size);
}

// A font's vertical extent in thousandths of an em, as the stream rewrite
// reads it from the font dictionary.
struct Extent {
    double ascent = 0, descent = 0;
    double band_ascent = 0, band_descent = 0;  // MuPDF's, for the core rule
    bool vertical = false;
};

// The fonts a page's content can draw with (its resources and those of the
// forms it reaches), by base name: a glyph is judged by the box the rewrite
// gave it, not by its ink, or a descender the rewrite rightly kept (a font
// declaring a zero descent) would count as left behind.
class DeclaredFonts {
public:
    explicit DeclaredFonts(Object page) { collect(qpdf::inherited_resources(page), 0); }

    // Several fonts of one name: the one whose extent is nearest the engine's.
    std::optional<Extent> find(const std::string &name, FPDF_FONT font) const {
        auto it = by_name_.find(name);
        if (it == by_name_.end() || it->second.empty()) return std::nullopt;
        if (it->second.size() == 1) return it->second.front();
        float a = 0, d = 0;
        FPDFFont_GetAscent(font, 1000.0f, &a);
        FPDFFont_GetDescent(font, 1000.0f, &d);
        auto off = [&](const Extent &e) {
            return std::fabs(e.ascent - a) + std::fabs(e.descent - d);
        };
        return *std::min_element(it->second.begin(), it->second.end(),
                                 [&](const Extent &x, const Extent &y) { return off(x) < off(y); });
    }

private:
    void collect(Object resources, int depth) {
        if (!resources.isDictionary() || depth > kMaxFormDepth) return;
        Object fonts = qpdf::get(resources, "/Font");
        if (fonts.isDictionary())
            for (auto &key : fonts.getKeys()) {
                Object font = fonts.getKey(key);
                if (!font.isDictionary() || !first_visit(font)) continue;
                form_scrub::Font record;
                try {
                    record = form_scrub::read_font(font);
                } catch (const std::exception &) {
                    continue;  // its glyphs keep their ink box
                }
                auto &list = by_name_[record.basefont];
                Extent e{record.ascent, record.descent, record.band_ascent, record.band_descent,
                         record.vertical};
                if (std::none_of(list.begin(), list.end(), [&](const Extent &x) {
                        return x.ascent == e.ascent && x.descent == e.descent &&
                               x.band_ascent == e.band_ascent && x.band_descent == e.band_descent &&
                               x.vertical == e.vertical;
                    }))
                    list.push_back(e);
            }
        Object xobjects = qpdf::get(resources, "/XObject");
        if (!xobjects.isDictionary()) return;
        for (auto &key : xobjects.getKeys()) {
            Object x = xobjects.getKey(key);
            if (!x.isStream() || qpdf::name_of(qpdf::get(x, "/Subtype")) != "/Form" ||
                !first_visit(x))
                continue;
            collect(qpdf::get(x, "/Resources"), depth + 1);
        }
    }

    bool first_visit(Object o) {
        auto key = qpdf::identity(o);
        if (key.first == 0) return true;  // a direct object is met once
        return seen_.insert(key).second;
    }

    std::map<std::string, std::vector<Extent>> by_name_;
    std::set<std::pair<int, int>> seen_;
};

// Whether the matrix turns or shears glyphs off the page's axes (a quarter
// turn or a mirror does not).
bool turned(const FS_MATRIX &m) {
    auto zero = [](double v, double beside) { return std::fabs(v) <= 1e-6 * std::fabs(beside); };
    bool upright = zero(m.b, m.a) && zero(m.c, m.d);
    bool quarter = zero(m.a, m.b) && zero(m.d, m.c);
    return !upright && !quarter;
}

// A turned glyph's advance in em, from the engine's loose box: the upright
// bounds of its advance times the engine's band of the font, which the
// matrix widens by |a| times the advance and |c| times the band. None when
// that does not give a sensible length.
std::optional<double> turned_advance(FPDF_TEXTPAGE text, int index, FPDF_FONT font, float size,
                                     const FS_MATRIX &m) {
    FS_RECTF loose;
    float ascent = 0, descent = 0;
    if (!font || size == 0 || !FPDFText_GetLooseCharBox(text, index, &loose) ||
        !FPDFFont_GetAscent(font, size, &ascent) || !FPDFFont_GetDescent(font, size, &descent))
        return std::nullopt;
    double band = double(ascent) - descent;
    double width = double(loose.right) - loose.left, height = double(loose.top) - loose.bottom;
    // Solved along the axis the advance leans to more, where it weighs most.
    double advance = std::fabs(m.a) >= std::fabs(m.b)
                         ? (width - std::fabs(m.c) * band) / std::fabs(m.a)
                         : (height - std::fabs(m.d) * band) / std::fabs(m.b);
    if (!std::isfinite(advance) || advance < -0.01 * std::fabs(size)) return std::nullopt;
    return std::max(0.0, advance) / std::fabs(size);
}

// The glyph box the rewrite tests, in page space: across the baseline the
// font's declared extent (tall boxes pulled in by the hit slack), or for
// `core` MuPDF's extent of the font pulled in by a tenth of its height;
// along it the ink's extent (a tenth off each side for `core`), or the
// advance where it is given. False when the glyph's matrix is degenerate.
bool declared_box(const Extent &e, double size, const FS_MATRIX &m, double ox, double oy, bool core,
                  std::optional<double> advance, double &l, double &b, double &r, double &t) {
    double a = size * m.a, bb = size * m.b, c = size * m.c, d = size * m.d;
    double det = a * d - bb * c;
    if (!(std::fabs(det) > 1e-12)) return false;
    // Along the baseline: the ink corners in glyph space (em).
    double u0 = INFINITY, u1 = -INFINITY;
    for (double x : {l, r})
        for (double y : {b, t}) {
            double u = (d * (x - ox) - c * (y - oy)) / det;
            u0 = std::min(u0, u);
            u1 = std::max(u1, u);
        }
    if (advance) {
        u0 = 0;
        u1 = *advance;
    }
    double top = (core ? e.band_ascent : e.ascent) / 1000.0;
    double bottom = (core ? e.band_descent : e.descent) / 1000.0;
    if (core) {
        double dx = kCoreMargin * (u1 - u0), dy = kCoreMargin * (top - bottom);
        u0 += dx;
        u1 -= dx;
        bottom += dy;
        top -= dy;
    } else if (top - bottom > 2 * kHitToleranceEm) {
        top -= kHitToleranceEm;
        bottom += kHitToleranceEm;
    }
    l = b = INFINITY;
    r = t = -INFINITY;
    for (double u : {u0, u1})
        for (double v : {bottom, top}) {
            double x = ox + a * u + c * v, y = oy + bb * u + d * v;
            l = std::min(l, x);
            r = std::max(r, x);
            b = std::min(b, y);
            t = std::max(t, y);
        }
    return true;
}

// Whether the box reaches past some rectangle's edges by `depth` on every
// side (edges included at depth 0).
bool reaches(double l, double b, double r, double t, const std::vector<RedactBox> &boxes,
             double depth) {
    for (const RedactBox &x : boxes)
        if (l <= x.right - depth && r >= x.left + depth && b <= x.top - depth &&
            t >= x.bottom + depth)
            return true;
    return false;
}

// The places where the rewrite kept glyphs on one page, each to be claimed
// by at most one character read back there: the nearest one unclaimed.
class KeptPlaces {
public:
    explicit KeptPlaces(const form_scrub::KeptGlyphs &points) : points_(points) {
        std::sort(points_.begin(), points_.end(),
                  [](const auto &a, const auto &b) { return a.x < b.x; });
        claimed_.assign(points_.size(), false);
        for (auto &p : points_) widest_ = std::max(widest_, p.reach);
    }

    bool claim(double x, double y) {
        double near = std::max(form_scrub::same_place(x, y), widest_);
        auto at = std::lower_bound(points_.begin(), points_.end(), x - near,
                                   [](const auto &p, double v) { return p.x < v; });
        size_t best = points_.size();
        double best_distance = INFINITY;
        for (; at != points_.end() && at->x <= x + near; ++at) {
            size_t i = size_t(at - points_.begin());
            if (claimed_[i] || !form_scrub::same_glyph(*at, x, y)) continue;
            double distance = std::hypot(at->x - x, at->y - y);
            if (distance < best_distance) best = i, best_distance = distance;
        }
        if (best == points_.size()) return false;
        claimed_[best] = true;
        return true;
    }

private:
    form_scrub::KeptGlyphs points_;
    std::vector<bool> claimed_;
    double widest_ = 0.0;
};

struct Owned {
    FPDF_DOCUMENT doc = nullptr;
    ~Owned() {
        if (doc) FPDF_CloseDocument(doc);
    }
};

}  // namespace

std::string normalise_name(const std::string &name) {
    size_t start = name.find_first_not_of('/');
    std::string s = start == std::string::npos ? std::string() : name.substr(start);
    size_t plus = s.find('+');
    if (plus == 6 && plus + 1 < s.size()) return s.substr(plus + 1);
    return s;
}

bool inside_own_run(const std::vector<InsertedRun> &runs, const std::string &base, double left,
                    double bottom, double right, double top) {
    double cx = (left + right) / 2, cy = (bottom + top) / 2;
    for (const InsertedRun &r : runs) {
        if (r.font != base) continue;
        if (r.x0 - 0.5 <= cx && cx <= r.x1 + 0.5 && r.y0 - 0.5 <= cy && cy <= r.y1 + 0.5)
            return true;
    }
    return false;
}

long long residual_text(const std::string &data,
                        const std::map<PageIndex, std::vector<RedactBox>> &pages,
                        const PageSet &skip, const PageRecords<InsertedRun> &runs, bool core,
                        const std::map<PageIndex, form_scrub::WalkReport> *walks) {
    long long count = 0;
    for (auto &[page, places] : residual_glyphs(data, pages, skip, runs, core, walks))
        count += static_cast<long long>(places.size());
    return count;
}

Leftovers residual_glyphs(const std::string &data,
                          const std::map<PageIndex, std::vector<RedactBox>> &pages,
                          const PageSet &skip, const PageRecords<InsertedRun> &runs, bool core,
                          const std::map<PageIndex, form_scrub::WalkReport> *walks) {
    pdfium::ensure_library();
    Owned owned{FPDF_LoadMemDocument64(data.data(), data.size(), nullptr)};
    if (!owned.doc) throw std::runtime_error("PDFium cannot open the saved bytes");
    int page_count = FPDF_GetPageCount(owned.doc);
    // The same bytes through qpdf, for the font dictionaries the rewrite
    // read; opened once a page is examined. Unreadable, every glyph keeps its
    // ink box.
    std::unique_ptr<qpdf::Document> source;
    std::vector<Object> source_pages;
    bool source_tried = false;
    auto source_page = [&](PageIndex index) -> std::optional<Object> {
        if (!source_tried) {
            source_tried = true;
            try {
                source = std::make_unique<qpdf::Document>(data);
                source_pages = source->pages();
            } catch (const std::exception &) {
                source_pages.clear();
            }
        }
        if (index >= (PageIndex)source_pages.size()) return std::nullopt;
        return source_pages[index];
    };
    Leftovers left;
    for (auto &[index, boxes] : pages) {
        if (skip.count(index) || boxes.empty() || index >= page_count || index < 0) continue;
        FPDF_PAGE page = FPDF_LoadPage(owned.doc, static_cast<int>(index));
        if (!page) throw std::runtime_error("PDFium cannot load page " + std::to_string(index + 1));
        FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
        if (!text) {
            FPDF_ClosePage(page);
            throw std::runtime_error("PDFium cannot read the text of page " +
                                     std::to_string(index + 1));
        }
        std::unique_ptr<DeclaredFonts> declared;
        if (auto qpage = source_page(index)) {
            try {
                declared = std::make_unique<DeclaredFonts>(*qpage);
            } catch (const std::exception &) {
                declared.reset();  // the page's glyphs keep their ink boxes
            }
        }
        std::optional<KeptPlaces> places;
        if (walks)
            if (auto it = walks->find(index); it != walks->end() && !it->second.kept.empty())
                places.emplace(it->second.kept);
        const std::vector<InsertedRun> *own = nullptr;
        if (auto it = runs.find(index); it != runs.end() && !it->second.empty()) own = &it->second;
        // A glyph the engine reads as several characters (a surrogate pair,
        // a ligature) gives them all its origin: one claim stands for all.
        struct {
            FPDF_PAGEOBJECT object = nullptr;
            double x = 0, y = 0;
        } claimed;
        int chars = FPDFText_CountChars(text);
        for (int i = 0; i < chars; ++i) {
            if (FPDFText_IsGenerated(text, i) != 0) continue;
            double l = 0, r = 0, b = 0, t = 0;
            FPDFText_GetCharBox(text, i, &l, &r, &b, &t);
            std::string base;
            bool judged = false;
            double doubt = 0.0;  // how deep a glyph must reach into a rectangle
            if (FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(text, i)) {
                std::string name = base_name(obj);
                base = normalise_name(name);
                float size = font_size(obj);
                FS_MATRIX m = char_matrix(text, i, obj);
                if (core) doubt = kEdgeDoubtEm * drawn_size(size, m);
                std::optional<Extent> extent;
                if (declared)
                    extent = declared->find(form_scrub::normalise_base_font(name),
                                            FPDFTextObj_GetFont(obj));
                double ox = 0, oy = 0;
                if (extent && !extent->vertical && FPDFText_GetCharOrigin(text, i, &ox, &oy)) {
                    // Under a turned matrix the ink's upright box, taken back
                    // into glyph space, reaches past the glyph along its
                    // baseline; the advance, as the rewrite measures it, does
                    // not.
                    std::optional<double> advance;
                    if (turned(m))
                        advance = turned_advance(text, i, FPDFTextObj_GetFont(obj), size, m);
                    judged = declared_box(*extent, size, m, ox, oy, core, advance, l, b, r, t);
                }
                if (!judged && !core) {
                    double slack = kHitToleranceEm * drawn_size(size, m);
                    if (t - b > 2 * slack) {
                        b += slack;
                        t -= slack;
                    }
                }
            }
            if (core && !judged) {
                double dx = kCoreMargin * (r - l), dy = kCoreMargin * (t - b);
                l += dx;
                r -= dx;
                b += dy;
                t -= dy;
            }
            if (own && inside_own_run(*own, base, l, b, r, t)) continue;
            if (!reaches(l, b, r, t, boxes, doubt)) continue;
            unsigned code = FPDFText_GetUnicode(text, i);
            if (code == 0 || white_space(code)) continue;
            double ox = 0, oy = 0;
            bool placed = FPDFText_GetCharOrigin(text, i, &ox, &oy);
            if (places && placed) {
                FPDF_PAGEOBJECT object = FPDFText_GetTextObject(text, i);
                bool same =
                    object && object == claimed.object && ox == claimed.x && oy == claimed.y;
                if (same || places->claim(ox, oy)) {
                    claimed = {object, ox, oy};
                    continue;
                }
            }
            if (!placed) ox = (l + r) / 2, oy = (b + t) / 2;
            left[index].push_back({ox, oy, 0.0});
        }
        FPDFText_ClosePage(text);
        FPDF_ClosePage(page);
    }
    return left;
}

}  // namespace pagora::bridge::redact
