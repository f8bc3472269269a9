// Engine entry points that some PDFium builds lack, looked up at run time so
// that the module still loads on such a build and the callers can choose
// their fallbacks. Each accessor answers null when the build lacks the
// function.
#pragma once

#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

namespace pagora::pdfium::engine_optional {

FPDFText_GetMatrix_fn text_get_matrix();
FPDFTextObj_GetTextRenderMode_fn text_render_mode();
FPDFFont_GetBaseFontName_fn font_base_name();

}  // namespace pagora::pdfium::engine_optional
