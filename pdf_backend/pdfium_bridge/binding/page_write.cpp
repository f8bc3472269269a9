// PDFiumPage's writing members: shapes and their one-call shortcuts, images
// and fonts.
#include "pdfium_bridge/binding/write.h"

namespace pagora::bridge {

nb::object insert_image(nb::handle self, nb::handle rect, nb::handle stream, nb::handle filename,
                        nb::handle pixmap, nb::kwargs kwargs);  // image.cpp

namespace {

// Builds the shape through the Python-visible PDFiumShape class, so each call returns a fresh
// shape for `page` with nothing queued and no style yet.
nb::object new_shape(nb::handle page) {
    return nb::module_::import_("pdf_backend.pdfium_bridge").attr("PDFiumShape")(page);
}

// overlay= of a shortcut, tested for truth now; the rest goes to finish().
bool take_overlay(nb::kwargs &kwargs) {
    nb::str key("overlay");
    if (!kwargs.contains(key)) return true;
    nb::object v = kwargs[key];
    PyDict_DelItem(kwargs.ptr(), key.ptr());
    return py::truthy(v);
}

}  // namespace

// Text and markup members are bound first, then the shape shortcuts, font and image members on the
// same class.
void bind_page_writing(nb::module_ &m, nb::class_<PyPage> &page) {
    bind_text_writing(m, page);
    bind_markup_writing(m, page);
    page.def("new_shape", [](nb::handle self) { return new_shape(self); })
        .def(
            "draw_line",
            [](nb::handle self, nb::handle p1, nb::handle p2, nb::kwargs kwargs) {
                // Each shortcut runs one shape through draw, finish, commit in that order; commit
                // raises ValueError unless finish() has set a style.
                nb::object shape = new_shape(self);
                shape.attr("draw_line")(p1, p2);
                bool overlay = take_overlay(kwargs);
                // A line stays open unless the caller asks.
                if (!kwargs.contains("closePath")) kwargs["closePath"] = false;
                shape.attr("finish")(**kwargs);
                shape.attr("commit")(nb::arg("overlay") = overlay);
                // Returns the end point p2 as a Point.
                return g_types.Point(p2);
            },
            nb::arg("p1").none(), nb::arg("p2").none(), nb::arg("kwargs"))
        .def(
            "draw_rect",
            [](nb::handle self, nb::handle rect, nb::kwargs kwargs) {
                nb::object shape = new_shape(self);
                shape.attr("draw_rect")(rect);
                bool overlay = take_overlay(kwargs);
                // finish's own closePath default of true applies here, unlike draw_line.
                shape.attr("finish")(**kwargs);
                shape.attr("commit")(nb::arg("overlay") = overlay);
                nb::object r = g_types.Rect(rect);
                // Returns the (x0, y0) corner of the rect as Rect() reads it.
                return g_types.Point(r.attr("x0"), r.attr("y0"));
            },
            nb::arg("rect").none(), nb::arg("kwargs"))
        .def(
            "insert_font",
            [](nb::handle self, nb::handle fontname, nb::handle fontfile, nb::handle fontbuffer,
               nb::kwargs kwargs) {
                // Any keyword beyond fontname, fontfile and fontbuffer raises ValueError listing
                // the sorted names.
                if (kwargs.size() != 0)
                    throw nb::value_error(("PDFium backend: unsupported insert_font() arguments: " +
                                           sorted_names(kwargs) + ".")
                                              .c_str());
                nb::object doc = self.attr("_require_document")();
                // _require_document() is called first, so a page with no document fails before any
                // font work.
                nb::object font = doc.attr("_writable_font")(
                    fontname, nb::arg("fontfile") = fontfile, nb::arg("fontbuffer") = fontbuffer);
                // The registry may have grown: the document is no longer as opened.
                doc_of(doc).state.edited();
                // The result is the font's index attribute, not the font object.
                return font.attr("index");
            },
            nb::arg("fontname").none() = "helv", nb::arg("fontfile").none() = nb::none(),
            nb::arg("fontbuffer").none() = nb::none(), nb::arg("kwargs"))
        .def("insert_image", &insert_image, nb::arg("rect").none(), nb::kw_only(),
             nb::arg("stream").none() = nb::none(), nb::arg("filename").none() = nb::none(),
             nb::arg("pixmap").none() = nb::none(), nb::arg("kwargs"));
}

}  // namespace pagora::bridge
