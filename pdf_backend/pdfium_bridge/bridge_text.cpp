// Text extraction members of PDFiumPage: get_text in its shapes and the glyph
// trace. (The extraction itself lands here.)
#include "pdfium_bridge/bridge.h"

namespace pagora::bridge {

void bind_text(nb::module_ &, nb::class_<PyPage> &) {}

}  // namespace pagora::bridge
