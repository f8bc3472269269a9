// Page boxes as the engine and MuPDF agree on them.
//
// PDFium's own box getters read only the page dictionary; boxes inherited
// through the page tree are resolved here: the visible box comes from the
// engine's bounding box (CropBox, inherited, intersected with the MediaBox,
// or the MediaBox when the CropBox is empty), the MediaBox from the page
// itself or, when inherited, from the source file's page tree.
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/qpdf_content.h"
#include "support/pdfium/types.h"

#include <optional>
#include <string>
#include <vector>

namespace pagora::bridge {

// Normalised (left <= right, bottom <= top).
Box normalised(const Box &b);

// The page's own /MediaBox, if it has one.
std::optional<Box> own_media_box(FPDF_PAGE page);
// The page's own /CropBox as written, if it has one.
std::optional<Box> own_crop_box(FPDF_PAGE page);
// The engine's effective visible box (crop ∩ media, inherited).
std::optional<Box> bounding_box(FPDF_PAGE page);

// A page's boxes and turn as the engine reports them once it has loaded the
// page (media_raw, crop_raw, rotation_of), worked out from the page tree.
struct PageBoxes {
    Box media{};
    Box crop{};
    int rotation = 0;  // degrees: 0, 90, 180 or 270
    bool operator==(const PageBoxes &) const = default;
};

// The engine's answer for a page whose inherited /MediaBox, /CropBox and
// /Rotate are plain: a MediaBox of four numbers with an area, no CropBox or
// one of four numbers, no /Rotate or an integer multiple of 90. Anything
// else gives nothing: only the engine's own reading will do then.
std::optional<PageBoxes> plain_page_boxes(QPDFObjectHandle media, QPDFObjectHandle crop,
                                          QPDFObjectHandle rotate);

// plain_page_boxes() of every page of the document; an unreadable page tree
// gives an empty list.
std::vector<std::optional<PageBoxes>> page_tree_boxes(qpdf::Document &document);

// Inherited MediaBoxes of every page of a PDF (path or bytes), through qpdf.
// A page without a usable box gets nullopt. Never throws for bad content;
// an unreadable file gives an empty list.
std::vector<std::optional<Box>> inherited_media_boxes(qpdf::Document &document);

}  // namespace pagora::bridge
