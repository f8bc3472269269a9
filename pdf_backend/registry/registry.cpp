// pdf_backend.registry: chooses the PDF engine. Backends are imported on first
// use, so importing the package never loads an engine; each backend name gets
// one instance for the life of the process, because objects a backend hands
// out may borrow storage the instance owns.
#include "support/pyargs.h"
#include "support/pymodule.h"

namespace nb = nanobind;
using pagora::py::Signature;

namespace {

nb::handle g_module;  // this module; its tables are read at call time

nb::object table(const char *name) { return g_module.attr(name); }

std::string choices() {
    nb::list keys = nb::list(table("_REGISTRY"));
    keys.sort();
    return nb::cast<std::string>(nb::str(", ").attr("join")(keys));
}

nb::object normalise(nb::handle name) { return name.attr("strip")().attr("lower")(); }

[[noreturn]] void raise_unknown(const char *prefix, nb::handle key, bool suppress_context) {
    std::string msg = std::string(prefix) + nb::cast<std::string>(nb::repr(key)) +
                      "; expected one of: " + choices();
    nb::object error = nb::handle(PyExc_ValueError)(nb::str(msg.c_str()));
    if (suppress_context) {
        error.attr("__cause__") = nb::none();  // also marks the context suppressed
    }
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw nb::python_error();
}

nb::object backend_name_impl() {
    nb::object environ = nb::module_::import_("os").attr("environ");
    nb::object raw = environ.attr("get")("PDF_BACKEND");
    if (!pagora::py::truthy(raw)) raw = table("DEFAULT_BACKEND");
    nb::object name = normalise(raw);
    if (PySequence_Contains(table("_REGISTRY").ptr(), name.ptr()) == 1) return name;
    if (PyErr_Occurred()) throw nb::python_error();
    raise_unknown("Unknown PDF_BACKEND ", name, false);
}

// Imports a backend's module. The PDFium backend links the system's qpdf
// library; when the loader cannot find it, the error names what to install
// (chained to the loader's own error).
nb::object import_backend(nb::handle module_name) {
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
#ifdef PAGORA_QPDF_SONAME
    try {
        return import_module(module_name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string why = nb::cast<std::string>(nb::str(e.value()));
        if (why.find(PAGORA_QPDF_SONAME) == std::string::npos) throw;
        std::string msg = std::string("pdf_backend's PDFium backend needs the qpdf library ") +
                          PAGORA_QPDF_SONAME + ", which could not be loaded (" + why +
                          "): install Debian's package " + PAGORA_QPDF_PACKAGE;
        nb::object error = nb::handle(PyExc_ImportError)(nb::str(msg.c_str()));
        error.attr("__cause__") = e.value();
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw nb::python_error();
    }
#else
    return import_module(module_name);
#endif
}

nb::object get_backend_impl(nb::handle requested) {
    nb::object taken = pagora::py::truthy(requested) ? nb::borrow(requested) : backend_name_impl();
    nb::object key = normalise(taken);
    nb::dict instances = nb::cast<nb::dict>(table("_INSTANCES"));
    if (instances.contains(key)) return instances[key];
    nb::object entry = table("_REGISTRY").attr("get")(key);
    if (entry.is_none()) raise_unknown("Unknown PDF backend ", key, true);
    nb::object module = import_backend(entry[0]);
    nb::object instance = module.attr(entry[1])();
    instances[key] = instance;
    return instance;
}

}  // namespace

PAGORA_MODULE(registry, "registry", m) {
    g_module = m;
    nb::module_::import_("importlib");
    nb::module_::import_("os");
    m.attr("Any") = nb::module_::import_("typing").attr("Any");

    nb::dict registry;
    nb::tuple fitz = nb::make_tuple("pdf_backend.fitz_backend", "FitzBackend");
    registry["fitz"] = fitz;
    registry["pymupdf"] = fitz;
    registry["pdfium"] = nb::make_tuple("pdf_backend.pdfium_bridge", "PDFiumBridge");
    m.attr("_REGISTRY") = registry;
    m.attr("_INSTANCES") = nb::dict();
    m.attr("DEFAULT_BACKEND") = "fitz";

    m.def(
        "backend_name",
        [](nb::args args, nb::kwargs kwargs) {
            pagora::py::expect_no_args("backend_name", args, kwargs);
            return backend_name_impl();
        },
        nb::sig("def backend_name() -> str"),
        "Return the configured backend name (validated, lower-case).");

    m.def(
        "get_backend",
        [](nb::args args, nb::kwargs kwargs) {
            static const Signature sig{"get_backend", {"name"}, 0, {}, false};
            auto parsed = pagora::py::parse_args(sig, args, kwargs);
            return get_backend_impl(parsed.get(0));
        },
        nb::sig("def get_backend(name: str | None = None) -> typing.Any"),
        "Return the process-wide backend instance for ``name`` (or PDF_BACKEND).");
}
