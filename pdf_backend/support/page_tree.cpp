#include "support/page_tree.h"

#include <algorithm>
#include <vector>

namespace pagora::qpdf {

Object inherited_attribute(Object page, const std::string &key) {
    // Indirect nodes already visited; a direct node cannot start a loop.
    std::vector<QPDFObjGen> seen;
    Object node = page;
    for (int depth = 0; depth < kMaxPageTreeDepth && node.isDictionary(); ++depth) {
        Object value = node.getKey(key);
        if (!value.isNull()) return value;
        if (node.isIndirect()) {
            if (std::find(seen.begin(), seen.end(), node.getObjGen()) != seen.end()) break;
            seen.push_back(node.getObjGen());
        }
        node = node.getKey("/Parent");
    }
    return Object::newNull();
}

Object inherited_resources(Object page) {
    Object resources = inherited_attribute(page, "/Resources");
    return resources.isDictionary() ? resources : Object::newNull();
}

}  // namespace pagora::qpdf
