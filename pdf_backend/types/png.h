// PNG encoding of 8-bit grey, grey+alpha, RGB and RGBA images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pagora::types {

// `samples` holds `height` rows of `width * channels` bytes, top row first;
// channels is 1 (grey), 2 (grey+alpha), 3 (RGB) or 4 (RGBA), with colour
// premultiplied by alpha (the file gets straight alpha). Both sizes must be
// 1 to 2^31-1. Returns the complete file. Throws std::invalid_argument on
// arguments outside that range and std::bad_alloc when memory runs out.
std::string encode_png(const unsigned char *samples, uint32_t width, uint32_t height, int channels);

}  // namespace pagora::types
