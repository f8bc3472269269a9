/*
 * Works out page boxes two ways: from PDFium's getters on a loaded page, and from qpdf's page tree
 * before the engine loads anything. plain_page_boxes turns a page's inherited /MediaBox, /CropBox
 * and /Rotate into the engine's reading, and each_page runs such a reader over every page, so
 * page_tree_boxes and inherited_media_boxes share its handling of failures.
 */
#include "pdfium_bridge/page/page_model.h"
#include "support/pdfium/page.h"

#include "support/page_tree.h"

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cmath>

namespace pagora::bridge {

// Sorts each axis on its own, so {10, 50, 0, 20} becomes {0, 20, 10, 50}.
Box normalised(const Box &b) {
    return {std::min(b[0], b[2]), std::min(b[1], b[3]), std::max(b[0], b[2]), std::max(b[1], b[3])};
}

std::optional<Box> own_media_box(FPDF_PAGE page) {
    float l = 0, b = 0, r = 0, t = 0;
    if (!FPDFPage_GetMediaBox(page, &l, &b, &r, &t)) return std::nullopt;
    return normalised({l, b, r, t});
}

std::optional<Box> own_crop_box(FPDF_PAGE page) {
    float l = 0, b = 0, r = 0, t = 0;
    if (!FPDFPage_GetCropBox(page, &l, &b, &r, &t)) return std::nullopt;
    // Left unsorted, unlike the media box, so a reversed CropBox shows as written.
    return Box{l, b, r, t};
}

std::optional<Box> bounding_box(FPDF_PAGE page) {
    FS_RECTF rect{};
    if (!FPDF_GetPageBoundingBox(page, &rect)) return std::nullopt;
    return normalised({rect.left, rect.bottom, rect.right, rect.top});
}

namespace {

// Four numbers, each as the engine holds it (a float), normalised.
std::optional<Box> float_box(QPDFObjectHandle array) {
    if (!array.isArray() || array.getArrayNItems() != 4) return std::nullopt;
    Box out{};
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = array.getArrayItem(i);
        if (!item.isNumber()) return std::nullopt;
        double value = item.getNumericValue();
        // Values beyond 1e30 are refused, so the cast to float never overflows to infinity.
        if (!std::isfinite(value) || std::fabs(value) > 1e30) return std::nullopt;
        // Rounding through float matches the engine's stored value; normalising comes only after
        // all four are read.
        out[i] = static_cast<float>(value);
    }
    return normalised(out);
}

// A box of zero width or height has no area, as does one with reversed corners.
bool has_area(const Box &b) { return b[2] > b[0] && b[3] > b[1]; }

}  // namespace

std::optional<PageBoxes> plain_page_boxes(QPDFObjectHandle media, QPDFObjectHandle crop,
                                          QPDFObjectHandle rotate) {
    PageBoxes out;
    auto m = float_box(media);
    // A MediaBox with no area gives no answer at all, rather than a zero-sized page.
    if (!m || !has_area(*m)) return std::nullopt;
    out.media = *m;
    out.crop = *m;
    if (!crop.isNull()) {
        auto c = float_box(crop);
        if (!c) return std::nullopt;
        // The visible page is the part of the CropBox inside the MediaBox;
        // none at all leaves the MediaBox.
        Box cut{std::max((*c)[0], out.media[0]), std::max((*c)[1], out.media[1]),
                std::min((*c)[2], out.media[2]), std::min((*c)[3], out.media[3])};
        if (has_area(cut)) out.crop = cut;
    }
    if (!rotate.isNull()) {
        if (!rotate.isInteger()) return std::nullopt;
        long long degrees = rotate.getIntValue();
        // The bound keeps the value well inside int range before it is narrowed.
        if (degrees % 90 != 0 || degrees > 1000000 || degrees < -1000000) return std::nullopt;
        // Folds negatives into 0..270: -90 gives ((-1 % 4) + 4) % 4 = 3, so 270; 450 gives 5 % 4 =
        // 1, so 90.
        out.rotation = static_cast<int>((((degrees / 90) % 4) + 4) % 4) * 90;
    }
    return out;
}

namespace {

// One reading per page of the tree, none for a page that cannot be read;
// an empty list when the tree itself cannot be walked.
template <class T, class Read>
std::vector<std::optional<T>> each_page(qpdf::Document &document, Read read) {
    std::vector<std::optional<T>> out;
    try {
        for (auto &page : document.pages()) {
            std::optional<T> value;
            try {
                // A page whose reader throws keeps its slot as nullopt, so positions still match
                // page numbers.
                value = read(page);
            } catch (std::exception &) {}
            out.push_back(value);
        }
    } catch (std::exception &) {
        // A failure while walking the tree drops every reading so far: a partial list is never
        // answered.
        out.clear();
    }
    return out;
}

}  // namespace

std::vector<std::optional<PageBoxes>> page_tree_boxes(qpdf::Document &document) {
    return each_page<PageBoxes>(document, [](auto &page) {
        return plain_page_boxes(qpdf::inherited_attribute(page, "/MediaBox"),
                                qpdf::inherited_attribute(page, "/CropBox"),
                                qpdf::inherited_attribute(page, "/Rotate"));
    });
}

std::vector<std::optional<Box>> inherited_media_boxes(qpdf::Document &document) {
    return each_page<Box>(document, [](auto &page) -> std::optional<Box> {
        QPDFObjectHandle mb = qpdf::inherited_attribute(page, "/MediaBox");
        // Anything but four numbers gives nullopt for this page alone.
        if (!mb.isRectangle()) return std::nullopt;
        auto r = mb.getArrayAsRectangle();
        // Held as floats, as the engine holds a page's own box.
        return normalised({float(r.llx), float(r.lly), float(r.urx), float(r.ury)});
    });
}

}  // namespace pagora::bridge
