// The engine layer as Python sees it: documents, pages, text pages, form
// environments and page-object handles, each a thin owner over the RAII
// classes of support/pdfium_engine.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "support/pdfium/document.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/vector.h>

#include <cstdint>

namespace pagora::bridge {

namespace {

// Exposes a native pointer to Python as a plain integer address, so a null handle reads as 0 and
// two wrappers of the same engine object compare equal.
nb::int_ handle_int(const void *p) { return nb::int_(reinterpret_cast<uintptr_t>(p)); }

// UTF-16LE bytes (with or without a terminator) to a Python string.
nb::str utf16_text(const std::vector<unsigned char> &buf, size_t bytes) {
    while (bytes >= 2 && buf[bytes - 1] == 0 && buf[bytes - 2] == 0) bytes -= 2;
    // Trailing zero code units are dropped two bytes at a time before decoding, so a 6-byte
    // terminated buffer holding "Hi" decodes as 4 bytes. A zero unit in the middle is kept.
    // Malformed input becomes replacement characters rather than raising.
    PyObject *s = PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(buf.data()),
                                        static_cast<Py_ssize_t>(bytes), "replace", nullptr);
    // A null result means Python has already set an error, which python_error carries across as a
    // C++ exception.
    if (!s) throw nb::python_error();
    // steal takes over the new reference the decoder returned, so it is released exactly once.
    return nb::steal<nb::str>(s);
}

nb::str meta_text(FPDF_DOCUMENT doc, const char *tag) {
    // Asked with a null buffer, the engine reports the byte length the value needs, terminator
    // included.
    unsigned long n = FPDF_GetMetaText(doc, tag, nullptr, 0);
    // Two bytes or fewer can hold at most the UTF-16 terminator, so an absent or empty entry
    // returns an empty string without a second engine call.
    if (n <= 2) return nb::str("");
    std::vector<unsigned char> buf(n);
    // The second call fills a buffer of exactly the reported size.
    FPDF_GetMetaText(doc, tag, buf.data(), n);
    return utf16_text(buf, n);
}

nb::dict metadata_dict(pd::Document &doc) {
    FPDF_DOCUMENT raw = doc.raw();
    nb::dict out;
    int version = 0;
    // The engine gives the version as one integer with the minor digit last, so 17 becomes "PDF
    // 1.7". When the engine reports no version, the value is just "PDF".
    out["format"] =
        FPDF_GetFileVersion(raw, &version)
            ? nb::str(("PDF " + std::to_string(version / 10) + "." + std::to_string(version % 10))
                          .c_str())
            : nb::str("PDF");
    // Each pair maps the key returned to Python to the info key read from the document.
    static const char *const kKeys[][2] = {{"title", "Title"},
                                           {"author", "Author"},
                                           {"subject", "Subject"},
                                           {"keywords", "Keywords"},
                                           {"creator", "Creator"},
                                           {"producer", "Producer"},
                                           {"creationDate", "CreationDate"},
                                           {"modDate", "ModDate"},
                                           {"trapped", "Trapped"}};
    // Every listed key is always present in the result. One the document lacks comes back as an
    // empty string.
    for (auto &k : kKeys) out[k[0]] = meta_text(raw, k[1]);
    // Encryption is always reported as None here.
    out["encryption"] = nb::none();
    return out;
}

}  // namespace

// Uses the same two-call pattern as meta_text. An index with no label yields an empty string.
nb::str page_label(pd::Document &doc, int index) {
    unsigned long n = FPDF_GetPageLabel(doc.raw(), index, nullptr, 0);
    if (n <= 2) return nb::str("");
    std::vector<unsigned char> buf(n);
    FPDF_GetPageLabel(doc.raw(), index, buf.data(), n);
    return utf16_text(buf, n);
}

void bind_engine(nb::module_ &m) {
    // Engine errors: use of a closed document reads like any other use of a
    // closed file.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            // Rethrowing is the way to inspect the stored exception. Anything other than a
            // ClosedError escapes this catch, and nanobind then offers it to its other
            // translators.
            std::rethrow_exception(p);
        } catch (const pd::ClosedError &e) {
            // ValueError matches what Python raises for I/O on a closed file. The engine's own
            // message follows the prefix.
            PyErr_SetString(PyExc_ValueError, (std::string("PDFium backend: ") + e.what()).c_str());
        }
    });

    // raw is the form handle's address as an int, for code that calls the engine directly.
    nb::class_<EngineFormEnv>(m, "PdfFormEnv").def_prop_ro("raw", [](EngineFormEnv &f) {
        return handle_int(f.handle);
    });

    nb::class_<EngineTextPage>(m, "PdfTextPage")
        .def_prop_ro("raw", [](EngineTextPage &t) { return handle_int(t.text->raw()); })
        .def("count_chars", [](EngineTextPage &t) { return FPDFText_CountChars(t.text->raw()); });

    // get_textpage opens a text page over the shared page object, and close acts on that shared
    // page.
    nb::class_<EnginePage>(m, "PdfPage")
        .def_prop_ro("raw", [](EnginePage &p) { return handle_int(p.page->raw()); })
        .def_prop_ro("index", [](EnginePage &p) { return p.page->index(); })
        .def("get_textpage",
             [](EnginePage &p) { return EngineTextPage{pd::TextPage::open(p.page)}; })
        .def("close", [](EnginePage &p) { p.page->close(); });

    nb::class_<EngineDocument>(m, "PdfDocument")
        .def_prop_ro("raw", [](EngineDocument &d) { return handle_int(d.doc->raw()); })
        .def("init_forms", [](EngineDocument &d) { d.doc->init_forms(); })
        .def_prop_ro("formenv",
                     [](EngineDocument &d) -> nb::object {
                         // A null form handle becomes None, so callers can test formenv instead of
                         // catching an error.
                         FPDF_FORMHANDLE form = d.doc->form();
                         if (!form) return nb::none();
                         return nb::cast(EngineFormEnv{form});
                     })
        .def("__len__", [](EngineDocument &d) { return d.doc->page_count(); })
        .def("__getitem__",
             [](EngineDocument &d, int index) {
                 int count = d.doc->page_count();
                 // Negative indices count from the end as in Python: with 5 pages, -1 loads page
                 // 4. Any other out-of-range value reaches load_page unchanged.
                 if (index < 0) index += count;
                 return EnginePage{d.doc->load_page(index)};
             })
        .def("get_metadata_dict", [](EngineDocument &d) { return metadata_dict(*d.doc); })
        .def("get_page_label", [](EngineDocument &d, int i) { return page_label(*d.doc, i); })
        .def(
            "new_page",
            [](EngineDocument &d, double w, double h) { return EnginePage{d.doc->new_page(w, h)}; },
            nb::arg("width"), nb::arg("height"))
        .def(
            "import_pages",
            [](EngineDocument &d, EngineDocument &src, const std::vector<int> &indices) {
                // The indices arrive as a C++ vector converted from any Python sequence of ints.
                d.doc->import_pages(*src.doc, indices);
            },
            nb::arg("source"), nb::arg("indices"))
        .def(
            "del_page", [](EngineDocument &d, int index) { d.doc->delete_page(index); },
            nb::arg("index"))
        .def(
            "new_rect",
            [](EngineDocument &d, float x, float y, float w, float h, nb::handle fill) {
                // A filled rectangle path belonging to no page yet.
                d.doc->raw();
                // If creation fails, this raises before a fill is applied, so nothing is left to
                // clean up.
                FPDF_PAGEOBJECT obj = FPDFPageObj_CreateNewRect(x, y, w, h);
                if (!obj)
                    throw std::runtime_error("PDFium backend: FPDFPageObj_CreateNewRect() failed.");
                if (!fill.is_none()) {
                    auto c = nb::cast<std::vector<int>>(fill);
                    // Only the number of components is checked. The object is destroyed before
                    // raising because nothing else owns it yet.
                    if (c.size() != 3) {
                        FPDFPageObj_Destroy(obj);
                        throw nb::value_error("fill needs three 0..255 components");
                    }
                    // Alpha is fixed at 255, so the fill is fully opaque.
                    FPDFPageObj_SetFillColor(obj, c[0], c[1], c[2], 255);
                    // Sets the alternate (even-odd) fill rule with stroking off. Without a fill
                    // argument, no draw mode is set at all.
                    FPDFPath_SetDrawMode(obj, FPDF_FILLMODE_ALTERNATE, 0);
                }
                // With no page, ObjectHandle's destructor destroys the object when the handle
                // goes, for as long as page stays unset.
                return ObjectHandle{obj, nullptr};
            },
            nb::arg("x"), nb::arg("y"), nb::arg("width"), nb::arg("height"),
            nb::arg("fill") = nb::none())
        .def("save_bytes",
             [](EngineDocument &d) {
                 // The saved file comes back as a std::string and is copied once more into the
                 // Python bytes object.
                 std::string data = d.doc->save();
                 return nb::bytes(data.data(), data.size());
             })
        .def("close", [](EngineDocument &d) { d.doc->close(); });

    // type is the engine's integer page-object type. get() raises first if the page's document has
    // closed or the handle was released.
    nb::class_<ObjectHandle>(m, "PdfObjectHandle")
        .def_prop_ro("raw", [](ObjectHandle &h) { return handle_int(h.get()); })
        .def_prop_ro("type", [](ObjectHandle &h) { return FPDFPageObj_GetType(h.get()); });

    nb::class_<WalkedObject>(m, "PdfPageObject")
        .def_rw("raw", &WalkedObject::raw)
        .def_rw("container", &WalkedObject::container)
        .def("get_matrix", [](WalkedObject &w) {
            // w.raw is the stored ObjectHandle, resolved through object_handle.
            FPDF_PAGEOBJECT h = object_handle(w.raw);
            FS_MATRIX fm{};
            // A failed read raises instead of returning the zero-initialised matrix.
            if (!FPDFPageObj_GetMatrix(h, &fm))
                throw std::runtime_error("PDFium backend: FPDFPageObj_GetMatrix() failed.");
            // Returns the six entries in a, b, c, d, e, f order, widened from float to double.
            return nb::make_tuple(double(fm.a), double(fm.b), double(fm.c), double(fm.d),
                                  double(fm.e), double(fm.f));
        });
}

}  // namespace pagora::bridge
