// Page attributes inherited through the page tree (/Resources, /MediaBox,
// /CropBox, /Rotate): the one reading every module of the package uses, so
// that a page has the same resources and boxes whoever asks.
#pragma once

#include "support/qpdf_content.h"

#include <string>

namespace pagora::qpdf {

// Page-tree nodes an inherited lookup visits at the most (the page itself
// included); deeper trees are broken or hostile.
inline constexpr int kMaxPageTreeDepth = 64;

// The value of `key` on the page, or on the nearest /Parent that has one: the
// first value that is not null, whatever its kind, as qpdf's getAttribute
// and the engine resolve it. A /Parent chain that loops back or runs past
// kMaxPageTreeDepth nodes ends the search; null when nothing was found.
Object inherited_attribute(Object page, const std::string &key);

// The page's resource dictionary (inherited_attribute of /Resources); null
// when the value found is no dictionary.
Object inherited_resources(Object page);

}  // namespace pagora::qpdf
