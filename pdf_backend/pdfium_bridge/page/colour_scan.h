// The document-level colour scan: which pages paint through a named colour
// space and which paint in DeviceCMYK (qpdf only, no engine call).
#pragma once

#include "support/qpdf_content.h"

#include <set>
#include <string>

namespace pagora::bridge {

struct ColourPages {
    std::set<long long> named;
    std::set<long long> cmyk;
};

// A page whose content cannot be read answers false for that page only.
ColourPages scan_colour_pages(qpdf::Document &doc);

}  // namespace pagora::bridge
