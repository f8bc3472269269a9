// pdf_backend.types: the value types (Point, Rect, Matrix, Quad, Pixmap) and
// constants shared by the backends. The geometry and the PNG writer live in
// plain C++ (geometry.h, pixmap.h); this file converts at the edge.
//
// The types behave as PyMuPDF's do (same constructors, operators, reprs and
// float results), and take PyMuPDF's own values wherever a sequence is
// accepted. Text extraction builds them in hot loops, so our own instances
// are recognised by type pointer and built without going through the
// binding's overload dispatch.
#include "support/pyargs.h"
#include "support/pymodule.h"
#include "types/geometry.h"
#include "types/pixmap.h"

#include <nanobind/stl/filesystem.h>

#include <cerrno>
#include <climits>
#include <string>
#include <tuple>

namespace nb = nanobind;
namespace t = pagora::types;

namespace {

// Our classes, set once at import. Raw pointers: the module, and with it the
// classes, live until the process ends.
PyTypeObject *point_type = nullptr;
PyTypeObject *rect_type = nullptr;
PyTypeObject *matrix_type = nullptr;
PyTypeObject *quad_type = nullptr;

bool is_a(PyObject *o, PyTypeObject *tp) {
    return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp);
}

template <class T> T &value_of(PyObject *o) { return *nb::inst_ptr<T>(o); }

template <class T> nb::object make(PyTypeObject *tp, const T &v) {
    nb::object o = nb::inst_alloc(nb::handle((PyObject *)tp));
    new (nb::inst_ptr<T>(o)) T(v);
    nb::inst_mark_ready(o);
    return o;
}

nb::object make_point(const t::Point &p) { return make(point_type, p); }
nb::object make_rect(const t::Rect &r) { return make(rect_type, r); }
nb::object make_matrix(const t::Matrix &m) { return make(matrix_type, m); }
nb::object make_quad(const t::Quad &q) { return make(quad_type, q); }

nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// --- numbers and sequences ---------------------------------------------------

// Anything with __float__, as PyMuPDF tells numbers from sequences.
bool is_number(PyObject *o) {
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    return nm && nm->nb_float;
}

double to_double(PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Length of a sized object, or -1 when it has no length.
Py_ssize_t length_of(PyObject *o) {
    if (PyTuple_Check(o)) return PyTuple_GET_SIZE(o);
    if (PyList_Check(o)) return PyList_GET_SIZE(o);
    PySequenceMethods *sq = Py_TYPE(o)->tp_as_sequence;
    PyMappingMethods *mp = Py_TYPE(o)->tp_as_mapping;
    if (!(sq && sq->sq_length) && !(mp && mp->mp_length)) return -1;
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object item_of(PyObject *o, Py_ssize_t i) {
    PyObject *r;
    if (PyTuple_Check(o)) {
        r = Py_NewRef(PyTuple_GET_ITEM(o, i));
    } else if (Py_TYPE(o)->tp_as_sequence && Py_TYPE(o)->tp_as_sequence->sq_item) {
        r = PySequence_GetItem(o, i);
    } else {
        nb::object index = nb::steal(PyLong_FromSsize_t(i));
        r = PyObject_GetItem(o, index.ptr());
    }
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Reads `count` numbers from a sequence of that length. False, without an
// error, when an element is not a number.
bool try_numbers(PyObject *o, Py_ssize_t count, double *out) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object item = item_of(o, i);
        if (!is_number(item.ptr())) return false;
        out[i] = to_double(item.ptr());
    }
    return true;
}

// As try_numbers, but a non-number is a TypeError with the interpreter's
// wording.
void read_numbers(PyObject *o, Py_ssize_t count, double *out) {
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = to_double(item_of(o, i).ptr());
}

[[noreturn]] void value_error(const char *msg) { throw nb::value_error(msg); }

// --- "-like" conversions -------------------------------------------------------

t::Point point_like(PyObject *o) {
    if (is_a(o, point_type)) return value_of<t::Point>(o);
    Py_ssize_t n = length_of(o);
    if (n < 0) value_error("Point: bad args");
    if (n != 2) value_error("Point: bad seq len");
    double v[2];
    read_numbers(o, 2, v);
    return {v[0], v[1]};
}

t::Rect rect_like(PyObject *o) {
    if (is_a(o, rect_type)) return value_of<t::Rect>(o);
    Py_ssize_t n = length_of(o);
    if (n < 0) value_error("Rect: bad args");
    if (n != 4) value_error("Rect: bad seq len");
    double v[4];
    read_numbers(o, 4, v);
    return {v[0], v[1], v[2], v[3]};
}

t::Matrix matrix_like(PyObject *o) {
    if (is_a(o, matrix_type)) return value_of<t::Matrix>(o);
    if (length_of(o) != 6) value_error("Matrix: bad seq len");
    double v[6];
    read_numbers(o, 6, v);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

t::Quad quad_like(PyObject *o) {
    if (is_a(o, quad_type)) return value_of<t::Quad>(o);
    if (is_a(o, rect_type)) return t::quad_from_rect(value_of<t::Rect>(o));
    Py_ssize_t n = length_of(o);
    if (n < 0) value_error("Quad: bad args");
    if (n != 4) value_error("Quad: bad seq len");
    // Four numbers are a rectangle; otherwise four points.
    double v[4];
    if (try_numbers(o, 4, v)) return t::quad_from_rect({v[0], v[1], v[2], v[3]});
    return {point_like(item_of(o, 0).ptr()), point_like(item_of(o, 1).ptr()),
            point_like(item_of(o, 2).ptr()), point_like(item_of(o, 3).ptr())};
}

// Equality as PyMuPDF's: a sized object of the same length whose elements
// equal ours; anything else is unequal.
bool equals_numbers(PyObject *o, const double *mine, Py_ssize_t count) {
    if (length_of(o) != count) return false;
    double v[6];
    if (!try_numbers(o, count, v)) return false;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!(mine[i] == v[i])) return false;
    return true;
}

// --- sequence protocol shared by the value types --------------------------------

nb::object float_tuple(const double *v, Py_ssize_t count) {
    PyObject *tup = PyTuple_New(count);
    if (!tup) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *f = PyFloat_FromDouble(v[i]);
        if (!f) {
            Py_DECREF(tup);
            throw nb::python_error();
        }
        PyTuple_SET_ITEM(tup, i, f);
    }
    return nb::steal(tup);
}

// Index as a tuple of the elements would be (negative indices and slices
// included), with its errors.
nb::object get_item(nb::object elements, nb::handle index) {
    PyObject *r = PyObject_GetItem(elements.ptr(), index.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Index for assignment: 0 to count-1 only, as PyMuPDF.
Py_ssize_t set_index(nb::handle index, Py_ssize_t count) {
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (i < 0 || i >= count) throw nb::index_error("index out of range");
    return i;
}

Py_hash_t hash_of(nb::handle tup) {
    Py_hash_t h = PyObject_Hash(tup.ptr());
    if (h == -1) throw nb::python_error();
    return h;
}

void append_float(std::string &s, double v) {
    char *text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw nb::python_error();
    s += text;
    PyMem_Free(text);
}

std::string repr_of(const char *name, const double *v, int count) {
    std::string s = name;
    s += '(';
    for (int i = 0; i < count; ++i) {
        if (i) s += ", ";
        append_float(s, v[i]);
    }
    s += ')';
    return s;
}

const double *as_array(const t::Point &p) { return &p.x; }
const double *as_array(const t::Rect &r) { return &r.x0; }
const double *as_array(const t::Matrix &m) { return &m.a; }
double *as_array(t::Point &p) { return &p.x; }
double *as_array(t::Rect &r) { return &r.x0; }
double *as_array(t::Matrix &m) { return &m.a; }

bool all_zero(const double *v, int count) {
    for (int i = 0; i < count; ++i)
        if (v[i] != 0) return false;
    return true;
}

// --- Point ------------------------------------------------------------------------

t::Point point_from_args(const nb::args &args) {
    switch (args.size()) {
        case 0: return {};
        case 1: return point_like(args[0].ptr());
        case 2: return {to_double(args[0].ptr()), to_double(args[1].ptr())};
        default: value_error("Point: bad seq len");
    }
}

// Point +/- number or point-like.
nb::object point_offset(const t::Point &p, nb::handle other, double sign) {
    PyObject *o = other.ptr();
    if (is_number(o)) {
        double v = to_double(o);
        return make_point({p.x + sign * v, p.y + sign * v});
    }
    Py_ssize_t n = length_of(o);
    if (n < 0) return not_implemented();
    if (n != 2) value_error("Point: bad seq len");
    t::Point q = point_like(o);
    return make_point({p.x + sign * q.x, p.y + sign * q.y});
}

// --- Rect ---------------------------------------------------------------------------

t::Rect rect_from_args(const nb::args &args) {
    switch (args.size()) {
        case 0: return {};
        case 1: return rect_like(args[0].ptr());
        case 2: {
            t::Point a = point_like(args[0].ptr()), b = point_like(args[1].ptr());
            return {a.x, a.y, b.x, b.y};
        }
        case 4:
            return {to_double(args[0].ptr()), to_double(args[1].ptr()), to_double(args[2].ptr()),
                    to_double(args[3].ptr())};
        default: value_error("Rect: bad args");
    }
}

bool rect_contains(const t::Rect &r, nb::handle x) {
    PyObject *o = x.ptr();
    if (is_number(o)) {
        // A number is "in" a rectangle that has it as a coordinate.
        int found = PySequence_Contains(float_tuple(as_array(r), 4).ptr(), o);
        if (found < 0) throw nb::python_error();
        return found != 0;
    }
    if (is_a(o, point_type)) return t::contains(r, value_of<t::Point>(o));
    if (is_a(o, rect_type)) return t::contains(r, value_of<t::Rect>(o));
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw nb::python_error();
    if (n == 2) return t::contains(r, point_like(o));
    if (n == 4) {
        double v[4];
        if (try_numbers(o, 4, v)) return t::contains(r, t::Rect{v[0], v[1], v[2], v[3]});
        return t::contains(r, t::bounding_rect(quad_like(o)));
    }
    return false;
}

// --- Matrix -------------------------------------------------------------------------

t::Matrix matrix_from_args(const nb::args &args) {
    switch (args.size()) {
        case 0: return {};
        case 1: {
            PyObject *o = args[0].ptr();
            if (is_a(o, matrix_type)) return value_of<t::Matrix>(o);
            if (is_number(o)) return t::rotation(to_double(o));
            if (length_of(o) < 0) value_error("Matrix: bad args");
            return matrix_like(o);
        }
        case 2: return {to_double(args[0].ptr()), 0, 0, to_double(args[1].ptr()), 0, 0};
        case 6: {
            double v[6];
            for (int i = 0; i < 6; ++i) v[i] = to_double(args[i].ptr());
            return {v[0], v[1], v[2], v[3], v[4], v[5]};
        }
        default: value_error(args.size() > 6 ? "Matrix: bad seq len" : "Matrix: bad args");
    }
}

t::Matrix inverse_or_zero(const t::Matrix &m) {
    t::Matrix out;
    if (!t::invert(m, out)) out = t::Matrix{};
    return out;
}

// --- Quad ---------------------------------------------------------------------------

t::Quad quad_from_args(const nb::args &args) {
    switch (args.size()) {
        case 0: return {};
        case 1: return quad_like(args[0].ptr());
        case 4:
            return {point_like(args[0].ptr()), point_like(args[1].ptr()),
                    point_like(args[2].ptr()), point_like(args[3].ptr())};
        default: value_error("Quad: bad args");
    }
}

t::Point t::Quad::*const kCorners[4] = {&t::Quad::ul, &t::Quad::ur, &t::Quad::ll, &t::Quad::lr};

// A corner as a Point that shares the quad's storage, so that changing
// q.ul.x changes q, as with PyMuPDF's quads.
using QuadSelf = nb::pointer_and_handle<t::Quad>;

nb::object corner(QuadSelf self, int i) {
    return nb::inst_reference(nb::handle((PyObject *)point_type), &(self.p->*kCorners[i]), self.h);
}

nb::object corners_tuple(QuadSelf self) {
    return nb::make_tuple(corner(self, 0), corner(self, 1), corner(self, 2), corner(self, 3));
}

std::string quad_repr(const t::Quad &q) {
    std::string s = "Quad(";
    for (int i = 0; i < 4; ++i) {
        if (i) s += ", ";
        s += repr_of("Point", as_array(q.*kCorners[i]), 2);
    }
    s += ')';
    return s;
}

nb::object quad_state(const t::Quad &q) {
    double v[8] = {q.ul.x, q.ul.y, q.ur.x, q.ur.y, q.ll.x, q.ll.y, q.lr.x, q.lr.y};
    return float_tuple(v, 8);
}

// --- Pixmap -------------------------------------------------------------------------

// An int argument; values beyond 64 bits saturate (and fail the range checks).
long long to_size(nb::handle h) {
    nb::object index = nb::steal(PyNumber_Index(h.ptr()));
    if (!index) throw nb::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// Bytes of a string as UTF-8; lone surrogates (undecodable file-name bytes)
// pass through, so any str converts.
std::string utf8_of(nb::handle str) {
    nb::object b = nb::steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

// The format asked for, as a str: `output`, or the file name's extension.
nb::object checked_format(nb::handle output) {
    if (!PyUnicode_Check(output.ptr()))
        throw nb::type_error("output must be a str naming the image format");
    if (!t::is_supported_image_format(utf8_of(output))) {
        PyErr_Format(PyExc_ValueError, "Image format %U not in %s", output.ptr(),
                     std::string(t::supported_image_formats()).c_str());
        throw nb::python_error();
    }
    return nb::borrow(output);
}

nb::bytes png_bytes(const t::Pixmap &pix) {
    std::string png;
    {
        nb::gil_scoped_release unlocked;  // our own data only
        png = pix.to_png();
    }
    return nb::bytes(png.data(), png.size());
}

void save_pixmap(const t::Pixmap &pix, nb::handle filename, nb::handle output) {
    nb::object fspath = nb::steal(PyOS_FSPath(filename.ptr()));
    if (!fspath) throw nb::python_error();
    nb::object name = fspath;
    if (PyBytes_Check(fspath.ptr())) {
        name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fspath.ptr()),
                                                          PyBytes_GET_SIZE(fspath.ptr())));
        if (!name) throw nb::python_error();
    }
    if (output.is_none()) {
        std::string utf8 = utf8_of(name);
        std::string_view ext = t::file_extension(utf8);
        nb::object ext_str = nb::steal(
            PyUnicode_DecodeUTF8(ext.data(), Py_ssize_t(ext.size()), "surrogatepass"));
        if (!ext_str) throw nb::python_error();
        checked_format(ext_str);
    } else {
        checked_format(output);
    }
    std::filesystem::path path = nb::cast<std::filesystem::path>(fspath);
    int err;
    {
        nb::gil_scoped_release unlocked;
        std::string png = pix.to_png();
        err = t::write_file(path, png);
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw nb::python_error();
    }
}

}  // namespace

PAGORA_MODULE(types, "types", m) {
    // --- Point --------------------------------------------------------------
    auto point = nb::class_<t::Point>(m, "Point", "A point (x, y); as PyMuPDF's Point.");
    point_type = (PyTypeObject *)point.ptr();
    point
        .def("__init__",
             [](t::Point *self, nb::args args) { new (self) t::Point(point_from_args(args)); })
        .def_rw("x", &t::Point::x)
        .def_rw("y", &t::Point::y)
        .def("__len__", [](const t::Point &) { return 2; })
        .def("__getitem__",
             [](const t::Point &p, nb::handle i) { return get_item(float_tuple(&p.x, 2), i); })
        .def("__setitem__",
             [](t::Point &p, nb::handle i, nb::handle v) {
                 as_array(p)[set_index(i, 2)] = to_double(v.ptr());
             })
        .def("__iter__", [](const t::Point &p) { return nb::iter(float_tuple(&p.x, 2)); })
        .def("__eq__", [](const t::Point &p, nb::handle o) { return equals_numbers(o.ptr(), &p.x, 2); })
        .def("__hash__", [](const t::Point &p) { return hash_of(float_tuple(&p.x, 2)); })
        .def("__bool__", [](const t::Point &p) { return !all_zero(&p.x, 2); })
        .def("__repr__", [](const t::Point &p) { return repr_of("Point", &p.x, 2); })
        .def("__abs__", [](const t::Point &p) { return t::length(p); })
        .def("__neg__", [](const t::Point &p) { return make_point({-p.x, -p.y}); })
        .def("__add__", [](const t::Point &p, nb::handle o) { return point_offset(p, o, 1.0); })
        .def("__sub__", [](const t::Point &p, nb::handle o) { return point_offset(p, o, -1.0); })
        .def("__mul__",
             [](const t::Point &p, nb::handle o) {
                 if (is_number(o.ptr())) {
                     double v = to_double(o.ptr());
                     return make_point({p.x * v, p.y * v});
                 }
                 if (length_of(o.ptr()) < 0) return not_implemented();
                 return make_point(t::transform(p, matrix_like(o.ptr())));
             })
        .def("__truediv__",
             [](const t::Point &p, nb::handle o) {
                 if (!is_number(o.ptr())) return not_implemented();
                 double v = to_double(o.ptr());
                 if (v == 0) {
                     PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                     throw nb::python_error();
                 }
                 double inv = 1. / v;
                 return make_point({p.x * inv, p.y * inv});
             })
        .def("transform",
             [](nb::pointer_and_handle<t::Point> self, nb::handle m) {
                 *self.p = t::transform(*self.p, matrix_like(m.ptr()));
                 return nb::borrow(self.h);
             },
             "Replace the point by its transformation with a matrix; returns the point.")
        .def("__getstate__", [](const t::Point &p) { return float_tuple(&p.x, 2); })
        .def("__setstate__", [](t::Point *self, nb::handle s) {
            double v[2];
            if (length_of(s.ptr()) != 2) value_error("Point: bad state");
            read_numbers(s.ptr(), 2, v);
            new (self) t::Point{v[0], v[1]};
        });

    // --- Rect ---------------------------------------------------------------
    auto rect = nb::class_<t::Rect>(m, "Rect", "A rectangle (x0, y0, x1, y1); as PyMuPDF's Rect.");
    rect_type = (PyTypeObject *)rect.ptr();
    auto corner_prop = [](double t::Rect::*x, double t::Rect::*y) {
        return [x, y](const t::Rect &r) { return make_point({r.*x, r.*y}); };
    };
    rect.def("__init__", [](t::Rect *self, nb::args args) { new (self) t::Rect(rect_from_args(args)); })
        .def_rw("x0", &t::Rect::x0)
        .def_rw("y0", &t::Rect::y0)
        .def_rw("x1", &t::Rect::x1)
        .def_rw("y1", &t::Rect::y1)
        .def_prop_ro("width", [](const t::Rect &r) { return t::width(r); })
        .def_prop_ro("height", [](const t::Rect &r) { return t::height(r); })
        .def_prop_ro("is_empty", [](const t::Rect &r) { return t::is_empty(r); })
        .def_prop_ro("is_infinite", [](const t::Rect &r) { return t::is_infinite(r); })
        .def_prop_ro("is_valid", [](const t::Rect &r) { return t::is_valid(r); })
        .def_prop_ro("quad", [](const t::Rect &r) { return make_quad(t::quad_from_rect(r)); });
    for (auto [shortname, longname, x, y] :
         {std::tuple{"tl", "top_left", &t::Rect::x0, &t::Rect::y0},
          std::tuple{"tr", "top_right", &t::Rect::x1, &t::Rect::y0},
          std::tuple{"bl", "bottom_left", &t::Rect::x0, &t::Rect::y1},
          std::tuple{"br", "bottom_right", &t::Rect::x1, &t::Rect::y1}}) {
        rect.def_prop_ro(shortname, corner_prop(x, y));
        rect.def_prop_ro(longname, corner_prop(x, y));
    }
    rect.def("__len__", [](const t::Rect &) { return 4; })
        .def("__getitem__",
             [](const t::Rect &r, nb::handle i) { return get_item(float_tuple(&r.x0, 4), i); })
        .def("__setitem__",
             [](t::Rect &r, nb::handle i, nb::handle v) {
                 as_array(r)[set_index(i, 4)] = to_double(v.ptr());
             })
        .def("__iter__", [](const t::Rect &r) { return nb::iter(float_tuple(&r.x0, 4)); })
        .def("__eq__", [](const t::Rect &r, nb::handle o) { return equals_numbers(o.ptr(), &r.x0, 4); })
        .def("__hash__", [](const t::Rect &r) { return hash_of(float_tuple(&r.x0, 4)); })
        .def("__bool__", [](const t::Rect &r) { return !all_zero(&r.x0, 4); })
        .def("__repr__", [](const t::Rect &r) { return repr_of("Rect", &r.x0, 4); })
        .def("__abs__", [](const t::Rect &r) { return t::area(r); })
        .def("__contains__", [](const t::Rect &r, nb::handle x) { return rect_contains(r, x); })
        .def("contains", [](const t::Rect &r, nb::handle x) { return rect_contains(r, x); },
             "True if the point-like or rect-like x lies inside.")
        .def("__or__",
             [](const t::Rect &r, nb::handle x) {
                 Py_ssize_t n = length_of(x.ptr());
                 t::Rect out = r;
                 if (n == 2)
                     t::include_point(out, point_like(x.ptr()));
                 else if (n == 4)
                     t::include_rect(out, rect_like(x.ptr()));
                 else
                     value_error("bad operand 2");
                 return make_rect(out);
             })
        .def("__and__",
             [](const t::Rect &r, nb::handle x) {
                 if (length_of(x.ptr()) < 0) value_error("bad operand 2");
                 t::Rect out = r;
                 t::intersect(out, rect_like(x.ptr()));
                 return make_rect(out);
             })
        .def("__mul__",
             [](const t::Rect &r, nb::handle o) {
                 if (is_number(o.ptr()) || length_of(o.ptr()) < 0) return not_implemented();
                 return make_rect(t::transform(r, matrix_like(o.ptr())));
             })
        .def("transform",
             [](nb::pointer_and_handle<t::Rect> self, nb::handle m) {
                 *self.p = t::transform(*self.p, matrix_like(m.ptr()));
                 return nb::borrow(self.h);
             },
             "Replace the rectangle by its transformation with a matrix; returns it.")
        .def("include_point",
             [](nb::pointer_and_handle<t::Rect> self, nb::handle p) {
                 t::include_point(*self.p, point_like(p.ptr()));
                 return nb::borrow(self.h);
             },
             "Extend to include a point-like; returns the rectangle.")
        .def("include_rect",
             [](nb::pointer_and_handle<t::Rect> self, nb::handle r) {
                 t::include_rect(*self.p, rect_like(r.ptr()));
                 return nb::borrow(self.h);
             },
             "Extend to include a rect-like; returns the rectangle.")
        .def("intersect",
             [](nb::pointer_and_handle<t::Rect> self, nb::handle r) {
                 t::intersect(*self.p, rect_like(r.ptr()));
                 return nb::borrow(self.h);
             },
             "Restrict to the common part with a rect-like; returns the rectangle.")
        .def("intersects",
             [](const t::Rect &r, nb::handle x) { return t::intersects(r, rect_like(x.ptr())); },
             "True if the intersection with a rect-like is not empty.")
        .def("normalize",
             [](nb::pointer_and_handle<t::Rect> self) {
                 t::normalize(*self.p);
                 return nb::borrow(self.h);
             },
             "Order the coordinates so that x0 <= x1 and y0 <= y1; returns the rectangle.")
        .def("__getstate__", [](const t::Rect &r) { return float_tuple(&r.x0, 4); })
        .def("__setstate__", [](t::Rect *self, nb::handle s) {
            double v[4];
            if (length_of(s.ptr()) != 4) value_error("Rect: bad state");
            read_numbers(s.ptr(), 4, v);
            new (self) t::Rect{v[0], v[1], v[2], v[3]};
        });

    // --- Matrix -------------------------------------------------------------
    auto matrix = nb::class_<t::Matrix>(
        m, "Matrix",
        "A matrix (a, b, c, d, e, f): x' = a*x + c*y + e, y' = b*x + d*y + f; as PyMuPDF's.");
    matrix_type = (PyTypeObject *)matrix.ptr();
    matrix
        .def("__init__",
             [](t::Matrix *self, nb::args args) { new (self) t::Matrix(matrix_from_args(args)); })
        .def_rw("a", &t::Matrix::a)
        .def_rw("b", &t::Matrix::b)
        .def_rw("c", &t::Matrix::c)
        .def_rw("d", &t::Matrix::d)
        .def_rw("e", &t::Matrix::e)
        .def_rw("f", &t::Matrix::f)
        .def("__len__", [](const t::Matrix &) { return 6; })
        .def("__getitem__",
             [](const t::Matrix &mx, nb::handle i) { return get_item(float_tuple(&mx.a, 6), i); })
        .def("__setitem__",
             [](t::Matrix &mx, nb::handle i, nb::handle v) {
                 as_array(mx)[set_index(i, 6)] = to_double(v.ptr());
             })
        .def("__iter__", [](const t::Matrix &mx) { return nb::iter(float_tuple(&mx.a, 6)); })
        .def("__eq__",
             [](const t::Matrix &mx, nb::handle o) { return equals_numbers(o.ptr(), &mx.a, 6); })
        .def("__bool__", [](const t::Matrix &mx) { return !all_zero(&mx.a, 6); })
        .def("__repr__", [](const t::Matrix &mx) { return repr_of("Matrix", &mx.a, 6); })
        .def("__abs__", [](const t::Matrix &mx) { return t::norm(mx); })
        .def("norm", [](const t::Matrix &mx) { return t::norm(mx); }, "Euclidean norm of the six numbers.")
        .def("__mul__",
             [](const t::Matrix &mx, nb::handle o) {
                 if (is_number(o.ptr()) || length_of(o.ptr()) < 0) return not_implemented();
                 return make_matrix(t::concat(mx, matrix_like(o.ptr())));
             })
        .def("__invert__", [](const t::Matrix &mx) { return make_matrix(inverse_or_zero(mx)); })
        .def("invert", [](const t::Matrix &mx) { return make_matrix(inverse_or_zero(mx)); },
             "The inverse as a new matrix (all zeros when there is none); this one is unchanged.")
        .def("concat",
             [](nb::pointer_and_handle<t::Matrix> self, nb::handle one, nb::handle two) {
                 if (length_of(one.ptr()) != 6 || length_of(two.ptr()) != 6)
                     value_error("Matrix: bad seq len");
                 *self.p = t::concat(matrix_like(one.ptr()), matrix_like(two.ptr()));
                 return nb::borrow(self.h);
             },
             "Replace by the product one * two (one applied first); returns the matrix.")
        .def("prerotate",
             [](nb::pointer_and_handle<t::Matrix> self, nb::handle theta) {
                 t::prerotate(*self.p, to_double(theta.ptr()));
                 return nb::borrow(self.h);
             },
             "Rotate by theta degrees before this matrix; returns the matrix.")
        .def("prescale",
             [](nb::pointer_and_handle<t::Matrix> self, nb::handle sx, nb::handle sy) {
                 t::prescale(*self.p, to_double(sx.ptr()), to_double(sy.ptr()));
                 return nb::borrow(self.h);
             },
             "Scale before this matrix; returns the matrix.")
        .def("pretranslate",
             [](nb::pointer_and_handle<t::Matrix> self, nb::handle tx, nb::handle ty) {
                 t::pretranslate(*self.p, to_double(tx.ptr()), to_double(ty.ptr()));
                 return nb::borrow(self.h);
             },
             "Translate before this matrix; returns the matrix.")
        .def_prop_ro("is_rectilinear", [](const t::Matrix &mx) { return t::is_rectilinear(mx); })
        .def("__getstate__", [](const t::Matrix &mx) { return float_tuple(&mx.a, 6); })
        .def("__setstate__", [](t::Matrix *self, nb::handle s) {
            double v[6];
            if (length_of(s.ptr()) != 6) value_error("Matrix: bad state");
            read_numbers(s.ptr(), 6, v);
            new (self) t::Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
        });
    // Mutable and compared by value, so unhashable, as PyMuPDF's.
    matrix.attr("__hash__") = nb::none();

    // --- Quad ---------------------------------------------------------------
    auto quad = nb::class_<t::Quad>(m, "Quad",
                                    "A quadrilateral with corners ul, ur, ll, lr; as PyMuPDF's Quad.");
    quad_type = (PyTypeObject *)quad.ptr();
    quad.def("__init__", [](t::Quad *self, nb::args args) { new (self) t::Quad(quad_from_args(args)); });
    for (int i = 0; i < 4; ++i) {
        static const char *names[4] = {"ul", "ur", "ll", "lr"};
        quad.def_prop_rw(
            names[i], [i](QuadSelf self) { return corner(self, i); },
            [i](t::Quad &q, nb::handle p) { q.*kCorners[i] = point_like(p.ptr()); });
    }
    quad.def_prop_ro("rect", [](const t::Quad &q) { return make_rect(t::bounding_rect(q)); })
        .def_prop_ro("is_empty", [](const t::Quad &q) { return t::is_empty(q); })
        .def_prop_ro("is_rectangular", [](const t::Quad &q) { return t::is_rectangular(q); })
        .def("__len__", [](const t::Quad &) { return 4; })
        .def("__getitem__",
             [](QuadSelf self, nb::handle i) { return get_item(corners_tuple(self), i); })
        .def("__setitem__",
             [](t::Quad &q, nb::handle i, nb::handle v) {
                 q.*kCorners[set_index(i, 4)] = point_like(v.ptr());
             })
        .def("__iter__", [](QuadSelf self) { return nb::iter(corners_tuple(self)); })
        .def("__eq__",
             [](const t::Quad &q, nb::handle o) {
                 if (length_of(o.ptr()) != 4) return false;
                 for (int i = 0; i < 4; ++i)
                     if (!equals_numbers(item_of(o.ptr(), i).ptr(), as_array(q.*kCorners[i]), 2))
                         return false;
                 return true;
             })
        .def("__hash__",
             [](const t::Quad &q) {
                 return hash_of(nb::make_tuple(float_tuple(&q.ul.x, 2), float_tuple(&q.ur.x, 2),
                                               float_tuple(&q.ll.x, 2), float_tuple(&q.lr.x, 2)));
             })
        .def("__bool__", [](const t::Quad &q) { return !t::is_empty(q); })
        .def("__repr__", [](const t::Quad &q) { return quad_repr(q); })
        .def("__mul__",
             [](const t::Quad &q, nb::handle o) {
                 if (is_number(o.ptr()) || length_of(o.ptr()) < 0) return not_implemented();
                 return make_quad(t::transform(q, matrix_like(o.ptr())));
             })
        .def("transform",
             [](nb::pointer_and_handle<t::Quad> self, nb::handle mx) {
                 *self.p = t::transform(*self.p, matrix_like(mx.ptr()));
                 return nb::borrow(self.h);
             },
             "Replace the quad by its transformation with a matrix; returns the quad.")
        .def("__getstate__", [](const t::Quad &q) { return quad_state(q); })
        .def("__setstate__", [](t::Quad *self, nb::handle s) {
            double v[8];
            if (length_of(s.ptr()) != 8) value_error("Quad: bad state");
            read_numbers(s.ptr(), 8, v);
            new (self) t::Quad{{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}, {v[6], v[7]}};
        });

    // --- Pixmap -------------------------------------------------------------
    nb::class_<t::Pixmap>(m, "Pixmap",
                          "An 8-bit image: width, height, n bands (alpha included), packed "
                          "top-down samples and an alpha flag.")
        .def("__init__",
             [](t::Pixmap *self, nb::args args, nb::kwargs kwargs) {
                 static const pagora::py::Signature sig{
                     "Pixmap", {"width", "height", "n", "samples", "alpha"}, 5, {}, false};
                 auto a = pagora::py::parse_args(sig, args, kwargs);
                 long long w = to_size(a.values[0]);
                 long long h = to_size(a.values[1]);
                 long long n = to_size(a.values[2]);
                 bool alpha = pagora::py::truthy(a.values[4]);
                 Py_buffer view;
                 if (PyObject_GetBuffer(a.values[3].ptr(), &view, PyBUF_SIMPLE) != 0) {
                     if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                     PyErr_Clear();
                     std::string msg = "Pixmap: samples must be a bytes-like object, not " +
                                       std::string(Py_TYPE(a.values[3].ptr())->tp_name);
                     throw nb::type_error(msg.c_str());
                 }
                 try {
                     new (self) t::Pixmap(w, h, n, alpha, static_cast<const unsigned char *>(view.buf),
                                          size_t(view.len));
                 } catch (...) {
                     PyBuffer_Release(&view);
                     throw;
                 }
                 PyBuffer_Release(&view);
             })
        .def_prop_ro("width", &t::Pixmap::width)
        .def_prop_ro("height", &t::Pixmap::height)
        .def_prop_ro("w", &t::Pixmap::width)
        .def_prop_ro("h", &t::Pixmap::height)
        .def_prop_ro("n", &t::Pixmap::n)
        .def_prop_ro("alpha", [](const t::Pixmap &p) { return int(p.alpha()); })
        .def_prop_ro("stride", &t::Pixmap::stride)
        .def_prop_ro("size", [](const t::Pixmap &p) { return p.samples().size(); })
        .def_prop_ro("samples",
                     [](const t::Pixmap &p) { return nb::bytes(p.samples().data(), p.samples().size()); })
        .def_prop_ro("irect", [](const t::Pixmap &p) { return nb::make_tuple(0, 0, p.width(), p.height()); })
        .def_prop_ro("rect",
                     [](const t::Pixmap &p) { return make_rect({0, 0, double(p.width()), double(p.height())}); })
        .def("tobytes",
             [](const t::Pixmap &p, nb::args args, nb::kwargs kwargs) {
                 static const pagora::py::Signature sig{"tobytes", {"output", "jpg_quality"}, 0, {}, false};
                 auto a = pagora::py::parse_args(sig, args, kwargs);
                 if (a.has(0)) checked_format(a.values[0]);
                 return png_bytes(p);
             },
             "The image as PNG bytes (output='png').")
        .def("save",
             [](const t::Pixmap &p, nb::args args, nb::kwargs kwargs) {
                 static const pagora::py::Signature sig{
                     "save", {"filename", "output", "jpg_quality"}, 1, {}, false};
                 auto a = pagora::py::parse_args(sig, args, kwargs);
                 save_pixmap(p, a.values[0], a.get(1));
             },
             "Write the image to a file; the format comes from output= or the extension (PNG).");

    // --- constants and helpers ----------------------------------------------
    m.attr("CS_RGB") = "rgb";
    m.attr("CS_GRAY") = "gray";
    m.attr("CS_CMYK") = "cmyk";
    m.attr("REDACT_IMAGE_NONE") = 0;
    m.attr("REDACT_IMAGE_REMOVE") = 1;
    m.attr("REDACT_IMAGE_PIXELS") = 2;
    m.attr("REDACT_LINE_ART_NONE") = 0;
    m.attr("REDACT_LINE_ART_REMOVE_IF_COVERED") = 1;
    m.attr("REDACT_LINE_ART_REMOVE_IF_TOUCHED") = 2;
    m.attr("TEXT_ALIGN_LEFT") = 0;
    m.attr("TEXT_ALIGN_CENTER") = 1;
    m.attr("TEXT_ALIGN_RIGHT") = 2;
    m.attr("TEXT_ALIGN_JUSTIFY") = 3;
    m.attr("ANNOT_REDACT") = 12;
    m.def(
        "srgb_to_pdf",
        [](nb::handle srgb) {
            unsigned long long v = PyLong_AsUnsignedLongLongMask(srgb.ptr());
            if (v == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
            v &= 0xffffff;
            return nb::make_tuple((v >> 16) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0);
        },
        nb::arg("srgb"), "An int 0xRRGGBB as an (r, g, b) tuple of floats in 0..1.");
}
