// PDF text strings (marked-content /ActualText and the like) read as MuPDF
// reads them: the package's one decoder of them.
#pragma once

#include <string>
#include <string_view>

namespace pagora::content {

// The Unicode of a text string's bytes: UTF-16 after a big- or little-endian
// byte-order mark (pairs joined, a lone surrogate kept as it is), UTF-8 after
// its mark (U+FFFD for each byte that does not decode), else UTF-8 where all
// of it decodes as UTF-8, else PDFDocEncoding (undefined codes read as
// U+0000).
std::u32string pdf_text_string(std::string_view bytes);

}  // namespace pagora::content
