#include "pdfium_bridge/page/page_model.h"
#include "support/pdfium/page.h"

#include "support/page_tree.h"

#include <qpdf/QPDF.hh>

#include <algorithm>

namespace pagora::bridge {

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
    return Box{l, b, r, t};
}

std::optional<Box> bounding_box(FPDF_PAGE page) {
    FS_RECTF rect{};
    if (!FPDF_GetPageBoundingBox(page, &rect)) return std::nullopt;
    return normalised({rect.left, rect.bottom, rect.right, rect.top});
}

std::vector<std::optional<Box>> inherited_media_boxes(qpdf::Document &document) {
    std::vector<std::optional<Box>> out;
    try {
        for (auto &page : document.pages()) {
            std::optional<Box> box;
            try {
                QPDFObjectHandle mb = qpdf::inherited_attribute(page, "/MediaBox");
                if (mb.isRectangle()) {
                    auto r = mb.getArrayAsRectangle();
                    box = normalised({r.llx, r.lly, r.urx, r.ury});
                }
            } catch (std::exception &) {}
            out.push_back(box);
        }
    } catch (std::exception &) {
        out.clear();
    }
    return out;
}

}  // namespace pagora::bridge
