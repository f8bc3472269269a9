// Byte-level content-stream rewriting: erasing glyphs, line art and images
// under rectangles in page streams and Form XObjects, q/Q balancing at page
// boundaries and termination of content pieces. Plain C++ over qpdf.
#pragma once

#include "support/qpdf_content.h"

namespace pagora::form_scrub {

using qpdf::Object;

// How a page's content moves the graphics-state stack: `net` is the number of
// q minus the number of Q over the whole content (every /Contents piece, in
// order); `lowest` is the lowest running depth reached on the way (0 or less),
// so -lowest levels are closed before they were opened.
struct GraphicsDepth {
    long long net = 0;
    long long lowest = 0;

    // Levels to reopen at the front and to close at the end so that every
    // operator keeps its state and the page leaves the stack as it found it.
    long long reopen() const { return -lowest; }
    long long close() const { return net - lowest; }
};

// The depth of a page (its dictionary). A page without /Contents has depth 0.
// Throws qpdf::ContentError when the content cannot be read or parsed.
GraphicsDepth graphics_depth(Object page);

// The same over parsed instructions.
GraphicsDepth graphics_depth(const qpdf::Instructions &instructions);

}  // namespace pagora::form_scrub
