// Which pages paint through a named (non-device) colour space or in
// DeviceCMYK. PDFium's content regeneration loses both kinds of colour (they
// come back black), so callers route such pages away from it or re-state
// their colours first. A miss costs a user's colours; a false alarm only a
// slower path, so every doubt answers true except content that cannot be
// parsed at all.
#pragma once

#include "support/qpdf_content.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pagora::colour_probe {

using qpdf::Object;

// Instructions one page's scan may visit, forms included; a page over it
// answers true.
inline constexpr size_t kMaxScannedInstructions = 4'000'000;
// Deepest Form XObject nesting a scan enters (the page is depth 0).
inline constexpr int kMaxDepth = 8;

struct ScanStats {
    size_t streams_parsed = 0;  // distinct streams decoded and read
    size_t streams_walked = 0;  // walks that went through a stream
    size_t instructions = 0;    // operators visited
};

// `page` is a page dictionary. Never throws: a failure answers false for
// that page only.
bool paints_named_colours(Object page, ScanStats *stats = nullptr,
                          size_t limit = kMaxScannedInstructions);
bool paints_device_cmyk(Object page, ScanStats *stats = nullptr,
                        size_t limit = kMaxScannedInstructions);

// The byte gates: whether content bytes hold a token that can set a named
// colour (scn, SCN, cs, CS, Do) or a DeviceCMYK one (k, K, DeviceCMYK, cs,
// CS, Do), each as a whole token.
bool mentions_named_colour(std::string_view data);
bool mentions_cmyk(std::string_view data);

// Whether colour set through `name` (a colour-space operand) is a device
// colour, given what the colour-space table maps it to (null when absent).
bool is_device(const std::string &name, Object value);
// "gray", "rgb", "cmyk" or "other".
std::string space_tag(const std::string &name, Object value);

}  // namespace pagora::colour_probe
