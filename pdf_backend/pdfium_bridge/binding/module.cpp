// pdf_backend.pdfium_bridge: the PDFium backend. This file holds the module
// top level: load guards and load-time imports, then the registration of the
// module's parts, each from the binding file of its area.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/binding/write.h"
#include "support/pymodule.h"

using namespace pagora::bridge;

// The interpreter's major and minor version are read from sys.version_info at run time and
// compared with the ones the module was compiled against; a mismatch only warns.
PAGORA_MODULE(pdfium_bridge, "pdfium_bridge", m) {
    nb::module_ sys = nb::module_::import_("sys");
    // Built for one interpreter version; say so when run on another.
    nb::object version = sys.attr("version_info");
    int major = nb::cast<int>(version[0]), minor = nb::cast<int>(version[1]);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        std::string msg = "compile time Python version " + std::to_string(PY_MAJOR_VERSION) + "." +
                          std::to_string(PY_MINOR_VERSION) +
                          " of module 'pdf_backend.pdfium_bridge' does not match runtime "
                          "version " +
                          std::to_string(major) + "." + std::to_string(minor);
        // PyErr_WarnEx returns a negative value when the warning filters turn this warning into an
        // exception; the import then fails with that exception.
        if (PyErr_WarnEx(nullptr, msg.c_str(), 1) < 0) throw nb::python_error();
    }
    nb::dict modules = nb::cast<nb::dict>(sys.attr("modules"));
    // The module is put into sys.modules under its dotted name if nothing is there yet, so later
    // imports of that name (new_page_wrapper imports it to find PDFiumPage) resolve to this module
    // object.
    if (!modules.contains("pdf_backend.pdfium_bridge")) modules["pdf_backend.pdfium_bridge"] = m;

    // Load-time imports.
    for (const char *name : {"ctypes", "functools", "hashlib", "io", "math", "re", "threading"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("OrderedDict") = nb::module_::import_("collections").attr("OrderedDict");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Iterable", "Iterator", "Sequence"})
        m.attr(name) = typing.attr(name);
    // The engine library is made ready before bind_engine binds the engine types.
    pagora::pdfium::ensure_library();
    bind_engine(m);
    m.attr("markupbox") = nb::module_::import_("pdf_backend.markupbox");
    nb::module_ protocol = nb::module_::import_("pdf_backend.protocol");
    for (const char *name : {"TEXT_CID_FOR_UNKNOWN_UNICODE", "TEXT_MEDIABOX_CLIP"})
        m.attr(name) = protocol.attr(name);
    nb::module_ types = nb::module_::import_("pdf_backend.types");
    for (const char *name :
         {"CS_GRAY", "CS_RGB", "REDACT_IMAGE_NONE", "REDACT_IMAGE_PIXELS", "REDACT_IMAGE_REMOVE",
          "REDACT_LINE_ART_NONE", "REDACT_LINE_ART_REMOVE_IF_COVERED", "Matrix", "Pixmap", "Point",
          "Quad", "Rect"})
        m.attr(name) = types.attr(name);
    // The C++ side builds Rect, Point, Matrix, Quad and Pixmap values through g_types; inc_ref
    // gives each stored handle its own strong reference, which nothing here releases.
    g_types.Rect = m.attr("Rect").inc_ref();
    g_types.Point = m.attr("Point").inc_ref();
    g_types.Matrix = m.attr("Matrix").inc_ref();
    g_types.Quad = m.attr("Quad").inc_ref();
    g_types.Pixmap = m.attr("Pixmap").inc_ref();

    // Each bind function adds its area's classes and functions to m; bind_page also attaches the
    // text, font, drawing, inventory, writing and redaction methods to PDFiumPage.
    bind_text_tables(m);
    bind_font_tables(m);
    bind_font_programs(m);
    bind_geometry(m);
    bind_writing_tables(m);
    bind_page(m);
    bind_drawing_tables(m);
    bind_shapes(m);
    bind_images(m);
    // Set as a plain module attribute before bind_document runs.
    m.attr("PAGE_CACHE_SIZE") = 32;
    bind_document(m);
    bind_save_tables(m);
    bind_save_functions(m);
    bind_page_range(m);
    bind_backend(m);
}
