// The page's objects in painting order: each form object followed at once by
// the objects inside it, depth first, every object with its matrix to the
// page's PDF user space.
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium/edit.h"

#include <array>
#include <vector>

namespace pagora::bridge::draw {

// (fx, fy): the visible page's left and top edges in PDF user space.
using Frame = std::array<double, 2>;

struct PlacedObject {
    FPDF_PAGEOBJECT object = nullptr;
    FPDF_PAGEOBJECT container = nullptr;  // the form object holding it; null at page level
    int type = 0;
    Mat matrix = kIdentity;  // own matrix composed with every enclosing form's
};

// Forms are entered down to this many levels; deeper content is left out.
constexpr int kMaxFormDepth = 64;

std::vector<PlacedObject> walk_page(FPDF_PAGE page);

// The object's own matrix; the identity when the engine cannot give it.
Mat object_matrix(FPDF_PAGEOBJECT object);

}  // namespace pagora::bridge::draw
