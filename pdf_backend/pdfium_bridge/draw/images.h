// A page's images: those the content paints (inside forms too) in painting
// order, then those annotation appearances draw, each with its placement;
// and one image's pixels at its native size with its soft mask as alpha.
#pragma once

#include "pdfium_bridge/draw/walk.h"
#include "support/pdfium_engine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pagora::bridge::draw {

struct ImageEntry {
    FPDF_PAGEOBJECT image = nullptr;
    Mat matrix = kIdentity;  // full placement in PDF user space (content images)
    // The annotation's rectangle in page space, for an appearance image
    // (whose own geometry lives in the appearance's space).
    std::optional<std::array<double, 4>> placement;
};

// The annotation handles whose appearance images are listed stay open while
// this lives; it releases them before its page closes.
class AnnotationImages {
public:
    AnnotationImages(const std::shared_ptr<pdfium::Page> &page, const Frame &frame);
    ~AnnotationImages();
    AnnotationImages(const AnnotationImages &) = delete;
    AnnotationImages &operator=(const AnnotationImages &) = delete;

    const std::vector<ImageEntry> &entries() const { return entries_; }

private:
    void release() noexcept;
    std::weak_ptr<pdfium::Page> page_;
    pdfium::Page::ChildId child_ = 0;
    std::vector<FPDF_ANNOTATION> handles_;
    std::vector<ImageEntry> entries_;
};

// Appearance images are searched this deep into forms.
constexpr int kMaxAppearanceDepth = 8;

std::vector<ImageEntry> content_images(FPDF_PAGE page);

// The placement box in page space of a content image (over its four corners).
std::array<double, 4> placement_box(const ImageEntry &entry, const Frame &frame);
// MuPDF's image matrix in page space.
Mat image_matrix(const Mat &placement, const Frame &frame);

struct ImageFacts {
    long long width = 0, height = 0;
    std::string filter;  // the first filter, "" without one
};
ImageFacts image_facts(FPDF_PAGEOBJECT image);

struct ImagePixels {
    int width = 0, height = 0, bands = 0;
    bool alpha = false;
    std::vector<std::uint8_t> samples;  // colour premultiplied when alpha
};

// The image drawn at its native size and orientation with its mask. The
// object's matrix is restored exactly afterwards, also on failure. Throws
// pdfium::EngineError when the engine cannot render it, std::invalid_argument
// when its samples would reach 2 GiB.
ImagePixels image_pixels(FPDF_DOCUMENT document, FPDF_PAGE page, FPDF_PAGEOBJECT image);

}  // namespace pagora::bridge::draw
