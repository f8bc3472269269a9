// PDFiumPage: page core, geometry in MuPDF's neutral space, the text page,
// lazy content compilation and the small page methods.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "pdfium_bridge/binding/records.h"
#include "pdfium_bridge/binding/write.h"
#include "pdfium_bridge/page/page_model.h"
#include "support/pdfium/types.h"

namespace pagora::bridge {

namespace {

// Returns a callable that looks up the MediaBox the page inherits from the page tree, and does so
// only when it is called. It captures the page by reference, so the page must outlive the
// callable. It yields nullopt when the page has no document.
InheritedBox inherited_box(PyPage &p) {
    return [&p]() -> std::optional<Box> {
        PyDocument *d = p.document();
        if (!d) return std::nullopt;
        return d->state.inherited_media(p.number, [d] { return source_text(*d); });
    };
}

// The boxes from the page tree while the engine does not hold the page and
// nothing was edited: loading it would parse all of its content.
std::optional<PageBoxes> unloaded_boxes(PyPage &p) {
    // A page the engine has parsed has live boxes that may be edited, so it is read directly; a
    // closed engine page also falls through to p.raw(), which refuses it.
    if (p.engine->loaded() || p.engine->closed()) return std::nullopt;
    PyDocument *d = p.document();
    if (!d || d->doc().closed()) return std::nullopt;
    // The source text is reached only through the callback, so the tree lookup pays for it only if
    // it needs it.
    return d->state.tree_boxes(p.number, d->doc().page_count(), [d] { return source_text(*d); });
}

// Prefers the page-tree boxes and avoids a load; otherwise media, crop and rotation all come from
// the engine page, and the two boxes each get the inherited MediaBox as a fallback.
PageBoxes boxes_of(PyPage &p) {
    if (auto boxes = unloaded_boxes(p)) return *boxes;
    FPDF_PAGE page = p.raw();
    return {media_raw(page, inherited_box(p)), crop_raw(page, inherited_box(p)), rotation_of(page)};
}

int page_rotation(PyPage &p) {
    if (auto boxes = unloaded_boxes(p)) return boxes->rotation;
    return rotation_of(p.raw());
}

// Plain 4-tuple for the _raw methods; box_rect below builds a Rect for the public properties.
nb::tuple box_tuple(const Box &b) { return nb::make_tuple(b[0], b[1], b[2], b[3]); }
nb::object box_rect(const Box &b) { return make_rect(b[0], b[1], b[2], b[3]); }
Mat rotation_matrix(PyPage &p) {
    PageBoxes b = boxes_of(p);
    // The rotation matrix depends only on the visible box and the page rotation, not on the
    // MediaBox.
    return rotation_matrix_of(b.crop, b.rotation);
}

// A page without a document records no edit.
void note_edit(PyPage &p) {
    if (PyDocument *d = p.document()) d->state.edited();
}

// Both inventories are rebuilt on their next read; this runs after the page's objects change.
void drop_object_caches(PyPage &p) {
    p.fonts = nb::none();
    p.images = nb::none();
}

}  // namespace

// The returned pointer refers to the object that p.doc keeps alive; it is null for a page opened
// without a document.
PyDocument *PyPage::document() const {
    if (doc.is_none()) return nullptr;
    return &nb::cast<PyDocument &>(doc);
}

PyPage &page_of(nb::handle h) { return nb::cast<PyPage &>(h); }

Box media_raw(PyPage &p) {
    if (auto boxes = unloaded_boxes(p)) return boxes->media;
    return media_raw(p.raw(), inherited_box(p));
}
Box crop_raw(PyPage &p) {
    if (auto boxes = unloaded_boxes(p)) return boxes->crop;
    return crop_raw(p.raw(), inherited_box(p));
}
std::array<double, 2> frame_of(PyPage &p) { return frame_of(crop_raw(p)); }

// The caches are dropped only when the call reports that it compiled something, so a page with no
// pending edits keeps its inventories.
void generate_content(PyPage &p) {
    if (generate_content(p.raw(), p)) drop_object_caches(p);
}

// Frees the engine's parsed page only when nothing depends on it, and returns whether it did; any
// doubt keeps the page loaded.
bool release_engine_page(PyPage &p) {
    pd::Page &engine = *p.engine;
    if (!engine.loaded() || engine.closed()) return false;
    // Whatever lives on the engine's page or points into it stays: pending
    // or past insertions, redactions, annotation images, the form's page,
    // and any handle a caller holds (the engine page, its text page, an
    // object).
    if (p.dirty || p.objects_rewritten || p.objects_inserted || p.form_loaded || p.annot_images)
        return false;
    // insert_object adds the page number to this set, so a page with inserted objects is never
    // released.
    if (PyDocument *d = p.document(); d && d->state.dirty.count(p.number)) return false;
    if (!p.redactions.is_none() && nb::len(p.redactions) != 0) return false;
    if (!p.images.is_none()) return false;
    // Any reference to the native wrapper beyond this page's own means a caller holds the engine
    // page.
    if (Py_REFCNT(p.native.ptr()) != 1) return false;
    // Counts the shared holders of the text page; more than one means a caller holds an
    // EngineTextPage.
    long text_owners = p.text_page ? p.text_page.use_count() : 0;
    if (text_owners > 1) return false;
    // The wrapper and its engine page object, and the wrapper's text page.
    if (p.engine.use_count() != 2 + text_owners) return false;
    // The text read from the page points into the engine's text page and
    // fonts: it is read again after the reload.
    p.text_page.reset();
    // Cleared together with the text page, since the entries point into it.
    p.entries = nb::none();
    return engine.release();
}

// Pending edits are compiled before the text page is made, so the text reflects them. The text
// page is then kept on the wrapper and shared by every EngineTextPage handed out.
nb::object text_page(PyPage &p) {
    p.raw();  // refuses once the document is closed
    generate_content(p);
    if (!p.text_page) p.text_page = pd::TextPage::open(p.engine);
    return nb::cast(EngineTextPage{p.text_page});
}

// Answers once per page and remembers the answer in cmyk_colours. A page with no document answers
// false. Otherwise the answer is whether the page number appears in the document's
// _device_cmyk_pages().
bool paints_cmyk(nb::handle self) {
    PyPage &p = page_of(self);
    if (p.cmyk_colours) return *p.cmyk_colours;
    PyDocument *d = p.document();
    if (!d) {
        p.cmyk_colours = false;
        return false;
    }
    nb::object pages = p.doc.attr("_device_cmyk_pages")();
    // PySequence_Contains returns 1, 0 or -1 on error; only 1 counts, and the error check that
    // follows turns -1 into a raised exception.
    bool answer = PySequence_Contains(pages.ptr(), nb::int_(p.number).ptr()) == 1;
    if (PyErr_Occurred()) throw nb::python_error();
    // The answer goes to settle_cmyk together with the document's structure_dirty flag, and it is
    // returned either way.
    p.settle_cmyk(answer, d->state.structure_dirty);
    return answer;
}

namespace {

// The answer is remembered in deferred_stream. The three page sets are checked in order and the
// check stops at the first that contains the page. A page with no document never defers.
bool defers_redaction(nb::handle self) {
    PyPage &p = page_of(self);
    if (p.deferred_stream) return *p.deferred_stream;
    bool answer = false;
    if (p.document()) {
        // Named colours, DeviceCMYK and the other content the engine loses
        // when it regenerates a page all wait for the save-time rewrite.
        for (const char *set :
             {"_named_colour_pages", "_device_cmyk_pages", "_regeneration_hazard_pages"}) {
            nb::object pages = p.doc.attr(set)();
            answer = PySequence_Contains(pages.ptr(), nb::int_(p.number).ptr()) == 1;
            if (PyErr_Occurred()) throw nb::python_error();
            if (answer) break;
        }
    }
    p.deferred_stream = answer;
    return answer;
}

// Inserts `obj` (an ObjectHandle attached to no page); the page owns it after.
void insert_object(nb::handle self, ObjectHandle &obj, bool overlay) {
    PyPage &p = page_of(self);
    FPDF_PAGEOBJECT handle = obj.get();
    // A handle whose page is set is already owned by an engine page, so inserting it again is
    // refused before anything changes.
    if (obj.page)
        throw nb::value_error("PDFium backend: the page object already belongs to a page.");
    // Called only for its side effect: the page's CMYK answer is settled while the page is still
    // unedited.
    paints_cmyk(self);
    FPDF_PAGE page = p.raw();
    // The engine owns the object from the call on, even when it refuses it
    // (a refused object is freed at once): the handle must neither destroy
    // nor hand it out again.
    obj.page = p.engine;
    try {
        insert_object(page, p, handle, overlay ? Placement::Overlay : Placement::Background);
    } catch (...) {
        // After a failed insertion the handle keeps its page but holds no object, so it can no
        // longer reach the freed object.
        obj.handle = nullptr;
        throw;
    }
    // The object inventories no longer match the page.
    drop_object_caches(p);
    if (PyDocument *d = p.document()) {
        // Marking the page dirty keeps release_engine_page from dropping the engine page, which
        // now owns the object.
        d->state.dirty.insert(p.number);
        d->state.edited();
    }
}

// Garbage-collector traverse: it visits the heap type (required since Python 3.9), every Python
// field and the instance dict that dynamic_attr adds. page_clear resets all of these fields except
// native.
int page_traverse(PyObject *self, visitproc visit, void *arg) {
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));
#endif
    // A wrapper whose __init__ has not run yet has no fields to visit.
    if (!nb::inst_ready(self)) return 0;
    PyPage *p = nb::inst_ptr<PyPage>(self);
    for (nb::object *o : {&p->native, &p->doc, &p->entries, &p->fonts, &p->images, &p->metrics,
                          &p->redactions, &p->form_text})
        Py_VISIT(o->ptr());
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict && *dict) Py_VISIT(*dict);
    return 0;
}

int page_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyPage *p = nb::inst_ptr<PyPage>(self);
    for (nb::object *o :
         {&p->doc, &p->entries, &p->fonts, &p->images, &p->metrics, &p->redactions, &p->form_text})
        *o = nb::none();
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_CLEAR(*dict);
    return 0;
}

PyType_Slot page_slots[] = {
    {Py_tp_traverse, (void *)page_traverse}, {Py_tp_clear, (void *)page_clear}, {0, nullptr}};

// Rows of (method name, message) for raise_not_ready, indexed by the stubs in bind_page.
const char *kNotReady[][2] = {
    {"Page.delete_annot", "Annotation editing is not implemented for PDFium."},
    {"Page.show_pdf_page",
     "Page composition is possible via import_pages / page_as_xobject, but the neutral wrapper "
     "is not written yet."},
    {"Page.clean_contents",
     "PDFium can regenerate content streams; the bridge is not written yet."}};

}  // namespace

// Loads the engine page at index and calls PDFiumPage as found on the imported module, so whatever
// the module attribute holds at call time is used. The index is narrowed to int for the engine.
nb::object new_page_wrapper(nb::handle document, long long index) {
    PyDocument &d = nb::cast<PyDocument &>(document);
    nb::object native;
    try {
        native = nb::cast(EnginePage{d.doc().page_at(static_cast<int>(index))});
    } catch (const pd::PageLoadError &e) {
        // Name the file: the caller may be walking many.
        std::string what = e.what();
        nb::object name = document.attr("name");
        // The file name is added only when name is a non-empty string, as its repr, e.g. " (in
        // 'a.pdf')".
        if (PyUnicode_Check(name.ptr()) && PyObject_Length(name.ptr()) > 0)
            what += " (in " + nb::cast<std::string>(nb::repr(name)) + ")";
        // Raised again as std::runtime_error, which reaches Python as RuntimeError.
        throw std::runtime_error(what);
    }
    nb::handle cls = nb::module_::import_("pdf_backend.pdfium_bridge").attr("PDFiumPage");
    return cls(native, document, index);
}

namespace {

// The page's state fields as Python sees them.
void add_state_members(nb::class_<PyPage> &cls) {
    cls.def_ro("_native", &PyPage::native)
        .def_ro("_doc", &PyPage::doc)
        .def_prop_ro("_number", [](PyPage &p) { return p.number; })
        .def_prop_rw(
            "_textpage",
            [](PyPage &p) -> nb::object {
                // Each read makes a new EngineTextPage that shares the cached text page; a page
                // without one gives None.
                if (!p.text_page) return nb::none();
                return nb::cast(EngineTextPage{p.text_page});
            },
            [](PyPage &p, nb::handle v) {
                // None drops the cached text page; an EngineTextPage is shared as it is; anything
                // else is a TypeError.
                if (v.is_none())
                    p.text_page.reset();
                else if (nb::isinstance<EngineTextPage>(v))
                    p.text_page = nb::cast<EngineTextPage &>(v).text;
                else
                    throw nb::type_error("PDFium backend: _textpage: a text page or None.");
            },
            nb::arg("value").none())
        // Whether the engine holds the page parsed now.
        .def_prop_ro("_loaded", [](PyPage &p) { return p.engine->loaded(); })
        .def_rw("_entries", &PyPage::entries)
        .def_rw("_fonts", &PyPage::fonts)
        .def_rw("_images", &PyPage::images)
        .def_rw("_metrics", &PyPage::metrics)
        .def_prop_rw(
            "_dirty", [](PyPage &p) { return p.dirty; }, [](PyPage &p, bool v) { p.dirty = v; })
        .def_prop_rw(
            "_objects_rewritten", [](PyPage &p) { return p.objects_rewritten; },
            [](PyPage &p, bool v) {
                // Set by whoever removed or rebuilt objects: an edit.
                p.objects_rewritten = v;
                // Only setting the flag to True records an edit; setting it to False does not undo
                // one.
                if (v) note_edit(p);
            })
        .def_prop_rw(
            "_background_count", [](PyPage &p) { return p.background_count; },
            [](PyPage &p, long long n) {
                // A negative count is rejected and leaves the stored value unchanged.
                if (n < 0) throw nb::value_error("PDFium backend: _background_count is a count.");
                p.background_count = n;
            })
        .def_rw("_redactions", &PyPage::redactions)
        .def_rw("_form_text", &PyPage::form_text)
        .def_rw("_form_loaded", &PyPage::form_loaded)
        .def_prop_rw(
            "_deferred_stream", [](PyPage &p) { return py_tristate(p.deferred_stream); },
            [](PyPage &p, nb::handle v) {
                // nb::arg("value").none() lets None reach tristate_arg, so a caller can clear the
                // remembered answer.
                p.deferred_stream = tristate_arg(v, "_deferred_stream");
            },
            nb::arg("value").none())
        .def_prop_rw(
            "_cmyk_colours", [](PyPage &p) { return py_tristate(p.cmyk_colours); },
            [](PyPage &p, nb::handle v) { p.cmyk_colours = tristate_arg(v, "_cmyk_colours"); },
            nb::arg("value").none());
}

}  // namespace

void bind_page(nb::module_ &m) {
    auto cls =
        nb::class_<PyPage>(m, "PDFiumPage", nb::dynamic_attr(), nb::is_weak_referenceable(),
                           nb::type_slots(page_slots))
            .def(
                "__init__",
                [](PyPage *p, nb::handle native, nb::handle doc, nb::handle number) {
                    // The argument is checked before the placement new, so a wrong type leaves the
                    // storage unconstructed.
                    if (!nb::isinstance<EnginePage>(native))
                        throw nb::type_error("PDFium backend: PDFiumPage needs an engine page");
                    long long n = to_int(number);
                    // nanobind hands __init__ raw storage; the PyPage must be constructed in place
                    // before any field is set.
                    new (p) PyPage();
                    p->native = nb::borrow(native);
                    p->engine = nb::cast<EnginePage &>(native).page;
                    p->doc = nb::borrow(doc);
                    p->number = n;
                    p->entries = nb::none();
                    p->fonts = nb::none();
                    p->images = nb::none();
                    // metrics and redactions start empty, while entries, fonts, images and
                    // form_text start as None and are filled on first use.
                    p->metrics = nb::dict();
                    p->redactions = nb::list();
                    p->form_text = nb::none();
                },
                nb::arg("native"), nb::arg("doc").none() = nb::none(), nb::arg("number") = 0);
    add_state_members(cls);
    cls.def_prop_ro("native", [](PyPage &p) { return p.native; })
        .def_prop_ro("parent", [](PyPage &p) { return p.doc; })
        .def_prop_ro("number", [](PyPage &p) { return p.number; })
        .def_prop_ro("_frame",
                     [](PyPage &p) {
                         auto f = frame_of(p);
                         return nb::make_tuple(f[0], f[1]);
                     })
        .def("_mediabox_raw", [](PyPage &p) { return box_tuple(media_raw(p)); })
        .def("_crop_raw", [](PyPage &p) { return box_tuple(crop_raw(p)); })
        .def("_width",
             [](PyPage &p) {
                 Box c = crop_raw(p);
                 // Width and height come from the visible box and ignore rotation: a crop box of
                 // (0, 0, 612, 792) gives 612 by 792 even when the page is turned 90 degrees.
                 return c[2] - c[0];
             })
        .def("_height",
             [](PyPage &p) {
                 Box c = crop_raw(p);
                 return c[3] - c[1];
             })
        .def(
            "_to_pdf",
            [](PyPage &p, nb::handle x, nb::handle y) {
                auto f = frame_of(p);
                // Maps a top-down point to PDF user space: with a frame of (0, 792), (100, 50)
                // becomes (100, 742).
                return nb::make_tuple(f[0] + to_float(x), f[1] - to_float(y));
            },
            nb::arg("x"), nb::arg("y"))
        .def_prop_ro("rect",
                     [](PyPage &p) {
                         PageBoxes b = boxes_of(p);
                         // The page rectangle comes from the visible box and the rotation, so a
                         // quarter turn swaps its width and height.
                         return box_rect(page_rect(b.crop, b.rotation));
                     })
        // As MuPDF reports it: the normalised MediaBox in PDF coordinates.
        .def_prop_ro("mediabox", [](PyPage &p) { return box_rect(media_raw(p)); })
        .def_prop_ro("cropbox",
                     [](PyPage &p) {
                         PageBoxes b = boxes_of(p);
                         // Built from both boxes, as MuPDF reports a CropBox against its MediaBox.
                         return box_rect(mupdf_cropbox(b.media, b.crop));
                     })
        .def_prop_ro("rotation", [](PyPage &p) { return page_rotation(p); })
        .def_prop_ro("rotation_matrix", [](PyPage &p) { return make_matrix(rotation_matrix(p)); })
        .def_prop_ro("derotation_matrix",
                     [](PyPage &p) { return make_matrix(invert(rotation_matrix(p))); })
        .def_prop_ro("transformation_matrix",
                     [](PyPage &p) {
                         PageBoxes b = boxes_of(p);
                         return make_matrix(transformation_matrix(b.crop, b.rotation));
                     })
        .def("_text_page", [](PyPage &p) { return text_page(p); })
        .def("_generate_content", [](PyPage &p) { generate_content(p); })
        .def("_restate_colours", [](PyPage &p) { restate_colours(p.raw()); })
        .def("_paints_cmyk", [](nb::handle self) { return paints_cmyk(self); })
        .def("_defers_redaction", [](nb::handle self) { return defers_redaction(self); })
        .def(
            "_insert_object",
            [](nb::handle self, ObjectHandle &obj, bool overlay) {
                insert_object(self, obj, overlay);
            },
            nb::arg("obj"), nb::arg("overlay") = true)
        .def("annot_xrefs", [](PyPage &) { return nb::list(); })
        .def(
            "delete_annot",
            [](PyPage &, nb::handle) { raise_not_ready(kNotReady[0][0], kNotReady[0][1]); },
            nb::arg("annot").none())
        .def(
            "show_pdf_page",
            [](PyPage &, nb::handle, nb::handle, nb::handle, nb::kwargs) {
                raise_not_ready(kNotReady[1][0], kNotReady[1][1]);
            },
            nb::arg("rect").none(), nb::arg("src").none(), nb::arg("pno").none() = 0,
            nb::arg("kwargs"))
        .def(
            "clean_contents",
            [](PyPage &, nb::kwargs) { raise_not_ready(kNotReady[2][0], kNotReady[2][1]); },
            nb::arg("kwargs"))
        .def(
            "set_rotation",
            [](PyPage &p, nb::handle rotation) {
                // The rotation is written on the engine page, which is loaded for it, and then the
                // edit is recorded.
                set_rotation(p.raw(), to_int(rotation));
                note_edit(p);
            },
            nb::arg("rotation"))
        .def(
            "set_cropbox",
            [](PyPage &p, nb::handle rect) {
                // MuPDF's coordinates: unrotated, y measured down from the
                // MediaBox's top, as callers written for it pass them.
                nb::object r = g_types.Rect(rect);
                // Passing the argument through Rect first accepts anything Rect accepts as a
                // rectangle.
                Box want{to_float(r.attr("x0")), to_float(r.attr("y0")), to_float(r.attr("x1")),
                         to_float(r.attr("y1"))};
                try {
                    // The current MediaBox goes along with the wanted box; an invalid_argument
                    // from the engine side reaches Python as ValueError.
                    set_cropbox(p.raw(), media_raw(p), want);
                } catch (const std::invalid_argument &e) {
                    throw nb::value_error(e.what());
                }
                note_edit(p);
                // Character boxes are relative to the visible page.
                p.entries = nb::none();
                // The text page is dropped too, so the next text read is made against the new crop
                // box.
                p.text_page.reset();
            },
            nb::arg("rect"))
        .def("get_label",
             [](PyPage &p) { return page_label(*p.engine->document(), int(p.number)); })
        .def("__repr__", [](PyPage &p) { return "PDFiumPage(" + std::to_string(p.number) + ")"; })
        .def("_require_document", [](PyPage &p) {
            // A page made without a document cannot write; the message points the caller to
            // Document.load_page().
            if (p.doc.is_none())
                throw nb::value_error(
                    "PDFium backend: writing needs the owning document (fonts are "
                    "document-scoped). Open the page through Document.load_page().");
            return p.doc;
        });
    // The other binding files add their methods to the same class object.
    bind_text(m, cls);
    bind_font_inventory_page(cls);
    bind_draw(m, cls);
    bind_inventory(m, cls);
    bind_page_writing(m, cls);
    bind_redaction(m, cls);
}

}  // namespace pagora::bridge
