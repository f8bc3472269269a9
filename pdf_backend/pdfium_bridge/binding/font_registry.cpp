// A document's font registry (fonts by requested name, the embedded
// standard subsets) and PDFiumFont, the measuring font the backend hands
// out.
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "support/pdfium/edit.h"

#include <cmath>

namespace pagora::bridge {

namespace ft = pagora::bridge::fonts;

namespace {

// Renders any Python value as its repr so the error messages can quote names and paths exactly as
// Python shows them.
std::string repr_of(nb::handle v) { return nb::cast<std::string>(nb::repr(v)); }

// Tests membership with Python's `in`, so dicts, sets and frozensets are all checked by key. A
// lookup that raises, such as an unhashable key, propagates as a Python error instead of counting
// as absent.
bool contains(nb::handle container, nb::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Tells a missing key, returned as None, from a failed lookup, which is raised. A key stored with
// the value None also comes back as None. The hit is a borrowed reference, so it is borrowed again
// to own one.
nb::object dict_get(nb::handle dict, nb::handle key) {
    PyObject *hit = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(hit);
}

// Builds the `_WritableFont` record every path of the registry returns. cmap and widths start as
// None, and index stays 0 until resolve_font registers the record.
nb::object make_record(nb::handle handle, nb::handle name, ft::VMetrics v,
                       std::shared_ptr<const ft::FontTables> tables, nb::handle data,
                       nb::handle source, nb::handle cover) {
    WritableFont f;
    f.handle = nb::borrow(handle);
    f.fontname = nb::borrow(name);
    f.ascender = v.ascender;
    f.descender = v.descender;
    f.data = nb::borrow(data);
    f.source = nb::borrow(source);
    f.cover = nb::borrow(cover);
    f.tables = std::move(tables);
    f.cmap = nb::none();
    f.widths = nb::none();
    return nb::cast(std::move(f));
}

// Vertical metrics come from the module's `_STANDARD_VERTICAL` row for a base-14 alias. Any other
// name misses that table and is measured from the engine font.
ft::VMetrics vertical_of(nb::handle alias, FPDF_FONT font) {
    nb::object row = dict_get(bridge_attr("_STANDARD_VERTICAL"), alias);
    if (!row.is_none()) return {to_float(row[0]), to_float(row[1])};
    return ft::font_vertical(font);
}

std::shared_ptr<pd::Document> engine_doc(nb::handle document) {
    return doc_of(document).engine->doc;
}

// Loads a program into the document's engine. A None handle, meaning the engine refused it,
// becomes a ValueError naming the requested font.
nb::object load_program(nb::handle document, nb::handle program, nb::handle name) {
    nb::object h = load_font_program(engine_doc(document), bytes_of(program));
    if (h.is_none())
        throw nb::value_error(
            ("PDFium backend: PDFium cannot embed the font program for " + repr_of(name) +
             ". It accepts TrueType and CFF outlines (no TTC collections); convert or subset "
             "the font first.")
                .c_str());
    return h;
}

// Advances rounded to thousandths of the em, as the standard widths are.
std::shared_ptr<const ft::FontTables> rounded(const ft::FontTables &t) {
    // Rounds a copy, so the shared tables other fonts may hold stay untouched. Example: 0.55555 →
    // 555.55 → 556 → 0.556.
    auto out = std::make_shared<ft::FontTables>(t);
    for (double &w : out->widths) w = std::nearbyint(w * 1000.0) / 1000.0;
    for (auto &[g, w] : out->sparse) w = std::nearbyint(w * 1000.0) / 1000.0;
    return out;
}

// Python's sorted over a dict yields its keys in order, which gives the alias names listed in the
// error text.
nb::object sorted_list(nb::handle items) {
    return nb::module_::import_("builtins").attr("sorted")(items);
}

}  // namespace

// Where a request's program comes from: (program, None) or (None, the
// engine's standard font name).
nb::object font_source(nb::handle name, nb::handle fontfile, nb::handle fontbuffer) {
    // A buffer wins over a file and a name, and is copied into immutable bytes so later changes to
    // the caller's buffer cannot alter it.
    if (!fontbuffer.is_none())
        return nb::make_tuple(nb::module_::import_("builtins").attr("bytes")(fontbuffer),
                              nb::none());
    // An empty or falsy fontfile, such as "", falls through to the name lookup instead of being
    // read.
    if (!fontfile.is_none() && py::truthy(fontfile)) {
        try {
            return nb::make_tuple(read_file_bytes(fontfile), nb::none());
        } catch (nb::python_error &e) {
            // Only an OSError from reading is reworded. Its ValueError keeps the OSError as its
            // cause (SetCause takes the reference, hence release), and anything else is re-raised
            // as it is.
            if (!e.matches(PyExc_OSError)) throw;
            std::string text = "PDFium backend: cannot read the font file " + repr_of(fontfile) +
                               ": " + nb::cast<std::string>(nb::str(e.value()));
            nb::object raised = nb::handle(PyExc_ValueError)(nb::str(text.c_str()));
            PyException_SetCause(raised.ptr(), nb::borrow(e.value()).release().ptr());
            PyErr_SetObject(PyExc_ValueError, raised.ptr());
            throw nb::python_error();
        }
    }
    nb::object standard = bridge_attr("_STANDARD_FONTS");
    // Non-str names skip both table lookups. Standard aliases are checked before CJK names, so a
    // name in both tables resolves as standard.
    if (PyUnicode_Check(name.ptr()) && contains(standard, name))
        return nb::make_tuple(nb::none(), standard[name]);
    nb::object cjk = bridge_attr("_CJK_FONTS");
    if (PyUnicode_Check(name.ptr()) && contains(cjk, name)) {
        nb::object path = bridge_attr("_cjk_font_path")();
        // None from `_cjk_font_path` means no CJK program was found on the machine, so the error
        // lists the candidate paths that were tried.
        if (path.is_none()) {
            nb::object listed = nb::list(bridge_attr("_CJK_FONT_CANDIDATES"));
            throw nb::value_error(
                ("PDFium backend: " + repr_of(name) +
                 " is one of MuPDF's built-in CJK fonts; PDFium has none, so the font program "
                 "must be available. Looked for: " +
                 repr_of(listed) + ". Install Droid Sans Fallback or pass fontfile=/fontbuffer=.")
                    .c_str());
        }
        return nb::make_tuple(read_file_bytes(path), nb::none());
    }
    // Reached for any name that is neither an alias nor a CJK name when no file or buffer was
    // given.
    throw nb::value_error(("PDFium backend: unknown font " + repr_of(name) +
                           ". Use a base-14 alias (" + repr_of(sorted_list(standard)) +
                           "), a built-in CJK name (" + repr_of(sorted_list(cjk)) +
                           "), or pass fontfile=/fontbuffer=.")
                              .c_str());
}

namespace {

// The fallback line, once per alias and document.
void warn_once(PyDocument &d, nb::handle alias, const std::string &error) {
    // The alias is recorded before printing, so every later failure for the same alias in this
    // document stays silent.
    nb::set warned = nb::borrow<nb::set>(d.html_font_warned);
    if (contains(warned, alias)) return;
    warned.add(alias);
    print_line("[pdfium] 标准字体 " + nb::cast<std::string>(nb::str(alias)) +
               " 无法嵌入，回退到 PDFium 标准字体：" + error);
}

}  // namespace

// Builds an embedded subset of a base-14 program, caches it per alias in `html_fonts` as (font,
// cover), and returns None when embedding fails.
nb::object embedded_standard_font(nb::handle document, nb::handle alias, nb::handle codes) {
    PyDocument &d = doc_of(document);
    try {
        nb::object entry = bridge_attr("_standard_program")(alias);
        nb::object covered = entry[1];
        nb::object base = bridge_attr("_STANDARD_BASE_CODES");
        // Requested codes plus the base codes, limited to what the program covers. Example: codes
        // {65, 9999}, base {32}, covered holding 32 and 65 → wanted {32, 65}, so 9999 is dropped.
        nb::object wanted = (nb::frozenset(codes) | base) & covered;
        nb::object cached = dict_get(d.html_fonts, alias);
        if (!cached.is_none() && py::truthy(wanted.attr("issubset")(cached[1]))) return cached[0];
        // On a miss the new cover is the union with the cached one, so a rebuilt subset still
        // holds every code served before. The cover only grows.
        nb::object cover = cached.is_none() ? wanted : nb::object(wanted | cached[1]);
        cover = nb::frozenset(cover);
        nb::object subset = bridge_attr("_standard_subset")(alias, cover);
        nb::object handle = load_program(document, subset, alias);
        auto tables = rounded(*program_tables(subset));
        ft::VMetrics v = vertical_of(alias, nb::cast<FontHandle &>(handle).get());
        nb::object font = make_record(handle, alias, v, std::move(tables), subset,
                                      nb::make_tuple("standard", alias), cover);
        // Replaces the cached entry. Records handed out earlier keep their own smaller subset.
        d.html_fonts[alias] = nb::make_tuple(font, cover);
        return font;
    } catch (nb::python_error &e) {
        // Only Exception subclasses fall back to the warning. Errors such as KeyboardInterrupt
        // still propagate. The None returned after the warning sends resolve_font to the engine's
        // standard font.
        if (!e.matches(PyExc_Exception)) throw;
        warn_once(d, alias, nb::cast<std::string>(nb::str(e.value())));
    } catch (const std::exception &e) {
        warn_once(d, alias, e.what());
    }
    return nb::none();
}

nb::object resolve_font(nb::handle document, nb::handle fontname, nb::handle fontfile,
                        nb::handle fontbuffer, nb::handle codes, bool register_it) {
    PyDocument &d = doc_of(document);
    // A falsy fontname, None or "", resolves as "helv".
    nb::object name = py::truthy(fontname) ? nb::object(nb::str(fontname)) : nb::str("helv");
    nb::object digest = nb::none();
    if (!fontbuffer.is_none())
        digest = nb::module_::import_("hashlib").attr("sha1")(fontbuffer).attr("hexdigest")();
    // The key identifies the request by its file and by the SHA-1 of its buffer. It is compared
    // against a cached record's source.
    nb::object key = nb::make_tuple(fontfile, digest);

    if (register_it) {
        nb::object cached = dict_get(d.fonts, name);
        if (!cached.is_none()) {
            WritableFont &c = nb::cast<WritableFont &>(cached);
            // A name-only request matches any cached record under that name. A file or buffer
            // request must match the cached source key.
            bool same_request = (fontfile.is_none() && fontbuffer.is_none()) || c.source.equal(key);
            // With codes, only a record holding a program qualifies: either a full program (cover
            // None) or a subset whose cover holds every code. Engine standard fonts have no data,
            // so a codes request retries embedding.
            bool covers =
                codes.is_none() ||
                (!c.data.is_none() &&
                 (c.cover.is_none() || py::truthy(nb::frozenset(codes).attr("issubset")(c.cover))));
            if (same_request && covers) return cached;
        }
    }

    nb::object found = font_source(name, fontfile, fontbuffer);
    nb::object program = found[0], standard = found[1];
    nb::object font;
    // Embedding is tried only for a standard name with a non-empty set of codes.
    if (!standard.is_none() && !codes.is_none() && py::truthy(codes))
        font = embedded_standard_font(document, name, nb::frozenset(codes));
    // A default-constructed object is invalid, which is the case when embedding was not tried.
    if ((!font.is_valid() || font.is_none()) && !standard.is_none()) {
        std::string std_name = nb::cast<std::string>(standard);
        FPDF_FONT handle = FPDFText_LoadStandardFont(d.doc().raw(), std_name.c_str());
        if (!handle)
            throw nb::value_error(("PDFium backend: PDFium cannot load the standard font " +
                                   repr_of(standard) + " (requested as " + repr_of(name) + ").")
                                      .c_str());
        auto doc = engine_doc(document);
        // The engine font is closed when the document closes. The handle is marked guarded so it
        // refuses use after that.
        doc->on_close([handle] { FPDFFont_Close(handle); });
        nb::object h = nb::cast(FontHandle{handle, doc, true});
        font =
            make_record(h, name, vertical_of(name, handle), nullptr, nb::none(), key, nb::none());
    } else if (!font.is_valid() || font.is_none()) {
        nb::object handle = load_program(document, program, name);
        ft::VMetrics v = ft::font_vertical(nb::cast<FontHandle &>(handle).get());
        // The program is the buffer itself when one was given.
        auto tables = program_tables(
            program, digest.is_none() ? std::string() : nb::cast<std::string>(digest));
        font = make_record(handle, name, v, std::move(tables), program, key, nb::none());
    }
    if (register_it) {
        // The index is the registry's size before insertion. Example: two fonts registered → index
        // 2.
        nb::cast<WritableFont &>(font).index = static_cast<long long>(nb::len(d.fonts));
        d.fonts[name] = font;
    }
    return font;
}

namespace {

struct MeasureFont {
    nb::object font;
    nb::object owner;
};

// Returns the record's program. A standard alias without data gets a subset covering every code
// its program covers. Otherwise the not-ready error is raised with its own type.
nb::object font_buffer(nb::handle font) {
    nb::object data = font.attr("data");
    if (!data.is_none()) return data;
    nb::object name = font.attr("fontname");
    if (PyUnicode_Check(name.ptr()) && contains(bridge_attr("_STANDARD_FONTS"), name)) {
        nb::object codes = bridge_attr("_standard_program")(name)[1];
        return bridge_attr("_standard_subset")(name, codes);
    }
    nb::object error =
        not_ready(nb::str("Font.buffer"),
                  nb::str((repr_of(name) +
                           " has no font program: it was registered without a file or a buffer.")
                              .c_str()));
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

}  // namespace

void bind_font_registry(nb::module_ &m, nb::class_<PyDocument> &cls) {
    cls.def(
           "_writable_font",
           [](nb::handle self, nb::handle fontname, nb::handle fontfile, nb::handle fontbuffer,
              nb::handle codes) {
               // The method form always registers its answer in the document's registry.
               return resolve_font(self, fontname, fontfile, fontbuffer, codes, true);
           },
           nb::arg("fontname").none() = "helv", nb::arg("fontfile").none() = nb::none(),
           nb::arg("fontbuffer").none() = nb::none(), nb::kw_only(),
           nb::arg("codes").none() = nb::none())
        .def(
            "_font_source",
            [](nb::handle, nb::handle name, nb::handle fontfile, nb::handle fontbuffer) {
                // The document argument is ignored; the source depends only on the request.
                return font_source(name, fontfile, fontbuffer);
            },
            nb::arg("name").none(), nb::arg("fontfile").none(), nb::arg("fontbuffer").none())
        .def("_embedded_standard_font", &embedded_standard_font, nb::arg("alias"),
             nb::arg("codes"));

    // dynamic_attr lets callers set further attributes on a PDFiumFont. The class itself reads
    // only the wrapped font record.
    nb::class_<MeasureFont>(m, "PDFiumFont", nb::dynamic_attr())
        .def(
            "__init__",
            [](MeasureFont *f, nb::handle font, nb::handle owner) {
                // nanobind hands over uninitialised storage, so the object is constructed in
                // place.
                new (f) MeasureFont{nb::borrow(font), nb::borrow(owner)};
            },
            nb::arg("font").none(), nb::arg("owner").none() = nb::none())
        .def_rw("_font", &MeasureFont::font, nb::arg("value").none())
        .def_rw("_owner", &MeasureFont::owner, nb::arg("value").none())
        .def_prop_ro("native", [](MeasureFont &f) { return f.font.attr("handle"); })
        .def_prop_ro("name", [](MeasureFont &f) { return f.font.attr("fontname"); })
        .def_prop_ro("buffer", [](MeasureFont &f) { return font_buffer(f.font); })
        .def_prop_ro("ascender", [](MeasureFont &f) { return f.font.attr("ascender"); })
        .def_prop_ro("descender", [](MeasureFont &f) { return f.font.attr("descender"); })
        .def(
            "text_length",
            [](MeasureFont &f, nb::handle text, nb::handle fontsize) -> nb::object {
                // A writable record is measured in C++ from its characters and the float size. Any
                // other font object answers through its own text_length.
                if (nb::isinstance<WritableFont>(f.font))
                    return nb::float_(nb::cast<WritableFont &>(f.font).advance(text_of(text),
                                                                               to_float(fontsize)));
                return f.font.attr("text_length")(text, fontsize);
            },
            nb::arg("text"), nb::arg("fontsize") = 1.0)
        .def("__repr__",
             [](MeasureFont &f) { return "PDFiumFont(" + repr_of(f.font.attr("fontname")) + ")"; });
}

}  // namespace pagora::bridge
