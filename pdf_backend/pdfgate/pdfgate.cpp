// The package initialiser of pdf_backend. Importing the package loads no PDF
// engine: it re-exports the value types and interfaces and forwards its four
// entry points to the backend the registry picks on first use.
#include "support/pyargs.h"
#include "support/pymodule.h"

namespace nb = nanobind;
using pagora::py::Signature;

namespace {

// registry.get_backend, bound at load. A strong reference that is never
// released: a static object's destructor would run after the interpreter ends.
nb::handle g_get_backend;

// Passes the caller's backend argument to registry.get_backend unchanged, so the registry alone
// decides which backend that argument selects. g_get_backend is set only in the module body, so
// this works only after that body has run.
nb::object backend_for(nb::handle backend) { return g_get_backend(backend); }

// Copied by name from pdf_backend.protocol; a name missing there makes the package import raise.
const char *const kProtocolNames[] = {"TEXT_CID_FOR_UNKNOWN_UNICODE",
                                      "TEXT_MEDIABOX_CLIP",
                                      "Annot",
                                      "Document",
                                      "Font",
                                      "Page",
                                      "PdfBackend",
                                      "Shape"};
const char *const kRegistryNames[] = {"DEFAULT_BACKEND", "backend_name", "get_backend"};
const char *const kTypesNames[] = {"ANNOT_REDACT",
                                   "CS_CMYK",
                                   "CS_GRAY",
                                   "CS_RGB",
                                   "REDACT_IMAGE_NONE",
                                   "REDACT_IMAGE_PIXELS",
                                   "REDACT_IMAGE_REMOVE",
                                   "REDACT_LINE_ART_NONE",
                                   "REDACT_LINE_ART_REMOVE_IF_COVERED",
                                   "REDACT_LINE_ART_REMOVE_IF_TOUCHED",
                                   "TEXT_ALIGN_CENTER",
                                   "TEXT_ALIGN_JUSTIFY",
                                   "TEXT_ALIGN_LEFT",
                                   "TEXT_ALIGN_RIGHT",
                                   "Matrix",
                                   "Pixmap",
                                   "Point",
                                   "Quad",
                                   "Rect",
                                   "srgb_to_pdf"};
// Becomes __all__: the re-exported names plus PDF_BACKEND, adopt_page and the four entry points.
// Any is set on the module but left out of this list, so a star import does not bring it in.
const char *const kAll[] = {"ANNOT_REDACT",
                            "Annot",
                            "CS_CMYK",
                            "CS_GRAY",
                            "CS_RGB",
                            "DEFAULT_BACKEND",
                            "Document",
                            "Font",
                            "Matrix",
                            "PDF_BACKEND",
                            "Page",
                            "PdfBackend",
                            "Pixmap",
                            "Point",
                            "Quad",
                            "REDACT_IMAGE_NONE",
                            "REDACT_IMAGE_PIXELS",
                            "REDACT_IMAGE_REMOVE",
                            "REDACT_LINE_ART_NONE",
                            "REDACT_LINE_ART_REMOVE_IF_COVERED",
                            "REDACT_LINE_ART_REMOVE_IF_TOUCHED",
                            "Rect",
                            "Shape",
                            "TEXT_ALIGN_CENTER",
                            "TEXT_ALIGN_JUSTIFY",
                            "TEXT_ALIGN_LEFT",
                            "TEXT_ALIGN_RIGHT",
                            "TEXT_CID_FOR_UNKNOWN_UNICODE",
                            "TEXT_MEDIABOX_CLIP",
                            "adopt_page",
                            "backend_name",
                            "get_backend",
                            "load_font",
                            "measure_text",
                            "new_document",
                            "open_document",
                            "srgb_to_pdf"};

// Imports module, which runs its initialiser, and binds each listed name on m to the same object
// found there.
template <size_t N>
void reexport(nb::module_ &m, const char *module, const char *const (&names)[N]) {
    nb::module_ source = nb::module_::import_(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

}  // namespace

PAGORA_MODULE_BODY(pdf_backend, "pdf_backend", m)
// The same initialiser under the file's own name.
extern "C" NB_EXPORT PyObject *PyInit___init__(void) { return PyInit_pdf_backend(); }

static void pagora_module_body_(nb::module_ m) {
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    // adopt_page is imported from its own module rather than through reexport.
    m.attr("adopt_page") = nb::module_::import_("pdf_backend.adopt").attr("adopt_page");
    reexport(m, "pdf_backend.protocol", kProtocolNames);
    reexport(m, "pdf_backend.registry", kRegistryNames);
    reexport(m, "pdf_backend.types", kTypesNames);
    nb::list all;
    for (const char *name : kAll) all.append(name);
    m.attr("__all__") = all;
    m.attr("PDF_BACKEND") = "PDF_BACKEND";
    // Reads get_backend back from m, so it must come after the registry names have been
    // re-exported.
    g_get_backend = m.attr("get_backend").inc_ref();

    m.def(
        "open_document",
        [](nb::args args, nb::kwargs kwargs) {
            static const Signature sig{
                "open_document", {"source"}, 1, {"password", "backend"}, true};
            auto p = pagora::py::parse_args(sig, args, kwargs);
            nb::object backend = backend_for(p.get(2));
            nb::dict forwarded;
            forwarded["password"] = p.get(1);
            // Any keyword arguments beyond the declared ones are forwarded to the backend's open,
            // together with password, which is always passed.
            for (auto [k, v] : p.extra) forwarded[k] = v;
            return backend.attr("open")(p.values[0], **forwarded);
        },
        nb::sig(
            "def open_document(source: typing.Any, *, password: str | None = None, "
            "backend: str | None = None, **kwargs: typing.Any) -> pdf_backend.protocol.Document"),
        "Open ``source`` (path, bytes, or file-like) with the selected backend.");

    m.def(
        "new_document",
        [](nb::args args, nb::kwargs kwargs) {
            static const Signature sig{"new_document", {}, 0, {"backend"}, false};
            auto p = pagora::py::parse_args(sig, args, kwargs);
            // The backend's new is called with no arguments.
            return backend_for(p.get(0)).attr("new")();
        },
        nb::sig("def new_document(*, backend: str | None = None) -> pdf_backend.protocol.Document"),
        "Create an empty PDF document with the selected backend.");

    m.def(
        "load_font",
        [](nb::args args, nb::kwargs kwargs) {
            static const Signature sig{
                "load_font", {"fontname"}, 0, {"fontfile", "fontbuffer", "backend"}, false};
            auto p = pagora::py::parse_args(sig, args, kwargs);
            nb::object backend = backend_for(p.get(3));
            // fontname is passed by position, and fontfile and fontbuffer by keyword, so the
            // backend always receives all three.
            return backend.attr("load_font")(p.get(0), nb::arg("fontfile") = p.get(1),
                                             nb::arg("fontbuffer") = p.get(2));
        },
        nb::sig("def load_font(fontname: str | None = None, *, fontfile: str | None = None, "
                "fontbuffer: bytes | None = None, backend: str | None = None) -> "
                "pdf_backend.protocol.Font"),
        "Load a font for text metrics through the selected backend.");

    m.def(
        "measure_text",
        [](nb::args args, nb::kwargs kwargs) {
            static const Signature sig{
                "measure_text", {"text"}, 1, {"fontname", "fontsize", "backend"}, false};
            auto p = pagora::py::parse_args(sig, args, kwargs);
            nb::object backend = backend_for(p.get(3));
            // The defaults 'helv' and 11.0 are filled in here, matching the published signature,
            // so the backend always receives explicit values.
            return backend.attr("measure_text")(p.values[0],
                                                nb::arg("fontname") = p.get(1, nb::str("helv")),
                                                nb::arg("fontsize") = p.get(2, nb::float_(11.0)));
        },
        nb::sig("def measure_text(text: str, *, fontname: str = 'helv', fontsize: float = 11.0, "
                "backend: str | None = None) -> float"),
        "Width estimate of ``text`` in points for a built-in font.");
}
