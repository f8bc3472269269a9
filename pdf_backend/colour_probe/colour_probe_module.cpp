// pdf_backend.colour_probe over bytes: paints_named_colours(data, page) and
// paints_device_cmyk(data, page), page being a zero-based index. The logic
// works on qpdf page objects; C++ callers use it directly.
#include "colour_probe/colour_probe.h"
#include "support/pyargs.h"
#include "support/pymodule.h"

namespace nb = nanobind;
using pagora::py::Signature;

namespace {

// The scan function is a template argument, so both module functions share one path for arguments,
// buffer, document and page index.
template <bool (*Scan)(pagora::qpdf::Object, pagora::colour_probe::ScanStats *, size_t)>
bool run(const Signature &sig, nb::args args, nb::kwargs kwargs) {
    auto p = pagora::py::parse_args(sig, args, kwargs);
    nb::object data = p.get(0);
    // PyBUF_SIMPLE asks for one contiguous byte buffer; an object without one leaves a Python
    // error set, which python_error raises.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    // The bytes are copied so the buffer can be released at once, before the GIL is dropped for
    // the scan.
    std::string bytes(static_cast<const char *>(view.buf), size_t(view.len));
    PyBuffer_Release(&view);
    long long index = nb::cast<long long>(p.get(1));
    std::unique_ptr<pagora::qpdf::Document> doc;
    try {
        doc = std::make_unique<pagora::qpdf::Document>(std::move(bytes));
    } catch (const std::exception &e) {
        throw nb::value_error((std::string("not a readable PDF: ") + e.what()).c_str());
    }
    std::vector<pagora::qpdf::Object> pages;
    // When the page list cannot be read it stays empty, so every index then raises IndexError.
    try {
        pages = doc->pages();
    } catch (const std::exception &) {}
    if (index < 0 || index >= (long long)pages.size())
        throw nb::index_error("page index out of range");
    // Every Python object has been used by this point; the scan below touches only qpdf objects.
    nb::gil_scoped_release release;  // qpdf only
    return Scan(pages[size_t(index)], nullptr, pagora::colour_probe::kMaxScannedInstructions);
}

// parse_args fills the values in this order, so p.get(0) is data and p.get(1) is page.
const Signature kNamed{"paints_named_colours", {"data", "page"}, 2, {}};
const Signature kCmyk{"paints_device_cmyk", {"data", "page"}, 2, {}};

}  // namespace

PAGORA_MODULE(colour_probe, "colour_probe", m) {
    m.def("paints_named_colours", [](nb::args args, nb::kwargs kwargs) {
        return run<pagora::colour_probe::paints_named_colours>(kNamed, args, kwargs);
    });
    m.def("paints_device_cmyk", [](nb::args args, nb::kwargs kwargs) {
        return run<pagora::colour_probe::paints_device_cmyk>(kCmyk, args, kwargs);
    });
}
