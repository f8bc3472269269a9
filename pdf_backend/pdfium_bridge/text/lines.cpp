#include "pdfium_bridge/text/lines.h"
#include "support/pdfium/edit.h"

#include <algorithm>
#include <cmath>

namespace pagora::bridge::text {

namespace {

// A letter of a script written right to left (Hebrew, Arabic, Syriac,
// Thaana, NKo and their presentation forms).
bool right_to_left(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF);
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
    std::optional<double> line_end, line_start;

    auto origin_band = [](const CharEntry &e) {
        Dir n = normal(e.dir);
        return e.origin.x * n[0] + e.origin.y * n[1];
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
        if (ref_band) {
            bool aligned = line_dir && line_end && dot(d, *line_dir) > 0.999;
            // Right-to-left text runs the other way: a glyph that ends
            // where the line starts continues it.
            bool near = line_end && (std::fabs(along[0] - *line_end) <= 0.8 * e.size ||
                                     (line_start && right_to_left(e.c) &&
                                      std::fabs(along[1] - *line_start) <= 0.8 * e.size));
            bool joins = aligned && near && across[1] > (*ref_band)[0] + 0.5 * ref_thickness &&
                         across[0] < (*ref_band)[1] - 0.5 * ref_thickness;
            if (!joins && aligned && near && baseline) {
                double tolerance = std::max(1.5, 0.5 * std::max(e.size, line_size));
                joins = std::fabs(origin_band(e) - *baseline) <= tolerance;
            }
            if (!joins) {
                lines.push_back(std::move(current));
                current.clear();
                ref_band.reset();
                line_dir.reset();
                line_end.reset();
                line_start.reset();
            }
        }
        current.push_back(i);
        ref_band = across;
        ref_thickness = thickness;
        line_dir = d;
        line_size = e.size;
        baseline = origin_band(e);
        line_end = line_end ? std::max(*line_end, along[1]) : along[1];
        line_start = line_start ? std::min(*line_start, along[0]) : along[0];
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

DrawingOrder drawing_order(FPDF_PAGE page) {
    DrawingOrder order;
    if (!page) return order;
    int next = 0;
    // Forms nest only as deep as the engine let them; the guard keeps a
    // damaged tree from running away all the same.
    auto walk = [&](auto &self, FPDF_PAGEOBJECT obj, int depth) -> void {
        if (!obj) return;
        int type = FPDFPageObj_GetType(obj);
        if (type == FPDF_PAGEOBJ_TEXT) {
            order.emplace(obj, next++);
        } else if (type == FPDF_PAGEOBJ_FORM && depth < 64) {
            int n = FPDFFormObj_CountObjects(obj);
            for (int i = 0; i < n; ++i)
                self(self, FPDFFormObj_GetObject(obj, static_cast<unsigned long>(i)), depth + 1);
        }
    };
    int n = FPDFPage_CountObjects(page);
    for (int i = 0; i < n; ++i) walk(walk, FPDFPage_GetObject(page, i), 0);
    return order;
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
        for (int c : lines[i]) {
            auto it = entries.chars[c].object ? order.find(entries.chars[c].object) : order.end();
            if (it != order.end()) {
                place = it->second;
                break;
            }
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

Dir line_direction(const Entries &entries, const Line &line) {
    for (int i : line) {
        const Dir &d = entries.chars[i].dir;
        if (!(d[0] == 1.0 && d[1] == 0.0)) return d;
    }
    return {1.0, 0.0};
}

}  // namespace pagora::bridge::text
