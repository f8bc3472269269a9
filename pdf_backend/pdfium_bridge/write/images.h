// Inserted images: the box an image is fitted into, and the engine bitmap
// laid over the caller's pixel buffer (never copied until the save).
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium/types.h"

#include <cstdint>

namespace pagora::bridge::write {

// The largest box of the image's aspect ratio inside `box` (x0, y0, x1, y1),
// centred on it; `box` itself for an image without area.
Box fit_aspect(const Box &box, double width, double height);

// Bytes of a w x h BGRA pixel buffer; 0 when the engine could not address
// it (a side beyond what a bitmap's int stride can hold).
std::uint64_t bitmap_bytes(std::int64_t width, std::int64_t height);

// An engine bitmap over `pixels` (top row first, blue, green, red, alpha;
// the fourth byte ignored unless `alpha`); null when the engine refuses.
// The buffer must outlive the bitmap.
FPDF_BITMAP bitmap_over(void *pixels, std::int64_t width, std::int64_t height, bool alpha);

}  // namespace pagora::bridge::write
