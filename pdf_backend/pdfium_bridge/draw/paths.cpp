/*
 * Turns engine path objects into MuPDF-style drawings in y-down page space. read_subpaths splits a
 * path's segments into subpaths, keeping each point both in page space and in raw path space.
 * path_items turns a subpath into a rectangle when it matches MuPDF's rectangle shapes. Otherwise
 * it emits lines and cubic curves, dropping zero-length lines and flattening degenerate curves by
 * comparing raw points. path_drawing adds paint, stroke width and dashes scaled by the matrix's
 * expansion, plus the items' bounding box, and page_drawings applies it to each path of the page
 * walk.
 */
#include "pdfium_bridge/draw/paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pagora::bridge::draw {

namespace {

// kind is the engine's segment type, and point is in y-down page space.
struct Segment {
    int kind;
    Pt point;
    Pt raw;  // in the path's own space, as the content stream gives it
};

// closed is set when a segment of the subpath carries the engine's close flag, which also ends the
// subpath.
struct Subpath {
    Pt start;
    Pt raw_start;
    std::vector<Segment> segments;
    bool closed = false;
};

// Points match within kPathEpsilon on each axis, not by exact equality.
bool same_point(const Pt &a, const Pt &b) {
    return std::fabs(a.x - b.x) <= kPathEpsilon && std::fabs(a.y - b.y) <= kPathEpsilon;
}

// Applies the matrix, then shifts by frame[0] and measures y down from frame[1].
Pt to_page(const Mat &matrix, const Frame &frame, double x, double y) {
    auto p = apply(matrix, x, y);
    return {p[0] - frame[0], frame[1] - p[1]};
}

// A move opens a new subpath at its point, and so does any segment while none is open, which means
// at the start or right after a close. A line that follows a close therefore starts a subpath at
// its own end point. Segments whose point cannot be read are skipped.
std::vector<Subpath> read_subpaths(FPDF_PAGEOBJECT path, const Mat &matrix, const Frame &frame) {
    std::vector<Subpath> out;
    bool current = false;
    int n = FPDFPath_CountSegments(path);
    for (int i = 0; i < n; ++i) {
        FPDF_PATHSEGMENT segment = FPDFPath_GetPathSegment(path, i);
        if (!segment) continue;
        int kind = FPDFPathSegment_GetType(segment);
        float x = 0, y = 0;
        if (!FPDFPathSegment_GetPoint(segment, &x, &y)) continue;
        Pt point = to_page(matrix, frame, x, y);
        if (kind == FPDF_SEGMENT_MOVETO || !current) {
            out.push_back({point, {x, y}, {}, false});
            current = true;
            continue;
        }
        out.back().segments.push_back({kind, point, {x, y}});
        if (FPDFPathSegment_GetClose(segment)) {
            out.back().closed = true;
            current = false;
        }
    }
    return out;
}

PathItem line(const Pt &a, const Pt &b) {
    PathItem item;
    item.kind = PathItem::Line;
    item.p[0] = a;
    item.p[1] = b;
    return item;
}

}  // namespace

// Shoelace sum over the ring, including the edge from the last point back to the first. For
// example, (0,0),(1,0),(1,1),(0,1) gives 1.
double signed_area(const std::vector<Pt> &points) {
    double sum = 0;
    size_t n = points.size();
    for (size_t i = 0; i < n; ++i) {
        const Pt &a = points[i], &b = points[(i + 1) % n];
        sum += a.x * b.y - b.x * a.y;
    }
    return sum / 2.0;
}

std::optional<std::pair<std::array<double, 4>, int>> subpath_rect(const Pt &start,
                                                                  const std::vector<Pt> &points) {
    // Requires four points with the last back at start and a horizontal first edge. The h == v
    // test rejects both slanted edges and zero-length ones.
    if (points.size() != 4 || !same_point(points[3], start)) return std::nullopt;
    std::vector<Pt> corners{start, points[0], points[1], points[2]};
    if (std::fabs(corners[0].y - corners[1].y) > kPathEpsilon) return std::nullopt;
    for (int k = 0; k < 4; ++k) {
        const Pt &a = corners[k], &b = corners[(k + 1) % 4];
        bool h = std::fabs(a.y - b.y) <= kPathEpsilon;
        bool v = std::fabs(a.x - b.x) <= kPathEpsilon;
        if (h == v) return std::nullopt;
    }
    std::array<double, 4> r{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (const Pt &c : corners) {
        r[0] = std::min(r[0], c.x);
        r[1] = std::min(r[1], c.y);
        r[2] = std::max(r[2], c.x);
        r[3] = std::max(r[3], c.y);
    }
    // A negative area gives orientation 1 and anything else gives -1; the unit square above, with
    // area 1, gets -1.
    return std::make_pair(r, signed_area(corners) < 0 ? 1 : -1);
}

std::vector<PathItem> path_items(FPDF_PAGEOBJECT path, const Mat &matrix, const Frame &frame,
                                 bool &close_path) {
    std::vector<PathItem> items;
    // close_path is reset here and set when any subpath needs an added closing line.
    close_path = false;
    for (const Subpath &sub : read_subpaths(path, matrix, frame)) {
        const auto &segs = sub.segments;
        bool all_lines = segs.size() == 4 && std::all_of(segs.begin(), segs.end(), [](auto &s) {
                             return s.kind == FPDF_SEGMENT_LINETO;
                         });
        // MuPDF makes a rectangle of the `re` operator (four lines, the last
        // closing back to the start) and of three lines closed by `h` that
        // start with a horizontal edge.
        bool three_closed = sub.closed && segs.size() == 3 &&
                            std::all_of(segs.begin(), segs.end(),
                                        [](auto &s) { return s.kind == FPDF_SEGMENT_LINETO; });
        if (three_closed) {
            // The test requires start-to-first horizontal, start-to-third vertical,
            // second-to-third horizontal and second-to-first vertical.
            const Pt &ll = sub.start, &lr = segs[0].point, &ur = segs[1].point, &ul = segs[2].point;
            auto near = [](double a, double b) { return std::fabs(a - b) <= kPathEpsilon; };
            if (near(ll.y, lr.y) && near(ll.x, ul.x) && near(ur.y, ul.y) && near(ur.x, lr.x)) {
                PathItem item;
                item.kind = PathItem::Rect;
                // For start (0,10), (5,10), (5,0), (0,0), ul.y is 0 < 10, so the rect is
                // {0,0,5,10} with orientation 1. The reversed ring, starting at (0,0) and going up
                // to (0,10), takes the other branch with -1.
                if (ul.y < lr.y) {
                    item.rect[0] = ul.x, item.rect[1] = ul.y, item.rect[2] = lr.x,
                    item.rect[3] = lr.y;
                    item.orientation = 1;
                } else {
                    item.rect[0] = ll.x, item.rect[1] = ll.y, item.rect[2] = ur.x,
                    item.rect[3] = ur.y;
                    item.orientation = -1;
                }
                items.push_back(item);
                continue;
            }
        }
        // A closed four-line ring that subpath_rect rejects falls through and is written as lines.
        if (all_lines && sub.closed) {
            std::vector<Pt> points;
            for (const auto &s : segs) points.push_back(s.point);
            if (auto rect = subpath_rect(sub.start, points)) {
                PathItem item;
                item.kind = PathItem::Rect;
                std::copy(rect->first.begin(), rect->first.end(), item.rect);
                item.orientation = rect->second;
                items.push_back(item);
                continue;
            }
        }
        Pt current = sub.start;
        Pt raw = sub.raw_start;
        // after_move stays true until the subpath's first drawn item, so a zero-length first line
        // is still kept.
        bool after_move = true;
        // MuPDF's path builder drops a line to where it stands (unless it
        // follows the move) and writes a curve whose control points sit on
        // its ends as a line.
        auto add_line = [&](const Segment &to) {
            // Raw coordinates are compared exactly, not page points within tolerance, so only a
            // truly repeated content-stream point is dropped.
            if (!after_move && to.raw.x == raw.x && to.raw.y == raw.y) return;
            items.push_back(line(current, to.point));
            current = to.point;
            raw = to.raw;
            after_move = false;
        };
        for (size_t i = 0; i < segs.size();) {
            // The engine keeps a cubic as three segments: two control points
            // and the end point.
            if (segs[i].kind == FPDF_SEGMENT_BEZIERTO && i + 2 < segs.size() &&
                segs[i + 1].kind == FPDF_SEGMENT_BEZIERTO &&
                segs[i + 2].kind == FPDF_SEGMENT_BEZIERTO) {
                const Pt &r1 = segs[i].raw, &r2 = segs[i + 1].raw, &r3 = segs[i + 2].raw;
                auto eq = [](const Pt &a, const Pt &b) { return a.x == b.x && a.y == b.y; };
                bool degenerate = false;
                // The curve becomes a line in three cases: the first control equals the start and
                // the second equals the end; both controls equal the start; or both controls equal
                // the end. When all four points coincide and the curve does not follow the move,
                // it is dropped. Example: start (0,0) with controls (0,0), (10,10) and end (10,10)
                // becomes a line.
                if (eq(raw, r1)) {
                    if (eq(r2, r3)) {
                        degenerate = true;
                        if (eq(r1, r2) && !after_move) {
                            i += 3;
                            continue;
                        }
                    } else if (eq(r1, r2)) {
                        degenerate = true;
                    }
                } else if (eq(r1, r2) && eq(r2, r3)) {
                    degenerate = true;
                }
                if (degenerate) {
                    items.push_back(line(current, segs[i + 2].point));
                    current = segs[i + 2].point;
                    raw = r3;
                    after_move = false;
                    i += 3;
                    continue;
                }
                PathItem item;
                item.kind = PathItem::Curve;
                item.p[0] = current;
                item.p[1] = segs[i].point;
                item.p[2] = segs[i + 1].point;
                item.p[3] = segs[i + 2].point;
                items.push_back(item);
                current = segs[i + 2].point;
                raw = r3;
                after_move = false;
                i += 3;
                continue;
            }
            // Any other segment kind, including a bezier segment with fewer than three left, is
            // treated as a line to its point.
            add_line(segs[i]);
            ++i;
        }
        // A closing line is added only when the subpath ends away from its start.
        if (sub.closed && !same_point(current, sub.start)) {
            items.push_back(line(current, sub.start));
            close_path = true;
        }
    }
    return items;
}

std::array<double, 4> items_rect(const std::vector<PathItem> &items) {
    // The box starts inverted, so an empty list gives {inf, inf, -inf, -inf}. Curves add their
    // control points, so the box can reach beyond the curve itself.
    double inf = HUGE_VAL;
    std::array<double, 4> r{inf, inf, -inf, -inf};
    auto add = [&r](double x, double y) {
        r[0] = std::min(r[0], x);
        r[1] = std::min(r[1], y);
        r[2] = std::max(r[2], x);
        r[3] = std::max(r[3], y);
    };
    for (const PathItem &item : items) {
        if (item.kind == PathItem::Rect) {
            add(item.rect[0], item.rect[1]);
            add(item.rect[2], item.rect[3]);
        } else {
            int n = item.kind == PathItem::Curve ? 4 : 2;
            for (int k = 0; k < n; ++k) add(item.p[k].x, item.p[k].y);
        }
    }
    return r;
}

std::string dash_number(double value) {
    // As MuPDF prints dash numbers: six significant digits, no exponent, no
    // zero before the point.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%g", value);
    std::string s = buf;
    // %g uses an exponent below 1e-4 or from 1e6 in magnitude. The fallback is four decimals with
    // trailing zeros cut, so 2500000 gives "2500000" and 1e-5 gives "0".
    if (s.find('e') != std::string::npos) {
        std::snprintf(buf, sizeof buf, "%.4f", value);
        s = buf;
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s == "-0" || s.empty() || s == "-") return "0";
    // For example, "0.5" becomes ".5" and "-0.5" becomes "-.5".
    if (s.rfind("0.", 0) == 0) s.erase(0, 1);
    if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
    return s;
}

// The square root of the determinant's magnitude; for example, {2,0,0,2,e,f} gives 2.
double stroke_factor(const Mat &m) { return std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2])); }

// An unreadable phase or dash array gives "[] 0", and no dashes gives "[]" with the phase. Lengths
// are scaled but the phase is not, so dashes {3,2} with phase 1 and factor 2 give "[ 6 4 ] 1".
std::string dash_string(FPDF_PAGEOBJECT object, double factor) {
    int count = FPDFPageObj_GetDashCount(object);
    float phase = 0;
    if (!FPDFPageObj_GetDashPhase(object, &phase)) return "[] 0";
    if (count <= 0) return "[] " + dash_number(phase);
    std::vector<float> dashes(static_cast<size_t>(count));
    if (!FPDFPageObj_GetDashArray(object, dashes.data(), dashes.size())) return "[] 0";
    std::string out = "[";
    for (float d : dashes) out += " " + dash_number(factor * d);
    return out + " ] " + dash_number(phase);
}

namespace {

// Channels and alpha come as 0 to 255 and are scaled to 0 to 1. An unreadable colour gives
// nothing.
std::optional<Colour> read_colour(FPDF_PAGEOBJECT object, bool fill) {
    unsigned int r = 0, g = 0, b = 0, a = 0;
    FPDF_BOOL ok = fill ? FPDFPageObj_GetFillColor(object, &r, &g, &b, &a)
                        : FPDFPageObj_GetStrokeColor(object, &r, &g, &b, &a);
    if (!ok) return std::nullopt;
    return Colour{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

}  // namespace

std::optional<Drawing> path_drawing(FPDF_PAGEOBJECT path, const Mat &matrix, const Frame &frame) {
    int fillmode = 0;
    FPDF_BOOL stroke = 0;
    if (!FPDFPath_GetDrawMode(path, &fillmode, &stroke)) return std::nullopt;
    Drawing d;
    d.filled = fillmode != FPDF_FILLMODE_NONE;
    d.stroked = stroke != 0;
    // A path that is neither filled nor stroked gives no drawing, and so does one whose items come
    // out empty.
    if (!d.filled && !d.stroked) return std::nullopt;
    d.items = path_items(path, matrix, frame, d.close_path);
    if (d.items.empty()) return std::nullopt;
    if (d.filled) {
        d.even_odd = fillmode == FPDF_FILLMODE_ALTERNATE;
        d.fill = read_colour(path, true);
    }
    if (d.stroked) {
        d.stroke = read_colour(path, false);
        float width = 0;
        double factor = stroke_factor(matrix);
        // The width is scaled like the dashes and stays unset when the engine cannot read it.
        if (FPDFPageObj_GetStrokeWidth(path, &width)) d.width = factor * width;
        int cap = FPDFPageObj_GetLineCap(path);
        // Negative cap or join values from the engine are turned into 0.
        d.cap = cap < 0 ? 0 : cap;
        int join = FPDFPageObj_GetLineJoin(path);
        d.join = join < 0 ? 0.0 : double(join);
        d.dashes = dash_string(path, factor);
    }
    // The box covers all items, including the control points of curves.
    auto r = items_rect(d.items);
    std::copy(r.begin(), r.end(), d.rect);
    return d;
}

// Only path objects from the walk are kept, in painting order, each placed by its accumulated
// matrix.
std::vector<Drawing> page_drawings(FPDF_PAGE page, const Frame &frame) {
    std::vector<Drawing> out;
    for (const PlacedObject &placed : walk_page(page)) {
        if (placed.type != FPDF_PAGEOBJ_PATH) continue;
        if (auto d = path_drawing(placed.object, placed.matrix, frame))
            out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace pagora::bridge::draw
