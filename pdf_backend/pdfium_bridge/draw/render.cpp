/*
 * Works out which pixels a page render through a matrix covers, draws the page into an engine
 * bitmap of exactly that box, and repacks the bitmap's BGRA or BGRx rows as RGB, grey or CMYK
 * samples. render_box comes first: its box and the same matrix go into a RenderRequest for
 * render_page, whose bitmap rows then feed convert_bgra with the same alpha flag. quarter_turn
 * decides whether form widgets are drawn over the render, and band_count sizes both the memory
 * check and the converted samples.
 */
#include "pdfium_bridge/draw/render.h"

#include "support/pdfium/page.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace pagora::bridge::draw {

PixelBox round_out(double x0, double y0, double x1, double y1) {
    // Edges within 0.001 of a whole pixel snap inward: x0 = 2.9995 floors 3.0005 to 3, and x1 =
    // 10.0005 ceils 9.9995 to 10, so rounding noise adds no extra row or column.
    return {static_cast<long long>(std::floor(x0 + 0.001)),
            static_cast<long long>(std::floor(y0 + 0.001)),
            static_cast<long long>(std::ceil(x1 - 0.001)),
            static_cast<long long>(std::ceil(y1 - 0.001))};
}

std::array<double, 4> transform_rect(const Mat &m, const std::array<double, 4> &r) {
    double xs[4], ys[4];
    // All four corners are mapped because a rotation or skew can send any of them to an extreme;
    // the minima and maxima then give the bounding box.
    const double corners[4][2] = {{r[0], r[1]}, {r[2], r[1]}, {r[2], r[3]}, {r[0], r[3]}};
    for (int i = 0; i < 4; ++i) {
        auto p = apply(m, corners[i][0], corners[i][1]);
        xs[i] = p[0];
        ys[i] = p[1];
    }
    return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
            *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
}

PixelBox render_box(double width, double height, const Mat &ctm,
                    const std::optional<std::array<double, 4>> &clip, int bands) {
    std::array<double, 4> area{0, 0, width, height};
    auto whole = transform_rect(ctm, area);
    // Written as a negated test so that NaN spans, which compare false, also throw.
    if (!(whole[2] - whole[0] >= 1.0 && whole[3] - whole[1] >= 1.0))
        throw std::invalid_argument(
            "PDFium backend: the matrix leaves the page under one pixel; nothing to render.");
    // The clip is intersected with the page rectangle in page space before mapping, so the box
    // bounds the clipped page, never clip area outside the page.
    if (clip) {
        area = {std::max(area[0], (*clip)[0]), std::max(area[1], (*clip)[1]),
                std::min(area[2], (*clip)[2]), std::min(area[3], (*clip)[3])};
        if (!(area[2] > area[0] && area[3] > area[1]))
            throw std::invalid_argument("PDFium backend: the clip leaves no pixel of the page.");
    }
    auto r = transform_rect(ctm, area);
    PixelBox box = round_out(r[0], r[1], r[2], r[3]);
    // Rounding can still leave nothing: a mapped clip spanning 3.0 to 3.0005 gives floor(3.001) =
    // 3 and ceil(2.9995) = 3, a width of 0.
    if (box.width() <= 0 || box.height() <= 0)
        throw std::invalid_argument("PDFium backend: the clip leaves no pixel of the page.");
    // At least four bytes per pixel are counted, since the engine bitmap is BGRA or BGRx whatever
    // the output bands; 23170 x 23170 x 4 stays under 2^31 and passes, 23171 x 23171 x 4 does not
    // and throws.
    double bytes = double(box.width()) * double(box.height()) * std::max(bands, 4);
    if (bytes >= 2147483648.0)
        throw std::invalid_argument("PDFium backend: a render of " + std::to_string(box.width()) +
                                    " x " + std::to_string(box.height()) +
                                    " pixels needs 2 GiB or more of samples.");
    return box;
}

std::optional<int> quarter_turn(const Mat &m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3];
    // Only pure scales with matching signs (0 or 2) and quarter turns with opposite off-diagonal
    // signs (1 or 3) qualify; a mirror such as a > 0, d < 0 falls through to nullopt.
    if (b == 0 && c == 0) {
        if (a > 0 && d > 0) return 0;
        if (a < 0 && d < 0) return 2;
    } else if (a == 0 && d == 0) {
        if (b > 0 && c < 0) return 1;
        if (b < 0 && c > 0) return 3;
    }
    return std::nullopt;
}

int band_count(ColourSpace cs, bool alpha) {
    // Any space other than RGB and Gray, that is CMYK, takes four bands.
    int n = cs == ColourSpace::RGB ? 3 : cs == ColourSpace::Gray ? 1 : 4;
    return n + (alpha ? 1 : 0);
}

namespace {

// Pillow's luminance: ITU-R 601-2 in 16-bit fixed point, rounded.
inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    // The weights sum to 65536, so white (255, 255, 255) stays 255.
    return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

inline std::uint8_t premultiply(unsigned c, unsigned a) {
    // Adding 127 before dividing rounds to nearest: c = 255, a = 128 gives 32767 / 255 = 128.
    return static_cast<std::uint8_t>((c * a + 127) / 255);
}

// Straight colour over white.
inline unsigned over_white(unsigned c, unsigned a) { return (c * a + 255 * (255 - a) + 127) / 255; }

}  // namespace

std::vector<std::uint8_t> convert_bgra(const std::uint8_t *rows, int width, int height, int stride,
                                       bool alpha, ColourSpace cs) {
    const int n = band_count(cs, alpha);
    // Output is packed with no row padding, n bytes per pixel, while input rows are `stride` bytes
    // apart with four bytes per pixel.
    std::vector<std::uint8_t> out(size_t(width) * size_t(height) * size_t(n));
    std::uint8_t *o = out.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *p = rows + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x, p += 4) {
            // Without alpha the fourth byte is padding and the pixel counts as opaque.
            unsigned b = p[0], g = p[1], r = p[2], a = alpha ? p[3] : 255;
            switch (cs) {
                case ColourSpace::RGB:
                    if (alpha) {
                        *o++ = premultiply(r, a);
                        *o++ = premultiply(g, a);
                        *o++ = premultiply(b, a);
                        *o++ = std::uint8_t(a);
                    } else {
                        *o++ = std::uint8_t(r);
                        *o++ = std::uint8_t(g);
                        *o++ = std::uint8_t(b);
                    }
                    break;
                case ColourSpace::Gray:
                    if (alpha) {
                        *o++ = premultiply(luma(r, g, b), a);
                        *o++ = std::uint8_t(a);
                    } else {
                        *o++ = luma(r, g, b);
                    }
                    break;
                case ColourSpace::CMYK:
                    // Transparent pixels are flattened onto white first, so a = 0 gives C = M = Y
                    // = 0; K is always written as 0.
                    if (alpha) r = over_white(r, a), g = over_white(g, a), b = over_white(b, a);
                    *o++ = std::uint8_t(255 - r);
                    *o++ = std::uint8_t(255 - g);
                    *o++ = std::uint8_t(255 - b);
                    *o++ = 0;
                    if (alpha) *o++ = std::uint8_t(a);
                    break;
            }
        }
    }
    return out;
}

pdfium::Bitmap render_page(FPDF_PAGE page, const RenderRequest &request) {
    const int w = static_cast<int>(request.box.width());
    const int h = static_cast<int>(request.box.height());
    pdfium::Bitmap bitmap(
        FPDFBitmap_CreateEx(w, h, request.alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, nullptr, 0));
    if (!bitmap) throw pdfium::EngineError("PDFium backend: FPDFBitmap_CreateEx() failed.");
    // With alpha the page is drawn over transparent black, without it over opaque white, so
    // unpainted areas come out white.
    FPDFBitmap_FillRect(bitmap.get(), 0, 0, w, h, request.alpha ? 0x00000000u : 0xFFFFFFFFu);
    // The request's pixels start at the box's corner.
    Mat m = request.ctm;
    // Shifting the translation by the box's corner puts pixel (box.x0, box.y0) at bitmap (0, 0); a
    // box starting at x0 = 50 moves e by -50.
    m[4] -= double(request.box.x0);
    m[5] -= double(request.box.y0);
    FS_MATRIX fm{float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5])};
    FS_RECTF clip{0.0f, 0.0f, float(w), float(h)};
    int flags = request.annots ? FPDF_ANNOT : 0;
    FPDF_RenderPageBitmapWithMatrix(bitmap.get(), page, &fm, &clip, flags);
    if (request.annots && request.form) {
        // Widgets go through a separate call that accepts only a quarter-turn rotation, so under
        // mirrors, skews or other angles they are left out; the page rectangle under the shifted
        // matrix gives its origin and size, rounded to whole pixels.
        if (auto turn = quarter_turn(m)) {
            double pw = FPDF_GetPageWidthF(page), ph = FPDF_GetPageHeightF(page);
            auto r = transform_rect(m, {0, 0, pw, ph});
            FPDF_FFLDraw(request.form, bitmap.get(), page, int(std::lround(r[0])),
                         int(std::lround(r[1])), int(std::lround(r[2] - r[0])),
                         int(std::lround(r[3] - r[1])), *turn, flags);
        }
    }
    return bitmap;
}

}  // namespace pagora::bridge::draw
