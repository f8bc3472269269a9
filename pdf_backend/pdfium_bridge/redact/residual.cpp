#include "pdfium_bridge/redact/residual.h"

#include "support/engine_optional.h"
#include "support/pdfium_engine.h"
#include "support/pdfium/document.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/page.h"
#include "support/pdfium/text.h"

#include <cmath>
#include <stdexcept>

namespace pagora::bridge::redact {

namespace {

constexpr double kHitToleranceEm = 0.125;
constexpr double kCoreMargin = 0.1;

bool white_space(unsigned c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool touches(double l, double b, double r, double t, const std::vector<RedactBox> &boxes) {
    for (const RedactBox &x : boxes)
        if (l <= x.right && r >= x.left && b <= x.top && t >= x.bottom) return true;
    return false;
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

double drawn_size(FPDF_TEXTPAGE text, int index, FPDF_PAGEOBJECT obj) {
    float size = 0;
    if (!FPDFTextObj_GetFontSize(obj, &size)) size = 0;
    FS_MATRIX m{1, 0, 0, 1, 0, 0};
    auto get = pdfium::engine_optional::text_get_matrix();
    if (!get || !get(text, index, &m))
        if (!FPDFPageObj_GetMatrix(obj, &m)) m = FS_MATRIX{1, 0, 0, 1, 0, 0};
    double det = std::fabs(double(m.a) * m.d - double(m.b) * m.c);
    double scale = std::sqrt(det);
    // A negative Tf size only mirrors the glyphs: the slack taken from it is
    // a length, and a negative one would grow the box instead of pulling it
    // in, so a neighbouring line would count as left in the rectangle.
    return std::fabs(scale > 0 ? size * scale : size);
}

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
                        const PageSet &skip, const PageRecords<InsertedRun> &runs, bool core) {
    pdfium::ensure_library();
    Owned owned{FPDF_LoadMemDocument64(data.data(), data.size(), nullptr)};
    if (!owned.doc) throw std::runtime_error("PDFium cannot open the saved bytes");
    int page_count = FPDF_GetPageCount(owned.doc);
    long long count = 0;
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
        const std::vector<InsertedRun> *own = nullptr;
        if (auto it = runs.find(index); it != runs.end() && !it->second.empty()) own = &it->second;
        int chars = FPDFText_CountChars(text);
        for (int i = 0; i < chars; ++i) {
            if (FPDFText_IsGenerated(text, i) != 0) continue;
            double l = 0, r = 0, b = 0, t = 0;
            FPDFText_GetCharBox(text, i, &l, &r, &b, &t);
            std::string base;
            if (FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(text, i)) {
                base = normalise_name(base_name(obj));
                if (!core) {
                    double slack = kHitToleranceEm * drawn_size(text, i, obj);
                    if (t - b > 2 * slack) {
                        b += slack;
                        t -= slack;
                    }
                }
            }
            if (core) {
                double dx = kCoreMargin * (r - l), dy = kCoreMargin * (t - b);
                l += dx;
                r -= dx;
                b += dy;
                t -= dy;
            }
            if (own && inside_own_run(*own, base, l, b, r, t)) continue;
            if (!touches(l, b, r, t, boxes)) continue;
            unsigned code = FPDFText_GetUnicode(text, i);
            if (code == 0 || white_space(code)) continue;
            ++count;
        }
        FPDFText_ClosePage(text);
        FPDF_ClosePage(page);
    }
    return count;
}

}  // namespace pagora::bridge::redact
