// PDFiumDocument: the record (DocumentState) as Python sees it, page access,
// metadata and close. Structure edits, flush, save and the colour scan are in
// document_edits.cpp.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/binding/records.h"
#include "support/pdfium/forms.h"

namespace pagora::bridge {

namespace {

// Message of the IndexError that page_at raises when resolve_index accepts no page for the number
// given.
const char *kPageMissing = "page not in document";

// Looks the page index up in `live`, the dict of weak references that remember_wrapper fills. A
// missing key gives None, and a lookup error is raised as the host's. A reference whose wrapper
// has died gives None as well, because PyWeakref_GetObject returns None for a dead referent, so
// callers need test only for None.
nb::object live_wrapper(PyDocument &d, long long index) {
    PyObject *ref = PyDict_GetItemWithError(d.live.ptr(), nb::int_(index).ptr());
    if (!ref) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(PyWeakref_GetObject(ref));
}

// Iteration over a document's pages: the count is read when the first page
// is asked for, and each wrapper is made only when it is reached.
struct PageIterator {
    // The document object itself, held strongly so the iterator keeps it alive while it walks the
    // pages.
    nb::object doc;
    // The page count, or -1 until the first __next__ reads len(doc).
    long long count = -1;
    // Index of the page the next __next__ returns; it is increased only after that page is asked
    // for.
    long long next = 0;
};

// Cached wrappers beyond this many of the most recent give back their
// engine page: a parsed page costs about a megabyte, and walking a book
// through a full cache of them fragments the heap.
constexpr size_t kLoadedPages = 2;

// Entries come least recently used first, so the oldest `size - kLoadedPages` of them give back
// their engine page. For example, five cached entries give idle = 3: the three oldest are
// released, and the two newest keep theirs. Entries that are not PyPage still count toward `idle`
// but are skipped. release_engine_page may keep a page that its wrapper still holds something on.
void release_idle_pages(PyPageCache &cache) {
    const auto &entries = cache.cache.entries();  // least recently used first
    if (entries.size() <= kLoadedPages) return;
    size_t idle = entries.size() - kLoadedPages;
    for (auto it = entries.begin(); idle > 0; ++it, --idle)
        if (nb::isinstance<PyPage>(it->second)) release_engine_page(page_of(it->second));
}

// to_int converts pno with the host's errors, and resolve_index checks the result against the
// engine's current page count. A number it rejects becomes IndexError, so load_page only ever sees
// an index of an existing page.
nb::object page_at(nb::handle self, nb::handle pno) {
    PyDocument &d = doc_of(self);
    auto index = resolve_index(to_int(pno), d.doc().page_count());
    if (!index) throw nb::index_error(kPageMissing);
    return load_page(self, *index);
}

// Garbage-collector traversal for the heap type. It visits the type, each Python object the record
// holds, and the instance dict that dynamic_attr gives. It visits nothing before nanobind has
// finished building the instance, since the fields do not exist yet.
int doc_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PyDocument *d = nb::inst_ptr<PyDocument>(self);
    for (nb::object *o :
         {&d->native, &d->source, &d->pages, &d->fonts, &d->font_ids, &d->font_programs,
          &d->html_fonts, &d->html_font_warned, &d->image_buffers, &d->live, &d->render_bytes})
        Py_VISIT(o->ptr());
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict && *dict) Py_VISIT(*dict);
    return 0;
}

// Breaks reference cycles by setting the holders to None and dropping the instance dict. `native`
// and `source` are left in place, so doc() and source_of still work on a cleared document.
int doc_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyDocument *d = nb::inst_ptr<PyDocument>(self);
    for (nb::object *o : {&d->pages, &d->fonts, &d->font_ids, &d->font_programs, &d->html_fonts,
                          &d->html_font_warned, &d->image_buffers, &d->live, &d->render_bytes})
        *o = nb::none();
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_CLEAR(*dict);
    return 0;
}

// Attached to PDFiumDocument through nb::type_slots so the collector can see and clear the objects
// the C++ record holds.
PyType_Slot doc_slots[] = {
    {Py_tp_traverse, (void *)doc_traverse}, {Py_tp_clear, (void *)doc_clear}, {0, nullptr}};

// The engine document is checked before the placement new, so a wrong argument raises before any
// PyDocument is built in place. nb::find gives the Python instance being initialised, which the
// _PageCache receives as its owner.
void init_document(PyDocument *d, nb::handle native, nb::handle source) {
    if (!nb::isinstance<EngineDocument>(native))
        throw nb::type_error("PDFium backend: PDFiumDocument needs an engine document");
    new (d) PyDocument();
    nb::handle self = nb::find(d);
    d->native = nb::borrow(native);
    d->engine = &nb::cast<EngineDocument &>(native);
    // Forms are set up on the engine document as soon as it is wrapped, before any page is loaded.
    native.attr("init_forms")();
    d->source = nb::borrow(source);
    nb::module_ mod = nb::module_::import_("pdf_backend.pdfium_bridge");
    // The page cache is sized by the module's PAGE_CACHE_SIZE attribute.
    d->pages = mod.attr("_PageCache")(mod.attr("PAGE_CACHE_SIZE"), self);
    d->fonts = nb::dict();
    d->font_ids = nb::dict();
    d->font_programs = nb::dict();
    d->html_fonts = nb::dict();
    d->html_font_warned = nb::set();
    d->image_buffers = nb::list();
    d->live = nb::dict();
    d->render_bytes = nb::none();
}

// An unset page set gives None; a set that is present, even an empty one, gives a frozen set.
nb::object colour_pages_py(const std::optional<PageSet> &pages) {
    if (!pages) return nb::none();
    return py_frozen_pages(*pages);
}

// None unsets the cache; any other value goes through page_set_arg, which names `field` in its
// errors.
std::optional<PageSet> colour_pages_arg(nb::handle v, const char *field) {
    if (v.is_none()) return std::nullopt;
    return page_set_arg(v, field);
}

// The record's fields that are plain C++, as properties.
void add_record_members(nb::class_<PyDocument> &cls) {
    // Unlike the fields below, `_dirty` and `_structure_dirty` are set without calling edited(),
    // so writing them leaves edit_generation unchanged.
    cls.def_prop_rw(
           "_dirty", [](PyDocument &d) { return py_page_set(d.state.dirty); },
           [](PyDocument &d, nb::handle v) { d.state.dirty = page_set_arg(v, "_dirty"); })
        .def_prop_rw(
            "_structure_dirty", [](PyDocument &d) { return d.state.structure_dirty; },
            [](PyDocument &d, bool v) { d.state.structure_dirty = v; })
        .def_prop_rw(
            "_colour_pages",
            [](PyDocument &d) {
                // The colour caches are read only under their lock, which with_colour_lock takes
                // with the GIL released.
                return with_colour_lock(d, [](ColourCache &c) { return colour_pages_py(c.named); });
            },
            [](PyDocument &d, nb::handle v) {
                // The value is parsed before the lock is taken, so a bad argument raises without
                // ever holding it.
                auto pages = colour_pages_arg(v, "_colour_pages");
                with_colour_lock(d, [&](ColourCache &c) { c.named = std::move(pages); });
            },
            nb::arg("value").none())
        .def_prop_rw(
            "_cmyk_pages",
            [](PyDocument &d) {
                return with_colour_lock(d, [](ColourCache &c) { return colour_pages_py(c.cmyk); });
            },
            [](PyDocument &d, nb::handle v) {
                auto pages = colour_pages_arg(v, "_cmyk_pages");
                with_colour_lock(d, [&](ColourCache &c) { c.cmyk = std::move(pages); });
            },
            nb::arg("value").none())
        .def_prop_ro("_colour_source",
                     [](PyDocument &d) -> nb::object {
                         // The source is reported only while the colour results were computed from
                         // the current source generation; after a source change the getter gives
                         // None.
                         bool current = with_colour_lock(d, [&](ColourCache &c) {
                             return c.computed_from == d.state.source_generation;
                         });
                         return current ? source_of(d) : nb::none();
                     })
        .def_prop_rw(
            "_metadata", [](PyDocument &d) { return py_metadata(d.state.metadata); },
            [](PyDocument &d, nb::handle v) { d.state.set_metadata(metadata_arg(v)); })
        .def_prop_rw(
            "_form_rects", [](PyDocument &d) { return py_form_rects(d.state.form_rects); },
            [](PyDocument &d, nb::handle v) {
                // Each setter of an edit record calls edited() after the assignment, so the change
                // shows in _edit_generation.
                d.state.form_rects = form_rects_arg(v);
                d.state.edited();
            })
        .def_prop_rw(
            "_form_aggressive", [](PyDocument &d) { return py_page_set(d.state.form_aggressive); },
            [](PyDocument &d, nb::handle v) {
                d.state.form_aggressive = page_set_arg(v, "_form_aggressive");
                d.state.edited();
            })
        .def_prop_rw(
            "_stream_rects", [](PyDocument &d) { return py_stream_rects(d.state.stream_rects); },
            [](PyDocument &d, nb::handle v) {
                d.state.stream_rects = stream_rects_arg(v);
                d.state.edited();
            })
        .def_prop_rw(
            "_stream_backgrounds",
            [](PyDocument &d) { return py_stream_backgrounds(d.state.stream_backgrounds); },
            [](PyDocument &d, nb::handle v) {
                d.state.stream_backgrounds = stream_backgrounds_arg(v);
                d.state.edited();
            })
        .def_prop_rw(
            "_rebuilt_pages", [](PyDocument &d) { return py_page_set(d.state.rebuilt_pages); },
            [](PyDocument &d, nb::handle v) {
                d.state.rebuilt_pages = page_set_arg(v, "_rebuilt_pages");
                d.state.edited();
            })
        .def_prop_rw(
            "_inserted_runs", [](PyDocument &d) { return py_inserted_runs(d.state.inserted_runs); },
            [](PyDocument &d, nb::handle v) {
                d.state.inserted_runs = inserted_runs_arg(v);
                d.state.edited();
            })
        .def(
            "_remap_form_rects",
            [](PyDocument &d, nb::handle mapping) {
                // page_mapping_arg parses the mapping, which the state then applies to its
                // deferred records.
                d.state.remap_deferred(page_mapping_arg(mapping));
            },
            nb::arg("mapping"))
        .def_prop_ro("_edit_generation", [](PyDocument &d) { return d.state.edit_generation; })
        .def("_note_edit", [](PyDocument &d) { d.state.edited(); });
}

// The Python holders of later work, and the engine-facing members.
void add_holder_members(nb::class_<PyDocument> &cls) {
    cls.def_ro("_native", &PyDocument::native)
        .def_prop_rw(
            "_source", [](PyDocument &d) { return source_of(d); },
            [](PyDocument &d, nb::handle v) { set_source(d, v); }, nb::arg("value").none())
        .def_prop_rw(
            "_pages", [](PyDocument &d) { return d.pages; },
            [](PyDocument &d, nb::handle v) {
                // page_cache() casts `pages` to PyPageCache unchecked, so any other type is
                // refused here.
                if (!nb::isinstance<PyPageCache>(v))
                    throw nb::type_error("PDFium backend: _pages is a _PageCache.");
                d.pages = nb::borrow(v);
            })
        .def_rw("_fonts", &PyDocument::fonts)
        .def_rw("_font_ids", &PyDocument::font_ids)
        .def_rw("_font_programs", &PyDocument::font_programs)
        .def_rw("_html_fonts", &PyDocument::html_fonts)
        .def_rw("_html_font_warned", &PyDocument::html_font_warned)
        .def_rw("_image_buffers", &PyDocument::image_buffers)
        .def_prop_ro("native", [](PyDocument &d) { return d.native; })
        .def("form_handle", [](PyDocument &d) {
            // The normal set-up comes first; only when it yields no form handle is the
            // unconditional one tried. A document that still has no handle raises, and the handle
            // otherwise returns as an integer address.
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
        });
}

void add_not_ready_members(nb::class_<PyDocument> &cls) {
    cls.def(
           "authenticate",
           [](PyDocument &, nb::handle) {
               // Always raises, since a document needing a password could not have been opened;
               // get_toc below answers with an empty list instead of raising.
               raise_not_ready("Document.authenticate",
                               "PDFium is given the password at open time; a document that "
                               "needed one never opened.");
           },
           nb::arg("password").none())
        .def(
            "extract_image",
            [](PyDocument &, nb::handle) {
                raise_not_ready("Document.extract_image",
                                "PDFium image handles are page-scoped; use Page.get_image_rects() "
                                "and the owning page's image object instead.");
            },
            nb::arg("xref").none())
        .def(
            "get_toc", [](PyDocument &, nb::handle) { return nb::list(); },
            nb::arg("simple").none() = true)
        .def(
            "set_toc",
            [](PyDocument &, nb::handle) {
                raise_not_ready("Document.set_toc",
                                "PDFium can write bookmarks; the bridge is not written yet.");
            },
            nb::arg("toc").none());
}

void add_page_members(nb::class_<PyDocument> &cls) {
    cls.def_prop_ro("page_count", [](PyDocument &d) { return d.doc().page_count(); })
        .def("__len__", [](PyDocument &d) { return d.doc().page_count(); })
        .def("__getitem__", [](nb::handle self, nb::handle i) { return page_at(self, i); })
        .def("__iter__",
             [](nb::handle self) {
                 // The count starts at -1, so pages added or removed before iteration begins are
                 // still seen.
                 return PageIterator{nb::borrow(self), -1, 0};
             })
        .def(
            "load_page", [](nb::handle self, nb::handle pno) { return page_at(self, pno); },
            nb::arg("pno"))
        .def(
            "_page_is_pinned",
            [](PyDocument &d, nb::handle index) {
                // Only integers name pages; anything else is no pending page.
                if (!PyLong_Check(index.ptr())) return false;
                // An integer too large for long long sets an error, which is cleared and counted
                // as not pinned. A page is pinned exactly while its index is in the dirty set.
                long long i = PyLong_AsLongLong(index.ptr());
                if (i == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
                return d.state.dirty.count(i) == 1;
            },
            nb::arg("index"))
        .def("evict_pages", [](PyDocument &d) { return cache_evict_unpinned(d.page_cache()); });
}

}  // namespace

// nb::cast raises TypeError for any object that is not a PDFiumDocument.
PyDocument &doc_of(nb::handle h) { return nb::cast<PyDocument &>(h); }

// The lazy bytes are dropped first; otherwise a later source_of would replace the new source with
// the old bytes. source_changed lets the state renew what was read from the older source.
void set_source(PyDocument &d, nb::handle source) {
    d.lazy_source.reset();
    d.source = nb::borrow(source);
    d.state.source_changed();
}

// The shared bytes become a Python bytes object on the first call and the pointer is released, so
// later calls return that same object without another copy.
nb::object source_of(PyDocument &d) {
    if (d.lazy_source) {
        d.source = nb::bytes(d.lazy_source->data(), d.lazy_source->size());
        d.lazy_source.reset();
    }
    return d.source;
}

// Lazy bytes are read in place, without a Python copy. A str source is a path, turned into the
// file system's spelling and flagged true. A buffer is copied out and released. An object with no
// buffer gives an empty SourceText rather than nullopt.
std::optional<SourceText> source_text(PyDocument &d) {
    if (d.lazy_source) return SourceText{*d.lazy_source, false};
    if (d.source.is_none()) return std::nullopt;
    if (PyUnicode_Check(d.source.ptr())) return SourceText{native_path(d.source), true};
    Py_buffer view;
    if (PyObject_GetBuffer(d.source.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return SourceText{};  // no bytes to read: no inherited boxes
    }
    SourceText out{std::string(static_cast<const char *>(view.buf), view.len), false};
    PyBuffer_Release(&view);
    return out;
}

// The loader is passed to the state, which calls it only when it builds its view.
std::shared_ptr<qpdf::SourceView> source_view(PyDocument &d) {
    return d.state.source_view([&d] { return source_text(d); });
}

// A weak reference, so the `live` dict never keeps a wrapper alive by itself; a second call for
// the same index replaces the first entry.
void remember_wrapper(PyDocument &d, long long index, nb::handle page) {
    nb::object ref = nb::steal(PyWeakref_NewRef(page.ptr(), nullptr));
    if (!ref.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(d.live.ptr(), nb::int_(index).ptr(), ref.ptr()) != 0)
        throw nb::python_error();
}

// Looks in the cache first, then in the live wrappers, and builds a new wrapper only when neither
// has one. `fresh` is set only in that last case and is never cleared here.
nb::object load_page(nb::handle self, long long n, bool *fresh) {
    PyDocument &d = doc_of(self);
    PyPageCache &cache = d.page_cache();
    nb::object key = nb::int_(n);
    nb::object hit = cache_get(cache, key);
    if (!hit.is_none()) return hit;
    // A wrapper the cache let go of but a caller still holds stays the one
    // wrapper of its page: two wrappers would each compile the page, and the
    // objects inserted through the first would be lost.
    nb::object page = live_wrapper(d, n);
    if (page.is_none()) {
        page = new_page_wrapper(self, n);
        remember_wrapper(d, n, page);
        if (fresh) *fresh = true;
    }
    // A live wrapper found outside the cache is stored again, so it becomes the most recent entry;
    // each store may then release older entries' engine pages.
    cache_store(cache, key, page);
    release_idle_pages(cache);
    return page;
}

// `live` is None after doc_clear. Dead references give None and are skipped, so only wrappers
// still held keep their engine page loaded.
void keep_live_pages(PyDocument &d) {
    if (d.live.is_none()) return;
    for (auto [index, ref] : nb::borrow<nb::dict>(d.live)) {
        nb::handle page = PyWeakref_GetObject(ref.ptr());
        if (!page.is_none() && nb::isinstance<PyPage>(page)) page_of(page).engine->keep_loaded();
    }
}

// Clears the cache, then the live dict, so load_page builds fresh wrappers afterward; wrappers
// callers still hold are no longer reused.
void forget_wrappers(PyDocument &d) {
    d.page_cache().cache.clear();
    if (!d.live.is_none()) nb::borrow<nb::dict>(d.live).clear();
}

void bind_document(nb::module_ &m) {
    nb::class_<PageIterator>(m, "_PageIterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](PageIterator &it) {
            // nb::len calls the document's __len__, the engine's page count at the first step.
            if (it.count < 0) it.count = nb::len(it.doc);
            if (it.next >= it.count) throw nb::stop_iteration();
            // The post-increment moves past this page before page_at runs, so a page that raises
            // is not tried again on the next call.
            return page_at(it.doc, nb::int_(it.next++));
        });

    bind_page_cache(m);

    // Weak references are enabled so the page cache's owner and other holders can refer to the
    // document without keeping it alive.
    auto cls = nb::class_<PyDocument>(m, "PDFiumDocument", nb::dynamic_attr(),
                                      nb::is_weak_referenceable(), nb::type_slots(doc_slots));
    cls.def("__init__", &init_document, nb::arg("native"), nb::arg("source").none() = nb::none());
    add_record_members(cls);
    add_holder_members(cls);
    add_not_ready_members(cls);
    add_page_members(cls);
    add_edit_members(cls);
    add_save_members(cls);
    bind_font_registry(m, cls);
    bind_font_inventory_document(cls);
    // A str source is the path that was opened. After a save has replaced the file, opened_path
    // gives it, with an is_valid check because that field starts null. Bytes and new documents
    // give "".
    cls.def_prop_ro("name",
                    [](PyDocument &d) -> nb::object {
                        if (PyUnicode_Check(d.source.ptr())) return d.source;
                        if (d.opened_path.is_valid() && PyUnicode_Check(d.opened_path.ptr()))
                            return d.opened_path;
                        return nb::str("");
                    })
        .def_prop_ro("is_pdf", [](PyDocument &) { return true; })
        .def_prop_ro("needs_pass", [](PyDocument &) { return false; })
        .def_prop_ro("metadata",
                     [](PyDocument &d) {
                         // The engine's dict is copied, so a caller editing the result changes
                         // nothing in the engine.
                         nb::object meta = d.native.attr("get_metadata_dict")();
                         return nb::steal<nb::dict>(PyDict_Copy(meta.ptr()));
                     })
        .def(
            "set_metadata",
            [](PyDocument &d, nb::handle metadata) {
                // Pairs whose value is None are dropped, and keys and values are str()-converted.
                // The pairs are stored in the state rather than written to the engine here.
                std::vector<std::pair<std::string, std::string>> held;
                for (nb::handle item : nb::iter(metadata.attr("items")())) {
                    nb::object key = item[0], value = item[1];
                    if (value.is_none()) continue;
                    held.emplace_back(nb::cast<std::string>(nb::str(key)),
                                      nb::cast<std::string>(nb::str(value)));
                }
                d.state.set_metadata(std::move(held));
            },
            nb::arg("metadata"))
        .def("close",
             [](PyDocument &d) {
                 // The wrappers are forgotten and the image buffers cleared before the engine
                 // document closes.
                 forget_wrappers(d);
                 nb::borrow<nb::list>(d.image_buffers).clear();
                 d.doc().close();
             })
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__",
             [](nb::handle self, nb::args) {
                 // Returning False lets any exception from the with-block propagate after the
                 // close.
                 self.attr("close")();
                 return false;
             })
        .def("__repr__", [](PyDocument &d) {
            // `closed()` is checked first so a closed document is never asked for its page count.
            if (d.doc().closed()) return std::string("PDFiumDocument(closed)");
            return "PDFiumDocument(" + std::to_string(d.doc().page_count()) + " pages)";
        });
}

}  // namespace pagora::bridge
