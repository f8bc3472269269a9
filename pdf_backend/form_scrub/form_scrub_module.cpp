// pdf_backend.form_scrub: the whole-file content-stream rewrites over bytes.
// The logic works on qpdf objects; this surface takes the file's bytes and
// page indices, converts the arguments and routes diagnostics to sys.stdout.
#include "form_scrub/form_scrub.h"
#include "support/pyargs.h"
#include "support/pymodule.h"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace pagora::form_scrub;
using pagora::py::Signature;

namespace {

// Each diagnostic goes to whatever sys.stdout is at the moment of the call, since the module is
// looked up again every time. A newline is added and the stream is flushed, so the lines appear in
// order with the caller's own prints.
void write_line(const std::string &line) {
    nb::module_ sys = nb::module_::import_("sys");
    nb::object out = sys.attr("stdout");
    out.attr("write")(nb::str((line + "\n").c_str()));
    out.attr("flush")();
}

// Only bytes, bytearray and memoryview pass the check, and all three are turned into a bytes
// object. The size is passed explicitly when building the std::string, so embedded zero bytes are
// kept.
std::string bytes_of(nb::handle data) {
    if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr()) &&
        !PyMemoryView_Check(data.ptr()))
        throw nb::type_error("data must be a bytes-like object");
    // When the conversion fails it yields null and sets a Python error; the invalid object that
    // results is turned into that pending error.
    nb::bytes b = nb::bytes(nb::handle(PyBytes_FromObject(data.ptr())));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(b.c_str(), b.size());
}

// PyFloat_AsDouble signals failure with -1.0, which is also an ordinary value, so only a set error
// indicator counts as failure.
double to_float(nb::handle h) {
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// __index__ is tried first, so exact integers keep their value. If it is missing, the error is
// cleared and int() conversion is used instead, so 3.9 becomes 3 and the string "7" becomes 7. A
// value beyond long long range raises OverflowError.
long long to_int(nb::handle h) {
    nb::object i = nb::steal(PyNumber_Index(h.ptr()));
    if (!i.is_valid()) {
        PyErr_Clear();
        i = nb::steal(PyNumber_Long(h.ptr()));
        if (!i.is_valid()) throw nb::python_error();
    }
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Any iterable is turned into owned references, so a one-shot iterator is used up here. A
// non-iterable raises when the loop starts.
std::vector<nb::object> elements(nb::handle seq) {
    std::vector<nb::object> out;
    for (nb::handle item : seq) out.push_back(nb::borrow(item));
    return out;
}

// The four numbers are kept in the order given and are not normalised, so the caller must put the
// low corner first.
Rect to_rect(nb::handle h) {
    auto v = elements(h);
    if (v.size() != 4)
        throw nb::value_error(
            ("expected 4 values for a rectangle, got " + std::to_string(v.size())).c_str());
    return {to_float(v[0]), to_float(v[1]), to_float(v[2]), to_float(v[3])};
}

// A None mapping means there is no per-page data at all. Otherwise dict-style get returns None for
// a page the mapping lacks.
nb::object lookup(nb::handle mapping, nb::handle key) {
    if (mapping.is_none()) return nb::none();
    return mapping.attr("get")(key);
}

// A page's request from the caller's mappings; a value that cannot be read
// fails that page only.
PageRequest page_request(nb::handle index, nb::handle rects, bool aggressive, int graphics,
                         int images, nb::handle modes, nb::handle backgrounds,
                         nb::handle keep_runs) {
    PageRequest r;
    r.aggressive = aggressive;
    r.graphics = graphics;
    r.images = images;
    // Any conversion error below is caught and recorded as this page's failure text instead of
    // being raised. Fields that were already filled before the error stay in the request.
    try {
        for (auto &rect : elements(rects)) r.rects.push_back(to_rect(rect));
        nb::object m = lookup(modes, index);
        if (!m.is_none()) {
            std::vector<std::pair<int, int>> pairs;
            for (auto &pair : elements(m)) {
                auto v = elements(pair);
                // Only the first two items of a mode entry are read; any extra items are ignored.
                if (v.size() < 2) throw nb::value_error("a mode entry needs two items");
                pairs.emplace_back(int(to_int(v[0])), int(to_int(v[1])));
            }
            r.modes = std::move(pairs);
        }
        nb::object covers = lookup(backgrounds, index);
        if (!covers.is_none())
            for (auto &cover : elements(covers)) {
                auto v = elements(cover);
                // A cover is x0, y0, x1, y1 followed by an iterable of colour components; the
                // number of components is not checked here.
                if (v.size() != 5)
                    throw nb::value_error(
                        ("expected 5 values for a cover, got " + std::to_string(v.size())).c_str());
                Cover c{to_float(v[0]), to_float(v[1]), to_float(v[2]), to_float(v[3]), {}};
                for (auto &component : elements(v[4])) c.colour.push_back(to_float(component));
                r.covers.push_back(std::move(c));
            }
        nb::object runs = lookup(keep_runs, index);
        if (!runs.is_none())
            for (auto &run : elements(runs)) {
                auto v = elements(run);
                // The first field of a kept run is read through str(), the next four as floats and
                // the sixth as an integer. Any fields after the sixth are ignored.
                if (v.size() < 6) throw nb::value_error("a kept run needs six fields");
                r.keep_runs.push_back({nb::cast<std::string>(nb::str(v[0])), to_float(v[1]),
                                       to_float(v[2]), to_float(v[3]), to_float(v[4]),
                                       to_int(v[5])});
            }
    } catch (nb::python_error &e) {
        // A Python error keeps its own repr. A C++ error is given a ValueError-shaped repr so both
        // kinds read alike.
        r.failure = nb::cast<std::string>(nb::repr(e.value()));
    } catch (const std::exception &e) {
        r.failure = std::string("ValueError('") + e.what() + "')";
    }
    return r;
}

// No result from the rewriters becomes None; a result becomes a new bytes object holding the
// rewritten file.
nb::object as_bytes(const std::optional<std::string> &out) {
    if (!out) return nb::none();
    return nb::bytes(out->data(), out->size());
}

nb::object redact(nb::handle data, nb::handle pages, nb::handle aggressive_pages, int graphics,
                  int images, nb::handle modes, nb::handle backgrounds, nb::handle keep_runs,
                  const char *label) {
    std::vector<long long> aggressive;
    // aggressive_pages is converted outside the try block, so a bad entry there raises to the
    // caller instead of yielding None.
    for (auto &item : elements(aggressive_pages)) aggressive.push_back(to_int(item));
    std::string bytes = bytes_of(data);
    RedactRequest request;
    request.label = label;
    try {
        nb::object keys = nb::steal(PyObject_GetIter(pages.ptr()));
        if (!keys.is_valid()) throw nb::python_error();
        // If a key is not an integer, or its __getitem__ fails, the whole call is abandoned and
        // returns None. Faults inside a page's own values are recorded on that page only.
        for (auto &key : elements(keys)) {
            long long index = to_int(key);
            bool is_aggressive =
                std::find(aggressive.begin(), aggressive.end(), index) != aggressive.end();
            nb::object rects = pages.attr("__getitem__")(key);
            request.pages.emplace_back(index, page_request(key, rects, is_aggressive, graphics,
                                                           images, modes, backgrounds, keep_runs));
        }
    } catch (nb::python_error &) {
        return nb::none();  // a `pages` that cannot be walked: keep the bytes
    }
    return as_bytes(redact_streams(bytes, request, write_line));
}

const Signature kRedactForms{
    "redact_forms", {"data", "pages"}, 2, {"aggressive_pages", "keep_runs"}};
// Arguments are fetched by their position in the combined name list. For example, in
// redact_page_streams index 2 is graphics and index 6 is keep_runs.
const Signature kRedactPageStreams{"redact_page_streams",
                                   {"data", "pages"},
                                   2,
                                   {"graphics", "images", "modes", "backgrounds", "keep_runs"}};
const Signature kBalance{"balance_page_streams", {"data", "pages"}, 2, {}};
const Signature kTerminate{"terminate_page_streams", {"data", "pages"}, 2, {}};
const Signature kTouches{"touches", {"left", "bottom", "right", "top", "rects"}, 5, {}};
const Signature kDepth{"_graphics_depth", {"data", "page"}, 2, {}};

// The optional is never empty. A non-iterable argument or a non-integer item raises, and each
// caller catches that.
std::optional<std::vector<long long>> indices(nb::handle pages) {
    std::vector<long long> out;
    for (auto &item : elements(pages)) out.push_back(to_int(item));
    return out;
}

}  // namespace

PAGORA_MODULE(form_scrub, "form_scrub", m) {
    // The walker's limits and fallback metrics are published as module attributes, so Python code
    // reads the same values the C++ uses.
    m.attr("_MAX_DEPTH") = kMaxDepth;
    m.attr("_HIT_TOLERANCE_EM") = kHitToleranceEm;
    m.attr("_FALLBACK_WIDTH") = kFallbackWidth;
    m.attr("_FALLBACK_ASCENT") = kFallbackAscent;
    m.attr("_FALLBACK_DESCENT") = kFallbackDescent;
    m.attr("_MAX_WALKED_INSTRUCTIONS") = kMaxWalkedInstructions;
    m.attr("_IDENTITY") = nb::make_tuple(1.0, 0.0, 0.0, 1.0, 0.0, 0.0);

    // Forms are redacted with line-art and image handling set to none and with no modes or covers.
    // When aggressive_pages is absent, the empty tuple default marks no page aggressive.
    m.def("redact_forms", [](nb::args args, nb::kwargs kwargs) {
        auto p = pagora::py::parse_args(kRedactForms, args, kwargs);
        return redact(p.get(0), p.get(1), p.get(2, nb::tuple()), kLineArtNone, kImageNone,
                      nb::none(), nb::none(), p.get(3), "form");
    });
    m.def("redact_page_streams", [](nb::args args, nb::kwargs kwargs) {
        auto p = pagora::py::parse_args(kRedactPageStreams, args, kwargs);
        // An absent graphics argument defaults to kLineArtRemoveIfCovered and an absent images
        // argument to kImageNone. No page is ever aggressive on this path.
        int graphics = p.has(2) ? int(to_int(p.get(2))) : kLineArtRemoveIfCovered;
        int images = p.has(3) ? int(to_int(p.get(3))) : kImageNone;
        return redact(p.get(0), p.get(1), nb::tuple(), graphics, images, p.get(4), p.get(5),
                      p.get(6), "page");
    });
    m.def("balance_page_streams", [](nb::args args, nb::kwargs kwargs) -> nb::object {
        auto p = pagora::py::parse_args(kBalance, args, kwargs);
        std::string bytes = bytes_of(p.get(0));
        std::optional<std::vector<long long>> pages;
        try {
            // A pages argument of None reaches balance_page_streams as an empty optional. A list
            // that cannot be read makes the call return None.
            if (!p.get(1).is_none()) pages = indices(p.get(1));
        } catch (nb::python_error &) {
            return nb::none();
        }
        return as_bytes(balance_page_streams(bytes, pages, write_line));
    });
    m.def("terminate_page_streams", [](nb::args args, nb::kwargs kwargs) -> nb::object {
        auto p = pagora::py::parse_args(kTerminate, args, kwargs);
        std::string bytes = bytes_of(p.get(0));
        std::vector<long long> pages;
        try {
            // Unlike balancing, termination needs an explicit page list; None returns None.
            if (p.get(1).is_none()) return nb::none();
            pages = *indices(p.get(1));
        } catch (nb::python_error &) {
            return nb::none();
        }
        return as_bytes(terminate_page_streams(bytes, pages));
    });
    m.def("touches", [](nb::args args, nb::kwargs kwargs) {
        auto p = pagora::py::parse_args(kTouches, args, kwargs);
        double left = to_float(p.get(0)), bottom = to_float(p.get(1));
        double right = to_float(p.get(2)), top = to_float(p.get(3));
        // Rectangles are read one by one: the first that touches ends the test.
        for (nb::handle rect : p.get(4))
            if (touches(left, bottom, right, top, {to_rect(rect)})) return true;
        return false;
    });
    m.def("_graphics_depth", [](nb::args args, nb::kwargs kwargs) {
        auto p = pagora::py::parse_args(kDepth, args, kwargs);
        pagora::qpdf::Document doc(bytes_of(p.get(0)));
        auto pages = doc.pages();
        long long index = to_int(p.get(1));
        // Negative indices are rejected rather than counted from the end. A ContentError from the
        // depth walk surfaces as ValueError, and only the net depth is returned.
        if (index < 0 || index >= (long long)pages.size())
            throw nb::index_error("page index out of range");
        try {
            return graphics_depth(pages[size_t(index)]).net;
        } catch (const pagora::qpdf::ContentError &e) {
            throw nb::value_error(e.what());
        }
    });
}
