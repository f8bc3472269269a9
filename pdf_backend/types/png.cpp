#include "types/png.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace pagora::types {

namespace {

// Compressed data goes out in IDAT chunks of this size (the last one
// shorter), so no chunk nears the format's 2^31-1 length limit.
constexpr size_t kChunkData = size_t(1) << 18;

void put_u32(std::string &out, uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

void put_chunk(std::string &out, const char *type, const unsigned char *data, size_t len) {
    put_u32(out, uint32_t(len));
    size_t start = out.size();
    out.append(type, 4);
    if (len) out.append(reinterpret_cast<const char *>(data), len);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(out.data() + start), uInt(4 + len));
    put_u32(out, uint32_t(crc));
}

// One row as the PNG stores it. Alpha samples are premultiplied, as in
// MuPDF, while PNG wants them straight: undo the multiplication with
// MuPDF's own integer arithmetic, so that the bytes agree with its files
// (colour values above their alpha wrap, as there).
void straight_alpha_row(const unsigned char *src, size_t pixels, int channels, unsigned char *dst) {
    const int colours = channels - 1;
    for (size_t i = 0; i < pixels; ++i, src += channels, dst += channels) {
        unsigned a = src[colours];
        unsigned inverse = a ? 65280u / a : 0;
        for (int k = 0; k < colours; ++k)
            dst[k] = static_cast<unsigned char>((src[k] * inverse + 128) >> 8);
        dst[colours] = static_cast<unsigned char>(a);
    }
}

class Deflater {
public:
    explicit Deflater(std::string &out) : out_(out), buffer_(kChunkData) {
        int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) throw std::runtime_error("PNG: zlib initialisation failed");
        reset_output();
    }
    ~Deflater() { deflateEnd(&zs_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    void feed(const unsigned char *data, size_t len) {
        while (len) {
            // avail_in is 32 bits: feed very long rows in slices.
            uInt part = uInt(std::min<size_t>(len, size_t(1) << 30));
            zs_.next_in = const_cast<Bytef *>(data);
            zs_.avail_in = part;
            while (zs_.avail_in) run(Z_NO_FLUSH);
            data += part;
            len -= part;
        }
    }

    void finish() {
        while (run(Z_FINISH) != Z_STREAM_END) {}
        flush_chunk();
    }

private:
    int run(int mode) {
        int rc = deflate(&zs_, mode);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("PNG: zlib compression failed");
        if (zs_.avail_out == 0) flush_chunk();
        return rc;
    }
    void flush_chunk() {
        size_t used = buffer_.size() - zs_.avail_out;
        if (used) put_chunk(out_, "IDAT", buffer_.data(), used);
        reset_output();
    }
    void reset_output() {
        zs_.next_out = buffer_.data();
        zs_.avail_out = uInt(buffer_.size());
    }

    std::string &out_;
    std::vector<unsigned char> buffer_;
    z_stream zs_{};
};

}  // namespace

std::string encode_png(const unsigned char *samples, uint32_t width, uint32_t height,
                       int channels) {
    static const unsigned char colour_type[5] = {0, 0, 4, 2, 6};
    if (channels < 1 || channels > 4) throw std::invalid_argument("PNG: 1 to 4 channels");
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
        throw std::invalid_argument("PNG: width and height must be 1 to 2147483647");

    std::string out;
    out.append("\x89PNG\r\n\x1a\n", 8);
    unsigned char ihdr[13];
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<unsigned char>(width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
    }
    ihdr[8] = 8;  // bits per sample
    ihdr[9] = colour_type[channels];
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);

    // Rows go out unfiltered (filter type 0): on rendered pages, mostly flat
    // colour, deflate alone compresses better than the predictive filters
    // and is faster.
    const size_t stride = size_t(width) * size_t(channels);
    const bool alpha = channels == 2 || channels == 4;
    std::vector<unsigned char> row(alpha ? stride : 0);
    {
        Deflater deflater(out);
        static const unsigned char filter_none = 0;
        for (uint32_t y = 0; y < height; ++y) {
            const unsigned char *cur = samples + size_t(y) * stride;
            if (alpha) {
                straight_alpha_row(cur, width, channels, row.data());
                cur = row.data();
            }
            deflater.feed(&filter_none, 1);
            deflater.feed(cur, stride);
        }
        deflater.finish();
    }
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace pagora::types
