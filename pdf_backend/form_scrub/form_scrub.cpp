#include "form_scrub/form_scrub.h"

namespace pagora::form_scrub {

GraphicsDepth graphics_depth(const qpdf::Instructions &instructions) {
    GraphicsDepth depth;
    for (auto &instruction : instructions) {
        if (instruction.op == "q") {
            ++depth.net;
        } else if (instruction.op == "Q") {
            --depth.net;
            if (depth.net < depth.lowest) depth.lowest = depth.net;
        }
    }
    return depth;
}

GraphicsDepth graphics_depth(Object page) {
    Object contents = qpdf::get(page, "/Contents");
    if (contents.isNull()) return {};
    QPDF *owner = page.getOwningQPDF();
    if (!owner) throw qpdf::ContentError("page belongs to no document");
    auto instructions = qpdf::parse_contents(*owner, contents);
    if (!instructions) throw qpdf::ContentError("page content cannot be parsed");
    return graphics_depth(*instructions);
}

}  // namespace pagora::form_scrub
