// Page-stream balancing and termination: q/Q levels reopened and closed so a
// page leaves the graphics-state stack as it found it, and content pieces
// ended with white space.
#pragma once

#include "form_scrub/instructions.h"
#include "form_scrub/whole_file.h"

#include <optional>
#include <string>
#include <vector>

namespace pagora::form_scrub {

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
GraphicsDepth graphics_depth(const Instructions &instructions);

// The decoded bytes of a /Contents value, pieces joined by one line feed.
// Throws qpdf::ContentError.
std::string content_bytes(Object contents);

// Makes the listed pages (all pages when `pages` is nullopt) self-contained:
// missing levels reopened at the front, open levels closed at the end.
std::optional<std::string> balance_page_streams(const std::string &data,
                                                const std::optional<std::vector<long long>> &pages,
                                                const LineSink &sink = {});
// Ends every content piece of the listed pages with white space.
std::optional<std::string> terminate_page_streams(const std::string &data,
                                                  const std::vector<long long> &pages);

}  // namespace pagora::form_scrub
