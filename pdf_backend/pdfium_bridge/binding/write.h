// Shared declarations of the page-writing binding files (shapes, images,
// the page's writing methods).
#pragma once

#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/write/shapes.h"

#include <string>
#include <vector>

namespace pagora::bridge {

// The names of `kwargs`, sorted, as the host prints a list of strings.
std::string sorted_names(nb::handle kwargs);
// A point's `x` and `y` as numbers.
write::Pt point_arg(nb::handle p);

void bind_shapes(nb::module_ &m);                                    // shape.cpp
void bind_images(nb::module_ &m);                                    // image.cpp
void bind_page_writing(nb::module_ &m, nb::class_<PyPage> &page);    // page_write.cpp
void bind_text_writing(nb::module_ &m, nb::class_<PyPage> &page);    // text_write.cpp
void bind_markup_writing(nb::module_ &m, nb::class_<PyPage> &page);  // markup_write.cpp

}  // namespace pagora::bridge
