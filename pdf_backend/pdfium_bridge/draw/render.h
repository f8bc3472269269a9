// Page rendering in MuPDF's terms: the pixel box a matrix and a clip give,
// the engine render through that matrix, and the conversion of the engine's
// BGRA rows into packed RGB, grey or CMYK samples with Pillow's formulas.
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium_engine.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pagora::bridge::draw {

struct PixelBox {
    long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    long long width() const { return x1 - x0; }
    long long height() const { return y1 - y0; }
};

// MuPDF's rounding of a rectangle to pixels: outward, less 0.001 pixel.
PixelBox round_out(double x0, double y0, double x1, double y1);

// The rectangle `r` (x0, y0, x1, y1) mapped by `m`, as its bounding box.
std::array<double, 4> transform_rect(const Mat &m, const std::array<double, 4> &r);

// The pixels a render of the page rectangle (0, 0, width, height) through
// `ctm` covers, cut to `clip` (page space) when given. Throws
// std::invalid_argument when that leaves no pixel or the samples of `bands`
// bytes each would reach 2 GiB.
PixelBox render_box(double width, double height, const Mat &ctm,
                    const std::optional<std::array<double, 4>> &clip, int bands);

// How form-field widgets can be drawn under a matrix: the engine's quarter
// turn (0 to 3) for scales and quarter turns, nothing for mirrors, skews and
// other angles.
std::optional<int> quarter_turn(const Mat &ctm);

enum class ColourSpace { RGB, Gray, CMYK };

int band_count(ColourSpace cs, bool alpha);

// Packed samples from BGRA (alpha) or BGRx rows. With alpha, RGB and grey
// come premultiplied as MuPDF keeps them; CMYK is that of the colour on
// white, followed by the alpha.
std::vector<std::uint8_t> convert_bgra(const std::uint8_t *rows, int width, int height, int stride,
                                       bool alpha, ColourSpace cs);

// What the engine draws of a page into one bitmap.
struct RenderRequest {
    Mat ctm = kIdentity;  // page space (y down, after /Rotate) to pixels of `box`
    PixelBox box;
    bool alpha = false;
    bool annots = true;
    FPDF_FORMHANDLE form = nullptr;  // draw widgets through it when set
};

// A BGRA (alpha) or BGRx bitmap of the box's size with the page drawn.
// Throws pdfium::EngineError when the engine refuses the bitmap.
pdfium::Bitmap render_page(FPDF_PAGE page, const RenderRequest &request);

}  // namespace pagora::bridge::draw
