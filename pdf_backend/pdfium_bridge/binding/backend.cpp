// PDFiumBridge: opening documents (with the page-state pre-pass), new
// documents and the scratch document that hosts fonts for measuring.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/page/prepass.h"

namespace pagora::bridge {

namespace {

struct Bridge {
    nb::object scratch;
    nb::object font_lock;
    // Built-in fonts of the scratch document asked for by name alone while a
    // caller's program is registered under that name.
    nb::dict named;
    std::unique_ptr<PrepassCache> balanced;  // created by the first path open
};

nb::object module_attr(const char *name) {
    return nb::module_::import_("pdf_backend.pdfium_bridge").attr(name);
}

nb::object make_document(nb::object native, nb::handle source) {
    return module_attr("PDFiumDocument")(native, source);
}

nb::object open_memory(const std::string &data) {
    return nb::cast(
        EngineDocument{pd::Document::open_buffer(pd::Buffer::copy_of(data.data(), data.size()))});
}

nb::object prepare_page_states_py(nb::handle data) {
    auto rewritten = run_prepass(std::make_shared<std::string>(bytes_of(data))).rewritten;
    if (!rewritten) return nb::none();
    return nb::bytes(rewritten->data(), rewritten->size());
}

// The source the pre-pass opened, when the document keeps that source:
// its readers share it instead of parsing the file again.
void adopt_source(nb::handle document, std::unique_ptr<qpdf::Document> opened) {
    if (opened) doc_of(document).state.adopt_view(qpdf::SourceView::of_document(std::move(opened)));
}

nb::object open_bytes(nb::handle data) {
    auto bytes = std::make_shared<std::string>(bytes_of(data));
    Prepass prepass;
    {
        nb::gil_scoped_release release;  // qpdf only: no engine call here
        prepass = run_prepass(bytes);
    }
    if (prepass.rewritten) {
        const std::string &prepared = *prepass.rewritten;
        nb::object native = open_memory(prepared);
        return make_document(native, nb::bytes(prepared.data(), prepared.size()));
    }
    nb::object native = open_memory(*bytes);
    nb::object source =
        PyBytes_CheckExact(data.ptr()) ? nb::borrow(data) : nb::bytes(bytes->data(), bytes->size());
    nb::object document = make_document(native, source);
    adopt_source(document, std::move(prepass.opened));
    return document;
}

// The pre-passed file, or None when the file stays as it is; `opened` (when
// given) receives the source the pre-pass opened, if it ran now.
nb::object prebalanced_path(Bridge &b, const std::string &path,
                            std::unique_ptr<qpdf::Document> *opened = nullptr) {
    nb::module_ os = nb::module_::import_("os");
    nb::object st;
    try {
        st = os.attr("stat")(path);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError)) return nb::none();
        throw;
    }
    PrepassCache::Key key{path, nb::cast<long long>(st.attr("st_mtime_ns")),
                          nb::cast<long long>(st.attr("st_size"))};
    if (!b.balanced) b.balanced = std::make_unique<PrepassCache>();
    if (auto hit = b.balanced->find(key)) {
        if (!*hit) return nb::none();
        return nb::bytes((*hit)->data(), (*hit)->size());
    }
    std::optional<std::string> answer;
    try {
        auto bytes = std::make_shared<std::string>(read_file(nb::str(path.c_str())));
        nb::gil_scoped_release release;
        Prepass prepass = run_prepass(std::move(bytes));
        answer = std::move(prepass.rewritten);
        if (opened) *opened = std::move(prepass.opened);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        answer.reset();
    }
    b.balanced->store(key, answer);
    if (!answer) return nb::none();
    return nb::bytes(answer->data(), answer->size());
}

nb::object open_source(Bridge &b, nb::handle source, nb::handle password) {
    if (py::truthy(password))
        raise_not_ready("PdfBackend.open(password=...)",
                        "Encrypted documents are not supported yet.");
    if (nb::hasattr(source, "read")) {
        nb::object data = source.attr("read")();
        nb::object immutable = nb::module_::import_("builtins").attr("bytes")(data);
        return open_bytes(immutable);
    }
    if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()) ||
        PyMemoryView_Check(source.ptr())) {
        nb::object immutable = nb::module_::import_("builtins").attr("bytes")(source);
        return open_bytes(immutable);
    }
    nb::object text;
    if (PyUnicode_Check(source.ptr()))
        text = nb::borrow(source);
    else if (nb::hasattr(source, "__fspath__"))
        text = nb::str(nb::module_::import_("os").attr("fspath")(source));
    else
        text = nb::str(source);
    std::string path = nb::cast<std::string>(text);
    std::unique_ptr<qpdf::Document> opened;
    nb::object rewritten = prebalanced_path(b, path, &opened);
    if (!rewritten.is_none()) {
        nb::object native = open_memory(bytes_of(rewritten));
        return make_document(native, rewritten);
    }
    nb::object native = nb::cast(EngineDocument{pd::Document::open_file(path)});
    nb::object document = make_document(native, text);
    adopt_source(document, std::move(opened));
    return document;
}

nb::object scratch_document(Bridge &b) {
    if (b.scratch.is_none())
        b.scratch = make_document(nb::cast(EngineDocument{pd::Document::create()}), nb::none());
    return b.scratch;
}

// The scratch document is the whole process's: a program someone loaded
// under "helv" (or a CJK name) must not become what a later request by that
// name alone measures with.
nb::object scratch_font(Bridge &b, nb::handle doc, nb::handle name, nb::handle fontfile,
                        nb::handle fontbuffer) {
    if (fontfile.is_none() && fontbuffer.is_none() && PyUnicode_Check(name.ptr())) {
        bool builtin = PySequence_Contains(module_attr("_STANDARD_FONTS").ptr(), name.ptr()) == 1 ||
                       PySequence_Contains(module_attr("_CJK_FONTS").ptr(), name.ptr()) == 1;
        PyObject *cached =
            builtin ? PyDict_GetItemWithError(doc.attr("_fonts").ptr(), name.ptr()) : nullptr;
        if (PyErr_Occurred()) throw nb::python_error();
        if (cached &&
            !nb::handle(cached).attr("source").equal(nb::make_tuple(nb::none(), nb::none()))) {
            if (PyObject *hit = PyDict_GetItemWithError(b.named.ptr(), name.ptr()))
                return nb::borrow(hit);
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object font = resolve_font(doc, name, nb::none(), nb::none(), nb::none(), false);
            b.named[name] = font;
            return font;
        }
    }
    return doc.attr("_writable_font")(name, fontfile, fontbuffer);
}

}  // namespace

void bind_backend(nb::module_ &m) {
    nb::class_<Bridge>(m, "PDFiumBridge", nb::dynamic_attr())
        .def("__init__",
             [](Bridge *b) {
                 new (b) Bridge();
                 b->scratch = nb::none();
                 b->font_lock = nb::module_::import_("threading").attr("Lock")();
             })
        .def_prop_ro_static("name", [](nb::handle) { return "pdfium"; })
        .def_rw("_scratch", &Bridge::scratch)
        .def_ro("_font_lock", &Bridge::font_lock)
        .def_prop_ro(
            "_balanced_cache",
            [](Bridge &b) -> nb::object {
                if (!b.balanced) return nb::none();
                nb::dict out;
                for (auto &[k, v] : b.balanced->entries()) {
                    nb::object key = nb::make_tuple(std::get<0>(k), std::get<1>(k), std::get<2>(k));
                    out[key] = v ? nb::object(nb::bytes(v->data(), v->size())) : nb::none();
                }
                return out;
            })
        .def(
            "open",
            [](Bridge &b, nb::handle source, nb::handle password, nb::kwargs) {
                return open_source(b, source, password);
            },
            nb::arg("source"), nb::kw_only(), nb::arg("password").none() = nb::none(),
            nb::arg("kwargs"))
        .def("new",
             [](Bridge &) {
                 return make_document(nb::cast(EngineDocument{pd::Document::create()}), nb::none());
             })
        .def("_scratch_document", [](Bridge &b) { return scratch_document(b); })
        .def("close_scratch",
             [](Bridge &b) {
                 if (b.scratch.is_none()) return;
                 b.scratch.attr("close")();
                 b.scratch = nb::none();
                 b.named.clear();
             })
        .def(
            "_open_bytes", [](Bridge &, nb::handle data) { return open_bytes(data); },
            nb::arg("data"))
        .def(
            "_prepare_page_states",
            [](Bridge &, nb::handle data) { return prepare_page_states_py(data); }, nb::arg("data"))
        .def(
            "_prebalanced_path",
            [](Bridge &b, nb::handle path) {
                return prebalanced_path(b, nb::cast<std::string>(nb::str(path)));
            },
            nb::arg("path"))
        .def(
            "load_font",
            [](nb::handle self, nb::handle fontname, nb::handle fontfile, nb::handle fontbuffer) {
                Bridge &b = nb::cast<Bridge &>(self);
                nb::object lock = b.font_lock;
                lock.attr("acquire")();
                nb::object font;
                try {
                    nb::object doc = scratch_document(b);
                    nb::object name = py::truthy(fontname) ? nb::borrow(fontname) : nb::str("helv");
                    font = scratch_font(b, doc, name, fontfile, fontbuffer);
                } catch (...) {
                    lock.attr("release")();
                    throw;
                }
                lock.attr("release")();
                return module_attr("PDFiumFont")(font, self);
            },
            nb::arg("fontname").none() = nb::none(), nb::kw_only(),
            nb::arg("fontfile").none() = nb::none(), nb::arg("fontbuffer").none() = nb::none())
        .def(
            "measure_text",
            [](nb::handle self, nb::handle text, nb::handle fontname,
               nb::handle fontsize) -> nb::object {
                nb::object cjk =
                    nb::module_::import_("pdf_backend.pdfium_bridge").attr("_CJK_FONTS");
                if (!fontname.is_none() && PySequence_Contains(cjk.ptr(), fontname.ptr()) == 1) {
                    Py_ssize_t n = PyObject_Length(text.ptr());
                    if (n < 0) throw nb::python_error();
                    double size;
                    if (PyFloat_Check(fontsize.ptr()) || PyLong_Check(fontsize.ptr()) ||
                        nb::hasattr(fontsize, "__float__"))
                        size = to_float(fontsize);
                    else
                        throw nb::type_error("must be real number");
                    return nb::float_(double(n) * size);
                }
                nb::object font = self.attr("load_font")(fontname);
                return font.attr("text_length")(text, fontsize);
            },
            nb::arg("text"), nb::kw_only(), nb::arg("fontname").none() = "helv",
            nb::arg("fontsize").none() = 11.0);
}

}  // namespace pagora::bridge
