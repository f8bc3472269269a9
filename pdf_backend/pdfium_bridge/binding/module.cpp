// pdf_backend.pdfium_bridge: the PDFium backend. This file holds the module
// top level: load guards, load-time imports, constants and lookup tables, and
// the module-level geometry and colour functions.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "support/pymodule.h"

#include <nanobind/stl/vector.h>

#include <cmath>

namespace pagora::bridge {

Types g_types;

namespace {

nb::handle g_module;

// Items of an iterable, exactly `n` of them, as doubles; the host's unpacking
// errors otherwise.
std::vector<double> unpack_numbers(nb::handle seq, size_t n) {
    std::vector<nb::object> items;
    for (nb::handle item : nb::iter(seq)) {
        items.push_back(nb::borrow(item));
        if (items.size() > n)
            throw nb::value_error(
                ("too many values to unpack (expected " + std::to_string(n) + ")").c_str());
    }
    if (items.size() < n)
        throw nb::value_error(("not enough values to unpack (expected " + std::to_string(n) +
                               ", got " + std::to_string(items.size()) + ")")
                                  .c_str());
    std::vector<double> out;
    out.reserve(n);
    for (auto &item : items) out.push_back(to_float(item));
    return out;
}

Mat unpack_matrix(nb::handle m) {
    auto v = unpack_numbers(m, 6);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

nb::tuple mat_tuple(const Mat &m) { return nb::make_tuple(m[0], m[1], m[2], m[3], m[4], m[5]); }

Mat read_matrix(FPDF_PAGEOBJECT h, bool raise) {
    FS_MATRIX fm{};
    if (!FPDFPageObj_GetMatrix(h, &fm)) {
        if (raise) throw std::runtime_error("PDFium backend: FPDFPageObj_GetMatrix() failed.");
        return kIdentity;
    }
    return {fm.a, fm.b, fm.c, fm.d, fm.e, fm.f};
}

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

template <typename... T>
nb::object frozen(T... values) {
    nb::set s;
    (s.add(nb::int_(values)), ...);
    return nb::frozenset(s);
}

nb::object str_frozenset(std::initializer_list<const char *> values) {
    nb::set s;
    for (auto v : values) s.add(nb::str(v));
    return nb::frozenset(s);
}

void build_tables(nb::module_ &m) {
    m.attr("_PAGEOBJ_TEXT") = 1;
    m.attr("_PAGEOBJ_PATH") = 2;
    m.attr("_PAGEOBJ_IMAGE") = 3;
    m.attr("_PAGEOBJ_FORM") = 5;
    m.attr("_HYPHEN_PLACEHOLDERS") = frozen(2, 65534, 65535);
    m.attr("_KEEP_CONTROL") = frozen(9, 10, 11, 12, 13);

    struct StdFont {
        const char *alias, *name;
        double ascender, descender;
    };
    static const StdFont kStd[] = {
        {"helv", "Helvetica", 1.075, -0.299},          {"heit", "Helvetica-Oblique", 1.07, -0.284},
        {"hebo", "Helvetica-Bold", 1.07, -0.307},      {"hebi", "Helvetica-BoldOblique", 1.073, -0.309},
        {"cour", "Courier", 0.932, -0.317},            {"coit", "Courier-Oblique", 0.92, -0.317},
        {"cobo", "Courier-Bold", 1.007, -0.393},       {"cobi", "Courier-BoldOblique", 0.997, -0.393},
        {"tiro", "Times-Roman", 1.053, -0.281},        {"tiit", "Times-Italic", 0.951, -0.27},
        {"tibo", "Times-Bold", 1.044, -0.341},         {"tibi", "Times-BoldItalic", 0.972, -0.324},
        {"symb", "Symbol", 1.01, -0.293},              {"zadb", "ZapfDingbats", 0.819, -0.144}};
    nb::dict fonts, vertical;
    for (auto &f : kStd) {
        fonts[f.alias] = f.name;
        vertical[f.alias] = nb::make_tuple(f.ascender, f.descender);
    }
    m.attr("_STANDARD_FONTS") = fonts;
    m.attr("_STANDARD_VERTICAL") = vertical;

    static const char *const kFamilies[][2] = {
        {"helvetica", "helv"}, {"arial", "helv"}, {"sans-serif", "helv"},
        {"helvetica-bold", "hebo"}, {"helvetica-boldoblique", "hebi"},
        {"helvetica-oblique", "heit"}, {"helvetica-italic", "heit"}, {"times", "tiro"},
        {"times new roman", "tiro"}, {"times-roman", "tiro"}, {"serif", "tiro"},
        {"times-bold", "tibo"}, {"times-italic", "tiit"}, {"courier", "cour"},
        {"courier new", "cour"}, {"monospace", "cour"}, {"courier-bold", "cobo"},
        {"courier-oblique", "coit"}};
    nb::dict families;
    for (auto &f : kFamilies) families[f[0]] = f[1];
    m.attr("_HTML_FAMILIES") = families;

    nb::dict styled;
    styled["helv"] = nb::make_tuple("helv", "hebo", "heit", "hebi");
    styled["tiro"] = nb::make_tuple("tiro", "tibo", "tiit", "tibi");
    styled["cour"] = nb::make_tuple("cour", "cobo", "coit", "cobi");
    m.attr("_STYLED_ALIASES") = styled;
}

void build_more_tables(nb::module_ &m) {
    m.attr("_CJK_FONTS") = str_frozenset(
        {"china-s", "china-ss", "china-t", "china-ts", "japan", "japan-s", "korea", "korea-s",
         "cjk"});
    m.attr("_CJK_FONT_CANDIDATES") = nb::make_tuple(
        "/usr/share/fonts/google-droid/DroidSansFallback.ttf",
        "/usr/share/fonts/truetype/droid/DroidSansFallback.ttf",
        "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", "C:/Windows/Fonts/Deng.ttf",
        "C:/Windows/Fonts/simhei.ttf");
    nb::dict line, align, rot;
    line[nb::int_(0)] = nb::make_tuple(0.0, 1.0);
    line[nb::int_(90)] = nb::make_tuple(1.0, 0.0);
    line[nb::int_(180)] = nb::make_tuple(0.0, -1.0);
    line[nb::int_(270)] = nb::make_tuple(-1.0, 0.0);
    align[nb::int_(0)] = nb::make_tuple(1.0, 0.0);
    align[nb::int_(90)] = nb::make_tuple(0.0, -1.0);
    align[nb::int_(180)] = nb::make_tuple(-1.0, 0.0);
    align[nb::int_(270)] = nb::make_tuple(0.0, 1.0);
    rot[nb::int_(0)] = nb::make_tuple(1.0, 0.0, 0.0, 1.0);
    rot[nb::int_(90)] = nb::make_tuple(0.0, 1.0, -1.0, 0.0);
    rot[nb::int_(180)] = nb::make_tuple(-1.0, 0.0, 0.0, -1.0);
    rot[nb::int_(270)] = nb::make_tuple(0.0, -1.0, 1.0, 0.0);
    m.attr("_LINE_OFFSETS") = line;
    m.attr("_ALIGN_OFFSETS") = align;
    m.attr("_ROTATION_MATRIX") = rot;
    m.attr("_MIN_LINE_FACTOR") = 1.2;
}

void build_base_codes(nb::module_ &m) {
    nb::set codes;
    for (int c = 32; c <= 126; ++c) codes.add(nb::int_(c));
    for (int c = 160; c <= 255; ++c) codes.add(nb::int_(c));
    for (int c = 8192; c <= 8303; ++c) codes.add(nb::int_(c));
    codes.add(nb::int_(8364));
    m.attr("_STANDARD_BASE_CODES") = nb::frozenset(codes);
}

void build_engine_constants(nb::module_ &m) {
    m.attr("_SEGMENT_LINETO") = int(FPDF_SEGMENT_LINETO);
    m.attr("_SEGMENT_BEZIERTO") = int(FPDF_SEGMENT_BEZIERTO);
    m.attr("_SEGMENT_MOVETO") = int(FPDF_SEGMENT_MOVETO);
    m.attr("_PAGEOBJ_PATH") = int(FPDF_PAGEOBJ_PATH);
    m.attr("_FILLMODE_NONE") = int(FPDF_FILLMODE_NONE);
    m.attr("_FILLMODE_ALTERNATE") = int(FPDF_FILLMODE_ALTERNATE);
    m.attr("_PATH_EPSILON") = 0.001;
}

void build_annot_tables(nb::module_ &m) {
    static const struct {
        int engine, mupdf;
        const char *name;
    } kAnnots[] = {{1, 0, "Text"},         {2, 1, "Link"},          {3, 2, "FreeText"},
                   {4, 3, "Line"},         {5, 4, "Square"},        {6, 5, "Circle"},
                   {7, 6, "Polygon"},      {8, 7, "PolyLine"},      {9, 8, "Highlight"},
                   {10, 9, "Underline"},   {11, 10, "Squiggly"},    {12, 11, "StrikeOut"},
                   {13, 13, "Stamp"},      {14, 14, "Caret"},       {15, 15, "Ink"},
                   {16, 16, "Popup"},      {17, 17, "FileAttachment"}, {18, 18, "Sound"},
                   {19, 19, "Movie"},      {20, 21, "Widget"},      {21, 22, "Screen"},
                   {22, 23, "PrinterMark"}, {23, 24, "TrapNet"},    {24, 25, "Watermark"},
                   {25, 26, "3D"},         {26, 20, "RichMedia"},   {28, 12, "Redact"}};
    nb::dict annots;
    for (auto &a : kAnnots) annots[nb::int_(a.engine)] = nb::make_tuple(a.mupdf, a.name);
    m.attr("_ANNOT_TYPES") = annots;
}

void build_field_tables(nb::module_ &m) {
    nb::dict fields;
    const char *names[] = {"Button", "CheckBox", "RadioButton", "ComboBox", "ListBox", "Text",
                           "Signature"};
    for (int i = 0; i < 7; ++i) fields[nb::int_(i + 1)] = names[i];
    m.attr("_FIELD_TYPES") = fields;
}

void build_da_font(nb::module_ &m) {
    m.attr("_DA_FONT") = nb::module_::import_("re").attr("compile")(
        "/([^\\s/<>\\[\\]()%]+)\\s+[-+]?\\d*\\.?\\d+\\s+Tf");
}

void build_info_keys(nb::module_ &m) {
    nb::dict keys;
    const char *rows[][2] = {{"author", "/Author"},   {"producer", "/Producer"},
                             {"creator", "/Creator"}, {"title", "/Title"},
                             {"subject", "/Subject"}, {"keywords", "/Keywords"},
                             {"creationdate", "/CreationDate"}, {"moddate", "/ModDate"},
                             {"trapped", "/Trapped"}};
    for (auto &r : rows) keys[r[0]] = r[1];
    m.attr("_INFO_KEYS") = keys;
}

// ---- module functions --------------------------------------------------------------

nb::object rect_from_pdf(nb::handle box, nb::handle frame) {
    auto b = unpack_numbers(box, 4);
    std::vector<nb::object> f;
    for (nb::handle item : nb::iter(frame)) f.push_back(nb::borrow(item));
    if (f.size() != 2)
        throw nb::value_error(f.size() > 2 ? "too many values to unpack (expected 2)"
                                           : ("not enough values to unpack (expected 2, got " +
                                              std::to_string(f.size()) + ")")
                                                 .c_str());
    double fx = to_float(f[0]), fy = to_float(f[1]);
    return make_rect(b[0] - fx, fy - b[3], b[2] - fx, fy - b[1]);
}

nb::object point_from_pdf(nb::handle x, nb::handle y, nb::handle frame) {
    auto f = unpack_numbers(frame, 2);
    return make_point(to_float(x) - f[0], f[1] - to_float(y));
}

nb::object styled_alias(nb::handle alias, nb::handle bold, nb::handle italic) {
    nb::object table = g_module.attr("_STYLED_ALIASES");
    nb::object row = table.attr("get")(alias);
    if (row.is_none()) return nb::borrow(alias);
    int pos = (py::truthy(bold) ? 1 : 0) + (py::truthy(italic) ? 2 : 0);
    return row[nb::int_(pos)];
}

nb::list page_range(nb::handle doc, nb::handle from_page, nb::handle to_page) {
    Py_ssize_t count = PyObject_Length(doc.ptr());
    if (count < 0) throw nb::python_error();
    long long first = to_int(from_page);
    long long to = to_int(to_page);
    long long stop = to < 0 ? count : std::min<long long>(to + 1, count);
    nb::list out;
    for (long long i = first; i < std::max(first, stop); ++i) out.append(nb::int_(i));
    return out;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------

nb::object not_ready(nb::handle name, nb::handle detail) {
    std::string msg = "PDFium backend: " + nb::cast<std::string>(nb::str(name)) +
                      "() is not implemented yet. " + nb::cast<std::string>(nb::str(detail));
    return nb::handle(PyExc_NotImplementedError)(nb::str(msg.c_str()));
}

void raise_not_ready(const std::string &name, const std::string &detail) {
    nb::object err = not_ready(nb::str(name.c_str()), nb::str(detail.c_str()));
    PyErr_SetObject(PyExc_NotImplementedError, err.ptr());
    throw nb::python_error();
}

long long to_int(nb::handle v) {
    PyObject *i = PyNumber_Long(v.ptr());
    if (!i) throw nb::python_error();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

double to_float(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) throw nb::python_error();
    double r = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return r;
}

nb::object make_rect(double x0, double y0, double x1, double y1) {
    return g_types.Rect(x0, y0, x1, y1);
}
nb::object make_point(double x, double y) { return g_types.Point(x, y); }
nb::object make_matrix(const Mat &m) { return g_types.Matrix(m[0], m[1], m[2], m[3], m[4], m[5]); }

void print_line(const std::string &line) {
    nb::module_ sys = nb::module_::import_("sys");
    nb::object out = sys.attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(nb::str((line + "\n").c_str()));
}

std::string bytes_of(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

std::string read_file(nb::handle path) {
    // Through the interpreter's own open(), so that paths behave as everywhere
    // else in the host (non-ASCII names, path-like objects, OSError kinds).
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return bytes_of(data);
}

FPDF_PAGEOBJECT object_handle(nb::handle obj) {
    if (nb::isinstance<ObjectHandle>(obj)) return nb::cast<ObjectHandle &>(obj).get();
    if (nb::hasattr(obj, "raw")) {
        nb::object raw = obj.attr("raw");
        if (nb::isinstance<ObjectHandle>(raw)) return nb::cast<ObjectHandle &>(raw).get();
    }
    throw nb::type_error("PDFium backend: expected a page object handle");
}

}  // namespace pagora::bridge

using namespace pagora::bridge;

PAGORA_MODULE(pdfium_bridge, "pdfium_bridge", m) {
    g_module = m;
    nb::module_ sys = nb::module_::import_("sys");
    // Built for one interpreter version; say so when run on another.
    nb::object version = sys.attr("version_info");
    int major = nb::cast<int>(version[0]), minor = nb::cast<int>(version[1]);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        std::string msg = "compile time Python version " + std::to_string(PY_MAJOR_VERSION) +
                          "." + std::to_string(PY_MINOR_VERSION) +
                          " of module 'pdf_backend.pdfium_bridge' does not match runtime "
                          "version " + std::to_string(major) + "." + std::to_string(minor);
        if (PyErr_WarnEx(nullptr, msg.c_str(), 1) < 0) throw nb::python_error();
    }
    nb::dict modules = nb::cast<nb::dict>(sys.attr("modules"));
    if (!modules.contains("pdf_backend.pdfium_bridge")) modules["pdf_backend.pdfium_bridge"] = m;

    // Load-time imports.
    for (const char *name : {"ctypes", "functools", "hashlib", "io", "math", "re", "threading"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("OrderedDict") = nb::module_::import_("collections").attr("OrderedDict");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Iterable", "Iterator", "Sequence"})
        m.attr(name) = typing.attr(name);
    pagora::pdfium::ensure_library();
    bind_engine(m);
    m.attr("markupbox") = nb::module_::import_("pdf_backend.markupbox");
    nb::module_ protocol = nb::module_::import_("pdf_backend.protocol");
    for (const char *name : {"TEXT_CID_FOR_UNKNOWN_UNICODE", "TEXT_MEDIABOX_CLIP"})
        m.attr(name) = protocol.attr(name);
    nb::module_ types = nb::module_::import_("pdf_backend.types");
    for (const char *name : {"CS_GRAY", "CS_RGB", "REDACT_IMAGE_NONE", "REDACT_IMAGE_PIXELS",
                             "REDACT_IMAGE_REMOVE", "REDACT_LINE_ART_NONE",
                             "REDACT_LINE_ART_REMOVE_IF_COVERED", "Matrix", "Pixmap", "Point",
                             "Quad", "Rect"})
        m.attr(name) = types.attr(name);
    g_types.Rect = m.attr("Rect").inc_ref();
    g_types.Point = m.attr("Point").inc_ref();
    g_types.Matrix = m.attr("Matrix").inc_ref();
    g_types.Quad = m.attr("Quad").inc_ref();
    g_types.Pixmap = m.attr("Pixmap").inc_ref();

    build_tables(m);

    m.def("_not_ready", [](nb::handle name, nb::handle detail) { return not_ready(name, detail); },
          nb::arg("name"), nb::arg("detail"));
    m.def("_rect_from_pdf", &rect_from_pdf, nb::arg("box"), nb::arg("frame"));
    m.def("_point_from_pdf", &point_from_pdf, nb::arg("x"), nb::arg("y"), nb::arg("frame"));
    m.def("_compose",
          [](nb::handle a, nb::handle b) { return mat_tuple(compose(unpack_matrix(a), unpack_matrix(b))); },
          nb::arg("first"), nb::arg("second"));
    m.def("_apply",
          [](nb::handle mat, nb::handle x, nb::handle y) {
              auto p = apply(unpack_matrix(mat), to_float(x), to_float(y));
              return nb::make_tuple(p[0], p[1]);
          },
          nb::arg("matrix"), nb::arg("x"), nb::arg("y"));
    m.def("_matrix_of", [](nb::handle obj) { return mat_tuple(matrix_of(obj)); }, nb::arg("obj"));
    m.def("_object_matrix",
          [](nb::handle obj) {
              Mat mat = matrix_of(obj);
              nb::object parent = container_of(obj);
              for (int depth = 0; !parent.is_none() && depth < 64; ++depth) {
                  mat = compose(mat, matrix_of(parent));
                  parent = container_of(parent);
              }
              return mat_tuple(mat);
          },
          nb::arg("obj"));
    m.def("_set_object_matrix",
          [](nb::handle obj, nb::handle matrix) {
              Mat mat = unpack_matrix(matrix);
              FS_MATRIX fm{float(mat[0]), float(mat[1]), float(mat[2]),
                           float(mat[3]), float(mat[4]), float(mat[5])};
              if (!FPDFPageObj_SetMatrix(object_handle(obj), &fm))
                  throw std::runtime_error("PDFium backend: FPDFPageObj_SetMatrix() failed.");
          },
          nb::arg("obj"), nb::arg("matrix"));
    m.def("_object_bounds",
          [](nb::handle handle) -> nb::object {
              float l = 0, b = 0, r = 0, t = 0;
              if (!FPDFPageObj_GetBounds(object_handle(handle), &l, &b, &r, &t)) return nb::none();
              return nb::make_tuple(double(l), double(b), double(r), double(t));
          },
          nb::arg("handle"));
    m.def("_rgb",
          [](nb::handle color) {
              std::vector<double> c;
              for (nb::handle v : nb::iter(color)) c.push_back(to_float(v));
              auto rgb = rgb_bytes(c);
              return nb::make_tuple(rgb[0], rgb[1], rgb[2]);
          },
          nb::arg("color"));
    m.def("_alpha", [](nb::handle v) { return clamp_byte(to_float(v)); }, nb::arg("value"));

    build_more_tables(m);
    m.def("_styled_alias", &styled_alias, nb::arg("alias"), nb::arg("bold"), nb::arg("italic"));
    build_base_codes(m);
    bind_page(m);
    build_engine_constants(m);
    build_annot_tables(m);
    build_field_tables(m);
    build_da_font(m);
    m.attr("PAGE_CACHE_SIZE") = 32;
    bind_document(m);
    build_info_keys(m);
    m.def("_page_range", &page_range, nb::arg("doc"), nb::arg("from_page"), nb::arg("to_page"));
    bind_backend(m);
}
