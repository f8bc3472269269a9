#include "pdfium_bridge/page/colour_scan.h"

#include "colour_probe/colour_probe.h"

namespace pagora::bridge {

ColourPages scan_colour_pages(qpdf::Document &doc) {
    ColourPages out;
    auto pages = doc.pages();
    for (size_t i = 0; i < pages.size(); ++i)
        if (colour_probe::paints_named_colours(pages[i]))
            out.named.insert(static_cast<long long>(i));
    for (size_t i = 0; i < pages.size(); ++i)
        if (colour_probe::paints_device_cmyk(pages[i])) out.cmyk.insert(static_cast<long long>(i));
    return out;
}

}  // namespace pagora::bridge
