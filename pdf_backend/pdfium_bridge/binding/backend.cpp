// PDFiumBridge: opening documents (with the page-state pre-pass), new
// documents and the scratch document that hosts fonts for measuring.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/page/prepass.h"
#include "support/pdfium/document.h"

#include <cerrno>
#include <cstring>
#include <functional>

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

// The engine reads the bytes in place and keeps them alive with its document.
nb::object open_memory(std::shared_ptr<const std::string> data) {
    pd::Buffer buffer;
    buffer.data = data->data();
    buffer.size = data->size();
    buffer.owner = std::move(data);
    return nb::cast(EngineDocument{pd::Document::open_buffer(std::move(buffer))});
}

// A document over `source`; `bytes` (when given) are the same bytes as the
// engine reads them, which the document's qpdf view then shares.
nb::object make_document(nb::object native, nb::handle source,
                         std::shared_ptr<const std::string> bytes) {
    nb::object document = make_document(std::move(native), source);
    if (bytes) doc_of(document).state.share_source_bytes(std::move(bytes));
    return document;
}

// A document whose source is `bytes` (the pre-pass's or qpdf's), which the
// engine reads in place: the Python copy is made only if asked for.
nb::object make_document_of(nb::object native, std::shared_ptr<const std::string> bytes) {
    nb::object document = make_document(std::move(native), nb::none(), bytes);
    doc_of(document).lazy_source = std::move(bytes);
    return document;
}

// The document, told the pages the open found TJ arrays with odd items on.
nb::object with_prepass(nb::object document, const Prepass &prepass) {
    if (prepass.malformed_tj) doc_of(document).state.set_malformed_tj(prepass.malformed_tj);
    return document;
}

int engine_pages(nb::handle native) { return nb::cast<EngineDocument &>(native).doc->page_count(); }

// How messages name a source: the path as the caller gave it, or the bytes.
struct SourceName {
    nb::object path;  // the path text, or None for bytes
    size_t size = 0;

    std::string text() const {
        if (!path.is_none())
            return nb::cast<std::string>(
                nb::repr(nb::str(nb::module_::import_("os").attr("fsdecode")(path))));
        return "the document (" + std::to_string(size) + " bytes)";
    }
};

[[noreturn]] void raise_unopenable(const SourceName &name, const std::string &reason) {
    throw std::runtime_error("PDFium backend: cannot open " + name.text() + ": " + reason);
}

// An operating-system error of the fitting class (FileNotFoundError,
// IsADirectoryError, PermissionError, ...) that names the file.
[[noreturn]] void raise_os_error(int code, const SourceName &name) {
    nb::object error = nb::module_::import_("builtins")
                           .attr("OSError")(code,
                                            std::string("PDFium backend: cannot open the "
                                                        "document: ") +
                                                std::strerror(code),
                                            name.path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

std::string load_reason(const pd::LoadError &e) {
    switch (e.code) {
        case FPDF_ERR_PASSWORD:
            return "it is encrypted and needs a password; encrypted documents are not supported "
                   "yet";
        case FPDF_ERR_SECURITY: return "it uses a security scheme the engine does not support";
        case FPDF_ERR_FILE: return e.os_error ? std::strerror(e.os_error) : "it cannot be read";
        default: return "not a PDF file, or damaged beyond repair";
    }
}

// Damage qpdf's recovery may mend; a password or an unreadable file it may not.
bool repairable(const pd::LoadError &e) {
    return e.code != FPDF_ERR_PASSWORD && e.code != FPDF_ERR_SECURITY && e.code != FPDF_ERR_FILE;
}

// An engine document, and the bytes qpdf rebuilt it from when it is a
// reconstruction (they become the document's source).
struct Loaded {
    nb::object native;
    std::shared_ptr<const std::string> rebuilt;

    nb::object rebuilt_document() const { return make_document_of(native, rebuilt); }
};

// The document as qpdf reconstructs `bytes`, when the engine refused them
// (`refusal`) or read no page of them (`empty`, the engine's document).
// Raises when neither can read a page; an intact document whose page tree
// is empty stays `empty`.
Loaded load_reconstructed(std::shared_ptr<const std::string> bytes, const SourceName &name,
                          const pd::LoadError *refusal, nb::object empty = nb::object()) {
    long long qpdf_pages = -1;
    std::shared_ptr<const std::string> rebuilt;
    {
        nb::gil_scoped_release release;  // qpdf only
        rebuilt = reconstruct(std::move(bytes), &qpdf_pages);
    }
    if (rebuilt) {
        try {
            nb::object native = open_memory(rebuilt);
            if (engine_pages(native) > 0) return Loaded{native, std::move(rebuilt)};
        } catch (const pd::LoadError &) {}
    }
    if (refusal) raise_unopenable(name, load_reason(*refusal));
    if (qpdf_pages == 0 && empty.is_valid()) return Loaded{empty, nullptr};
    raise_unopenable(name, "no page of it can be read (damaged page tree)");
}

// The engine's document from `load`, mended by qpdf from `bytes` (asked
// for only then) when the engine refuses it or reads no page of it.
Loaded load_checked(const std::function<nb::object()> &load,
                    const std::function<std::shared_ptr<const std::string>()> &bytes,
                    const SourceName &name) {
    nb::object native;
    try {
        native = load();
    } catch (const pd::LoadError &e) {
        if (e.code == FPDF_ERR_FILE && e.os_error) raise_os_error(e.os_error, name);
        if (!repairable(e)) raise_unopenable(name, load_reason(e));
        return load_reconstructed(bytes(), name, &e);
    }
    if (engine_pages(native) > 0) return Loaded{native, nullptr};
    return load_reconstructed(bytes(), name, nullptr, native);
}

// The document over the pre-pass's rewrite of a source; `original` gives
// the source's own bytes when the engine needs qpdf's help. One copy of the
// rewrite serves the engine, its qpdf view, the path cache and the
// document's source.
nb::object open_prepared(const Prepass &prepass,
                         const std::function<std::shared_ptr<const std::string>()> &original,
                         const SourceName &name) {
    const auto &prepared = prepass.file;
    Loaded loaded = load_checked([&] { return open_memory(prepared); }, original, name);
    if (loaded.rebuilt) return loaded.rebuilt_document();
    return with_prepass(make_document_of(loaded.native, prepared), prepass);
}

nb::object prepare_page_states_py(nb::handle data) {
    auto rewritten = run_prepass(std::make_shared<const std::string>(bytes_of(data))).file;
    if (!rewritten) return nb::none();
    return nb::bytes(rewritten->data(), rewritten->size());
}

nb::object open_bytes(nb::handle data) {
    auto bytes = std::make_shared<const std::string>(bytes_of(data));
    SourceName name{nb::none(), bytes->size()};
    if (bytes->empty()) raise_unopenable(name, "it is empty");
    Prepass prepass;
    {
        nb::gil_scoped_release release;  // qpdf only: no engine call here
        prepass = run_prepass(bytes);
    }
    auto original = [&] { return bytes; };
    if (prepass.file) return open_prepared(prepass, original, name);
    Loaded loaded = load_checked([&] { return open_memory(bytes); }, original, name);
    if (loaded.rebuilt) return loaded.rebuilt_document();
    nb::object source =
        PyBytes_CheckExact(data.ptr()) ? nb::borrow(data) : nb::bytes(bytes->data(), bytes->size());
    return with_prepass(make_document(loaded.native, source, bytes), prepass);
}

// The pre-pass's answer for the file (its file nullptr when the file opens
// as it is). `path` is the file system's own encoding of `text`.
Prepass prebalanced_file(Bridge &b, nb::handle text, const std::string &path) {
    nb::module_ os = nb::module_::import_("os");
    nb::object st;
    try {
        st = os.attr("stat")(text);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError)) return Prepass{};
        throw;
    }
    PrepassCache::Key key{path, nb::cast<long long>(st.attr("st_mtime_ns")),
                          nb::cast<long long>(st.attr("st_size"))};
    if (!b.balanced) b.balanced = std::make_unique<PrepassCache>();
    if (auto hit = b.balanced->find(key)) return *hit;
    Prepass answer;
    try {
        auto bytes = std::make_shared<const std::string>(read_file(text));
        nb::gil_scoped_release release;
        answer = run_prepass(std::move(bytes));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        answer = Prepass{};
    }
    b.balanced->store(key, answer);
    return answer;
}

// A path that is no readable file fails before the engine sees it, with the
// operating system's own error class.
void check_file(nb::handle text, const SourceName &name) {
    nb::module_ os = nb::module_::import_("os");
    nb::object st;
    try {
        st = os.attr("stat")(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object code = e.value().attr("errno");
        raise_os_error(code.is_none() ? ENOENT : nb::cast<int>(code), name);
    }
    long long mode = nb::cast<long long>(st.attr("st_mode"));
    if (nb::cast<bool>(nb::module_::import_("stat").attr("S_ISDIR")(mode)))
        raise_os_error(EISDIR, name);
    if (nb::cast<long long>(st.attr("st_size")) == 0) raise_unopenable(name, "the file is empty");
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
    SourceName name{text};
    check_file(text, name);
    std::string path = native_path(text);
    Prepass prepass = prebalanced_file(b, text, path);
    // The file's bytes, read only when the engine needs qpdf's help.
    auto file_bytes = [&] { return std::make_shared<const std::string>(read_file(text)); };
    if (prepass.file) return open_prepared(prepass, file_bytes, name);
    Loaded loaded = load_checked(
        [&] { return nb::cast(EngineDocument{pd::Document::open_file(path)}); }, file_bytes, name);
    if (loaded.rebuilt) return loaded.rebuilt_document();
    return with_prepass(make_document(loaded.native, text), prepass);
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
        .def_prop_ro("_balanced_cache",
                     [](Bridge &b) -> nb::object {
                         if (!b.balanced) return nb::none();
                         nb::dict out;
                         for (auto &[k, v] : b.balanced->entries()) {
                             const std::string &path = std::get<0>(k);
                             nb::object text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(
                                 path.data(), static_cast<Py_ssize_t>(path.size())));
                             if (!text.is_valid()) throw nb::python_error();
                             nb::object key = nb::make_tuple(text, std::get<1>(k), std::get<2>(k));
                             const auto &file = v.file;
                             out[key] = file ? nb::object(nb::bytes(file->data(), file->size()))
                                             : nb::none();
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
            [](Bridge &b, nb::handle path) -> nb::object {
                nb::object text = nb::str(path);
                auto answer = prebalanced_file(b, text, native_path(text)).file;
                if (!answer) return nb::none();
                return nb::bytes(answer->data(), answer->size());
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
