// Resource dictionaries of a page's own.
//
// When the engine compiles a page, it names the states, fonts and images it
// adds in the page's resource dictionaries and then drops from them every
// name the page's own objects do not use. A dictionary other pages share
// thereby loses their names. The engine copies a shared dictionary first
// only when its own count of references finds it shared, and that count
// misses dictionaries in real files (pages named by the catalog's open
// action in a nested page tree). So, before the engine sees the bytes, each
// page that shares its /Resources, or one of the dictionaries of fonts,
// states, images and forms, colour spaces, patterns or shadings in it, with
// an earlier page gets a direct copy of its own. The copies are shallow:
// fonts, images and states stay shared objects; only the name tables repeat.
#pragma once

#include "support/qpdf_content.h"

#include <vector>

namespace pagora::bridge {

// Gives every page that shares resource dictionaries with an earlier page
// a direct /Resources of its own; answers the page dictionaries changed (all
// indirect), in page order. The first page to use a dictionary keeps it.
// Throws only for a page tree qpdf cannot walk.
std::vector<QPDFObjectHandle> own_resources(QPDF &pdf);

}  // namespace pagora::bridge
