/*
 * Image insertion helpers: fit_aspect centres an image's aspect ratio inside a box, and
 * bitmap_over wraps the caller's pixel buffer in an engine bitmap once bitmap_bytes accepts its
 * size.
 */
#include "pdfium_bridge/write/images.h"

#include "support/pdfium/render.h"

#include <algorithm>
#include <climits>

namespace pagora::bridge::write {

Box fit_aspect(const Box &box, double width, double height) {
    if (width <= 0 || height <= 0) return box;
    // The smaller scale keeps both sides inside: box (0,0,100,100) and image 200x100 give s 0.5, a
    // 100x50 result centred at (0,25,100,75).
    double s = std::min((box[3] - box[1]) / height, (box[2] - box[0]) / width);
    double w = width * s, h = height * s;
    double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

std::uint64_t bitmap_bytes(std::int64_t width, std::int64_t height) {
    // Capping width at INT_MAX / 4 keeps the stride width * 4 inside an int.
    if (width <= 0 || height <= 0 || width > INT_MAX / 4 || height > INT_MAX) return 0;
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4u;
}

FPDF_BITMAP bitmap_over(void *pixels, std::int64_t width, std::int64_t height, bool alpha) {
    if (bitmap_bytes(width, height) == 0) return nullptr;
    return FPDFBitmap_CreateEx(static_cast<int>(width), static_cast<int>(height),
                               alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, pixels,
                               static_cast<int>(width * 4));
}

}  // namespace pagora::bridge::write
