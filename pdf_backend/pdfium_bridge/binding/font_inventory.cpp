// The page font inventory (get_fonts) and the document's font ids with
// their programs (extract_font).
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/fonts/document_fonts.h"
#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include <unordered_map>

namespace pagora::bridge {

namespace ft = pagora::bridge::fonts;

namespace {

// Gives each (name, embedded) pair one id per document. A pair seen before gets its existing id,
// even if the program differs. A new pair is numbered one past the count of stored programs, so
// ids run 1, 2, 3 in order of first registration.
nb::object register_font(PyDocument &d, nb::handle name, nb::handle embedded, nb::handle program) {
    // embedded is normalised with Python truthiness, so 1 and True produce the same key.
    nb::object key = nb::make_tuple(name, nb::bool_(py::truthy(embedded)));
    // Borrowed lookup that does not swallow errors: a null result means either a missing key or a
    // raised error, and the next lines tell them apart.
    PyObject *known = PyDict_GetItemWithError(d.font_ids.ptr(), key.ptr());
    if (known) return nb::borrow(known);
    if (PyErr_Occurred()) throw nb::python_error();
    // With two programs already stored, the next id is 3.
    nb::int_ number(static_cast<long long>(nb::len(d.font_programs)) + 1);
    std::string bytes = bytes_of(program);
    d.font_ids[key] = number;
    // MuPDF labels a CID-keyed bare CFF "cid".
    const char *ext = ft::is_cid_keyed_cff(bytes) ? "cid" : ft::font_ext(bytes);
    // The stored record is (name, extension, empty string, program). extract_font returns this
    // tuple as is.
    d.font_programs[number] = nb::make_tuple(name, ext, "", program);
    return number;
}

// Font names are bytes in the document; MuPDF reads each byte as one
// character (a UTF-8 or GBK name comes out as its bytes).
nb::str font_name(const std::string &bytes) {
    // Every byte maps to the code point of the same value, so decoding cannot fail on content. A
    // failure here can only come from Python itself.
    PyObject *s = PyUnicode_DecodeLatin1(bytes.data(), Py_ssize_t(bytes.size()), nullptr);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// The engine reports base names without their subset tags; the inventory
// names fonts as the document does, so the name comes from the font's
// dictionary where one matches.
class DictionaryNames {
public:
    // Without an open engine document or a source view, the object stays empty and name() returns
    // engine names unchanged.
    explicit DictionaryNames(PyPage &p) : page_(static_cast<int>(p.number)) {
        PyDocument *d = p.document();
        if (d && d->engine && d->engine->doc) view_ = source_view(*d);
        if (!view_) return;
        // The view's lock is held while the document's shared font record is checked or replaced.
        auto guard = view_->lock();
        // The document keeps one DocumentFonts. It is rebuilt only when missing or built over a
        // different view, so a document's pages share one catalog and its matches.
        if (!d->text_fonts || !d->text_fonts->reads(view_.get()))
            d->text_fonts = std::make_shared<ft::DocumentFonts>(
                view_, std::make_unique<ft::FontCatalog>(view_));
        fonts_ = d->text_fonts;
    }

    // Falls back to the engine's name in four cases: there is no font record, the name is empty,
    // no dictionary matched (a negative id), or the matched record has no base font.
    std::string name(FPDF_FONT font, const std::string &engine_name, bool embedded) {
        if (!fonts_ || engine_name.empty()) return engine_name;
        auto guard = view_->lock();
        // The lambda describes the engine font for matching against the catalog in the context of
        // this page. Program bytes and size are wrapped in further lambdas, so they are read only
        // if the matcher calls them.
        int id = fonts_->record_of(font, engine_name, false, [&] {
            ft::EngineFont engine;
            engine.name = engine_name;
            engine.embedded = embedded;
            engine.program = [font] { return ft::embedded_font_bytes(font); };
            engine.program_size = [font] { return ft::embedded_font_size(font); };
            // Vertical metrics from the engine take part in the match alongside name and
            // embedding.
            ft::VMetrics vertical = ft::font_vertical(font);
            engine.ascent = vertical.ascender;
            engine.descent = vertical.descender;
            return ft::match_font(fonts_->catalog(), page_, engine);
        });
        if (id < 0) return engine_name;
        const std::string &base = fonts_->catalog().brief(id).base_font;
        return base.empty() ? engine_name : base;
    }

private:
    int page_;
    std::shared_ptr<qpdf::SourceView> view_;
    std::shared_ptr<ft::DocumentFonts> fonts_;
};

nb::object font_entries(PyPage &p, nb::handle known) {
    // A page builds its list once. Later calls return the cached list whatever known they pass.
    if (p.fonts.is_valid() && !p.fonts.is_none()) return p.fonts;
    nb::object tp = text_page(p);
    // tp stays referenced for the whole loop, which keeps the text page behind this raw handle
    // alive.
    FPDF_TEXTPAGE text = nb::cast<EngineTextPage &>(tp).text->raw();
    nb::list out;
    nb::set seen;
    struct Seen {
        std::string name;
        bool embedded;
    };
    // Name and embedded flag are resolved once per engine font, since one font serves many
    // characters and resolution may search the catalog.
    std::unordered_map<FPDF_FONT, Seen> fonts;
    DictionaryNames names(p);
    int count = FPDFText_CountChars(text);
    // Characters are walked in order, so entries appear in the order of each font's first drawn
    // character.
    for (int i = 0; i < count; ++i) {
        FPDF_PAGEOBJECT obj = FPDFText_GetTextObject(text, i);
        // Characters with no text object, or objects with no font, are skipped.
        if (!obj) continue;
        FPDF_FONT font = FPDFTextObj_GetFont(obj);
        if (!font) continue;
        auto it = fonts.find(font);
        if (it == fonts.end()) {
            bool embedded = ft::is_embedded(font);
            std::string name = names.name(font, ft::base_font_name_bytes(font), embedded);
            it = fonts.emplace(font, Seen{std::move(name), embedded}).first;
        }
        // A font that resolves to an empty name is left out of the inventory.
        if (it->second.name.empty()) continue;
        nb::str name = font_name(it->second.name);
        nb::object pair = nb::make_tuple(name, nb::bool_(it->second.embedded));
        // Two engine fonts that resolve to the same name and embedded flag produce one entry.
        if (PySet_Contains(seen.ptr(), pair.ptr()) == 1) continue;
        seen.add(pair);
        nb::bytes program("", 0);
        // Program bytes are read only for embedded fonts whose pair is not in known; all others
        // carry empty bytes. PySequence_Contains returns -1 on error, which the next line turns
        // into an exception.
        if (it->second.embedded && PySequence_Contains(known.ptr(), pair.ptr()) != 1) {
            if (PyErr_Occurred()) throw nb::python_error();
            std::string data = ft::embedded_font_bytes(font);
            program = nb::bytes(data.data(), data.size());
        }
        out.append(nb::make_tuple(name, nb::bool_(it->second.embedded), program));
    }
    // The list is cached on the page, which keeps it from being rebuilt.
    p.fonts = out;
    return out;
}

}  // namespace

void bind_font_inventory_document(nb::class_<PyDocument> &cls) {
    cls.def(
           "_register_font",
           [](PyDocument &d, nb::handle name, nb::handle embedded, nb::handle program) {
               return register_font(d, name, embedded, program);
           },
           nb::arg("name"), nb::arg("embedded"), nb::arg("program"))
        .def("_registered_fonts",
             [](PyDocument &d) {
                 nb::set out;
                 // The result is the set of (name, embedded) pairs registered so far.
                 for (nb::handle key : nb::borrow<nb::dict>(d.font_ids).keys()) out.add(key);
                 return out;
             })
        .def(
            "extract_font",
            [](PyDocument &d, nb::handle xref) -> nb::object {
                nb::object number;
                try {
                    // Converts with Python's int(), so 3, "3" and 3.0 all look up id 3. None or
                    // "x" raise TypeError or ValueError, and these are reported with a message
                    // that points at get_fonts().
                    number = nb::handle((PyObject *)&PyLong_Type)(xref);
                } catch (nb::python_error &e) {
                    // Errors other than those two propagate unchanged.
                    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                    std::string text =
                        "PDFium backend: extract_font() takes the id get_fonts() returns, not " +
                        nb::cast<std::string>(nb::repr(xref));
                    throw nb::value_error(text.c_str());
                }
                // A missing id falls through to a ValueError. Ids start at 1, so 0 or a negative
                // number is never found.
                PyObject *record = PyDict_GetItemWithError(d.font_programs.ptr(), number.ptr());
                if (record) return nb::borrow(record);
                if (PyErr_Occurred()) throw nb::python_error();
                std::string text = "PDFium backend: font id " +
                                   nb::cast<std::string>(nb::str(number)) +
                                   " is not one this document reported; get_fonts() ids come "
                                   "from the pages that draw them.";
                throw nb::value_error(text.c_str());
            },
            nb::arg("xref").none());
}

void bind_font_inventory_page(nb::class_<PyPage> &cls) {
    cls.def(
           "_font_entries", [](PyPage &p, nb::handle known) { return font_entries(p, known); },
           nb::arg("known") = nb::frozenset())
        .def(
            "get_fonts",
            [](PyPage &p, nb::handle full) {
                PyDocument *d = p.document();
                // Pairs already registered are passed as known, so programs the document already
                // holds are not read again.
                nb::object known = nb::frozenset();
                if (d) {
                    nb::object registered = nb::set();
                    for (nb::handle key : nb::borrow<nb::dict>(d->font_ids).keys())
                        registered.attr("add")(key);
                    known = nb::frozenset(registered);
                }
                nb::object entries = font_entries(p, known);
                bool whole = py::truthy(full);
                nb::list out;
                long long n = 0;
                for (nb::handle entry : entries) {
                    nb::object name = entry[0];
                    // Without a document, ids are -1, -2 and so on within this one call, which
                    // keeps them apart from registered ids, which are positive.
                    nb::object id = d ? register_font(*d, name, entry[1], entry[2])
                                      : nb::object(nb::int_(-(++n)));
                    // The short name is the part after the last '+', lowercased:
                    // "ABCDEF+Arial-Bold" gives "arial-bold". A name without '+' is only
                    // lowercased.
                    nb::object parts = name.attr("split")("+");
                    nb::object short_name = parts[nb::len(parts) - 1].attr("lower")();
                    // full adds a fixed "Type0" and "Identity-H" to each entry. The second field
                    // is always 0.
                    if (whole)
                        out.append(
                            nb::make_tuple(id, 0, short_name, name, name, "Type0", "Identity-H"));
                    else
                        out.append(nb::make_tuple(id, 0, short_name, name, name));
                }
                return out;
            },
            nb::arg("full") = false);
}

}  // namespace pagora::bridge
