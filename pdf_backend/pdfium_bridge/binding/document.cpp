// PDFiumDocument and its page cache: page access, page-structure edits,
// flush, the colour-page cache and the deferred-edit records.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/page/colour_scan.h"
#include "support/pdfium/forms.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace pagora::bridge {

void generate_content(PyPage &p);  // bridge_page.cpp
bool paints_cmyk(nb::handle self);

std::string bytes_of(nb::handle data);
std::string read_file(nb::handle path);

namespace {

const char *kPageMissing = "page not in document";

// ---- page cache ----------------------------------------------------------------------

nb::object cache_owner(PageCache &c) {
    if (c.owner.is_none()) return nb::none();
    return nb::borrow(PyWeakref_GetObject(c.owner.ptr()));
}

bool is_pinned(PageCache &c, nb::handle key) {
    nb::object owner = cache_owner(c);
    if (owner.is_none()) return false;
    return py::truthy(owner.attr("_page_is_pinned")(key));
}

void cache_store(PageCache &c, nb::handle key, nb::handle value) {
    nb::dict items = nb::borrow<nb::dict>(c.items);
    if (PyDict_Contains(items.ptr(), key.ptr()) == 1) PyDict_DelItem(items.ptr(), key.ptr());
    items[key] = value;
    while (static_cast<long long>(items.size()) > c.maxsize) {
        nb::object victim;
        for (auto [k, v] : items) {
            if (k.equal(key)) continue;
            if (!is_pinned(c, k)) {
                victim = nb::borrow(k);
                break;
            }
        }
        if (!victim.is_valid()) break;
        PyDict_DelItem(items.ptr(), victim.ptr());
    }
}

nb::object cache_get(PageCache &c, nb::handle key, nb::handle fallback) {
    nb::dict items = nb::borrow<nb::dict>(c.items);
    PyObject *v = PyDict_GetItemWithError(items.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    nb::object value = nb::borrow(v);
    PyDict_DelItem(items.ptr(), key.ptr());
    items[key] = value;
    return value;
}

int cache_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PageCache *c = nb::inst_ptr<PageCache>(self);
    Py_VISIT(c->items.ptr());
    Py_VISIT(c->owner.ptr());
    return 0;
}

int cache_clear_slot(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PageCache *c = nb::inst_ptr<PageCache>(self);
    c->items = nb::dict();
    return 0;
}

PyType_Slot cache_slots[] = {{Py_tp_traverse, (void *)cache_traverse},
                             {Py_tp_clear, (void *)cache_clear_slot},
                             {0, nullptr}};

// ---- document helpers ------------------------------------------------------------------

PyDocument &doc_of(nb::handle h) { return nb::cast<PyDocument &>(h); }
PageCache &cache_of(PyDocument &d) { return nb::cast<PageCache &>(d.pages); }

nb::set as_set(nb::handle h) { return nb::borrow<nb::set>(h); }

bool set_contains(nb::handle set, long long i) {
    int r = PySequence_Contains(set.ptr(), nb::int_(i).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object live_wrapper(PyDocument &d, long long index) {
    PyObject *ref = PyDict_GetItemWithError(d.live.ptr(), nb::int_(index).ptr());
    if (!ref) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(PyWeakref_GetObject(ref));
}

void remember(PyDocument &d, long long index, nb::handle page) {
    nb::object ref = nb::steal(PyWeakref_NewRef(page.ptr(), nullptr));
    if (!ref.is_valid()) throw nb::python_error();
    PyDict_SetItem(d.live.ptr(), nb::int_(index).ptr(), ref.ptr());
}

nb::object load_page(nb::handle self, nb::handle pno) {
    PyDocument &d = doc_of(self);
    long long n = to_int(pno);
    long long count = d.doc().page_count();
    if (n < 0) n += count;
    if (n < 0 || n >= count) throw nb::index_error(kPageMissing);
    PageCache &cache = cache_of(d);
    nb::object key = nb::int_(n);
    nb::object hit = cache_get(cache, key, nb::none());
    if (!hit.is_none()) return hit;
    // A wrapper the cache let go of but a caller still holds stays the one
    // wrapper of its page: two wrappers would each compile the page, and the
    // objects inserted through the first would be lost.
    nb::object page = live_wrapper(d, n);
    if (page.is_none()) {
        page = new_page_wrapper(self, n);
        remember(d, n, page);
    }
    cache_store(cache, key, page);
    return page;
}

void flush(nb::handle self) {
    PyDocument &d = doc_of(self);
    nb::list indices = nb::list(d.dirty);
    indices.sort();
    long long count = d.doc().page_count();
    PageCache &cache = cache_of(d);
    for (nb::handle idx : indices) {
        long long i = to_int(idx);
        if (i < 0 || i >= count) continue;
        nb::object page = cache_get(cache, idx, nb::none());
        if (page.is_none()) {
            page = live_wrapper(d, i);
            if (page.is_none()) {
                page = new_page_wrapper(self, i);
                remember(d, i, page);
                paints_cmyk(page);
                nb::cast<PyPage &>(page).dirty = true;
            }
            cache_store(cache, idx, page);
        }
        generate_content(nb::cast<PyPage &>(page));
    }
    as_set(d.dirty).clear();
}

nb::dict remap_map(nb::handle old, nb::handle mapping) {
    nb::dict out;
    for (auto [page, value] : nb::borrow<nb::dict>(old)) {
        int has = PySequence_Contains(mapping.ptr(), page.ptr());
        if (has < 0) throw nb::python_error();
        if (has) out[mapping[page]] = value;
    }
    return out;
}

nb::set remap_set(nb::handle old, nb::handle mapping) {
    nb::set out;
    for (nb::handle page : old) {
        int has = PySequence_Contains(mapping.ptr(), page.ptr());
        if (has < 0) throw nb::python_error();
        if (has) out.add(mapping[page]);
    }
    return out;
}

void remap_form_rects(PyDocument &d, nb::handle mapping) {
    d.form_rects = remap_map(d.form_rects, mapping);
    d.form_aggressive = remap_set(d.form_aggressive, mapping);
    d.stream_rects = remap_map(d.stream_rects, mapping);
    d.stream_backgrounds = remap_map(d.stream_backgrounds, mapping);
    d.rebuilt_pages = remap_set(d.rebuilt_pages, mapping);
}

// Page-structure edits that move pages: the deferred records follow their
// pages, the recorded runs included, and no wrapper outlives its index.
void after_move(PyDocument &d, nb::handle mapping) {
    d.inserted_runs = remap_map(d.inserted_runs, mapping);
    cache_of(d).items = nb::dict();
    as_set(d.dirty).clear();
    nb::borrow<nb::dict>(d.live).clear();
}

bool pending_edits(PyDocument &d) {
    for (nb::handle h : {d.dirty, d.form_rects, d.stream_rects, d.stream_backgrounds, d.metadata})
        if (py::truthy(h)) return true;
    return d.structure_dirty;
}

nb::bytes serialize(nb::handle self) {
    flush(self);
    std::string data = doc_of(self).doc().save();
    return nb::bytes(data.data(), data.size());
}

void report_scan_failure(const std::string &why) {
    print_line(std::string("[pdfium] 命名色空间扫描失败，整份文档按可重建处理（这类页面的颜色可能丢失）：") + why);
}

ColourPages scan_colour_pages_bytes(std::string bytes) { return scan_colour_pages(std::move(bytes)); }

nb::object scan_colour_pages(nb::handle self) {
    PyDocument &d = doc_of(self);
    if (d.structure_dirty) {
        d.source = self.attr("_serialized")();
        d.structure_dirty = false;
        d.colour_pages = nb::none();
        d.cmyk_pages = nb::none();
    }
    nb::object source = d.source;
    nb::object lock = d.colour_lock;
    lock.attr("acquire")();
    try {
        if (!d.colour_pages.is_none() && !d.cmyk_pages.is_none() &&
            d.colour_source.ptr() == source.ptr()) {
            nb::object result = nb::make_tuple(d.colour_pages, d.cmyk_pages);
            lock.attr("release")();
            return result;
        }
        nb::object named = nb::frozenset(nb::set());
        nb::object cmyk = named;
        if (!source.is_none()) {
            try {
                std::string bytes;
                if (PyUnicode_Check(source.ptr())) {
                    bytes = read_file(source);
                } else {
                    bytes = bytes_of(source);
                }
                ColourPages found;
                {
                    nb::gil_scoped_release release;  // qpdf only
                    found = scan_colour_pages_bytes(std::move(bytes));
                }
                nb::set n, c;
                for (long long i : found.named) n.add(nb::int_(i));
                for (long long i : found.cmyk) c.add(nb::int_(i));
                named = nb::frozenset(n);
                cmyk = nb::frozenset(c);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                report_scan_failure(nb::cast<std::string>(nb::str(e.value())));
                named = nb::frozenset(nb::set());
                cmyk = named;
            } catch (std::exception &e) {
                report_scan_failure(e.what());
                named = nb::frozenset(nb::set());
                cmyk = named;
            }
        }
        d.colour_pages = named;
        d.cmyk_pages = cmyk;
        d.colour_source = source;
        lock.attr("release")();
        return nb::make_tuple(named, cmyk);
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

int doc_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PyDocument *d = nb::inst_ptr<PyDocument>(self);
    for (nb::object *o :
         {&d->native, &d->source, &d->pages, &d->fonts, &d->font_ids, &d->font_programs,
          &d->html_fonts, &d->html_font_warned, &d->dirty, &d->colour_pages, &d->cmyk_pages,
          &d->colour_source, &d->colour_lock, &d->image_buffers, &d->metadata, &d->form_rects,
          &d->form_aggressive, &d->stream_rects, &d->stream_backgrounds, &d->rebuilt_pages,
          &d->inserted_runs, &d->live})
        Py_VISIT(o->ptr());
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict && *dict) Py_VISIT(*dict);
    return 0;
}

int doc_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyDocument *d = nb::inst_ptr<PyDocument>(self);
    for (nb::object *o : {&d->pages, &d->fonts, &d->html_fonts, &d->image_buffers, &d->live,
                          &d->inserted_runs, &d->colour_source})
        *o = nb::none();
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_CLEAR(*dict);
    return 0;
}

PyType_Slot doc_slots[] = {{Py_tp_traverse, (void *)doc_traverse},
                           {Py_tp_clear, (void *)doc_clear},
                           {0, nullptr}};

void write_file_atomically(const std::string &path, const std::string &data) {
    namespace fs = std::filesystem;
    fs::path target = fs::u8path(path);
    fs::path tmp = target;
    tmp += ".partial";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw nb::python_error();
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error("PDFium backend: cannot write " + path);
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw std::runtime_error("PDFium backend: cannot write " + path);
    }
}

}  // namespace

// Iteration over a document's pages: the count is read when the first page
// is asked for, and each wrapper is made only when it is reached.
struct PageIterator {
    nb::object doc;
    long long count = -1;
    long long next = 0;
};

std::string read_file(nb::handle path) {
    // Through the interpreter's own open(), so that paths behave as everywhere
    // else in the host (non-ASCII names, path-like objects, OSError kinds).
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return bytes_of(data);
}

std::string bytes_of(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

void bind_document(nb::module_ &m) {
    nb::class_<PageIterator>(m, "_PageIterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](PageIterator &it) {
            if (it.count < 0) it.count = nb::len(it.doc);
            if (it.next >= it.count) throw nb::stop_iteration();
            return load_page(it.doc, nb::int_(it.next++));
        });

    nb::class_<PageCache>(m, "_PageCache", nb::type_slots(cache_slots))
        .def("__init__",
             [](PageCache *c, nb::handle maxsize, nb::handle owner) {
                 long long n = to_int(maxsize);
                 new (c) PageCache();
                 c->items = nb::dict();
                 c->maxsize = std::max<long long>(1, n);
                 c->owner = owner.is_none() ? nb::none()
                                            : nb::steal(PyWeakref_NewRef(owner.ptr(), nullptr));
                 if (!c->owner.is_valid()) throw nb::python_error();
             },
             nb::arg("maxsize"), nb::arg("owner").none())
        .def_rw("_items", &PageCache::items)
        .def_rw("_maxsize", &PageCache::maxsize)
        .def_prop_ro("_owner", [](PageCache &c) { return cache_owner(c); })
        .def("get", [](PageCache &c, nb::handle key, nb::handle dflt) { return cache_get(c, key, dflt); },
             nb::arg("key"), nb::arg("default").none() = nb::none())
        .def("__getitem__",
             [](PageCache &c, nb::handle key) {
                 nb::handle missing = nb::handle(Py_Ellipsis);
                 nb::object v = cache_get(c, key, missing);
                 if (v.ptr() == Py_Ellipsis) {
                     PyErr_SetObject(PyExc_KeyError, key.ptr());
                     throw nb::python_error();
                 }
                 return v;
             })
        .def("__setitem__", [](PageCache &c, nb::handle k, nb::handle v) { cache_store(c, k, v); })
        .def("__delitem__",
             [](PageCache &c, nb::handle k) {
                 if (PyDict_DelItem(c.items.ptr(), k.ptr()) != 0) throw nb::python_error();
             })
        .def("__iter__", [](PageCache &c) { return nb::iter(nb::list(c.items)); })
        .def("__len__", [](PageCache &c) { return nb::len(c.items); })
        .def("__contains__",
             [](PageCache &c, nb::handle k) { return PyDict_Contains(c.items.ptr(), k.ptr()) == 1; })
        .def("values", [](PageCache &c) { return c.items.attr("values")(); })
        .def("clear", [](PageCache &c) { nb::borrow<nb::dict>(c.items).clear(); });

    nb::class_<PyDocument>(m, "PDFiumDocument", nb::dynamic_attr(), nb::is_weak_referenceable(),
                           nb::type_slots(doc_slots))
        .def("__init__",
             [](PyDocument *d, nb::handle native, nb::handle source) {
                 if (!nb::isinstance<EngineDocument>(native))
                     throw nb::type_error("PDFium backend: PDFiumDocument needs an engine document");
                 new (d) PyDocument();
                 nb::handle self = nb::find(d);
                 d->native = nb::borrow(native);
                 d->engine = &nb::cast<EngineDocument &>(native);
                 native.attr("init_forms")();
                 d->source = nb::borrow(source);
                 nb::handle cache_cls =
                     nb::module_::import_("pdf_backend.pdfium_bridge").attr("_PageCache");
                 d->pages = cache_cls(nb::module_::import_("pdf_backend.pdfium_bridge")
                                          .attr("PAGE_CACHE_SIZE"),
                                      self);
                 d->fonts = nb::dict();
                 d->font_ids = nb::dict();
                 d->font_programs = nb::dict();
                 d->html_fonts = nb::dict();
                 d->html_font_warned = nb::set();
                 d->dirty = nb::set();
                 d->colour_pages = nb::none();
                 d->cmyk_pages = nb::none();
                 d->colour_source = nb::none();
                 d->colour_lock = nb::module_::import_("threading").attr("Lock")();
                 d->image_buffers = nb::list();
                 d->metadata = nb::dict();
                 d->form_rects = nb::dict();
                 d->form_aggressive = nb::set();
                 d->stream_rects = nb::dict();
                 d->stream_backgrounds = nb::dict();
                 d->rebuilt_pages = nb::set();
                 d->inserted_runs = nb::dict();
                 d->live = nb::dict();
             },
             nb::arg("native"), nb::arg("source").none() = nb::none())
        .def_ro("_native", &PyDocument::native)
        .def_rw("_source", &PyDocument::source)
        .def_rw("_pages", &PyDocument::pages)
        .def_rw("_fonts", &PyDocument::fonts)
        .def_rw("_font_ids", &PyDocument::font_ids)
        .def_rw("_font_programs", &PyDocument::font_programs)
        .def_rw("_html_fonts", &PyDocument::html_fonts)
        .def_rw("_html_font_warned", &PyDocument::html_font_warned)
        .def_rw("_dirty", &PyDocument::dirty)
        .def_rw("_structure_dirty", &PyDocument::structure_dirty)
        .def_rw("_colour_pages", &PyDocument::colour_pages)
        .def_rw("_cmyk_pages", &PyDocument::cmyk_pages)
        .def_rw("_colour_source", &PyDocument::colour_source)
        .def_ro("_colour_lock", &PyDocument::colour_lock)
        .def_rw("_image_buffers", &PyDocument::image_buffers)
        .def_rw("_metadata", &PyDocument::metadata)
        .def_rw("_form_rects", &PyDocument::form_rects)
        .def_rw("_form_aggressive", &PyDocument::form_aggressive)
        .def_rw("_stream_rects", &PyDocument::stream_rects)
        .def_rw("_stream_backgrounds", &PyDocument::stream_backgrounds)
        .def_rw("_rebuilt_pages", &PyDocument::rebuilt_pages)
        .def_rw("_inserted_runs", &PyDocument::inserted_runs)
        .def_prop_ro("native", [](PyDocument &d) { return d.native; })
        .def("form_handle",
             [](PyDocument &d) {
                 d.doc().init_forms();
                 FPDF_FORMHANDLE form = d.doc().form();
                 if (!form) {
                     // Widgets without an active /AcroForm: build it on demand.
                     d.doc().init_forms_always();
                     form = d.doc().form();
                 }
                 if (!form)
                     throw std::runtime_error(
                         "PDFium backend: FPDFDOC_InitFormFillEnvironment() failed; form fields "
                         "cannot be read from this document.");
                 return nb::int_(reinterpret_cast<uintptr_t>(form));
             })
        .def_prop_ro("page_count", [](PyDocument &d) { return d.doc().page_count(); })
        .def_prop_ro("name",
                     [](PyDocument &d) -> nb::object {
                         if (PyUnicode_Check(d.source.ptr())) return d.source;
                         return nb::str("");
                     })
        .def_prop_ro("is_pdf", [](PyDocument &) { return true; })
        .def_prop_ro("needs_pass", [](PyDocument &) { return false; })
        .def("authenticate",
             [](PyDocument &, nb::handle) {
                 raise_not_ready("Document.authenticate",
                                 "PDFium is given the password at open time; a document that "
                                 "needed one never opened.");
             },
             nb::arg("password").none())
        .def_prop_ro("metadata",
                     [](PyDocument &d) {
                         nb::object meta = d.native.attr("get_metadata_dict")();
                         return nb::steal<nb::dict>(PyDict_Copy(meta.ptr()));
                     })
        .def("__len__", [](PyDocument &d) { return d.doc().page_count(); })
        .def("__getitem__", [](nb::handle self, nb::handle i) { return load_page(self, i); })
        .def("__iter__", [](nb::handle self) { return PageIterator{nb::borrow(self), -1, 0}; })
        .def("load_page", [](nb::handle self, nb::handle pno) { return load_page(self, pno); },
             nb::arg("pno"))
        .def("extract_image",
             [](PyDocument &, nb::handle) {
                 raise_not_ready("Document.extract_image",
                                 "PDFium image handles are page-scoped; use Page.get_image_rects() "
                                 "and the owning page's image object instead.");
             },
             nb::arg("xref").none())
        .def("set_metadata",
             [](PyDocument &d, nb::handle metadata) {
                 nb::dict held;
                 for (nb::handle item : nb::iter(metadata.attr("items")())) {
                     nb::object key = item[0], value = item[1];
                     if (value.is_none()) continue;
                     held[nb::str(key)] = nb::str(value);
                 }
                 d.metadata = held;
             },
             nb::arg("metadata"))
        .def("get_toc", [](PyDocument &, nb::handle) { return nb::list(); },
             nb::arg("simple").none() = true)
        .def("set_toc",
             [](PyDocument &, nb::handle) {
                 raise_not_ready("Document.set_toc",
                                 "PDFium can write bookmarks; the bridge is not written yet.");
             },
             nb::arg("toc").none())
        .def("close",
             [](PyDocument &d) {
                 cache_of(d).items = nb::dict();
                 if (!d.live.is_none()) nb::borrow<nb::dict>(d.live).clear();
                 nb::borrow<nb::list>(d.image_buffers).clear();
                 d.doc().close();
             })
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](nb::handle self, nb::args) { self.attr("close")(); return false; })
        .def("__repr__",
             [](PyDocument &d) {
                 if (d.doc().closed()) return std::string("PDFiumDocument(closed)");
                 return "PDFiumDocument(" + std::to_string(d.doc().page_count()) + " pages)";
             })
        .def("_page_is_pinned",
             [](PyDocument &d, nb::handle index) {
                 int r = PySequence_Contains(d.dirty.ptr(), index.ptr());
                 if (r < 0) throw nb::python_error();
                 return r == 1;
             },
             nb::arg("index"))
        .def("evict_pages",
             [](nb::handle self) {
                 PyDocument &d = doc_of(self);
                 PageCache &c = cache_of(d);
                 std::vector<nb::object> victims;
                 for (nb::handle k : nb::list(c.items))
                     if (!py::truthy(self.attr("_page_is_pinned")(k)))
                         victims.push_back(nb::borrow(k));
                 for (auto &k : victims) PyDict_DelItem(c.items.ptr(), k.ptr());
                 return victims.size();
             })
        .def("flush", [](nb::handle self) { flush(self); })
        .def("_remap_form_rects", [](PyDocument &d, nb::handle mapping) { remap_form_rects(d, mapping); },
             nb::arg("mapping"))
        .def("new_page",
             [](nb::handle self, nb::handle width, nb::handle height, nb::kwargs) {
                 PyDocument &d = doc_of(self);
                 flush(self);
                 d.structure_dirty = true;
                 double w = to_float(width), h = to_float(height);
                 nb::object native = nb::cast(EnginePage{d.doc().new_page(w, h)});
                 long long index = d.doc().page_count() - 1;
                 nb::handle cls = nb::module_::import_("pdf_backend.pdfium_bridge").attr("PDFiumPage");
                 nb::object page = cls(native, self, index);
                 PageCache &c = cache_of(d);
                 for (nb::handle k : nb::list(c.items))
                     if (to_int(k) >= index) PyDict_DelItem(c.items.ptr(), k.ptr());
                 remember(d, index, page);
                 cache_store(c, nb::int_(index), page);
                 return page;
             },
             nb::arg("width") = 595.0, nb::arg("height") = 842.0, nb::arg("kwargs"))
        .def("insert_pdf",
             [](nb::handle self, nb::handle src, nb::handle from_page, nb::handle to_page,
                nb::handle start_at, nb::kwargs) {
                 PyDocument &d = doc_of(self);
                 if (to_int(start_at) >= 0)
                     raise_not_ready("Document.insert_pdf(start_at=...)",
                                     "Insertion at an offset is not implemented yet.");
                 nb::object finished = nb::none();
                 nb::object source;
                 if (nb::isinstance<PyDocument>(src)) {
                     PyDocument &s = doc_of(src);
                     if (py::truthy(s.form_rects) || py::truthy(s.stream_rects) ||
                         py::truthy(s.stream_backgrounds)) {
                         nb::object data = src.attr("_finish")(src.attr("_serialize")());
                         std::string bytes = bytes_of(data);
                         finished = nb::cast(EngineDocument{pd::Document::open_buffer(
                             pd::Buffer::copy_of(bytes.data(), bytes.size()))});
                     } else {
                         // The source's pending objects come along with its pages.
                         flush(src);
                     }
                 }
                 if (!finished.is_none())
                     source = finished;
                 else if (nb::hasattr(src, "native"))
                     source = src.attr("native");
                 else
                     source = nb::borrow(src);
                 long long before = d.doc().page_count();
                 d.structure_dirty = true;
                 try {
                     flush(self);
                     nb::object indices = nb::module_::import_("pdf_backend.pdfium_bridge")
                                              .attr("_page_range")(source, from_page, to_page);
                     std::vector<int> idx;
                     for (nb::handle i : indices) idx.push_back(static_cast<int>(to_int(i)));
                     if (!nb::isinstance<EngineDocument>(source))
                         throw nb::type_error(
                             "PDFium backend: insert_pdf() needs a document opened by the PDFium "
                             "backend.");
                     d.doc().import_pages(*nb::cast<EngineDocument &>(source).doc, idx);
                 } catch (...) {
                     if (!finished.is_none()) finished.attr("close")();
                     throw;
                 }
                 if (!finished.is_none()) finished.attr("close")();
                 cache_of(d).items = nb::dict();
                 as_set(d.dirty).clear();
                 return d.doc().page_count() - before;
             },
             nb::arg("src"), nb::kw_only(), nb::arg("from_page") = 0, nb::arg("to_page") = -1,
             nb::arg("start_at") = -1, nb::arg("kwargs"))
        .def("select",
             [](nb::handle self, nb::handle pages) {
                 PyDocument &d = doc_of(self);
                 d.structure_dirty = true;
                 flush(self);
                 std::set<long long> keep;
                 for (nb::handle v : nb::iter(pages)) keep.insert(to_int(v));
                 long long count = d.doc().page_count();
                 nb::dict mapping;
                 long long next = 0;
                 for (long long i = 0; i < count; ++i)
                     if (keep.count(i)) mapping[nb::int_(i)] = nb::int_(next++);
                 remap_form_rects(d, mapping);
                 for (long long i = count - 1; i >= 0; --i)
                     if (!keep.count(i)) d.doc().delete_page(static_cast<int>(i));
                 after_move(d, mapping);
             },
             nb::arg("pages"))
        .def("delete_page",
             [](nb::handle self, nb::handle pno) {
                 PyDocument &d = doc_of(self);
                 d.structure_dirty = true;
                 flush(self);
                 long long n = to_int(pno);
                 long long count = d.doc().page_count();
                 if (n < 0) n += count;
                 if (n < 0 || n >= count) throw nb::index_error(kPageMissing);
                 d.doc().delete_page(static_cast<int>(n));
                 nb::dict mapping;
                 for (long long i = 0; i < count; ++i)
                     if (i != n) mapping[nb::int_(i)] = nb::int_(i < n ? i : i - 1);
                 remap_form_rects(d, mapping);
                 after_move(d, mapping);
             },
             nb::arg("pno"))
        .def("_writable_font",
             [](PyDocument &, nb::args, nb::kwargs) {
                 raise_not_ready("PdfBackend.load_font",
                                 "Font programs are not wired into the PDFium backend yet.");
             })
        .def("_serialize", [](nb::handle self) { return serialize(self); })
        .def("_serialized", [](nb::handle self) { return serialize(self); })
        .def("_finish", [](PyDocument &, nb::bytes data) { return data; }, nb::arg("data"))
        .def("tobytes", [](nb::handle self, nb::kwargs) { return self.attr("_finish")(serialize(self)); })
        .def("save",
             [](nb::handle self, nb::handle filename, nb::kwargs) {
                 nb::object data = self.attr("tobytes")();
                 std::string bytes = bytes_of(data);
                 if (nb::hasattr(filename, "write")) {
                     filename.attr("write")(data);
                     return;
                 }
                 nb::object path = nb::module_::import_("os").attr("fspath")(filename);
                 write_file_atomically(nb::cast<std::string>(nb::str(path)), bytes);
             },
             nb::arg("filename"), nb::arg("kwargs"))
        .def("_render_source",
             [](nb::handle self) -> nb::object {
                 PyDocument &d = doc_of(self);
                 if (pending_edits(d) || d.source.is_none()) return self.attr("tobytes")();
                 return d.source;
             })
        .def("_scan_colour_pages", [](nb::handle self) { return scan_colour_pages(self); })
        .def("_named_colour_pages",
             [](nb::handle self) -> nb::object { return self.attr("_scan_colour_pages")()[0]; })
        .def("_device_cmyk_pages", [](nb::handle self) -> nb::object {
            if (doc_of(self).structure_dirty) return nb::frozenset(nb::set());
            return self.attr("_scan_colour_pages")()[1];
        });
}

}  // namespace pagora::bridge
