// PDFiumDocument's page-structure edits, flush and save, and the colour-page
// scan. The renumbering and the record keeping are DocumentState's
// (page/document_state.h); this file converts arguments and drives the engine.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/records.h"

namespace pagora::bridge {

namespace {

nb::object module_attr(const char *name) {
    return nb::module_::import_("pdf_backend.pdfium_bridge").attr(name);
}

// ---- colour scan ---------------------------------------------------------------------

void report_scan_failure(const std::string &why) {
    print_line(
        std::string(
            "[pdfium] 命名色空间扫描失败，整份文档按可重建处理（这类页面的颜色可能丢失）：") +
        why);
}

// The pages of the document's source; empty answers (and one diagnostic
// line) when the source cannot be scanned.
ColourPages scan_source(PyDocument &d) {
    std::shared_ptr<qpdf::SourceView> view = source_view(d);
    if (!view) return {};
    ColourPages found;
    std::string failure;
    {
        nb::gil_scoped_release release;  // qpdf only
        auto guard = view->lock();
        try {
            if (qpdf::Document *document = view->document())
                found = scan_colour_pages(*document);
            else
                failure = view->error();
        } catch (std::exception &e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) report_scan_failure(failure);
    return found;
}

nb::tuple scan_colour_pages_py(nb::handle self) {
    PyDocument &d = doc_of(self);
    if (d.state.structure_dirty) {
        // The scanned bytes must describe the edited page tree.
        set_source(d, self.attr("_serialized")());
        d.state.structure_dirty = false;
    }
    return with_colour_lock(d, [&d](ColourCache &colour) {
        std::uint64_t generation = d.state.source_generation;
        if (!colour.valid_for(generation)) colour.store(scan_source(d), generation);
        return nb::make_tuple(py_frozen_pages(*colour.named), py_frozen_pages(*colour.cmyk));
    });
}

// ---- structure edits -------------------------------------------------------------------

nb::object new_page(nb::handle self, nb::handle width, nb::handle height) {
    PyDocument &d = doc_of(self);
    flush(self);
    d.state.structure_dirty = true;
    double w = to_float(width), h = to_float(height);
    nb::object native = nb::cast(EnginePage{d.doc().new_page(w, h)});
    d.state.edited();
    long long index = d.doc().page_count() - 1;
    nb::object page = module_attr("PDFiumPage")(native, self, index);
    PyPageCache &cache = d.page_cache();
    cache.cache.erase_if(
        [&](const nb::object &k) { return dropped_by_new_page(to_int(k), index); });
    remember_wrapper(d, index, page);
    cache_store(cache, nb::int_(index), page);
    return page;
}

// The engine document to import from: a finished copy (returned in
// `finished`, to be closed) when `src` holds deferred rewrites.
nb::object import_source(nb::handle src, nb::object &finished) {
    if (nb::isinstance<PyDocument>(src)) {
        PyDocument &s = doc_of(src);
        if (s.state.needs_finishing()) {
            nb::object data = src.attr("_finish")(src.attr("_serialize")());
            std::string bytes = bytes_of(data);
            finished = nb::cast(EngineDocument{
                pd::Document::open_buffer(pd::Buffer::copy_of(bytes.data(), bytes.size()))});
            return finished;
        }
        // The source's pending objects come along with its pages.
        flush(src);
    }
    if (nb::hasattr(src, "native")) return src.attr("native");
    return nb::borrow(src);
}

long long insert_pdf(nb::handle self, nb::handle src, nb::handle from_page, nb::handle to_page,
                     nb::handle start_at) {
    PyDocument &d = doc_of(self);
    if (to_int(start_at) >= 0)
        raise_not_ready("Document.insert_pdf(start_at=...)",
                        "Insertion at an offset is not implemented yet.");
    nb::object finished = nb::none();
    nb::object source = import_source(src, finished);
    long long before = d.doc().page_count();
    d.state.structure_dirty = true;
    try {
        flush(self);
        nb::object indices = module_attr("_page_range")(source, from_page, to_page);
        std::vector<int> idx;
        for (nb::handle i : indices) idx.push_back(static_cast<int>(to_int(i)));
        if (!nb::isinstance<EngineDocument>(source))
            throw nb::type_error(
                "PDFium backend: insert_pdf() needs a document opened by the PDFium backend.");
        d.state.edited();  // a failed import may have added some pages
        d.doc().import_pages(*nb::cast<EngineDocument &>(source).doc, idx);
    } catch (...) {
        if (!finished.is_none()) finished.attr("close")();
        throw;
    }
    if (!finished.is_none()) finished.attr("close")();
    // Existing pages keep their indices: nothing is renumbered.
    d.page_cache().cache.clear();
    d.state.dirty.clear();
    return d.doc().page_count() - before;
}

void select(nb::handle self, nb::handle pages) {
    PyDocument &d = doc_of(self);
    d.state.structure_dirty = true;
    flush(self);
    keep_live_pages(d);
    std::vector<PageIndex> wanted;
    for (nb::handle v : nb::iter(pages)) wanted.push_back(to_int(v));
    Selection plan = plan_selection(wanted, d.doc().page_count());
    d.state.remap_deferred(plan.mapping);
    d.state.edited();
    for (PageIndex i : plan.doomed) d.doc().delete_page(static_cast<int>(i));
    d.state.pages_moved(plan.mapping);
    forget_wrappers(d);
}

void delete_page(nb::handle self, nb::handle pno) {
    PyDocument &d = doc_of(self);
    d.state.structure_dirty = true;
    flush(self);
    keep_live_pages(d);
    long long count = d.doc().page_count();
    auto n = resolve_index(to_int(pno), count);
    if (!n) throw nb::index_error("page not in document");
    d.state.edited();
    d.doc().delete_page(static_cast<int>(*n));
    PageMapping mapping = deletion_mapping(*n, count);
    d.state.remap_deferred(mapping);
    d.state.pages_moved(mapping);
    forget_wrappers(d);
}

// What a throwaway render copy opens: the source while nothing was edited,
// else the state's serialisation, made once per edit generation. A flush or
// save leaves the edits in place, so they must not hide them.
nb::object render_source(nb::handle self) {
    PyDocument &d = doc_of(self);
    std::uint64_t generation = d.state.edit_generation;
    if (generation == 0) {
        nb::object source = source_of(d);
        if (!source.is_none()) return source;
    }
    if (!d.render_bytes.is_none() && d.render_generation == generation) return d.render_bytes;
    nb::object data = self.attr("tobytes")();
    d.render_bytes = data;
    d.render_generation = generation;
    return data;
}

}  // namespace

void flush(nb::handle self) {
    PyDocument &d = doc_of(self);
    std::vector<PageIndex> pending(d.state.dirty.begin(), d.state.dirty.end());  // ascending
    long long count = d.doc().page_count();
    for (PageIndex i : pending) {
        if (i < 0 || i >= count) continue;
        bool fresh = false;
        nb::object page = load_page(self, i, &fresh);
        if (fresh) {
            // A wrapper built afresh owes nothing of its own, but the engine
            // page still holds the objects inserted through an earlier one.
            paints_cmyk(page);
            page_of(page).dirty = true;
        }
        generate_content(page_of(page));
    }
    d.state.dirty.clear();
}

void add_edit_members(nb::class_<PyDocument> &cls) {
    cls.def("flush", [](nb::handle self) { flush(self); })
        .def(
            "new_page",
            [](nb::handle self, nb::handle w, nb::handle h, nb::kwargs) {
                return new_page(self, w, h);
            },
            nb::arg("width") = 595.0, nb::arg("height") = 842.0, nb::arg("kwargs"))
        .def(
            "insert_pdf",
            [](nb::handle self, nb::handle src, nb::handle from_page, nb::handle to_page,
               nb::handle start_at,
               nb::kwargs) { return insert_pdf(self, src, from_page, to_page, start_at); },
            nb::arg("src"), nb::kw_only(), nb::arg("from_page") = 0, nb::arg("to_page") = -1,
            nb::arg("start_at") = -1, nb::arg("kwargs"))
        .def("select", &select, nb::arg("pages"))
        .def("delete_page", &delete_page, nb::arg("pno"))
        .def("_render_source", &render_source)
        .def("_scan_colour_pages", &scan_colour_pages_py)
        .def("_named_colour_pages",
             [](nb::handle self) -> nb::object { return self.attr("_scan_colour_pages")()[0]; })
        .def("_regeneration_hazard_pages",
             [](nb::handle self) -> nb::object {
                 PyDocument &d = doc_of(self);
                 self.attr("_scan_colour_pages")();
                 return with_colour_lock(d, [](ColourCache &colour) -> nb::object {
                     if (!colour.hazard) return nb::frozenset(nb::set());
                     return py_frozen_pages(*colour.hazard);
                 });
             })
        .def("_device_cmyk_pages", [](nb::handle self) -> nb::object {
            if (doc_of(self).state.structure_dirty) return nb::frozenset(nb::set());
            return self.attr("_scan_colour_pages")()[1];
        });
}

}  // namespace pagora::bridge
