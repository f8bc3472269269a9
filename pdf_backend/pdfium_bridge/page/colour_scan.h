// The document-level colour scan: which pages paint through a named colour
// space and which paint in DeviceCMYK (qpdf only, no engine call).
#pragma once

#include <set>
#include <string>

namespace pagora::bridge {

struct ColourPages {
    std::set<long long> named;
    std::set<long long> cmyk;
};

// Throws when the bytes cannot be opened as a PDF; a page whose content
// cannot be read answers false for that page only.
ColourPages scan_colour_pages(std::string bytes);

}  // namespace pagora::bridge
