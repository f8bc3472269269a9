// The module's font tables: the standard-14 aliases with MuPDF's vertical
// metrics, HTML families, styled faces and the CJK fallback names.
#include "pdfium_bridge/binding/binding.h"
#include "base14_advances/base14_advances.h"
#include "pdfium_bridge/fonts/standard_fonts.h"

namespace pagora::bridge {

namespace ft = pagora::bridge::fonts;

// Fills the module tables once at bind time. The font registry then reads them through bridge_attr
// on each call.
void bind_font_tables(nb::module_ &m) {
    nb::dict fonts, vertical;
    // Each alias keys both tables: its engine font name in `_STANDARD_FONTS` and (ascender,
    // descender) in `_STANDARD_VERTICAL`.
    for (const auto &f : base14::bands()) {
        std::string alias(f.alias);
        fonts[alias.c_str()] = std::string(f.name);
        vertical[alias.c_str()] = nb::make_tuple(f.ascender, f.descender);
    }
    m.attr("_STANDARD_FONTS") = fonts;
    m.attr("_STANDARD_VERTICAL") = vertical;

    nb::dict families;
    for (const auto &f : ft::kHtmlFamilies) families[f.family] = f.alias;
    m.attr("_HTML_FAMILIES") = families;

    nb::dict styled;
    for (const auto &row : ft::kStyledFaces)
        styled[row.alias] = nb::make_tuple(row.faces[0], row.faces[1], row.faces[2], row.faces[3]);
    m.attr("_STYLED_ALIASES") = styled;

    nb::set cjk;
    for (const char *name : ft::kCjkFontNames) cjk.add(nb::str(name));
    // Stored frozen so the set of CJK names cannot be changed through the module.
    m.attr("_CJK_FONTS") = nb::frozenset(cjk);
    nb::list candidates;
    for (const char *path : ft::kCjkFontCandidates) candidates.append(path);
    m.attr("_CJK_FONT_CANDIDATES") = nb::tuple(candidates);

    m.def(
        "_styled_alias",
        [](nb::handle alias, nb::handle bold, nb::handle italic) -> nb::object {
            // A non-str alias, or one with no styled face for that bold/italic combination, is
            // returned unchanged.
            if (!PyUnicode_Check(alias.ptr())) return nb::borrow(alias);
            const char *face =
                ft::styled_face(nb::cast<std::string>(alias), py::truthy(bold), py::truthy(italic));
            if (!face) return nb::borrow(alias);
            return nb::str(face);
        },
        nb::arg("alias"), nb::arg("bold"), nb::arg("italic"));

    // The base codes are united into every embedded standard subset, whatever codes a caller asked
    // for.
    nb::set codes;
    for (int c : ft::standard_base_codes()) codes.add(nb::int_(c));
    m.attr("_STANDARD_BASE_CODES") = nb::frozenset(codes);
}

}  // namespace pagora::bridge
