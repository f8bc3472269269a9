// pdf_backend.adopt: gives a bare PyMuPDF page the provider-neutral page
// interface, and hands an already-neutral page back unchanged.
#include "support/pyargs.h"
#include "support/pymodule.h"

namespace nb = nanobind;

namespace {

bool has_attribute(nb::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    // Only a missing attribute means "absent"; any other failure propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// PyMuPDF's page type lives in "fitz" in older releases and in "pymupdf" (with
// "fitz" kept as an alias) in current ones.
bool is_pymupdf_module(nb::handle module_name) {
    return module_name.equal(nb::str("fitz")) || module_name.equal(nb::str("pymupdf"));
}

nb::object adopt_page_impl(nb::handle page) {
    if (has_attribute(page, "get_image_pixmap")) return nb::borrow(page);
    nb::handle type = nb::handle((PyObject *)Py_TYPE(page.ptr()));
    if (is_pymupdf_module(type.attr("__module__"))) {
        nb::object fitz_page = nb::module_::import_("pdf_backend.fitz_backend").attr("FitzPage");
        return fitz_page(page);
    }
    std::string msg = "adopt_page expects a provider-neutral page or a fitz.Page, got " +
                      nb::cast<std::string>(nb::repr(type));
    throw nb::type_error(msg.c_str());
}

}  // namespace

PAGORA_MODULE(adopt, "adopt", m) {
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    m.attr("Page") = nb::module_::import_("pdf_backend.protocol").attr("Page");
    m.def(
        "adopt_page",
        [](nb::args args, nb::kwargs kwargs) {
            static const pagora::py::Signature sig{"adopt_page", {"page"}, 1, {}, false};
            auto parsed = pagora::py::parse_args(sig, args, kwargs);
            return adopt_page_impl(parsed.values[0]);
        },
        nb::sig("def adopt_page(page: typing.Any) -> pdf_backend.protocol.Page"),
        "Wrap a bare PyMuPDF page in the neutral page interface; neutral pages pass through.");
}
