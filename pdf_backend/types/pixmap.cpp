/*
 * Validates raw 8-bit samples, copies them into a Pixmap and turns them into a PNG through
 * encode_png. Also holds the helpers that saving needs: a format-name check, extension splitting
 * and a whole-file write. The constructor rejects every bad argument before it sets any member. So
 * an existing Pixmap always has exactly width*height*n bytes of samples and one of six band/alpha
 * combinations, and to_png only has to refuse the two CMYK ones.
 */
#include "types/pixmap.h"

#include "types/png.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace pagora::types {

namespace {

constexpr long long kMaxSide = 0x7fffffff;  // PNG's limit, and an int's

void check_side(const char *name, long long v) {
    if (v < 1)
        throw std::invalid_argument(std::string("Pixmap: ") + name + " must be positive, got " +
                                    std::to_string(v));
    if (v > kMaxSide)
        throw std::invalid_argument(std::string("Pixmap: ") + name + " must be at most " +
                                    std::to_string(kMaxSide) + ", got " + std::to_string(v));
}

}  // namespace

Pixmap::Pixmap(long long width, long long height, long long n, bool alpha,
               const unsigned char *samples, size_t size) {
    check_side("width", width);
    check_side("height", height);
    if (n < 1 || n > 5)
        throw std::invalid_argument("Pixmap: n must be 1 to 5, got " + std::to_string(n));
    if (alpha && n != 2 && n != 4 && n != 5)
        throw std::invalid_argument(
            "Pixmap: with alpha, n must be 2 (grey), 4 (RGB) or 5 (CMYK), got " +
            std::to_string(n));
    if (!alpha && n == 5)
        throw std::invalid_argument("Pixmap: without alpha, n must be 1, 3 or 4, got 5");
    if (!alpha && n == 2)
        throw std::invalid_argument(
            "Pixmap: without alpha, n must be 1 (grey), 3 (RGB) or 4 (CMYK), got 2");
    // Both sides are below 2^31 and n below 6, so the product fits 64 bits.
    unsigned long long expected =
        (unsigned long long)width * (unsigned long long)height * (unsigned long long)n;
    // Example: width 2, height 3 and n 4 need exactly 24 bytes; 23 or 25 bytes both fail.
    if ((unsigned long long)size != expected)
        throw std::invalid_argument(
            "bad samples length w=" + std::to_string(width) + " h=" + std::to_string(height) +
            " alpha=" + std::to_string(alpha ? 1 : 0) + " n=" + std::to_string(n) +
            " stride=" + std::to_string(width * n) + " size=" + std::to_string(size));
    width_ = int(width);
    height_ = int(height);
    n_ = int(n);
    alpha_ = alpha;
    samples_.assign(samples, samples + size);
}

std::string Pixmap::to_png() const {
    // CMYK (n 4 without alpha) and CMYK+alpha (n 5) are refused; what remains, n 1 to 4, is
    // exactly the channel count that encode_png takes.
    if ((n_ == 4 && !alpha_) || n_ == 5)
        throw std::invalid_argument("unsupported colorspace for 'png'");
    return encode_png(samples_.data(), uint32_t(width_), uint32_t(height_), n_);
}

std::string_view supported_image_formats() { return "('png',)"; }

bool is_supported_image_format(std::string_view format) {
    std::string lower(format);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower == "png";
}

std::string_view file_extension(std::string_view p) {
#ifdef _WIN32
    size_t sep = p.find_last_of("\\/");
#else
    size_t sep = p.rfind('/');
#endif
    size_t dot = p.rfind('.');
    size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    // For "a.d/page" the last dot lies in a directory name, giving "". For ".png" or "..png" only
    // dots come before the last dot, so the result is also "". For "page.png" the loop sees 'p'
    // and returns "png".
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
    for (size_t i = start; i < dot; ++i)
        if (p[i] != '.') return p.substr(dot + 1);
    return {};
}

int write_file(const std::filesystem::path &path, std::string_view bytes) {
    // Cleared so that a failure which leaves errno unset is reported as EIO and not as an older
    // value.
    errno = 0;
#ifdef _WIN32
    std::FILE *f = _wfopen(path.c_str(), L"wb");
#else
    std::FILE *f = std::fopen(path.c_str(), "wb");
#endif
    if (!f) return errno ? errno : EIO;
    int err = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) err = errno ? errno : EIO;
    if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (err) {
        std::error_code ignored;
        // A failed write leaves no partial file behind; the removal's own error is ignored so that
        // the first failure is the one returned.
        std::filesystem::remove(path, ignored);
    }
    return err;
}

}  // namespace pagora::types
