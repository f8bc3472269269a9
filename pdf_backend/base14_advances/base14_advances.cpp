#include "base14_advances/base14_advances.h"

namespace pagora::base14 {

namespace {
const std::array<Face, 12> kFaces = {{
#include "base14_advances/base14_table.inc"
}};
}  // namespace

const std::array<Face, 12> &faces() { return kFaces; }

const Face *find(std::string_view name) {
    for (auto &face : kFaces)
        if (face.name == name) return &face;
    return nullptr;
}

}  // namespace pagora::base14
