// Page attributes inherited through the page tree (/Resources, /MediaBox,
// /CropBox, /Rotate): the one reading every module of the package uses, so
// that a page has the same resources and boxes whoever asks.
#pragma once

#include "support/qpdf_content.h"

#include <string>
#include <vector>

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

// The page dictionaries in the order the engine numbers its pages, one entry
// per page it counts, so that entry i is the engine's page i whatever shape
// the tree has. qpdf's own page walk refuses trees the engine reads (a node
// listed twice, an empty node listed again and again) and turns others into
// something else (a page listed twice becomes a copy); this walk changes
// nothing in the document. As the engine:
// - the count is the root's /Count when it is a positive number, else the
//   leaves under the root, each node counted by its own /Count when positive,
//   a node met again below itself not at all;
// - pages are taken in order, a kid without /Kids being a page whatever its
//   /Type, a node listed in its own /Kids being passed over, a kid that is no
//   dictionary holding a place of its own (null here); descent stops at
//   kMaxPageTreeLevels, and so does the whole walk;
// - a root without /Kids is itself the one page.
// Entries past the last page the walk reaches are null. Never throws for
// the tree's shape; an unreadable catalog gives no pages.
std::vector<Object> engine_pages(QPDF &pdf);

// `pages` without null entries and without a page met before (the engine
// numbers a page listed twice twice): for walks over every page once.
std::vector<Object> distinct_pages(std::vector<Object> pages);

// Levels of nodes below the root the engine descends at the most.
inline constexpr int kMaxPageTreeLevels = 1024;
// Pages the engine counts at the most (one more is refused).
inline constexpr long long kMaxPageCount = 1 << 20;

}  // namespace pagora::qpdf
