// What binding/page.cpp gives the other binding files about a page wrapper.
#pragma once

#include "pdfium_bridge/binding/binding.h"

#include <array>

namespace pagora::bridge {

// The page's text page (an EngineTextPage), made on first use.
nb::object text_page(PyPage &p);
// (fx, fy): the visible page's left and top edges in PDF user space.
std::array<double, 2> frame_of(PyPage &p);
// The visible page: the CropBox intersected with the MediaBox, or the
// MediaBox.
Box crop_raw(PyPage &p);
// Compiles the page's pending edits into its content.
void generate_content(PyPage &p);

}  // namespace pagora::bridge
