#include "pdfium_bridge/draw/images.h"

#include "pdfium_bridge/draw/render.h"
#include "support/pdfium/annot.h"

#include <algorithm>

namespace pagora::bridge::draw {

std::vector<ImageEntry> content_images(FPDF_PAGE page) {
    std::vector<ImageEntry> out;
    for (const PlacedObject &placed : walk_page(page))
        if (placed.type == FPDF_PAGEOBJ_IMAGE) out.push_back({placed.object, placed.matrix, {}});
    return out;
}

namespace {

void appearance_images(FPDF_PAGEOBJECT object, int depth, std::vector<FPDF_PAGEOBJECT> &out) {
    if (!object || depth > kMaxAppearanceDepth) return;
    int type = FPDFPageObj_GetType(object);
    if (type == FPDF_PAGEOBJ_IMAGE) {
        out.push_back(object);
    } else if (type == FPDF_PAGEOBJ_FORM) {
        int n = FPDFFormObj_CountObjects(object);
        for (int i = 0; i < n; ++i)
            appearance_images(FPDFFormObj_GetObject(object, static_cast<unsigned long>(i)),
                              depth + 1, out);
    }
}

}  // namespace

AnnotationImages::AnnotationImages(const std::shared_ptr<pdfium::Page> &page, const Frame &frame)
    : page_(page) {
    FPDF_PAGE raw = page->raw();
    child_ = page->add_child([this] { release(); });
    int count = FPDFPage_GetAnnotCount(raw);
    for (int i = 0; i < count; ++i) {
        FPDF_ANNOTATION annot = FPDFPage_GetAnnot(raw, i);
        if (!annot) continue;
        handles_.push_back(annot);
        FS_RECTF r{};
        if (!FPDFAnnot_GetRect(annot, &r)) continue;
        std::array<double, 4> rect{r.left - frame[0], frame[1] - r.top, r.right - frame[0],
                                   frame[1] - r.bottom};
        std::vector<FPDF_PAGEOBJECT> found;
        int n = FPDFAnnot_GetObjectCount(annot);
        for (int k = 0; k < n; ++k) appearance_images(FPDFAnnot_GetObject(annot, k), 0, found);
        for (FPDF_PAGEOBJECT image : found) entries_.push_back({image, object_matrix(image), rect});
    }
}

AnnotationImages::~AnnotationImages() {
    if (auto page = page_.lock()) page->release_child(child_);  // runs release()
    release();
}

void AnnotationImages::release() noexcept {
    for (FPDF_ANNOTATION annot : handles_) FPDFPage_CloseAnnot(annot);
    handles_.clear();
    entries_.clear();
}

std::array<double, 4> placement_box(const ImageEntry &entry, const Frame &frame) {
    auto b = transform_rect(entry.matrix, {0, 0, 1, 1});
    return {b[0] - frame[0], frame[1] - b[3], b[2] - frame[0], frame[1] - b[1]};
}

Mat image_matrix(const Mat &m, const Frame &frame) {
    return {m[0], -m[1], -m[2], m[3], m[2] + m[4] - frame[0], frame[1] - m[3] - m[5]};
}

ImageFacts image_facts(FPDF_PAGEOBJECT image) {
    ImageFacts facts;
    unsigned int w = 0, h = 0;
    if (FPDFImageObj_GetImagePixelSize(image, &w, &h)) facts.width = w, facts.height = h;
    if (FPDFImageObj_GetImageFilterCount(image) > 0) {
        FPDF_DWORD n = FPDFImageObj_GetImageFilter(image, 0, nullptr, 0);
        if (n > 1) {
            std::string name(n, '\0');
            if (FPDFImageObj_GetImageFilter(image, 0, name.data(), n) == n) {
                name.resize(n - 1);
                facts.filter = name;
            }
        }
    }
    return facts;
}

namespace {

// A decoded bitmap as packed BGRA rows (alpha 255); empty for a format that
// is not read here.
std::vector<std::uint8_t> decoded_bgra(FPDF_BITMAP bitmap) {
    int w = FPDFBitmap_GetWidth(bitmap), h = FPDFBitmap_GetHeight(bitmap);
    int stride = FPDFBitmap_GetStride(bitmap), format = FPDFBitmap_GetFormat(bitmap);
    const auto *rows = static_cast<const std::uint8_t *>(FPDFBitmap_GetBuffer(bitmap));
    int step = format == FPDFBitmap_Gray                                  ? 1
               : format == FPDFBitmap_BGR                                 ? 3
               : (format == FPDFBitmap_BGRx || format == FPDFBitmap_BGRA) ? 4
                                                                          : 0;
    if (!rows || step == 0 || w <= 0 || h <= 0) return {};
    std::vector<std::uint8_t> out(size_t(w) * size_t(h) * 4);
    std::uint8_t *o = out.data();
    for (int y = 0; y < h; ++y) {
        const std::uint8_t *p = rows + size_t(y) * size_t(stride);
        for (int x = 0; x < w; ++x, p += step) {
            if (step == 1) {
                o[0] = o[1] = o[2] = p[0];
            } else {
                o[0] = p[0], o[1] = p[1], o[2] = p[2];
            }
            o[3] = 255;
            o += 4;
        }
    }
    return out;
}

}  // namespace

ImagePixels image_pixels(FPDF_DOCUMENT document, FPDF_PAGE page, FPDF_PAGEOBJECT image) {
    FS_MATRIX saved{};
    if (!FPDFPageObj_GetMatrix(image, &saved))
        throw pdfium::EngineError("PDFium backend: FPDFPageObj_GetMatrix() failed.");
    ImageFacts facts = image_facts(image);
    if (facts.width <= 0 || facts.height <= 0)
        throw pdfium::EngineError("PDFium backend: FPDFImageObj_GetImagePixelSize() failed.");
    // Placed on its own pixel grid, upright, the render is the native raster
    // with the soft mask applied.
    FS_MATRIX native{float(facts.width), 0.0f, 0.0f, float(facts.height), 0.0f, 0.0f};
    FPDFPageObj_SetMatrix(image, &native);
    pdfium::Bitmap bitmap(FPDFImageObj_GetRenderedBitmap(document, page, image));
    FPDFPageObj_SetMatrix(image, &saved);
    if (!bitmap)
        throw pdfium::EngineError("PDFium backend: FPDFImageObj_GetRenderedBitmap() failed.");
    int w = FPDFBitmap_GetWidth(bitmap.get()), h = FPDFBitmap_GetHeight(bitmap.get());
    int stride = FPDFBitmap_GetStride(bitmap.get());
    const auto *rows = static_cast<const std::uint8_t *>(FPDFBitmap_GetBuffer(bitmap.get()));
    if (!rows || w <= 0 || h <= 0 || FPDFBitmap_GetFormat(bitmap.get()) != FPDFBitmap_BGRA)
        throw pdfium::EngineError("PDFium backend: FPDFImageObj_GetRenderedBitmap() failed.");
    // The engine leaves a frame of a few transparent pixels around the
    // render, mask or not: only the alpha inside it says whether a mask is
    // in use.
    const int frame = std::min({3, w / 4, h / 4});
    bool opaque = true;
    for (int y = frame; y < h - frame && opaque; ++y) {
        const std::uint8_t *p = rows + size_t(y) * size_t(stride);
        for (int x = frame; x < w - frame; ++x)
            if (p[4 * x + 3] != 255) {
                opaque = false;
                break;
            }
    }
    ImagePixels out;
    out.width = w;
    out.height = h;
    out.alpha = !opaque;
    out.bands = opaque ? 3 : 4;
    // The colour of the plain decode, where the engine gives one of the
    // render's size.
    pdfium::Bitmap plain(FPDFImageObj_GetBitmap(image));
    std::vector<std::uint8_t> bgra;
    if (plain && FPDFBitmap_GetWidth(plain.get()) == w && FPDFBitmap_GetHeight(plain.get()) == h) {
        bgra = decoded_bgra(plain.get());
    }
    if (!bgra.empty()) {
        for (int y = 0; y < h; ++y) {
            const std::uint8_t *p = rows + size_t(y) * size_t(stride);
            for (int x = 0; x < w; ++x) bgra[(size_t(y) * w + x) * 4 + 3] = p[4 * x + 3];
        }
        out.samples = convert_bgra(bgra.data(), w, h, 4 * w, !opaque, ColourSpace::RGB);
    } else {
        out.samples = convert_bgra(rows, w, h, stride, !opaque, ColourSpace::RGB);
    }
    return out;
}

}  // namespace pagora::bridge::draw
