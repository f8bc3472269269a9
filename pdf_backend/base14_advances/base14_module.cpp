// pdf_backend.base14_advances: the constant STANDARD_14, a dict from face name
// to (ascent, descent, {code: advance}), built once at import.
#include "base14_advances/base14_advances.h"
#include "support/pymodule.h"

namespace nb = nanobind;

PAGORA_MODULE(base14_advances, "base14_advances", m) {
    nb::dict table;
    for (auto &face : pagora::base14::faces()) {
        nb::dict advances;
        for (int code = 32; code <= 255; ++code)
            if (auto w = face.advance(code)) advances[nb::int_(code)] = nb::int_(*w);
        table[nb::str(face.name.data(), face.name.size())] =
            nb::make_tuple(face.ascent, face.descent, advances);
    }
    m.attr("STANDARD_14") = table;
}
