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
#include <cstddef>
#include <string>
#include <tuple>

namespace nb = nanobind;
namespace t = pagora::types;

namespace {

// Our classes, set once at import. Raw pointers: the module, and with it the
// classes, live until the process ends.
PyTypeObject *point_type = nullptr;
// Each pointer is stored by the module init right after its class is created, before any method of
// that class is defined.
PyTypeObject *rect_type = nullptr;
PyTypeObject *matrix_type = nullptr;
PyTypeObject *quad_type = nullptr;

// The exact-type comparison is the fast path for our own instances; PyType_IsSubtype also accepts
// subclasses made in Python.
bool is_a(PyObject *o, PyTypeObject *tp) {
    return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp);
}

// A reference into the instance's own storage: writing through it changes the Python object
// itself.
template <class T>
T &value_of(PyObject *o) {
    return *nb::inst_ptr<T>(o);
}

template <class T>
nb::object make(PyTypeObject *tp, const T &v) {
    // Allocates the instance without running __init__, copy-constructs the value into its storage,
    // then marks it ready so the binding treats it as fully constructed and destroys it normally.
    nb::object o = nb::inst_alloc(nb::handle((PyObject *)tp));
    new (nb::inst_ptr<T>(o)) T(v);
    nb::inst_mark_ready(o);
    return o;
}

nb::object make_point(const t::Point &p) { return make(point_type, p); }
nb::object make_rect(const t::Rect &r) { return make(rect_type, r); }
nb::object make_matrix(const t::Matrix &m) { return make(matrix_type, m); }
nb::object make_quad(const t::Quad &q) { return make(quad_type, q); }

// Returning NotImplemented lets Python try the other operand's reflected method and raise
// TypeError if none applies.
nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// --- numbers and sequences ---------------------------------------------------

// Anything with __float__, as PyMuPDF tells numbers from sequences.
bool is_number(PyObject *o) {
    // Exact ints and floats and their subclasses, bool included, pass the first test; other
    // objects qualify through an nb_float slot, which a type gets by defining __float__.
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    return nm && nm->nb_float;
}

// Used for every coordinate read from Python; an exact float is read without any call.
double to_double(PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    // Without an intermediate float object.
    double v = PyLong_CheckExact(o) ? PyLong_AsDouble(o) : PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so only PyErr_Occurred tells a failure apart; an exact int too
    // large for a double fails here with OverflowError.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Length of a sized object, or -1 when it has no length.
Py_ssize_t length_of(PyObject *o) {
    // Tuples and lists are read directly. Other objects are first checked for a length slot, so a
    // number or None gives -1 without setting an error, while a __len__ that raises is thrown on.
    if (PyTuple_Check(o)) return PyTuple_GET_SIZE(o);
    if (PyList_Check(o)) return PyList_GET_SIZE(o);
    PySequenceMethods *sq = Py_TYPE(o)->tp_as_sequence;
    PyMappingMethods *mp = Py_TYPE(o)->tp_as_mapping;
    if (!(sq && sq->sq_length) && !(mp && mp->mp_length)) return -1;
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw nb::python_error();
    return n;
}

// Callers pass an index already checked against the length, which the unchecked tuple access
// depends on. Objects without sq_item are indexed through the mapping protocol with an int key, so
// a dict {0: 1, 1: 2} reads as the pair (1, 2).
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
    // Only a non-number ends the loop quietly; an error raised while fetching or converting an
    // element, such as a failing __float__, is still thrown. Entries before the failing one stay
    // written in out.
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
    // Elements are converted in order and the first non-number stops the read, so ("1", 2) raises
    // on the string.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = to_double(item_of(o, i).ptr());
}

// Errors are raised as Python errors, so that the C slot functions below can
// hand them on unchanged.
[[noreturn]] void raise(PyObject *kind, const char *msg) {
    // Setting the indicator and then throwing python_error, which captures it, lets binding code
    // re-raise the error as it is and lets guarded put it back for a slot function's return.
    PyErr_SetString(kind, msg);
    throw nb::python_error();
}
[[noreturn]] void value_error(const char *msg) { raise(PyExc_ValueError, msg); }

// --- "-like" conversions -------------------------------------------------------

t::Point point_like(PyObject *o) {
    // Our own points are copied directly; anything else must be a sized object of length 2 with
    // numeric elements. Example: [3, 4] gives (3, 4); 5 gives "bad args", (1, 2, 3) gives "bad seq
    // len", and "ab" a TypeError on its string elements.
    if (is_a(o, point_type)) return value_of<t::Point>(o);
    Py_ssize_t n = length_of(o);
    if (n < 0) value_error("Point: bad args");
    if (n != 2) value_error("Point: bad seq len");
    double v[2];
    read_numbers(o, 2, v);
    return {v[0], v[1]};
}

// Plain tuples and lists stand for points that MuPDF clamps onto the
// infinite rectangle; Point objects reach it unchanged.
t::Point clamped_point_like(PyObject *o) {
    t::Point p = point_like(o);
    // Example: [3e9, 0] becomes (2147483520, 0) while Point(3e9, 0) keeps 3e9. PyTuple_Check and
    // PyList_Check accept subclasses, so those are clamped too.
    return PyTuple_Check(o) || PyList_Check(o) ? t::clamp_to_infinite(p) : p;
}

t::Rect rect_like(PyObject *o) {
    // Same rules as point_like with four numbers: (0, 0, 10, 5) gives that rectangle, and a Point,
    // having length 2, fails with "bad seq len".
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
    // No separate message exists for objects without a length: -1 differs from 6 just as 4 does,
    // so both None and a Rect give "bad seq len".
    if (length_of(o) != 6) value_error("Matrix: bad seq len");
    double v[6];
    read_numbers(o, 6, v);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

t::Quad quad_like(PyObject *o) {
    if (is_a(o, quad_type)) return value_of<t::Quad>(o);
    // A Rect becomes the quad of its corners without going through the sequence path.
    if (is_a(o, rect_type)) return t::quad_from_rect(value_of<t::Rect>(o));
    Py_ssize_t n = length_of(o);
    if (n < 0) value_error("Quad: bad args");
    if (n != 4) value_error("Quad: bad seq len");
    // Four numbers are a rectangle; otherwise four points.
    double v[4];
    // Four numbers form a rectangle, so [0, 0, 10, 5] becomes the quad of Rect(0, 0, 10, 5).
    // Otherwise each element must be a point-like: [(0, 0), 1, (2, 2), (3, 3)] makes try_numbers
    // stop at once, then fails with "Point: bad args" on the 1.
    if (try_numbers(o, 4, v)) return t::quad_from_rect({v[0], v[1], v[2], v[3]});
    return {point_like(item_of(o, 0).ptr()), point_like(item_of(o, 1).ptr()),
            point_like(item_of(o, 2).ptr()), point_like(item_of(o, 3).ptr())};
}

// Equality as PyMuPDF's: a sized object of the same length whose elements
// equal ours; anything else is unequal.
bool equals_numbers(PyObject *o, const double *mine, Py_ssize_t count) {
    // A wrong or missing length, or any non-numeric element, gives False rather than an error, so
    // comparing with None or "ab" is simply unequal. The negated test makes NaN unequal to
    // everything, itself included. count is at most 6, the size of v.
    if (length_of(o) != count) return false;
    double v[6];
    if (!try_numbers(o, count, v)) return false;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!(mine[i] == v[i])) return false;
    return true;
}

// --- sequence protocol shared by the value types --------------------------------

nb::object float_tuple(const double *v, Py_ssize_t count) {
    // PyTuple_SET_ITEM takes over each new float; on failure, releasing the tuple also frees the
    // floats already stored in it.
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

Py_hash_t hash_of(nb::handle tup) {
    // The hash equals that of the plain tuple of floats, and hash(1.0) == hash(1), so Point(1, 2)
    // and (1, 2), which compare equal, also hash alike.
    Py_hash_t h = PyObject_Hash(tup.ptr());
    if (h == -1) throw nb::python_error();
    return h;
}

void append_float(std::string &s, double v) {
    // Mode 'r' gives the shortest text that reads back to the same value, as repr(float) does, and
    // Py_DTSF_ADD_DOT_0 keeps a trailing ".0": 2.0 prints as "2.0", 0.1 as "0.1". The text comes
    // from the interpreter's allocator, hence PyMem_Free.
    char *text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw nb::python_error();
    s += text;
    PyMem_Free(text);
}

// Example: name "Rect" with values 0, 0, 1, 2 gives "Rect(0.0, 0.0, 1.0, 2.0)".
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

// Views a struct's consecutive double members as an array in declaration order; element access,
// hashing, repr and pickling index it by position.
const double *as_array(const t::Point &p) { return &p.x; }
const double *as_array(const t::Rect &r) { return &r.x0; }
double *as_array(t::Point &p) { return &p.x; }
double *as_array(t::Rect &r) { return &r.x0; }
double *as_array(t::Matrix &m) { return &m.a; }

// -0.0 counts as zero, since it compares equal to 0, and NaN does not, so Point(nan, 0) is truthy.
bool all_zero(const double *v, int count) {
    for (int i = 0; i < count; ++i)
        if (v[i] != 0) return false;
    return true;
}

// Pointers to the corner members in element order; element i, the corner properties, the repr and
// the pickled state all follow this one table.
t::Point t::Quad::*const kCorners[4] = {&t::Quad::ul, &t::Quad::ur, &t::Quad::ll, &t::Quad::lr};

// A corner as a Point that shares the quad's storage, so that changing
// q.ul.x changes q, as with PyMuPDF's quads.
nb::object corner(PyObject *quad, int i) {
    // inst_reference wraps the corner in place with the quad as parent, which keeps the quad alive
    // while the Point exists. So q.ul.x = 5 writes into q, and q[0] or iteration yield the same
    // kind of live view.
    t::Quad &q = value_of<t::Quad>(quad);
    return nb::inst_reference(nb::handle((PyObject *)point_type), &(q.*kCorners[i]), quad);
}

// --- sequence protocol ----------------------------------------------------------------

// The value types are sequences at the C level too (sq_item), not only
// through __getitem__: PyMuPDF tells matrix-likes and rect-likes by
// PySequence_Check and silently takes identity or infinity for anything
// else, so a Matrix of ours handed to PyMuPDF must pass that test.
template <class T>
struct Elements;

// Each specialisation gives the element count and how the slot functions below read and write
// element i. Reads make new float objects, so p[0] is a copy for Point, Rect and Matrix; writes go
// through to_double and raise TypeError for non-numbers.
template <>
struct Elements<t::Point> {
    static constexpr Py_ssize_t count = 2;
    static nb::object get(PyObject *self, Py_ssize_t i) {
        return nb::steal(PyFloat_FromDouble(as_array(value_of<t::Point>(self))[i]));
    }
    static void set(PyObject *self, Py_ssize_t i, PyObject *v) {
        as_array(value_of<t::Point>(self))[i] = to_double(v);
    }
};
template <>
struct Elements<t::Rect> {
    static constexpr Py_ssize_t count = 4;
    static nb::object get(PyObject *self, Py_ssize_t i) {
        return nb::steal(PyFloat_FromDouble(as_array(value_of<t::Rect>(self))[i]));
    }
    static void set(PyObject *self, Py_ssize_t i, PyObject *v) {
        as_array(value_of<t::Rect>(self))[i] = to_double(v);
    }
};
template <>
struct Elements<t::Matrix> {
    static constexpr Py_ssize_t count = 6;
    static nb::object get(PyObject *self, Py_ssize_t i) {
        return nb::steal(PyFloat_FromDouble(as_array(value_of<t::Matrix>(self))[i]));
    }
    static void set(PyObject *self, Py_ssize_t i, PyObject *v) {
        as_array(value_of<t::Matrix>(self))[i] = to_double(v);
    }
};
template <>
struct Elements<t::Quad> {
    static constexpr Py_ssize_t count = 4;
    // Unlike the numeric types, a quad's element is a live view of its corner, as built by corner.
    static nb::object get(PyObject *self, Py_ssize_t i) { return corner(self, int(i)); }
    static void set(PyObject *self, Py_ssize_t i, PyObject *v) {
        // Assigning q[i] copies the point-like's values into that corner, without clamping.
        value_of<t::Quad>(self).*kCorners[i] = point_like(v);
    }
};

template <class F>
auto guarded(F &&body, decltype(body()) failed) noexcept {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failed;
}

template <class T>
Py_ssize_t seq_length(PyObject *) {
    // Installed as both sq_length and mp_length, so len() gives 2, 4, 6 or 4 without reading the
    // instance.
    return Elements<T>::count;
}

template <class T>
PyObject *seq_item(PyObject *self, Py_ssize_t i) {
    // The IndexError message matches a tuple's; release() hands the new reference over to the
    // caller.
    return guarded(
        [&]() -> PyObject * {
            if (i < 0 || i >= Elements<T>::count)
                raise(PyExc_IndexError, "tuple index out of range");
            return Elements<T>::get(self, i).release().ptr();
        },
        nullptr);
}

template <class T>
nb::object elements_tuple(PyObject *self) {
    // A snapshot tuple built through Elements<T>::get; for a Quad it holds corner views.
    nb::object tup = nb::steal(PyTuple_New(Elements<T>::count));
    if (!tup) throw nb::python_error();
    for (Py_ssize_t i = 0; i < Elements<T>::count; ++i)
        PyTuple_SET_ITEM(tup.ptr(), i, Elements<T>::get(self, i).release().ptr());
    return tup;
}

// Indexing as a tuple of the elements is indexed: negative indices, slices
// and the tuple's errors.
template <class T>
PyObject *subscript(PyObject *self, PyObject *key) {
    return guarded(
        [&]() -> PyObject * {
            // Anything with __index__ takes this path. A negative index is shifted once: r[-1]
            // becomes index 3, y1, while r[-5] becomes -1 and fails in seq_item. An int too large
            // for Py_ssize_t raises IndexError, as on a tuple.
            if (PyIndex_Check(key)) {
                Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
                if (i == -1 && PyErr_Occurred()) throw nb::python_error();
                if (i < 0) i += Elements<T>::count;
                return seq_item<T>(self, i);
            }
            // Slices and other keys go to a tuple of the elements, so r[1:3] returns the tuple
            // (y0, x1), not a Rect.
            return PyObject_GetItem(elements_tuple<T>(self).ptr(), key);
        },
        nullptr);
}

// Assignment takes the indices 0 to count-1 only, as PyMuPDF's.
template <class T>
int ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return guarded(
        [&]() -> int {
            // A null value means deletion. Negative indices are not shifted here, so r[-1] = 5
            // raises IndexError, and a slice key fails in PyNumber_AsSsize_t with TypeError.
            if (!value) raise(PyExc_TypeError, "elements cannot be deleted");
            Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
            if (i == -1 && PyErr_Occurred()) throw nb::python_error();
            if (i < 0 || i >= Elements<T>::count) raise(PyExc_IndexError, "index out of range");
            Elements<T>::set(self, i, value);
            return 0;
        },
        -1);
}

template <class T>
PyObject *seq_iter(PyObject *self) {
    // Iteration walks a snapshot tuple, so changes made during a loop are not seen, except through
    // a Quad's corner views.
    return guarded([&]() -> PyObject * { return PyObject_GetIter(elements_tuple<T>(self).ptr()); },
                   nullptr);
}

// sq_item is what PySequence_Check looks for; the mp_ slots serve len(), slicing and item
// assignment. Each T gets its own table.
template <class T>
PyType_Slot sequence_slots[] = {{Py_sq_length, (void *)seq_length<T>},
                                {Py_sq_item, (void *)seq_item<T>},
                                {Py_mp_length, (void *)seq_length<T>},
                                {Py_mp_subscript, (void *)subscript<T>},
                                {Py_mp_ass_subscript, (void *)ass_subscript<T>},
                                {Py_tp_iter, (void *)seq_iter<T>},
                                {0, nullptr}};

// --- fast attributes ----------------------------------------------------------------

// The coordinates are read and written in hot loops: plain getset
// descriptors skip the binding's general call machinery (about four times
// faster than a bound property). The closure is the field's byte offset.
double &field(PyObject *self, void *closure) {
    // closure is the member's offsetof, so the result is that member's storage inside the
    // instance.
    return *reinterpret_cast<double *>(static_cast<char *>(nb::inst_ptr<void>(self)) +
                                       reinterpret_cast<size_t>(closure));
}

PyObject *get_field(PyObject *self, void *closure) {
    return PyFloat_FromDouble(field(self, closure));
}

// No C++ exception can arise here, so errors are returned directly as -1 without guarded.
// Conversion follows to_double: exact floats first, then exact ints, then __float__; deleting the
// attribute raises AttributeError.
int set_field(PyObject *self, PyObject *value, void *closure) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    double v;
    if (PyFloat_CheckExact(value)) {
        v = PyFloat_AS_DOUBLE(value);
    } else {
        v = PyLong_CheckExact(value) ? PyLong_AsDouble(value) : PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return -1;
    }
    field(self, closure) = v;
    return 0;
}

template <class T>
PyObject *get_computed(PyObject *self, void *closure) {
    // closure holds a function that takes the value type. No setter is given, so assignment raises
    // AttributeError.
    auto fn = reinterpret_cast<double (*)(const T &)>(closure);
    return PyFloat_FromDouble(fn(*nb::inst_ptr<T>(self)));
}

// Installs getset descriptors on a bound class; `defs` must outlive it.
void add_getsets(nb::handle cls, PyGetSetDef *defs) {
    // The loop stops at the entry with a null name. Each descriptor is stored as a class attribute
    // under its name, so attribute lookup on instances finds it as any other.
    for (PyGetSetDef *d = defs; d->name; ++d) {
        nb::object descr = nb::steal(PyDescr_NewGetSet((PyTypeObject *)cls.ptr(), d));
        if (!descr) throw nb::python_error();
        if (PyObject_SetAttrString(cls.ptr(), d->name, descr.ptr()) != 0) throw nb::python_error();
    }
}

// Builds a getset entry that reads and writes one double member of T through get_field and
// set_field, with the member's offset as closure.
#define PAGORA_FIELD(T, name, doc) \
    { #name, get_field, set_field, doc, reinterpret_cast < void *>(offsetof(T, name)) }

// Static, so the entries outlive the class, as add_getsets requires.
PyGetSetDef point_getsets[] = {PAGORA_FIELD(t::Point, x, "x coordinate"),
                               PAGORA_FIELD(t::Point, y, "y coordinate"),
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Plain functions with the signature that get_computed casts its closure to. Example: Rect(5, 0,
// 2, 1).width is 0, since x1 - x0 is negative.
double rect_width(const t::Rect &r) { return t::width(r); }
double rect_height(const t::Rect &r) { return t::height(r); }

PyGetSetDef rect_getsets[] = {
    PAGORA_FIELD(t::Rect, x0, "left"),
    PAGORA_FIELD(t::Rect, y0, "top"),
    PAGORA_FIELD(t::Rect, x1, "right"),
    PAGORA_FIELD(t::Rect, y1, "bottom"),
    {"width", get_computed<t::Rect>, nullptr, "x1 - x0, or 0 when negative",
     reinterpret_cast<void *>(&rect_width)},
    {"height", get_computed<t::Rect>, nullptr, "y1 - y0, or 0 when negative",
     reinterpret_cast<void *>(&rect_height)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef matrix_getsets[] = {
    PAGORA_FIELD(t::Matrix, a, nullptr),          PAGORA_FIELD(t::Matrix, b, nullptr),
    PAGORA_FIELD(t::Matrix, c, nullptr),          PAGORA_FIELD(t::Matrix, d, nullptr),
    PAGORA_FIELD(t::Matrix, e, nullptr),          PAGORA_FIELD(t::Matrix, f, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef PAGORA_FIELD

// --- Point ------------------------------------------------------------------------

t::Point point_from_args(const nb::args &args) {
    // Point() is (0, 0), one argument is any point-like, two are the coordinates as numbers; three
    // or more arguments give "bad seq len".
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
    // A number shifts both coordinates: Point(1, 2) + 1 is Point(2, 3), and Point(1, 2) - (1, 1)
    // is Point(0, 1). A non-number without a length gives NotImplemented, so Python raises
    // TypeError; a sized object of another length raises ValueError. The result is always a plain
    // Point, even for a subclass.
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
    // Rect() is all zeros, one argument is any rect-like, two are corner point-likes, and four are
    // numbers. Rect((0, 0), (3, 4)) gives Rect(0, 0, 3, 4); three or five arguments give "bad
    // args".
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
    // A number is looked up among the four coordinates with Python equality, so 5 in Rect(0, 0, 5,
    // 5) is True and 2.5 is False.
    if (is_number(o)) {
        // A number is "in" a rectangle that has it as a coordinate.
        int found = PySequence_Contains(float_tuple(as_array(r), 4).ptr(), o);
        if (found < 0) throw nb::python_error();
        return found != 0;
    }
    // Our own points get the half-open test, our own rectangles the closed one.
    if (is_a(o, point_type)) return t::contains(r, value_of<t::Point>(o));
    if (is_a(o, rect_type)) return t::contains(r, value_of<t::Rect>(o));
    // Unlike length_of, PyObject_Size raises TypeError for an object without a length, and that
    // error leaves the test.
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw nb::python_error();
    // Two elements form a point, clamped when it comes as a tuple or list.
    if (n == 2) return t::contains(r, clamped_point_like(o));
    if (n == 4) {
        double v[4];
        // Four numbers form a rectangle and get the closed test. Four point-likes, including one
        // of our Quads, whose elements are Points, are tested by their bounding rectangle. Any
        // other length, such as a 3-tuple, is simply not contained.
        if (try_numbers(o, 4, v)) return t::contains(r, t::Rect{v[0], v[1], v[2], v[3]});
        return t::contains(r, t::bounding_rect(quad_like(o)));
    }
    return false;
}

// --- Matrix -------------------------------------------------------------------------

t::Matrix matrix_from_args(const nb::args &args) {
    // Matrix() is all zeros, not the identity. One number is a rotation in degrees, two are scale
    // factors, and six are the entries: Matrix(2, 3) gives (2, 0, 0, 3, 0, 0). Three to five
    // arguments give "bad args", more than six "bad seq len".
    switch (args.size()) {
        case 0: return {};
        case 1: {
            PyObject *o = args[0].ptr();
            if (is_a(o, matrix_type)) return value_of<t::Matrix>(o);
            if (is_number(o)) return t::rotation(to_double(o));
            // An object without a length is "bad args" here; a sized one of the wrong length gets
            // "bad seq len" from matrix_like.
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

// When invert finds no inverse the result is all zeros: Matrix(1, 2, 2, 4, 0, 0) has a*d - b*c = 0
// and inverts to Matrix().
t::Matrix inverse_or_zero(const t::Matrix &m) {
    t::Matrix out;
    if (!t::invert(m, out)) out = t::Matrix{};
    return out;
}

// --- Quad ---------------------------------------------------------------------------

t::Quad quad_from_args(const nb::args &args) {
    // Quad() has four zero corners, one argument is any quad-like, four are point-likes; two or
    // three arguments give "bad args".
    switch (args.size()) {
        case 0: return {};
        case 1: return quad_like(args[0].ptr());
        case 4:
            return {point_like(args[0].ptr()), point_like(args[1].ptr()), point_like(args[2].ptr()),
                    point_like(args[3].ptr())};
        default: value_error("Quad: bad args");
    }
}

// Each corner is printed as a Point repr: "Quad(Point(0.0, 0.0), Point(1.0, 0.0), ...)".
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
    // Flattened in the kCorners order ul, ur, ll, lr; __setstate__ reads the eight numbers back in
    // the same order.
    double v[8] = {q.ul.x, q.ul.y, q.ur.x, q.ur.y, q.ll.x, q.ll.y, q.lr.x, q.lr.y};
    return float_tuple(v, 8);
}

// --- Pixmap -------------------------------------------------------------------------

// An int argument; values beyond 64 bits saturate (and fail the range checks).
long long to_size(nb::handle h) {
    // PyNumber_Index accepts ints and objects with __index__ and raises TypeError for floats, so
    // width=2.0 is refused. Saturating keeps the constructor's messages: 2**80 becomes LLONG_MAX
    // and fails "must be at most 2147483647"; -2**80 becomes LLONG_MIN and fails "must be
    // positive".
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
    // A file name decoded by the interpreter may carry lone surrogates for its undecodable bytes;
    // surrogatepass encodes them instead of raising.
    nb::object b = nb::steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

// The format asked for, as a str: `output`, or the file name's extension.
nb::object checked_format(nb::handle output) {
    // A non-str output, bytes included, is a TypeError. The test ignores case, and a refusal names
    // the format and the supported tuple, as in "Image format jpg not in ('png',)".
    if (!PyUnicode_Check(output.ptr()))
        raise(PyExc_TypeError, "output must be a str naming the image format");
    if (!t::is_supported_image_format(utf8_of(output))) {
        PyErr_Format(PyExc_ValueError, "Image format %U not in %s", output.ptr(),
                     std::string(t::supported_image_formats()).c_str());
        throw nb::python_error();
    }
    // Returned unchanged, so the caller keeps the spelling it was given.
    return nb::borrow(output);
}

nb::bytes png_bytes(const t::Pixmap &pix) {
    std::string png;
    {
        // Encoding touches only the pixmap's own samples, so other Python threads may run
        // meanwhile; the bytes object is made once the GIL is held again.
        nb::gil_scoped_release unlocked;  // our own data only
        png = pix.to_png();
    }
    return nb::bytes(png.data(), png.size());
}

void save_pixmap(const t::Pixmap &pix, nb::handle filename, nb::handle output) {
    // Accepts str, bytes and os.PathLike names. A bytes name is decoded with the file-system
    // encoding for the extension test and for the error message.
    nb::object fspath = nb::steal(PyOS_FSPath(filename.ptr()));
    if (!fspath) throw nb::python_error();
    nb::object name = fspath;
    if (PyBytes_Check(fspath.ptr())) {
        name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fspath.ptr()),
                                                          PyBytes_GET_SIZE(fspath.ptr())));
        if (!name) throw nb::python_error();
    }
    // With no output the extension decides, ignoring case: "page.PNG" passes, while "page" has an
    // empty extension and is refused as "Image format  not in ('png',)". Either way the format is
    // checked before the file is opened.
    if (output.is_none()) {
        std::string utf8 = utf8_of(name);
        std::string_view ext = t::file_extension(utf8);
        nb::object ext_str =
            nb::steal(PyUnicode_DecodeUTF8(ext.data(), Py_ssize_t(ext.size()), "surrogatepass"));
        if (!ext_str) throw nb::python_error();
        checked_format(ext_str);
    } else {
        checked_format(output);
    }
    // The path is built from the fspath value as it came, str or bytes, not from the decoded name.
    std::filesystem::path path = nb::cast<std::filesystem::path>(fspath);
    int err;
    {
        // Encoding and writing run without the GIL; write_file removes a partly written file
        // itself.
        nb::gil_scoped_release unlocked;
        std::string png = pix.to_png();
        err = t::write_file(path, png);
    }
    if (err) {
        // Setting errno lets PyErr_SetFromErrnoWithFilenameObject raise the matching OSError
        // subclass, such as FileNotFoundError for ENOENT, with the file name attached.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw nb::python_error();
    }
}

}  // namespace

// Each class is bound, its type pointer stored and its getset descriptors added before its methods
// are defined; the helpers above read those pointers whenever a method runs.
PAGORA_MODULE(types, "types", m) {
    // --- Point --------------------------------------------------------------
    auto point = nb::class_<t::Point>(m, "Point", nb::type_slots(sequence_slots<t::Point>),
                                      "A point (x, y); as PyMuPDF's Point.");
    point_type = (PyTypeObject *)point.ptr();
    add_getsets(point, point_getsets);
    point
        .def("__init__",
             [](t::Point *self, nb::args args) { new (self) t::Point(point_from_args(args)); })
        .def(
            "__eq__",
            [](const t::Point &p, nb::handle o) { return equals_numbers(o.ptr(), &p.x, 2); },
            nb::arg("o").none())
        .def("__hash__", [](const t::Point &p) { return hash_of(float_tuple(&p.x, 2)); })
        .def("__bool__", [](const t::Point &p) { return !all_zero(&p.x, 2); })
        .def("__repr__", [](const t::Point &p) { return repr_of("Point", &p.x, 2); })
        .def("__abs__", [](const t::Point &p) { return t::length(p); })
        .def("__neg__",
             [](const t::Point &p) {
                 // Negation always gives a plain Point.
                 return make_point({-p.x, -p.y});
             })
        .def(
            "__add__", [](const t::Point &p, nb::handle o) { return point_offset(p, o, 1.0); },
            nb::arg("o").none())
        .def(
            "__sub__", [](const t::Point &p, nb::handle o) { return point_offset(p, o, -1.0); },
            nb::arg("o").none())
        .def(
            "__mul__",
            [](const t::Point &p, nb::handle o) {
                // A number scales both coordinates. A sized object is taken as a matrix and the
                // point is transformed in single precision, so Point(1, 2) * (1, 2) raises
                // "Matrix: bad seq len". Objects without a length get NotImplemented.
                if (is_number(o.ptr())) {
                    double v = to_double(o.ptr());
                    return make_point({p.x * v, p.y * v});
                }
                if (length_of(o.ptr()) < 0) return not_implemented();
                return make_point(t::transform(p, matrix_like(o.ptr())));
            },
            nb::arg("o").none())
        .def(
            "__truediv__",
            [](const t::Point &p, nb::handle o) {
                // Only numbers divide; zero raises ZeroDivisionError with float division's own
                // message.
                if (!is_number(o.ptr())) return not_implemented();
                double v = to_double(o.ptr());
                if (v == 0) {
                    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                    throw nb::python_error();
                }
                return make_point({p.x / v, p.y / v});
            },
            nb::arg("o").none())
        .def(
            "transform",
            [](nb::pointer_and_handle<t::Point> self, nb::handle matrix) {
                *self.p = t::transform(*self.p, matrix_like(matrix.ptr()));
                // Returning the same object lets calls chain. A None matrix has no length and
                // fails in matrix_like with "Matrix: bad seq len".
                return nb::borrow(self.h);
            },
            nb::arg("m").none(),
            "Replace the point by its transformation with a matrix; returns the point.")
        .def("__getstate__", [](const t::Point &p) { return float_tuple(&p.x, 2); })
        .def("__setstate__", [](t::Point *self, nb::handle s) {
            // The binding hands __setstate__ unconstructed storage, hence the placement new; the
            // state must be a sized object of two numbers.
            double v[2];
            if (length_of(s.ptr()) != 2) value_error("Point: bad state");
            read_numbers(s.ptr(), 2, v);
            new (self) t::Point{v[0], v[1]};
        });

    // --- Rect ---------------------------------------------------------------
    auto rect = nb::class_<t::Rect>(m, "Rect", nb::type_slots(sequence_slots<t::Rect>),
                                    "A rectangle (x0, y0, x1, y1); as PyMuPDF's Rect.");
    rect_type = (PyTypeObject *)rect.ptr();
    add_getsets(rect, rect_getsets);
    // Corner properties build new Points from the rectangle's coordinates, so r.tl.x = 5 leaves r
    // unchanged, unlike a Quad's corners.
    auto corner_prop = [](double t::Rect::*x, double t::Rect::*y) {
        return [x, y](const t::Rect &r) { return make_point({r.*x, r.*y}); };
    };
    rect.def("__init__",
             [](t::Rect *self, nb::args args) { new (self) t::Rect(rect_from_args(args)); })
        .def_prop_ro("is_empty", [](const t::Rect &r) { return t::is_empty(r); })
        .def_prop_ro("is_infinite", [](const t::Rect &r) { return t::is_infinite(r); })
        .def_prop_ro("is_valid", [](const t::Rect &r) { return t::is_valid(r); })
        .def_prop_ro("quad", [](const t::Rect &r) { return make_quad(t::quad_from_rect(r)); });
    // Each corner gets its short and its long name, such as tl and top_left, both read-only.
    for (auto [shortname, longname, x, y] :
         {std::tuple{"tl", "top_left", &t::Rect::x0, &t::Rect::y0},
          std::tuple{"tr", "top_right", &t::Rect::x1, &t::Rect::y0},
          std::tuple{"bl", "bottom_left", &t::Rect::x0, &t::Rect::y1},
          std::tuple{"br", "bottom_right", &t::Rect::x1, &t::Rect::y1}}) {
        rect.def_prop_ro(shortname, corner_prop(x, y));
        rect.def_prop_ro(longname, corner_prop(x, y));
    }
    rect.def(
            "__eq__",
            [](const t::Rect &r, nb::handle o) { return equals_numbers(o.ptr(), &r.x0, 4); },
            nb::arg("o").none())
        .def("__hash__", [](const t::Rect &r) { return hash_of(float_tuple(&r.x0, 4)); })
        .def("__bool__", [](const t::Rect &r) { return !all_zero(&r.x0, 4); })
        .def("__repr__", [](const t::Rect &r) { return repr_of("Rect", &r.x0, 4); })
        .def("__abs__", [](const t::Rect &r) { return t::area(r); })
        .def(
            "__contains__", [](const t::Rect &r, nb::handle x) { return rect_contains(r, x); },
            nb::arg("x").none())
        .def(
            "contains", [](const t::Rect &r, nb::handle x) { return rect_contains(r, x); },
            nb::arg("x").none(), "True if the point-like or rect-like x lies inside.")
        .def(
            "__or__",
            [](const t::Rect &r, nb::handle x) {
                // Length 2 extends by a point (clamped for a tuple or list), length 4 unites with
                // a rect-like, and any other object, None included, raises ValueError "bad operand
                // 2". The result is a new Rect and r is unchanged.
                Py_ssize_t n = length_of(x.ptr());
                t::Rect out = r;
                if (n == 2)
                    t::include_point(out, clamped_point_like(x.ptr()));
                else if (n == 4)
                    t::include_rect(out, rect_like(x.ptr()));
                else
                    value_error("bad operand 2");
                return make_rect(out);
            },
            nb::arg("x").none())
        .def(
            "__and__",
            [](const t::Rect &r, nb::handle x) {
                // An object without a length is "bad operand 2"; a sized one of another length
                // fails in rect_like with "Rect: bad seq len".
                if (length_of(x.ptr()) < 0) value_error("bad operand 2");
                t::Rect out = r;
                t::intersect(out, rect_like(x.ptr()));
                return make_rect(out);
            },
            nb::arg("x").none())
        .def(
            "__mul__",
            [](const t::Rect &r, nb::handle o) {
                // A number gives NotImplemented, so Rect * 2 raises TypeError instead of scaling;
                // a sized object is taken as a matrix.
                if (is_number(o.ptr()) || length_of(o.ptr()) < 0) return not_implemented();
                return make_rect(t::transform(r, matrix_like(o.ptr())));
            },
            nb::arg("o").none())
        .def(
            "transform",
            [](nb::pointer_and_handle<t::Rect> self, nb::handle matrix) {
                *self.p = t::transform(*self.p, matrix_like(matrix.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("m").none(),
            "Replace the rectangle by its transformation with a matrix; returns it.")
        .def(
            "include_point",
            [](nb::pointer_and_handle<t::Rect> self, nb::handle p) {
                // In place, with the same clamping of tuples and lists as in __or__.
                t::include_point(*self.p, clamped_point_like(p.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("p").none(), "Extend to include a point-like; returns the rectangle.")
        .def(
            "include_rect",
            [](nb::pointer_and_handle<t::Rect> self, nb::handle r) {
                t::include_rect(*self.p, rect_like(r.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("r").none(), "Extend to include a rect-like; returns the rectangle.")
        .def(
            "intersect",
            [](nb::pointer_and_handle<t::Rect> self, nb::handle r) {
                t::intersect(*self.p, rect_like(r.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("r").none(),
            "Restrict to the common part with a rect-like; returns the rectangle.")
        .def(
            "intersects",
            [](const t::Rect &r, nb::handle x) { return t::intersects(r, rect_like(x.ptr())); },
            nb::arg("x").none(), "True if the intersection with a rect-like is not empty.")
        .def(
            "normalize",
            [](nb::pointer_and_handle<t::Rect> self) {
                t::normalize(*self.p);
                return nb::borrow(self.h);
            },
            "Order the coordinates so that x0 <= x1 and y0 <= y1; returns the rectangle.")
        .def("__getstate__", [](const t::Rect &r) { return float_tuple(&r.x0, 4); })
        .def("__setstate__", [](t::Rect *self, nb::handle s) {
            // Same rules as Point's __setstate__, with four numbers.
            double v[4];
            if (length_of(s.ptr()) != 4) value_error("Rect: bad state");
            read_numbers(s.ptr(), 4, v);
            new (self) t::Rect{v[0], v[1], v[2], v[3]};
        });

    // --- Matrix -------------------------------------------------------------
    auto matrix = nb::class_<t::Matrix>(
        m, "Matrix", nb::type_slots(sequence_slots<t::Matrix>),
        "A matrix (a, b, c, d, e, f): x' = a*x + c*y + e, y' = b*x + d*y + f; as PyMuPDF's.");
    matrix_type = (PyTypeObject *)matrix.ptr();
    add_getsets(matrix, matrix_getsets);
    matrix
        .def("__init__",
             [](t::Matrix *self, nb::args args) { new (self) t::Matrix(matrix_from_args(args)); })
        .def(
            "__eq__",
            [](const t::Matrix &mx, nb::handle o) { return equals_numbers(o.ptr(), &mx.a, 6); },
            nb::arg("o").none())
        .def("__bool__", [](const t::Matrix &mx) { return !all_zero(&mx.a, 6); })
        .def("__repr__", [](const t::Matrix &mx) { return repr_of("Matrix", &mx.a, 6); })
        .def("__abs__", [](const t::Matrix &mx) { return t::norm(mx); })
        .def(
            "norm", [](const t::Matrix &mx) { return t::norm(mx); },
            "Euclidean norm of the six numbers.")
        .def(
            "__mul__",
            [](const t::Matrix &mx, nb::handle o) {
                // concat(mx, o) applies mx first, so m1 * m2 transforms by m1 and then by m2.
                if (is_number(o.ptr()) || length_of(o.ptr()) < 0) return not_implemented();
                return make_matrix(t::concat(mx, matrix_like(o.ptr())));
            },
            nb::arg("o").none())
        .def("__invert__", [](const t::Matrix &mx) { return make_matrix(inverse_or_zero(mx)); })
        .def(
            "invert", [](const t::Matrix &mx) { return make_matrix(inverse_or_zero(mx)); },
            "The inverse as a new matrix (all zeros when there is none); this one is unchanged.")
        .def(
            "concat",
            [](nb::pointer_and_handle<t::Matrix> self, nb::handle one, nb::handle two) {
                // Both lengths are checked before either operand is converted, and the matrix
                // changes only after both conversions succeed.
                if (length_of(one.ptr()) != 6 || length_of(two.ptr()) != 6)
                    value_error("Matrix: bad seq len");
                *self.p = t::concat(matrix_like(one.ptr()), matrix_like(two.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("one").none(), nb::arg("two").none(),
            "Replace by the product one * two (one applied first); returns the matrix.")
        .def(
            "prerotate",
            [](nb::pointer_and_handle<t::Matrix> self, nb::handle theta) {
                // to_double raises TypeError for None or any non-number, leaving the matrix
                // unchanged.
                t::prerotate(*self.p, to_double(theta.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("theta").none(),
            "Rotate by theta degrees before this matrix; returns the matrix.")
        .def(
            "prescale",
            [](nb::pointer_and_handle<t::Matrix> self, nb::handle sx, nb::handle sy) {
                t::prescale(*self.p, to_double(sx.ptr()), to_double(sy.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("sx").none(), nb::arg("sy").none(),
            "Scale before this matrix; returns the matrix.")
        .def(
            "pretranslate",
            [](nb::pointer_and_handle<t::Matrix> self, nb::handle tx, nb::handle ty) {
                t::pretranslate(*self.p, to_double(tx.ptr()), to_double(ty.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("tx").none(), nb::arg("ty").none(),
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
    auto quad =
        nb::class_<t::Quad>(m, "Quad", nb::type_slots(sequence_slots<t::Quad>),
                            "A quadrilateral with corners ul, ur, ll, lr; as PyMuPDF's Quad.");
    // Quads get no getset table; their corners are the Point-valued properties below.
    quad_type = (PyTypeObject *)quad.ptr();
    quad.def("__init__",
             [](t::Quad *self, nb::args args) { new (self) t::Quad(quad_from_args(args)); });
    // The getter returns a live view of the corner and the setter copies a point-like into it; i
    // is captured by value, so each property keeps its own corner.
    for (int i = 0; i < 4; ++i) {
        static const char *names[4] = {"ul", "ur", "ll", "lr"};
        quad.def_prop_rw(
            names[i], [i](nb::pointer_and_handle<t::Quad> self) { return corner(self.h.ptr(), i); },
            [i](t::Quad &q, nb::handle p) { q.*kCorners[i] = point_like(p.ptr()); });
    }
    // rect is the bounding rectangle of the four corners. A Quad's __bool__ below tests emptiness,
    // not all-zero coordinates as Point and Rect do.
    quad.def_prop_ro("rect", [](const t::Quad &q) { return make_rect(t::bounding_rect(q)); })
        .def_prop_ro("is_empty", [](const t::Quad &q) { return t::is_empty(q); })
        .def_prop_ro("is_rectangular", [](const t::Quad &q) { return t::is_rectangular(q); })
        .def(
            "__eq__",
            [](const t::Quad &q, nb::handle o) {
                // Each element must be a 2-length sequence equal to its corner. So Quad((0, 0),
                // (1, 0), (0, 1), (1, 1)) equals [(0, 0), (1, 0), (0, 1), (1, 1)], but never four
                // bare numbers, which have no length.
                if (length_of(o.ptr()) != 4) return false;
                for (int i = 0; i < 4; ++i)
                    if (!equals_numbers(item_of(o.ptr(), i).ptr(), as_array(q.*kCorners[i]), 2))
                        return false;
                return true;
            },
            nb::arg("o").none())
        .def("__hash__",
             [](const t::Quad &q) {
                 // The tuple of pairs hashes like ((x, y), ...), in step with equality to a
                 // sequence of four pairs.
                 return hash_of(nb::make_tuple(float_tuple(&q.ul.x, 2), float_tuple(&q.ur.x, 2),
                                               float_tuple(&q.ll.x, 2), float_tuple(&q.lr.x, 2)));
             })
        .def("__bool__", [](const t::Quad &q) { return !t::is_empty(q); })
        .def("__repr__", [](const t::Quad &q) { return quad_repr(q); })
        .def(
            "__mul__",
            [](const t::Quad &q, nb::handle o) {
                // Numbers give NotImplemented; a sized object is taken as a matrix and applied to
                // all four corners.
                if (is_number(o.ptr()) || length_of(o.ptr()) < 0) return not_implemented();
                return make_quad(t::transform(q, matrix_like(o.ptr())));
            },
            nb::arg("o").none())
        .def(
            "transform",
            [](nb::pointer_and_handle<t::Quad> self, nb::handle mx) {
                *self.p = t::transform(*self.p, matrix_like(mx.ptr()));
                return nb::borrow(self.h);
            },
            nb::arg("mx").none(),
            "Replace the quad by its transformation with a matrix; returns the quad.")
        .def("__getstate__", [](const t::Quad &q) { return quad_state(q); })
        .def("__setstate__", [](t::Quad *self, nb::handle s) {
            // Eight numbers in the ul, ur, ll, lr order that quad_state writes.
            double v[8];
            if (length_of(s.ptr()) != 8) value_error("Quad: bad state");
            read_numbers(s.ptr(), 8, v);
            new (self) t::Quad{{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}, {v[6], v[7]}};
        });

    // --- Pixmap -------------------------------------------------------------
    nb::class_<t::Pixmap>(m, "Pixmap",
                          "An 8-bit image: width, height, n bands (alpha included), packed "
                          "top-down samples and an alpha flag. With alpha, colour samples are "
                          "premultiplied, as PyMuPDF's are.")
        .def("__init__",
             [](t::Pixmap *self, nb::args args, nb::kwargs kwargs) {
                 // Built once and shared by every call; the five names are the argument names in
                 // positional order.
                 static const pagora::py::Signature sig{
                     "Pixmap", {"width", "height", "n", "samples", "alpha"}, 5, {}, false};
                 auto a = pagora::py::parse_args(sig, args, kwargs);
                 // to_size refuses non-integers such as 2.0 with TypeError; the range checks are
                 // left to the constructor.
                 long long w = to_size(a.values[0]);
                 long long h = to_size(a.values[1]);
                 long long n = to_size(a.values[2]);
                 bool alpha = pagora::py::truthy(a.values[4]);
                 Py_buffer view;
                 // PyBUF_SIMPLE asks for one contiguous block of bytes. Only the TypeError of an
                 // object without the buffer protocol is replaced, by a message naming its type;
                 // other errors, such as BufferError, propagate.
                 if (PyObject_GetBuffer(a.values[3].ptr(), &view, PyBUF_SIMPLE) != 0) {
                     if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                     PyErr_Clear();
                     std::string msg = "Pixmap: samples must be a bytes-like object, not " +
                                       std::string(Py_TYPE(a.values[3].ptr())->tp_name);
                     raise(PyExc_TypeError, msg.c_str());
                 }
                 // The constructor copies the samples, so the buffer is released right after it on
                 // both paths, success or exception.
                 try {
                     new (self)
                         t::Pixmap(w, h, n, alpha, static_cast<const unsigned char *>(view.buf),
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
        .def_prop_ro(
            "samples",
            [](const t::Pixmap &p) { return nb::bytes(p.samples().data(), p.samples().size()); })
        .def_prop_ro("irect",
                     [](const t::Pixmap &p) { return nb::make_tuple(0, 0, p.width(), p.height()); })
        .def_prop_ro("rect",
                     [](const t::Pixmap &p) {
                         // rect and irect both span the whole image from the origin: rect as a
                         // Rect of floats, irect as a tuple of ints.
                         return make_rect({0, 0, double(p.width()), double(p.height())});
                     })
        .def(
            "tobytes",
            [](const t::Pixmap &p, nb::args args, nb::kwargs kwargs) {
                static const pagora::py::Signature sig{
                    "tobytes", {"output", "jpg_quality"}, 0, {}, false};
                auto a = pagora::py::parse_args(sig, args, kwargs);
                // The format is checked only when output is given; the result is PNG either way.
                if (a.has(0)) checked_format(a.values[0]);
                return png_bytes(p);
            },
            "The image as PNG bytes (output='png').")
        .def(
            "save",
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
            // The mask conversion never overflows: negative and huge ints wrap modulo 2**64 and
            // only the low 24 bits are kept. So -1 gives (1.0, 1.0, 1.0) and 0xFF8000 gives (1.0,
            // 128/255, 0.0); a non-integer raises.
            unsigned long long v = PyLong_AsUnsignedLongLongMask(srgb.ptr());
            if (v == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
            v &= 0xffffff;
            return nb::make_tuple((v >> 16) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0);
        },
        nb::arg("srgb").none(), "An int 0xRRGGBB as an (r, g, b) tuple of floats in 0..1.");
}
