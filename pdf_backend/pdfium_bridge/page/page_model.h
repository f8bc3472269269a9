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

// Inherited MediaBoxes of every page of a PDF (path or bytes), through qpdf.
// A page without a usable box gets nullopt. Never throws for bad content;
// an unreadable file gives an empty list.
std::vector<std::optional<Box>> inherited_media_boxes(qpdf::Document &document);

}  // namespace pagora::bridge
