// pdf_backend.types: value types and constants shared by the backends.
// (Interim: constants only; the geometry and pixmap types follow.)
#include "support/pymodule.h"

namespace nb = nanobind;

PAGORA_MODULE(types, "types", m) {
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
    nb::object builtins = nb::module_::import_("builtins");
    for (const char *name : {"Rect", "Point", "Matrix", "Quad", "Pixmap", "srgb_to_pdf"})
        m.attr(name) = nb::none();
}
