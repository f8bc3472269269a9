// PDFiumPage: page core, geometry in MuPDF's neutral space, the text page,
// lazy content compilation and the small page methods.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "pdfium_bridge/binding/page.h"
#include "pdfium_bridge/page/page_model.h"

namespace pagora::bridge {

nb::str page_label(pd::Document &doc, int index);  // bridge_engine.cpp

namespace {

PyPage &self_page(nb::handle h) { return nb::cast<PyPage &>(h); }

Box inherited_media(PyPage &p) {
    PyDocument *d = p.document();
    if (!d || d->structure_dirty || d->source.is_none()) return {0, 0, 0, 0};
    auto &cache = d->engine->inherited_media;
    if (!cache) {
        if (PyUnicode_Check(d->source.ptr())) {
            cache = inherited_media_boxes(nb::cast<std::string>(d->source), true);
        } else {
            Py_buffer view;
            if (PyObject_GetBuffer(d->source.ptr(), &view, PyBUF_SIMPLE) != 0) {
                PyErr_Clear();
                cache.emplace();
            } else {
                std::string bytes(static_cast<const char *>(view.buf), view.len);
                PyBuffer_Release(&view);
                cache = inherited_media_boxes(bytes, false);
            }
        }
    }
    if (p.number >= 0 && static_cast<size_t>(p.number) < cache->size() && (*cache)[p.number])
        return *(*cache)[p.number];
    return {0, 0, 0, 0};
}

bool empty_box(const Box &b) { return b[2] <= b[0] || b[3] <= b[1]; }

}  // namespace

PyDocument *PyPage::document() const {
    if (doc.is_none()) return nullptr;
    return &nb::cast<PyDocument &>(doc);
}

// MediaBox (left, bottom, right, top), resolving inheritance.
Box media_raw(PyPage &p) {
    FPDF_PAGE page = p.raw();
    if (auto own = own_media_box(page)) return *own;
    Box inherited = inherited_media(p);
    if (!empty_box(inherited)) return inherited;
    if (auto bb = bounding_box(page)) return *bb;
    return {0, 0, 612, 792};
}

// The visible page: CropBox intersected with MediaBox, or the MediaBox.
Box crop_raw(PyPage &p) {
    auto bb = bounding_box(p.raw());
    Box media = media_raw(p);
    if (!bb || empty_box(*bb)) return media;
    return *bb;
}

std::array<double, 2> frame_of(PyPage &p) {
    Box c = crop_raw(p);
    return {c[0], c[3]};
}

int rotation_of(PyPage &p) {
    int quarter = FPDFPage_GetRotation(p.raw());
    return ((quarter % 4 + 4) % 4) * 90;
}

Mat rotation_matrix_of(PyPage &p) {
    Box c = crop_raw(p);
    double w = c[2] - c[0], h = c[3] - c[1];
    switch (rotation_of(p)) {
        case 90: return {0, 1, -1, 0, h, 0};
        case 180: return {-1, 0, 0, -1, w, h};
        case 270: return {0, -1, 1, 0, 0, w};
        default: return kIdentity;
    }
}

Mat invert(const Mat &m) {
    double det = m[0] * m[3] - m[1] * m[2];
    if (det == 0) return {0, 0, 0, 0, 0, 0};
    double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
    return {a, b, c, d, -m[4] * a - m[5] * c, -m[4] * b - m[5] * d};
}

void restate_colours(PyPage &p) {
    FPDF_PAGE page = p.raw();
    int count = FPDFPage_CountObjects(page);
    for (int i = 0; i < count; ++i) {
        FPDF_PAGEOBJECT obj = FPDFPage_GetObject(page, i);
        if (!obj) continue;
        unsigned r, g, b, a;
        if (FPDFPageObj_GetFillColor(obj, &r, &g, &b, &a)) FPDFPageObj_SetFillColor(obj, r, g, b, a);
        if (FPDFPageObj_GetStrokeColor(obj, &r, &g, &b, &a))
            FPDFPageObj_SetStrokeColor(obj, r, g, b, a);
    }
}

void generate_content(PyPage &p) {
    if (!p.dirty) return;
    // Re-stating colours marks every object changed and makes the engine
    // regenerate every stream (losing shadings, inline images and named
    // colours); only a compile that rewrites existing objects needs it.
    if (py::truthy(p.cmyk_colours) && p.objects_rewritten) restate_colours(p);
    if (!FPDFPage_GenerateContent(p.raw()))
        throw std::runtime_error("PDFium backend: FPDFPage_GenerateContent() failed on page " +
                                 std::to_string(p.number + 1) +
                                 "; the page was modified but cannot be compiled into a "
                                 "content stream.");
    p.dirty = false;
    p.objects_rewritten = false;
    p.textpage = nb::none();
    p.fonts = nb::none();
    p.images = nb::none();
}

nb::object text_page(PyPage &p) {
    p.raw();  // refuses once the document is closed
    generate_content(p);
    if (p.textpage.is_none()) p.textpage = nb::cast(EngineTextPage{pd::TextPage::open(p.engine)});
    return p.textpage;
}

bool paints_cmyk(nb::handle self) {
    PyPage &p = self_page(self);
    if (!p.cmyk_colours.is_none()) return py::truthy(p.cmyk_colours);
    PyDocument *d = p.document();
    if (!d) {
        p.cmyk_colours = nb::bool_(false);
        return false;
    }
    nb::object pages = p.doc.attr("_device_cmyk_pages")();
    bool answer = PySequence_Contains(pages.ptr(), nb::int_(p.number).ptr()) == 1;
    if (PyErr_Occurred()) throw nb::python_error();
    // While the page structure is being edited the scan reports no page;
    // that provisional answer must not stick to the page.
    if (!d->structure_dirty) p.cmyk_colours = nb::bool_(answer);
    return answer;
}

bool defers_redaction(nb::handle self) {
    PyPage &p = self_page(self);
    if (!p.deferred_stream.is_none()) return py::truthy(p.deferred_stream);
    bool answer = false;
    if (p.document()) {
        nb::object pages = p.doc.attr("_named_colour_pages")();
        answer = PySequence_Contains(pages.ptr(), nb::int_(p.number).ptr()) == 1;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    p.deferred_stream = nb::bool_(answer);
    return answer;
}

// Inserts `obj` (an ObjectHandle attached to no page); the page owns it after.
void insert_object(nb::handle self, ObjectHandle &obj, bool overlay) {
    PyPage &p = self_page(self);
    paints_cmyk(self);
    FPDF_PAGE page = p.raw();
    FPDF_PAGEOBJECT handle = obj.get();
    // The engine owns the object from here on, even if it refuses it: never
    // destroy it after this point.
    obj.page = p.engine;
    if (overlay) {
        FPDFPage_InsertObject(page, handle);
    } else {
        if (!FPDFPage_InsertObjectAtIndex(page, handle, static_cast<size_t>(p.background_count))) {
            obj.handle = nullptr;
            throw std::runtime_error(
                "PDFium backend: FPDFPage_InsertObjectAtIndex() failed while placing a "
                "background object.");
        }
        ++p.background_count;
    }
    p.dirty = true;
    p.textpage = nb::none();
    p.fonts = nb::none();
    p.images = nb::none();
    if (PyDocument *d = p.document()) {
        if (PySet_Add(d->dirty.ptr(), nb::int_(p.number).ptr()) != 0) throw nb::python_error();
    }
}

namespace {

int page_traverse(PyObject *self, visitproc visit, void *arg) {
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));
#endif
    if (!nb::inst_ready(self)) return 0;
    PyPage *p = nb::inst_ptr<PyPage>(self);
    for (nb::object *o : {&p->native, &p->doc, &p->textpage, &p->entries, &p->fonts, &p->images,
                          &p->metrics, &p->redactions, &p->form_text, &p->deferred_stream,
                          &p->cmyk_colours})
        Py_VISIT(o->ptr());
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict && *dict) Py_VISIT(*dict);
    return 0;
}

int page_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyPage *p = nb::inst_ptr<PyPage>(self);
    for (nb::object *o : {&p->doc, &p->textpage, &p->entries, &p->fonts, &p->images, &p->metrics,
                          &p->redactions})
        *o = nb::none();
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_CLEAR(*dict);
    return 0;
}

PyType_Slot page_slots[] = {{Py_tp_traverse, (void *)page_traverse},
                            {Py_tp_clear, (void *)page_clear},
                            {0, nullptr}};

const char *kNotReady[][2] = {
    {"Page.delete_annot", "Annotation editing is not implemented for PDFium."},
    {"Page.show_pdf_page",
     "Page composition is possible via import_pages / page_as_xobject, but the neutral wrapper "
     "is not written yet."},
    {"Page.clean_contents", "PDFium can regenerate content streams; the bridge is not written yet."}};

}  // namespace

nb::object new_page_wrapper(nb::handle document, long long index) {
    PyDocument &d = nb::cast<PyDocument &>(document);
    nb::object native = nb::cast(EnginePage{d.doc().load_page(static_cast<int>(index))});
    nb::handle cls = nb::module_::import_("pdf_backend.pdfium_bridge").attr("PDFiumPage");
    return cls(native, document, index);
}

void bind_page(nb::module_ &m) {
    auto cls = nb::class_<PyPage>(m, "PDFiumPage", nb::dynamic_attr(), nb::is_weak_referenceable(),
                       nb::type_slots(page_slots))
        .def("__init__",
             [](PyPage *p, nb::handle native, nb::handle doc, nb::handle number) {
                 if (!nb::isinstance<EnginePage>(native))
                     throw nb::type_error("PDFium backend: PDFiumPage needs an engine page");
                 long long n = to_int(number);
                 new (p) PyPage();
                 p->native = nb::borrow(native);
                 p->engine = nb::cast<EnginePage &>(native).page;
                 p->doc = nb::borrow(doc);
                 p->number = n;
                 p->textpage = nb::none();
                 p->entries = nb::none();
                 p->fonts = nb::none();
                 p->images = nb::none();
                 p->metrics = nb::dict();
                 p->redactions = nb::list();
                 p->form_text = nb::none();
                 p->deferred_stream = nb::none();
                 p->cmyk_colours = nb::none();
             },
             nb::arg("native"), nb::arg("doc").none() = nb::none(), nb::arg("number") = 0)
        .def_ro("_native", &PyPage::native)
        .def_ro("_doc", &PyPage::doc)
        .def_ro("_number", &PyPage::number)
        .def_rw("_textpage", &PyPage::textpage)
        .def_rw("_entries", &PyPage::entries)
        .def_rw("_fonts", &PyPage::fonts)
        .def_rw("_images", &PyPage::images)
        .def_rw("_metrics", &PyPage::metrics)
        .def_rw("_dirty", &PyPage::dirty)
        .def_rw("_objects_rewritten", &PyPage::objects_rewritten)
        .def_rw("_background_count", &PyPage::background_count)
        .def_rw("_redactions", &PyPage::redactions)
        .def_rw("_form_text", &PyPage::form_text)
        .def_rw("_form_loaded", &PyPage::form_loaded)
        .def_rw("_deferred_stream", &PyPage::deferred_stream)
        .def_rw("_cmyk_colours", &PyPage::cmyk_colours)
        .def_prop_ro("native", [](PyPage &p) { return p.native; })
        .def_prop_ro("parent", [](PyPage &p) { return p.doc; })
        .def_prop_ro("number", [](PyPage &p) { return p.number; })
        .def_prop_ro("_frame",
                     [](PyPage &p) {
                         auto f = frame_of(p);
                         return nb::make_tuple(f[0], f[1]);
                     })
        .def("_mediabox_raw",
             [](PyPage &p) {
                 Box b = media_raw(p);
                 return nb::make_tuple(b[0], b[1], b[2], b[3]);
             })
        .def("_crop_raw",
             [](PyPage &p) {
                 Box b = crop_raw(p);
                 return nb::make_tuple(b[0], b[1], b[2], b[3]);
             })
        .def("_width", [](PyPage &p) { Box c = crop_raw(p); return c[2] - c[0]; })
        .def("_height", [](PyPage &p) { Box c = crop_raw(p); return c[3] - c[1]; })
        .def("_to_pdf",
             [](PyPage &p, nb::handle x, nb::handle y) {
                 auto f = frame_of(p);
                 return nb::make_tuple(f[0] + to_float(x), f[1] - to_float(y));
             },
             nb::arg("x"), nb::arg("y"))
        .def_prop_ro("rect",
                     [](PyPage &p) {
                         Box c = crop_raw(p);
                         double w = c[2] - c[0], h = c[3] - c[1];
                         int r = rotation_of(p);
                         if (r == 90 || r == 270) std::swap(w, h);
                         return make_rect(0.0, 0.0, w, h);
                     })
        .def_prop_ro("mediabox",
                     [](PyPage &p) {
                         // As MuPDF reports it: the normalised MediaBox in PDF
                         // coordinates.
                         Box mb = media_raw(p);
                         return make_rect(mb[0], mb[1], mb[2], mb[3]);
                     })
        .def_prop_ro("cropbox",
                     [](PyPage &p) {
                         Box mb = media_raw(p);
                         Box c = crop_raw(p);
                         return make_rect(c[0], mb[3] - c[3], c[2], mb[3] - c[1]);
                     })
        .def_prop_ro("rotation", [](PyPage &p) { return rotation_of(p); })
        .def_prop_ro("rotation_matrix", [](PyPage &p) { return make_matrix(rotation_matrix_of(p)); })
        .def_prop_ro("derotation_matrix",
                     [](PyPage &p) { return make_matrix(invert(rotation_matrix_of(p))); })
        .def_prop_ro("transformation_matrix",
                     [](PyPage &p) {
                         // MuPDF's: PDF user space to the neutral space, y flipped.
                         Box c = crop_raw(p);
                         if (rotation_of(p) == 0) return make_matrix({1, 0, 0, -1, -c[0], c[3]});
                         return make_matrix({1, 0, 0, -1, 0, c[3] - c[1]});
                     })
        .def("_text_page", [](PyPage &p) { return text_page(p); })
        .def("_generate_content", [](PyPage &p) { generate_content(p); })
        .def("_restate_colours", [](PyPage &p) { restate_colours(p); })
        .def("_paints_cmyk", [](nb::handle self) { return paints_cmyk(self); })
        .def("_defers_redaction", [](nb::handle self) { return defers_redaction(self); })
        .def("_insert_object",
             [](nb::handle self, ObjectHandle &obj, bool overlay) { insert_object(self, obj, overlay); },
             nb::arg("obj"), nb::arg("overlay") = true)
        .def("annot_xrefs", [](PyPage &) { return nb::list(); })
        .def("delete_annot",
             [](PyPage &, nb::handle) { raise_not_ready(kNotReady[0][0], kNotReady[0][1]); },
             nb::arg("annot").none())
        .def("show_pdf_page",
             [](PyPage &, nb::handle, nb::handle, nb::handle, nb::kwargs) {
                 raise_not_ready(kNotReady[1][0], kNotReady[1][1]);
             },
             nb::arg("rect").none(), nb::arg("src").none(), nb::arg("pno").none() = 0, nb::arg("kwargs"))
        .def("clean_contents",
             [](PyPage &, nb::kwargs) { raise_not_ready(kNotReady[2][0], kNotReady[2][1]); },
             nb::arg("kwargs"))
        .def("set_rotation",
             [](PyPage &p, nb::handle rotation) {
                 long long r = to_int(rotation);
                 int quarter = static_cast<int>((((r % 360) + 360) % 360) / 90);
                 FPDFPage_SetRotation(p.raw(), quarter);
             },
             nb::arg("rotation"))
        .def("set_cropbox",
             [](PyPage &p, nb::handle rect) {
                 // MuPDF's coordinates: unrotated, y measured down from the
                 // MediaBox's top, as callers written for it pass them.
                 nb::object r = g_types.Rect(rect);
                 double x0 = to_float(r.attr("x0")), y0 = to_float(r.attr("y0"));
                 double x1 = to_float(r.attr("x1")), y1 = to_float(r.attr("y1"));
                 // The inverse of the `cropbox` property, so that
                 // set_cropbox(page.cropbox) changes nothing.
                 Box mb = media_raw(p);
                 double bottom = mb[3] - y1, top = mb[3] - y0;
                 if (!(mb[0] <= x0 && x0 < x1 && x1 <= mb[2] && mb[1] <= bottom && bottom < top &&
                       top <= mb[3]))
                     throw nb::value_error("CropBox not in MediaBox");
                 FPDFPage_SetCropBox(p.raw(), float(x0), float(bottom), float(x1), float(top));
                 // Character boxes are relative to the visible page.
                 p.entries = nb::none();
                 p.textpage = nb::none();
             },
             nb::arg("rect"))
        .def("get_label", [](PyPage &p) { return page_label(*p.engine->document(), int(p.number)); })
        .def("__repr__", [](PyPage &p) { return "PDFiumPage(" + std::to_string(p.number) + ")"; })
        .def("_require_document", [](PyPage &p) {
            if (p.doc.is_none())
                throw nb::value_error(
                    "PDFium backend: writing needs the owning document (fonts are "
                    "document-scoped). Open the page through Document.load_page().");
            return p.doc;
        });
    bind_text(m, cls);
}

}  // namespace pagora::bridge
