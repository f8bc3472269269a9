// PDFiumDocument's save and tobytes: the engine's serialisation, then the
// byte-level stages of save/pipeline.h, then the information entries.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/page/file_write.h"
#include "pdfium_bridge/redact/residual.h"
#include "pdfium_bridge/save/pipeline.h"

#include <filesystem>
#include <fstream>

namespace pagora::bridge {

namespace {

nb::bytes py_bytes(const std::string &s) { return nb::bytes(s.data(), s.size()); }

// Builds the save stages: diagnostic lines go to print_line, and the residual check reads the
// document's inserted runs through a raw pointer to its state, so the stages must not be kept past
// the document's lifetime.
save::Stages stages_of(PyDocument &d) {
    save::Stages stages;
    stages.sink = [](const std::string &line) { print_line(line); };
    const DocumentState *state = &d.state;
    stages.residual = [state](const std::string &data,
                              const std::map<PageIndex, std::vector<RedactBox>> &pages,
                              const PageSet &skip, const save::Walks &walks) {
        // By the rule the form rewrite erased with, or every glyph it rightly
        // kept in a rectangle would be taken out by the retry.
        return redact::residual_glyphs(data, pages, skip, state->inserted_runs, true, &walks);
    };
    return stages;
}

// Gathers the stream redaction rectangles per page, skipping pages whose list is empty, and after
// the save counts the glyphs still inside them. A failure in the count prints one line and
// returns; a non-zero count prints one line naming the pages one-based, so rectangles on pages 0
// and 3 are listed as "[1, 4]".
void report_residual_pages(PyDocument &d, const std::string &data, const save::Walks &walks) {
    std::map<PageIndex, std::vector<RedactBox>> pages;
    for (auto &[page, list] : d.state.stream_rects) {
        if (list.empty()) continue;
        auto &boxes = pages[page];
        for (const StreamRedaction &s : list) boxes.push_back({s.x0, s.y0, s.x1, s.y1});
    }
    if (pages.empty()) return;
    long long count = 0;
    try {
        count = redact::residual_text(data, pages, PageSet{}, d.state.inserted_runs, true, &walks);
    } catch (const std::exception &e) {
        print_line(std::string("[pdfium] 无法复核页面擦除结果：") + e.what());
        return;
    }
    if (!count) return;
    std::string listed = "[";
    bool first = true;
    // The std::map keeps the pages ascending, so the printed list comes out sorted.
    for (auto &[page, boxes] : pages) {
        listed += (first ? "" : ", ") + std::to_string(page + 1);
        first = false;
    }
    print_line("[pdfium] 保存后仍有 " + std::to_string(count) + " 个字符落在擦除矩形内（页 " +
               listed + "]），页面正文可能仍可提取");
}

// Flushes pending page content first so that the engine's serialisation includes it, then passes
// the saved bytes through name_appearance_states.
std::string serialized(nb::handle self) {
    flush(self);
    return save::name_appearance_states(doc_of(self).doc().save());
}

// Runs the byte-level finish stages over already serialised data; residual text is reported from
// the walks the finish hands back.
std::string finished(nb::handle self, std::string data) {
    PyDocument &d = doc_of(self);
    return save::finish(std::move(data), d.state, stages_of(d),
                        [&d](const std::string &bytes, const save::Walks &walks) {
                            report_residual_pages(d, bytes, walks);
                        });
}

// Returns the data unchanged when there is no metadata or when write_info yields nothing.
std::string with_info(PyDocument &d, std::string data) {
    if (d.state.metadata.empty()) return data;
    if (auto out = save::write_info(data, d.state.metadata)) return std::move(*out);
    return data;
}

// Every PDF_PERM_* bit: permissions that grant all of them restrict nothing.
constexpr long long kAllPermissions = 4 | 8 | 16 | 32 | 256 | 512 | 1024 | 2048;

// The engine writes no encryption: a save that asks for protection is
// refused before anything is written, so that no caller takes the plain
// file for a protected one. Options that ask for none (no encryption,
// empty passwords, permissions that grant everything) stay ignored.
void refuse_protection(const char *method, const nb::kwargs &kw) {
    // Each refusal goes through raise_not_ready, so the first option that asks for protection
    // stops the call before any later key is checked.
    auto refuse = [method](const char *key) {
        raise_not_ready(std::string("Document.") + method + "(" + key + "=...)",
                        "Encrypted output is not supported yet; the document would be written "
                        "without protection.");
    };
    if (kw.contains("encryption")) {
        nb::object v = kw["encryption"];
        bool none = v.is_none();
        // Strings are compared case-folded, so "None" or "NONE" ask for nothing, while any other
        // string, such as "aes", is refused.
        if (PyUnicode_Check(v.ptr()))
            none = nb::cast<std::string>(v.attr("casefold")()) == "none";
        else if (!none)
            // PDF_ENCRYPT_KEEP (0) and PDF_ENCRYPT_NONE (1) ask for nothing new.
            none = v.equal(nb::int_(0)) || v.equal(nb::int_(1));
        if (!none) refuse("encryption");
    }
    for (const char *key : {"owner_pw", "user_pw"})
        if (kw.contains(key) && py::truthy(kw[key])) refuse(key);
    if (kw.contains("permissions")) {
        nb::object v = kw["permissions"];
        // Refused unless every bit of kAllPermissions is set: -1 sets them all and passes, while
        // 12 (4 | 8) lacks the rest and is refused.
        if (!v.is_none() && (to_int(v) & kAllPermissions) != kAllPermissions) refuse("permissions");
    }
}

// Always takes the full path, finish stages included, unlike save's fast path for files.
nb::bytes tobytes(nb::handle self) {
    PyDocument &d = doc_of(self);
    std::string data = finished(self, serialized(self));
    return py_bytes(with_info(d, std::move(data)));
}

bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An error from equivalent, such as a path that does not exist yet, counts as a different
    // file.
    bool same = fs::equivalent(fs::u8path(a), fs::u8path(b), ec);
    return !ec && same;
}

void save_to(nb::handle self, nb::handle filename) {
    PyDocument &d = doc_of(self);
    // A file-like target gets the full tobytes output rather than the fast path.
    if (nb::hasattr(filename, "write")) {
        filename.attr("write")(tobytes(self));
        return;
    }
    nb::object path_obj = nb::module_::import_("os").attr("fspath")(filename);
    std::string path = nb::cast<std::string>(nb::str(path_obj));
    // The fast path applies only when no form or stream rectangles, stream backgrounds or rebuilt
    // pages are recorded; it skips the finish stages and only separates run pages and writes the
    // information entries.
    bool fast = d.state.form_rects.empty() && d.state.stream_rects.empty() &&
                d.state.stream_backgrounds.empty() && d.state.rebuilt_pages.empty();
    std::string data;
    if (fast) {
        data = serialized(self);
        data = save::separate_run_pages(std::move(data), d.state);
        data = with_info(d, std::move(data));
    } else {
        data = with_info(d, finished(self, serialized(self)));
    }
    // Saving over the file the document was read from: the readers of the
    // source (colour scan, inherited boxes, render copies) keep the bytes
    // as opened, and the document keeps its name.
    if (PyUnicode_Check(d.source.ptr()) && same_file(nb::cast<std::string>(d.source), path)) {
        // The old bytes are read before the atomic write replaces the file; if the read goes bad,
        // the source stays the path.
        std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
        std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad()) {
            // The document keeps its opened name even though its source becomes the in-memory
            // bytes.
            d.opened_path = d.source;
            set_source(d, py_bytes(old));
        }
    }
    write_file_atomically(path, data);
}

}  // namespace

void add_save_members(nb::class_<PyDocument> &cls) {
    // Both names give the flushed engine bytes, with no finish stages and no information entries.
    cls.def("_serialize", [](nb::handle self) { return py_bytes(serialized(self)); })
        .def("_serialized", [](nb::handle self) { return py_bytes(serialized(self)); })
        .def(
            "_finish",
            [](nb::handle self, nb::handle data) {
                return py_bytes(finished(self, bytes_of(data)));
            },
            nb::arg("data"))
        .def("tobytes",
             [](nb::handle self, nb::kwargs kw) {
                 // Protection options are checked before anything is serialised.
                 refuse_protection("tobytes", kw);
                 return tobytes(self);
             })
        .def(
            "save",
            [](nb::handle self, nb::handle filename, nb::kwargs kw) {
                refuse_protection("save", kw);
                save_to(self, filename);
            },
            nb::arg("filename"), nb::arg("kwargs"));
}

// Keys are lower-cased and entries with falsy values are dropped; when info_entries keeps none of
// them, the input object is returned as it came.
void bind_save_functions(nb::module_ &m) {
    m.def(
        "_write_info",
        [](nb::handle data, nb::handle metadata) -> nb::object {
            std::vector<std::pair<std::string, std::string>> entries;
            for (nb::handle item : nb::iter(metadata.attr("items")())) {
                nb::object key = item[0].attr("lower")();
                nb::handle value = item[1];
                if (!PyObject_IsTrue(value.ptr())) continue;
                entries.emplace_back(nb::cast<std::string>(nb::str(key)),
                                     nb::cast<std::string>(nb::str(value)));
            }
            if (save::info_entries(entries).empty()) return nb::borrow(data);
            auto out = save::write_info(bytes_of(data), entries);
            return py_bytes(*out);
        },
        nb::arg("data"), nb::arg("metadata"));
}

}  // namespace pagora::bridge
