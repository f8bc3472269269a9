// An 8-bit raster image in memory, and its PNG output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::types {

class Pixmap {
public:
    // `n` counts the bands including alpha: 1 grey, 3 RGB, 4 CMYK; with alpha
    // 2 grey+alpha, 4 RGBA, colour premultiplied by alpha as in MuPDF.
    // `samples` is packed, top row first, exactly width*height*n bytes.
    // Throws std::invalid_argument naming what is wrong.
    Pixmap(long long width, long long height, long long n, bool alpha, const unsigned char *samples,
           size_t size);

    int width() const { return width_; }
    int height() const { return height_; }
    int n() const { return n_; }
    bool alpha() const { return alpha_; }
    size_t stride() const { return size_t(width_) * size_t(n_); }
    const std::vector<unsigned char> &samples() const { return samples_; }

    // The image as a PNG file, with the pixels MuPDF writes for the same
    // samples. Throws std::invalid_argument for CMYK, which PNG cannot hold.
    std::string to_png() const;

private:
    int width_, height_, n_;
    bool alpha_;
    std::vector<unsigned char> samples_;
};

// The image formats we write, as the tuple of names that a refusal lists.
std::string_view supported_image_formats();
// True when `format` (any case) names a format we write.
bool is_supported_image_format(std::string_view format);
// The extension of a file name without its dot, "" when there is none, split
// as the interpreter's os.path.splitext splits (leading dots of the last
// component do not start an extension).
std::string_view file_extension(std::string_view filename);
// Writes `bytes` to `path`, replacing any file there. Returns 0, or the errno
// value of the failure, after removing what was partly written.
int write_file(const std::filesystem::path &path, std::string_view bytes);

}  // namespace pagora::types
