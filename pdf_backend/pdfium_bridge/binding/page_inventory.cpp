// PDFiumPage's inventories: images with their placements and pixels,
// annotations as MuPDF types them, the (empty) links and the form fields.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/draw/annotations.h"
#include "pdfium_bridge/draw/images.h"

#include <nanobind/stl/shared_ptr.h>

namespace pagora::bridge {

namespace {

namespace dr = pagora::bridge::draw;

// Keeps the first two numbers of frame_of, the pair the draw helpers use to move between the
// page's top-down space and PDF user space (page_redact maps x to frame[0] + x and y to frame[1] -
// y with the same pair).
draw::Frame page_frame(PyPage &p) {
    auto f = frame_of(p);
    return {f[0], f[1]};
}

nb::object rect_of(const std::array<double, 4> &r) { return make_rect(r[0], r[1], r[2], r[3]); }

// The page's image list while its content is unchanged (held in `_images`).
struct ImageList {
    std::vector<dr::ImageEntry> entries;
};

// Builds the list once and keeps it in p.images. A None or foreign value there makes the next call
// read it again, and mark_rewritten in page_redact sets None. The content's images come first and
// the annotation images after them, so an image's "xref" everywhere in this file is its position
// in this combined list. The annotation image reader is made once per page wrapper and kept across
// rebuilds.
const std::vector<dr::ImageEntry> &image_entries(PyPage &p) {
    if (p.images.is_none() || !nb::isinstance<ImageList>(p.images)) {
        ImageList list{dr::content_images(p.raw())};
        if (!p.annot_images)
            p.annot_images = std::make_shared<dr::AnnotationImages>(p.engine, page_frame(p));
        const auto &extra = p.annot_images->entries();
        list.entries.insert(list.entries.end(), extra.begin(), extra.end());
        p.images = nb::cast(std::move(list));
    }
    // The reference points into the ImageList that p.images holds, so it stays valid only until
    // p.images is replaced.
    return nb::cast<ImageList &>(p.images).entries;
}

// The entry an "xref" names: an index (negative from the end), or a tuple or
// list whose first item is one.
const dr::ImageEntry *find_image(PyPage &p, nb::handle xref, nb::object &named) {
    // named keeps what the caller asked for, for error messages. An empty tuple or list names
    // None, which to_int rejects, and any value to_int cannot read gives nullptr rather than an
    // error. Example: with three entries, -1 gives index 2, while 3 or -4 give nullptr.
    named = nb::borrow(xref);
    if (nb::isinstance<nb::tuple>(xref) || nb::isinstance<nb::list>(xref))
        named = nb::len(xref) ? nb::borrow(xref[0]) : nb::none();
    const auto &entries = image_entries(p);
    long long index = 0;
    try {
        index = to_int(named);
    } catch (nb::python_error &) {
        return nullptr;
    }
    long long n = static_cast<long long>(entries.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return nullptr;
    return &entries[static_cast<size_t>(index)];
}

// An image with a recorded placement uses it as it is; otherwise its box is worked out from its
// entry in the page frame.
std::array<double, 4> image_rect(const dr::ImageEntry &e, const draw::Frame &frame) {
    return e.placement ? *e.placement : dr::placement_box(e, frame);
}

// Reports each entry by its list position as "xref", with a fixed RGB colour space and an empty
// digest; the keyword arguments are accepted and not read.
nb::list get_image_info(PyPage &p, nb::kwargs) {
    auto frame = page_frame(p);
    nb::list out;
    const auto &entries = image_entries(p);
    for (size_t i = 0; i < entries.size(); ++i) {
        auto facts = dr::image_facts(entries[i].image);
        nb::dict d;
        d["xref"] = i;
        d["bbox"] = rect_of(image_rect(entries[i], frame));
        d["width"] = facts.width;
        d["height"] = facts.height;
        d["colorspace"] = 3;
        d["cs-name"] = "DeviceRGB";
        d["filter"] = facts.filter;
        d["digest"] = nb::bytes("", 0);
        out.append(d);
    }
    return out;
}

nb::list get_images(PyPage &p, nb::handle full) {
    // PyObject_IsTrue returns -1 when truth testing fails, so only a clean true result selects the
    // ten-item tuples.
    bool all = PyObject_IsTrue(full.ptr()) == 1;
    nb::list out;
    const auto &entries = image_entries(p);
    for (size_t i = 0; i < entries.size(); ++i) {
        auto facts = dr::image_facts(entries[i].image);
        if (all)
            out.append(nb::make_tuple(i, 0, facts.width, facts.height, 8, "DeviceRGB", "",
                                      "PDFiumImage" + std::to_string(i), facts.filter, 0));
        else
            out.append(nb::make_tuple(i, 0, facts.width, facts.height));
    }
    return out;
}

nb::list get_image_rects(PyPage &p, nb::handle xref, nb::handle transform) {
    nb::object named;
    const dr::ImageEntry *e = find_image(p, xref, named);
    nb::list out;
    // An xref that names no image gives an empty list rather than an error.
    if (!e) return out;
    auto frame = page_frame(p);
    nb::object rect = rect_of(image_rect(*e, frame));
    // Only images without a recorded placement have a matrix to report: with transform requested,
    // those come back as (rect, matrix) pairs and the rest as bare rects.
    if (PyObject_IsTrue(transform.ptr()) == 1 && !e->placement)
        out.append(nb::make_tuple(rect, make_matrix(dr::image_matrix(e->matrix, frame))));
    else
        out.append(rect);
    return out;
}

nb::object get_image_pixmap(PyPage &p, nb::handle xref) {
    nb::object named;
    const dr::ImageEntry *e = find_image(p, xref, named);
    // Unlike the other lookups, an unknown image raises here, quoting the caller's value and the
    // page wrapper's number as stored.
    if (!e)
        throw nb::value_error(("PDFium backend: no image " +
                               nb::cast<std::string>(nb::repr(named)) + " on page " +
                               std::to_string(p.number))
                                  .c_str());
    dr::ImagePixels pixels;
    // The pixel reader's invalid_argument becomes a Python ValueError with the same message.
    try {
        pixels = dr::image_pixels(p.engine->document()->raw(), p.raw(), e->image);
    } catch (const std::invalid_argument &err) {
        throw nb::value_error(err.what());
    }
    return g_types.Pixmap(pixels.width, pixels.height, pixels.bands,
                          nb::bytes(pixels.samples.data(), pixels.samples.size()), pixels.alpha);
}

// ---- annotations, links, fields --------------------------------------------------------

struct Annot {
    long long number = 0;
    // annots() stores (number, name) here; __repr__ reads its second item, so a type built from
    // Python needs at least two items.
    nb::object type;
    nb::object rect;
};

nb::list annots(PyPage &p, nb::kwargs kwargs) {
    if (kwargs.size())
        raise_not_ready("Page.annots(**kwargs)", "Unsupported arguments for the PDFium backend: " +
                                                     keyword_names(kwargs) + ".");
    // Pending page edits are compiled before the annotations are read from the page.
    generate_content(p);
    nb::list out;
    for (const auto &a : dr::page_annotations(p.raw(), page_frame(p)))
        out.append(
            nb::cast(Annot{a.number, nb::make_tuple(a.number, a.name.c_str()), rect_of(a.rect)}));
    return out;
}

nb::list form_fields(nb::handle self) {
    PyPage &p = page_of(self);
    // Form fields need the document's form handle, so a page wrapper without a document raises
    // NotImplementedError before anything is read.
    if (!p.document()) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "PDFium backend: Page.get_form_fields() reads the document's form "
                        "environment; open the page through Document.load_page().");
        throw nb::python_error();
    }
    // form_handle() returns the handle as an integer address, which is turned back into the
    // engine's pointer type.
    nb::object handle = p.doc.attr("form_handle")();
    auto form = reinterpret_cast<FPDF_FORMHANDLE>(nb::cast<uintptr_t>(handle));
    // The engine is told the page was loaded only once per page wrapper; form_loaded keeps later
    // calls from repeating it.
    if (!p.form_loaded) {
        FORM_OnAfterLoadPage(p.raw(), form);
        p.form_loaded = true;
    }
    nb::list out;
    for (const auto &f : dr::page_fields(p.raw(), form, page_frame(p))) {
        nb::list choices;
        for (const auto &c : f.choices) choices.append(nb::str(c.c_str()));
        nb::dict d;
        d["type"] = f.type;
        // An empty field value is reported as None rather than as an empty string.
        d["value"] = f.value.empty() ? nb::none() : nb::object(nb::str(f.value.c_str()));
        d["choices"] = choices;
        d["caption"] = "";
        d["label"] = f.label;
        d["rect"] = f.rect ? rect_of(*f.rect) : nb::none();
        d["font"] = f.font;
        d["font_size"] = f.font_size;
        out.append(d);
    }
    return out;
}

}  // namespace

void bind_inventory(nb::module_ &m, nb::class_<PyPage> &cls) {
    // Registered so that an ImageList can be held in p.images as a Python object and cast back by
    // image_entries.
    nb::class_<ImageList>(m, "_ImageList").def("__len__", [](ImageList &l) {
        return l.entries.size();
    });
    // Annotations are plain records: "type" reads the same field that "_type" lets callers set,
    // and the constructor takes any integer-like number through to_int.
    nb::class_<Annot>(m, "PDFiumAnnot")
        .def(
            "__init__",
            [](Annot *a, nb::handle number, nb::handle type, nb::handle rect) {
                new (a) Annot{to_int(number), nb::borrow(type), nb::borrow(rect)};
            },
            nb::arg("number"), nb::arg("type_"), nb::arg("rect"))
        .def_rw("number", &Annot::number)
        .def_rw("_type", &Annot::type)
        .def_rw("rect", &Annot::rect)
        .def_prop_ro("type", [](Annot &a) { return a.type; })
        .def("__repr__", [](Annot &a) {
            return "PDFiumAnnot(" + nb::cast<std::string>(nb::repr(a.type[1])) + ", " +
                   nb::cast<std::string>(nb::repr(a.rect)) + ")";
        });
    // get_links always returns an empty list and first_link is always None.
    cls.def("get_image_info", &get_image_info, nb::arg("kwargs"))
        .def("get_images", &get_images, nb::arg("full") = false)
        .def("get_image_rects", &get_image_rects, nb::arg("xref").none(),
             nb::arg("transform") = false)
        .def("get_image_pixmap", &get_image_pixmap, nb::arg("xref").none())
        .def("annots", &annots, nb::arg("kwargs"))
        .def("get_links", [](PyPage &) { return nb::list(); })
        .def_prop_ro("first_link", [](PyPage &) { return nb::none(); })
        .def("get_form_fields", &form_fields);
}

}  // namespace pagora::bridge
