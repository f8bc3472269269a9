// Conversions and errors shared by the binding's files.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "support/pdfium/types.h"

namespace pagora::bridge {

// Callable handles to the host's Rect, Point and Matrix types; make_rect, make_point and
// make_matrix below construct through them, as do other files through g_types.Rect.
Types g_types;

// Builds a NotImplementedError instance without raising it. The message joins the str() of name
// and detail, e.g. name "f" gives "PDFium backend: f() is not implemented yet. " followed by the
// detail.
nb::object not_ready(nb::handle name, nb::handle detail) {
    std::string msg = "PDFium backend: " + nb::cast<std::string>(nb::str(name)) +
                      "() is not implemented yet. " + nb::cast<std::string>(nb::str(detail));
    return nb::handle(PyExc_NotImplementedError)(nb::str(msg.c_str()));
}

// Sets the built instance as the pending Python error and throws, so nanobind hands it back to the
// caller; the function never returns normally.
void raise_not_ready(const std::string &name, const std::string &detail) {
    nb::object err = not_ready(nb::str(name.c_str()), nb::str(detail.c_str()));
    PyErr_SetObject(PyExc_NotImplementedError, err.ptr());
    throw nb::python_error();
}

// Goes through int(), so floats are truncated toward zero and objects with __int__ or __index__
// are accepted. A value outside long long fails via the -1 plus PyErr_Occurred check, which still
// lets a genuine -1 through.
long long to_int(nb::handle v) {
    PyObject *i = PyNumber_Long(v.ptr());
    if (!i) throw nb::python_error();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// Exact floats skip the conversion; anything else goes through float(), so ints and objects with
// __float__ are accepted, and a failure becomes a Python exception.
double to_float(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) throw nb::python_error();
    double r = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return r;
}

// Works like tuple unpacking: iteration stops with ValueError as soon as an (n+1)th item appears,
// so a long or endless iterator is not drained. For n = 2 and [1, 2, 3] the error is raised on
// reaching the 3.
std::vector<nb::object> unpack(nb::handle seq, size_t n) {
    std::vector<nb::object> items;
    for (nb::handle v : nb::iter(seq)) {
        if (items.size() == n)
            throw nb::value_error(
                ("too many values to unpack (expected " + std::to_string(n) + ")").c_str());
        items.push_back(nb::borrow(v));
    }
    if (items.size() < n)
        throw nb::value_error(("not enough values to unpack (expected " + std::to_string(n) +
                               ", got " + std::to_string(items.size()) + ")")
                                  .c_str());
    return items;
}

// The count is checked before any item is converted, so (1, "x") passes unpack and then fails
// inside float().
std::vector<double> unpack_numbers(nb::handle seq, size_t n) {
    std::vector<double> out;
    out.reserve(n);
    for (auto &item : unpack(seq, n)) out.push_back(to_float(item));
    return out;
}

nb::object make_rect(double x0, double y0, double x1, double y1) {
    return g_types.Rect(x0, y0, x1, y1);
}
nb::object make_point(double x, double y) { return g_types.Point(x, y); }
nb::object make_matrix(const Mat &m) { return g_types.Matrix(m[0], m[1], m[2], m[3], m[4], m[5]); }

// Writes through sys.stdout rather than the C stream, so redirections made in the interpreter
// apply; when stdout is None the line is dropped silently.
void print_line(const std::string &line) {
    nb::module_ sys = nb::module_::import_("sys");
    nb::object out = sys.attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(nb::str((line + "\n").c_str()));
}

// Copies any object exposing a contiguous buffer (bytes, bytearray, memoryview) into a std::string
// that owns its bytes after the view is released.
std::string bytes_of(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

nb::object read_file_bytes(nb::handle path) {
    // Through the interpreter's own open(), so that paths behave as everywhere
    // else in the host (non-ASCII names, path-like objects, OSError kinds).
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        // A failed read closes the file before the exception continues; a failure in open() itself
        // propagates with nothing to close.
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return data;
}

std::string read_file(nb::handle path) { return bytes_of(read_file_bytes(path)); }

// The path's bytes as the file system spells them: a name that is not
// UTF-8 (os.fsdecode's surrogate escapes) reaches the file unchanged.
std::string native_path(nb::handle text) {
#if defined(_WIN32)
    // On Windows the text is encoded as UTF-8, with lone surrogates written out as their encoded
    // bytes instead of raising.
    nb::object encoded = nb::str(text).attr("encode")("utf-8", "surrogatepass");
#else
    nb::object encoded = nb::module_::import_("os").attr("fsencode")(text);
#endif
    return bytes_of(encoded);
}

// Accepts either the handle itself or a wrapper whose raw attribute is one; anything else is a
// TypeError.
FPDF_PAGEOBJECT object_handle(nb::handle obj) {
    if (nb::isinstance<ObjectHandle>(obj)) return nb::cast<ObjectHandle &>(obj).get();
    if (nb::hasattr(obj, "raw")) {
        nb::object raw = obj.attr("raw");
        if (nb::isinstance<ObjectHandle>(raw)) return nb::cast<ObjectHandle &>(raw).get();
    }
    throw nb::type_error("PDFium backend: expected a page object handle");
}

// Sorted repr of the keyword names for error messages, e.g. {'b': 1, 'a': 2} gives "['a', 'b']".
std::string keyword_names(const nb::dict &kw) {
    nb::list names;
    for (auto [key, value] : kw) names.append(key);
    names.sort();
    return nb::cast<std::string>(nb::repr(names));
}

}  // namespace pagora::bridge
