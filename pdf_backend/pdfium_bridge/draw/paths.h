// A page's vector paths in MuPDF's drawing vocabulary: lines, cubic curves
// and rectangles in the neutral y-down page space, with their paint.
#pragma once

#include "pdfium_bridge/draw/walk.h"

#include <optional>
#include <string>
#include <vector>

namespace pagora::bridge::draw {

constexpr double kPathEpsilon = 0.001;

struct Pt {
    double x = 0, y = 0;
};

struct PathItem {
    enum Kind { Line, Curve, Rect } kind = Line;
    Pt p[4];              // Line: p[0..1]; Curve: p[0..3]
    double rect[4] = {};  // Rect: x0, y0, x1, y1
    int orientation = 0;  // Rect: 1 or -1
};

struct Colour {
    double r = 0, g = 0, b = 0, alpha = 0;
};

struct Drawing {
    std::vector<PathItem> items;
    bool filled = false, stroked = false;
    bool even_odd = false;  // when filled
    std::optional<Colour> fill, stroke;
    std::optional<double> width;  // when stroked and readable
    int cap = 0;                  // when stroked
    double join = 0;              // when stroked
    std::string dashes;           // when stroked
    bool close_path = false;
    double rect[4] = {};
};

// The items of one path object and whether a closing line was added.
std::vector<PathItem> path_items(FPDF_PAGEOBJECT path, const Mat &matrix, const Frame &frame,
                                 bool &close_path);
// The rectangle and orientation of a closed four-line ring that starts with
// a horizontal edge; nothing for any other subpath.
std::optional<std::pair<std::array<double, 4>, int>> subpath_rect(const Pt &start,
                                                                  const std::vector<Pt> &points);
double signed_area(const std::vector<Pt> &points);
std::array<double, 4> items_rect(const std::vector<PathItem> &items);

std::optional<Drawing> path_drawing(FPDF_PAGEOBJECT path, const Mat &matrix, const Frame &frame);
// Every painted path of the page, in painting order.
std::vector<Drawing> page_drawings(FPDF_PAGE page, const Frame &frame);

// One dash number as MuPDF writes it: six significant digits, ".5" for 0.5.
std::string dash_number(double value);
// Dash lengths scaled by `factor`; the phase as stored.
std::string dash_string(FPDF_PAGEOBJECT object, double factor = 1.0);
// MuPDF's scale of stroke widths and dashes: the matrix's expansion.
double stroke_factor(const Mat &matrix);

}  // namespace pagora::bridge::draw
