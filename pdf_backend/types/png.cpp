#include "types/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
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

inline int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

inline unsigned cost(int v) { return unsigned(std::abs(int(static_cast<signed char>(v)))); }

// Filters one row into out[0] (filter type) and out[1..len]. The filter is
// the one with the smallest sum of absolute signed residuals, the usual
// heuristic: cheap, and close to the best choice on rendered pages.
void filter_row(const unsigned char *cur, const unsigned char *prev, size_t len, size_t bpp,
                unsigned char *out) {
    unsigned sum[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < len; ++i) {
        int x = cur[i];
        int a = i >= bpp ? cur[i - bpp] : 0;
        int b = prev[i];
        int c = i >= bpp ? prev[i - bpp] : 0;
        sum[0] += cost(x);
        sum[1] += cost(x - a);
        sum[2] += cost(x - b);
        sum[3] += cost(x - ((a + b) >> 1));
        sum[4] += cost(x - paeth(a, b, c));
    }
    int best = int(std::min_element(sum, sum + 5) - sum);
    out[0] = static_cast<unsigned char>(best);
    unsigned char *o = out + 1;
    for (size_t i = 0; i < len; ++i) {
        int x = cur[i];
        int a = i >= bpp ? cur[i - bpp] : 0;
        int b = prev[i];
        int c = i >= bpp ? prev[i - bpp] : 0;
        int v;
        switch (best) {
            case 0: v = x; break;
            case 1: v = x - a; break;
            case 2: v = x - b; break;
            case 3: v = x - ((a + b) >> 1); break;
            default: v = x - paeth(a, b, c); break;
        }
        o[i] = static_cast<unsigned char>(v);
    }
}

class Deflater {
public:
    explicit Deflater(std::string &out) : out_(out), buffer_(kChunkData) {
        // Z_FILTERED suits PNG residuals (mostly small values).
        int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_FILTERED);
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
        while (run(Z_FINISH) != Z_STREAM_END) {
        }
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

std::string encode_png(const unsigned char *samples, uint32_t width, uint32_t height, int channels) {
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

    size_t stride = size_t(width) * size_t(channels);
    std::vector<unsigned char> zero_row(stride, 0);
    std::vector<unsigned char> row(stride + 1);
    {
        Deflater deflater(out);
        const unsigned char *prev = zero_row.data();
        for (uint32_t y = 0; y < height; ++y) {
            const unsigned char *cur = samples + size_t(y) * stride;
            filter_row(cur, prev, stride, size_t(channels), row.data());
            deflater.feed(row.data(), row.size());
            prev = cur;
        }
        deflater.finish();
    }
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace pagora::types
