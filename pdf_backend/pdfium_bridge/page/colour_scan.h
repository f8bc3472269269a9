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
    // Pages whose own stream holds what the engine loses when it regenerates
    // the page: inline images, shadings, Type 3 text, soft masks, overprint,
    // two fonts of one base name, character or word spacing of shown text,
    // a miter limit of mitered strokes, a rendering intent of what is painted.
    std::set<long long> hazard;
};

bool regeneration_hazard(qpdf::Document &doc, qpdf::Object page);

// A page whose content cannot be read answers false for that page only.
ColourPages scan_colour_pages(qpdf::Document &doc);

}  // namespace pagora::bridge
