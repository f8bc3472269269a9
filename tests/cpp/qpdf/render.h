// Page rendering and file helpers shared by the qpdf-layer and rewrite tests.
#pragma once

#include "support/pdfium_engine.h"
#include "support/pdfium/page.h"
#include "support/pdfium/render.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pagora::test {

// The whole file is copied through its stream buffer in binary mode, so every byte comes through
// unchanged.
inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only files ending in .pdf directly inside PAGORA_CORPUS_DIR are taken. Sorting makes the order
// independent of how the directory is listed.
inline std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (auto &e : std::filesystem::directory_iterator(PAGORA_CORPUS_DIR))
        if (e.path().extension() == ".pdf") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The defaulted equality compares the sizes and every pixel, so two renders can be checked for
// identical output.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // BGR (the unused byte cleared), row by row
    bool operator==(const Image &) const = default;
};

// Every page of a PDF rendered at `scale` (1.0 = 72 dpi), annotations included.
inline std::vector<Image> render_pages(const std::string &bytes, double scale = 1.0) {
    using namespace pagora::pdfium;
    auto doc = Document::open_buffer(Buffer::copy_of(bytes.data(), bytes.size()));
    std::vector<Image> out;
    for (int i = 0; i < doc->page_count(); ++i) {
        auto page = doc->load_page(i);
        Image img;
        // The size in points times scale is rounded to the nearest pixel, with at least 1. For
        // example, a 595.3-point width at scale 1 gives int(595.8) = 595.
        img.width = std::max(1, int(FPDF_GetPageWidthF(page->raw()) * scale + 0.5));
        img.height = std::max(1, int(FPDF_GetPageHeightF(page->raw()) * scale + 0.5));
        auto bmp = make_bitmap(img.width, img.height, false);
        // The bitmap is filled white first, so unpainted areas compare as white.
        FPDFBitmap_FillRect(bmp.get(), 0, 0, img.width, img.height, 0xFFFFFFFF);
        FPDF_RenderPageBitmap(bmp.get(), page->raw(), 0, 0, img.width, img.height, 0, FPDF_ANNOT);
        // Rows can be padded, so each row is located by the stride rather than by width times
        // four.
        int stride = FPDFBitmap_GetStride(bmp.get());
        auto *base = static_cast<const uint8_t *>(FPDFBitmap_GetBuffer(bmp.get()));
        img.pixels.resize(size_t(img.width) * img.height);
        for (int y = 0; y < img.height; ++y) {
            auto *row = reinterpret_cast<const uint32_t *>(base + size_t(y) * stride);
            for (int x = 0; x < img.width; ++x)
                img.pixels[size_t(y) * img.width + x] = row[x] & 0xFFFFFFu;
        }
        out.push_back(std::move(img));
    }
    return out;
}

}  // namespace pagora::test
