// The module's page-model functions: page-space conversion, matrices of page
// objects, colours, the uniform not-implemented error and the page range of
// the page-structure edits.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "support/pdfium/edit.h"

#include <nanobind/stl/vector.h>

#include <algorithm>

namespace pagora::bridge {

namespace {

Mat unpack_matrix(nb::handle m) {
    auto v = unpack_numbers(m, 6);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

nb::tuple mat_tuple(const Mat &m) { return nb::make_tuple(m[0], m[1], m[2], m[3], m[4], m[5]); }

// With raise false, a failed read yields the identity matrix instead of an error.
Mat read_matrix(FPDF_PAGEOBJECT h, bool raise) {
    FS_MATRIX fm{};
    if (!FPDFPageObj_GetMatrix(h, &fm)) {
        if (raise) throw std::runtime_error("PDFium backend: FPDFPageObj_GetMatrix() failed.");
        return kIdentity;
    }
    return {fm.a, fm.b, fm.c, fm.d, fm.e, fm.f};
}

// Objects exposing a non-None get_matrix supply their own matrix. Anything else is read from its
// engine page-object handle.
bool is_walked(nb::handle obj) {
    if (!nb::hasattr(obj, "get_matrix")) return false;
    return !obj.attr("get_matrix").is_none();
}

Mat matrix_of(nb::handle obj) {
    if (is_walked(obj)) return unpack_matrix(obj.attr("get_matrix")());
    return read_matrix(object_handle(obj), false);
}

nb::object container_of(nb::handle obj) {
    if (!nb::hasattr(obj, "container")) return nb::none();
    return obj.attr("container");
}

// Turns a PDF box into the frame's top-down space by flipping y about the frame's height. Example:
// box (10, 20, 110, 70), frame (0, 792) → (10, 722, 110, 772).
nb::object rect_from_pdf(nb::handle box, nb::handle frame) {
    auto b = unpack_numbers(box, 4);
    std::vector<nb::object> f;
    for (nb::handle item : nb::iter(frame)) f.push_back(nb::borrow(item));
    // These messages match Python's own tuple-unpacking errors, so callers see the same text as in
    // Python.
    if (f.size() != 2)
        throw nb::value_error(f.size() > 2 ? "too many values to unpack (expected 2)"
                                           : ("not enough values to unpack (expected 2, got " +
                                              std::to_string(f.size()) + ")")
                                                 .c_str());
    double fx = to_float(f[0]), fy = to_float(f[1]);
    return make_rect(b[0] - fx, fy - b[3], b[2] - fx, fy - b[1]);
}

// Example: point (50, 100) in frame (0, 792) → (50, 692).
nb::object point_from_pdf(nb::handle x, nb::handle y, nb::handle frame) {
    auto f = unpack_numbers(frame, 2);
    return make_point(to_float(x) - f[0], f[1] - to_float(y));
}

nb::list page_range(nb::handle doc, nb::handle from_page, nb::handle to_page) {
    Py_ssize_t count = PyObject_Length(doc.ptr());
    if (count < 0) throw nb::python_error();
    long long first = to_int(from_page);
    long long to = to_int(to_page);
    // A negative to_page runs to the last page, and to_page is inclusive but clamped to the page
    // count. Example: 5 pages, from 1, to 10 → [1, 2, 3, 4].
    long long stop = to < 0 ? count : std::min<long long>(to + 1, count);
    nb::list out;
    // If first is at or past stop, the loop bound equals first and the list is empty.
    for (long long i = first; i < std::max(first, stop); ++i) out.append(nb::int_(i));
    return out;
}

}  // namespace

void bind_geometry(nb::module_ &m) {
    m.def(
        "_not_ready", [](nb::handle name, nb::handle detail) { return not_ready(name, detail); },
        nb::arg("name"), nb::arg("detail"));
    m.def("_rect_from_pdf", &rect_from_pdf, nb::arg("box"), nb::arg("frame"));
    m.def("_point_from_pdf", &point_from_pdf, nb::arg("x"), nb::arg("y"), nb::arg("frame"));
    m.def(
        "_compose",
        [](nb::handle a, nb::handle b) {
            return mat_tuple(compose(unpack_matrix(a), unpack_matrix(b)));
        },
        nb::arg("first"), nb::arg("second"));
    m.def(
        "_apply",
        [](nb::handle mat, nb::handle x, nb::handle y) {
            auto p = apply(unpack_matrix(mat), to_float(x), to_float(y));
            return nb::make_tuple(p[0], p[1]);
        },
        nb::arg("matrix"), nb::arg("x"), nb::arg("y"));
    m.def(
        "_matrix_of", [](nb::handle obj) { return mat_tuple(matrix_of(obj)); }, nb::arg("obj"));
    m.def(
        "_object_matrix",
        [](nb::handle obj) {
            Mat mat = matrix_of(obj);
            nb::object parent = container_of(obj);
            // Each container's matrix is composed after the object's own. The 64-level cap ends
            // the walk even if containers refer to each other in a cycle.
            for (int depth = 0; !parent.is_none() && depth < 64; ++depth) {
                mat = compose(mat, matrix_of(parent));
                parent = container_of(parent);
            }
            return mat_tuple(mat);
        },
        nb::arg("obj"));
    m.def(
        "_set_object_matrix",
        [](nb::handle obj, nb::handle matrix) {
            Mat mat = unpack_matrix(matrix);
            // The engine matrix holds floats, so each entry is narrowed from double.
            FS_MATRIX fm{float(mat[0]), float(mat[1]), float(mat[2]),
                         float(mat[3]), float(mat[4]), float(mat[5])};
            if (!FPDFPageObj_SetMatrix(object_handle(obj), &fm))
                throw std::runtime_error("PDFium backend: FPDFPageObj_SetMatrix() failed.");
        },
        nb::arg("obj"), nb::arg("matrix"));
    m.def(
        "_object_bounds",
        [](nb::handle handle) -> nb::object {
            float l = 0, b = 0, r = 0, t = 0;
            // None when the engine cannot report bounds for the object.
            if (!FPDFPageObj_GetBounds(object_handle(handle), &l, &b, &r, &t)) return nb::none();
            return nb::make_tuple(double(l), double(b), double(r), double(t));
        },
        nb::arg("handle"));
    m.def(
        "_rgb",
        [](nb::handle color) {
            std::vector<double> c;
            for (nb::handle v : nb::iter(color)) c.push_back(to_float(v));
            // Converts the colour components to three RGB bytes.
            auto rgb = rgb_bytes(c);
            return nb::make_tuple(rgb[0], rgb[1], rgb[2]);
        },
        nb::arg("color"));
    // The alpha value is clamped to a byte.
    m.def(
        "_alpha", [](nb::handle v) { return clamp_byte(to_float(v)); }, nb::arg("value"));
}

void bind_page_range(nb::module_ &m) {
    m.def("_page_range", &page_range, nb::arg("doc"), nb::arg("from_page"), nb::arg("to_page"));
}

}  // namespace pagora::bridge
