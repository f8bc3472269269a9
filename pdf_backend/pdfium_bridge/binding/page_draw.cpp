// PDFiumPage's drawings and rendering: get_drawings in MuPDF's vocabulary,
// get_pixmap through any matrix, and hidden renders from a throwaway copy.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/draw/annotations.h"
#include "pdfium_bridge/draw/paths.h"
#include "pdfium_bridge/draw/render.h"
#include "pdfium_bridge/draw/walk.h"
#include "support/pdfium/page.h"

#include <cmath>

namespace pagora::bridge {

namespace {

namespace dr = pagora::bridge::draw;

// The visible page's left and top edges, which the drawing walk uses to place its coordinates.
draw::Frame page_frame(PyPage &p) {
    auto f = frame_of(p);
    return {f[0], f[1]};
}

nb::object point(const dr::Pt &pt) { return make_point(pt.x, pt.y); }

// Rect items become ("re", Rect, orientation), curves become ("c", p0, p1, p2, p3), and every
// other kind becomes a line ("l", p0, p1).
nb::object item_tuple(const dr::PathItem &item) {
    switch (item.kind) {
        case dr::PathItem::Rect:
            return nb::make_tuple("re",
                                  make_rect(item.rect[0], item.rect[1], item.rect[2], item.rect[3]),
                                  item.orientation);
        case dr::PathItem::Curve:
            return nb::make_tuple("c", point(item.p[0]), point(item.p[1]), point(item.p[2]),
                                  point(item.p[3]));
        default: return nb::make_tuple("l", point(item.p[0]), point(item.p[1]));
    }
}

// None when the colour is absent; otherwise only r, g and b, with alpha reported separately by
// opacity().
nb::object rgb(const std::optional<dr::Colour> &c) {
    if (!c) return nb::none();
    return nb::object(nb::make_tuple(c->r, c->g, c->b));
}

nb::object opacity(const std::optional<dr::Colour> &c) {
    if (!c) return nb::none();
    return nb::object(nb::float_(c->alpha));
}

nb::dict drawing_dict(const dr::Drawing &d) {
    nb::list items;
    for (const auto &item : d.items) items.append(item_tuple(item));
    nb::dict out;
    out["items"] = items;
    // Filled and stroked gives "fs", filled only gives "f", and anything else, including neither,
    // gives "s".
    out["type"] = d.filled && d.stroked ? "fs" : d.filled ? "f" : "s";
    // Fill keys are None for unfilled paths and stroke keys are None for unstroked ones, as MuPDF
    // reports them.
    out["even_odd"] = d.filled ? nb::object(nb::bool_(d.even_odd)) : nb::none();
    out["fill"] = d.filled ? rgb(d.fill) : nb::none();
    out["color"] = d.stroked ? rgb(d.stroke) : nb::none();
    // A stroked path with no width recorded reports None.
    out["width"] = d.stroked && d.width ? nb::object(nb::float_(*d.width)) : nb::none();
    // The one cap value is repeated three times to fill MuPDF's cap triple.
    out["lineCap"] = d.stroked ? nb::object(nb::make_tuple(d.cap, d.cap, d.cap)) : nb::none();
    out["lineJoin"] = d.stroked ? nb::object(nb::float_(d.join)) : nb::none();
    out["dashes"] = d.stroked ? nb::object(nb::str(d.dashes.c_str())) : nb::none();
    out["closePath"] = d.close_path;
    out["rect"] = make_rect(d.rect[0], d.rect[1], d.rect[2], d.rect[3]);
    out["fill_opacity"] = d.filled ? opacity(d.fill) : nb::none();
    out["stroke_opacity"] = d.stroked ? opacity(d.stroke) : nb::none();
    return out;
}

// Only the "extended" keyword is accepted, and it is ignored; any other keyword raises with every
// unsupported name listed.
nb::list get_drawings(PyPage &p, nb::kwargs kwargs) {
    nb::dict rest;
    for (auto [key, value] : kwargs)
        if (nb::cast<std::string>(nb::str(key)) != "extended") rest[key] = value;
    if (rest.size())
        raise_not_ready(
            "Page.get_drawings(**kwargs)",
            "Unsupported arguments for the PDFium backend: " + keyword_names(rest) + ".");
    // Pending edits are compiled first, so the walk sees inserted objects.
    generate_content(p);
    nb::list out;
    for (const auto &d : dr::page_drawings(p.raw(), page_frame(p))) out.append(drawing_dict(d));
    return out;
}

// ---- rendering ----------------------------------------------------------------------------

Mat matrix_arg(nb::handle matrix) {
    // Accepts any iterable of exactly six numbers, for example a Matrix or a tuple.
    std::vector<double> v;
    for (nb::handle x : nb::iter(matrix)) v.push_back(to_float(x));
    if (v.size() != 6) throw nb::value_error("PDFium backend: a matrix has six numbers.");
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Only the exact strings "rgb", "gray" and "cmyk" are accepted; other names and non-strings raise
// ValueError.
dr::ColourSpace colour_space(nb::handle cs) {
    if (nb::isinstance<nb::str>(cs)) {
        std::string name = nb::cast<std::string>(cs);
        if (name == "rgb") return dr::ColourSpace::RGB;
        if (name == "gray") return dr::ColourSpace::Gray;
        if (name == "cmyk") return dr::ColourSpace::CMYK;
    }
    throw nb::value_error(("PDFium backend: unsupported colorspace " +
                           nb::cast<std::string>(nb::repr(cs)) + "; expected rgb, gray or cmyk.")
                              .c_str());
}

// The engine's BGRA rows, read with their stride, are converted to the requested colour space,
// with the band count derived from the colour space and alpha.
nb::object pixmap_of(const pdfium::Bitmap &bitmap, bool alpha, dr::ColourSpace cs) {
    int w = FPDFBitmap_GetWidth(bitmap.get()), h = FPDFBitmap_GetHeight(bitmap.get());
    const auto *rows = static_cast<const std::uint8_t *>(FPDFBitmap_GetBuffer(bitmap.get()));
    auto samples = dr::convert_bgra(rows, w, h, FPDFBitmap_GetStride(bitmap.get()), alpha, cs);
    return g_types.Pixmap(w, h, dr::band_count(cs, alpha),
                          nb::bytes(samples.data(), samples.size()), alpha);
}

// Removes the text or image objects (inside forms too) of a page.
void remove_objects(FPDF_PAGE page, bool text, bool images) {
    auto placed = dr::walk_page(page);
    // Innermost first, so no form loses its children before they are reached.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        bool go =
            (text && it->type == FPDF_PAGEOBJ_TEXT) || (images && it->type == FPDF_PAGEOBJ_IMAGE);
        if (!go) continue;
        // An object placed inside a form XObject has to be removed from that form; a top-level
        // object is removed from the page.
        bool removed = it->container ? FPDFFormObj_RemoveObject(it->container, it->object)
                                     : FPDFPage_RemoveObject(page, it->object);
        // Removed objects are ours to free.
        if (removed) FPDFPageObj_Destroy(it->object);
    }
}

// Renders a hidden-content view from a separate copy of the document, opened from _render_source
// as a path string or as bytes, so the caller's page is never altered. The Closer closes the copy
// on every exit, including exceptions.
pdfium::Bitmap render_without(PyPage &p, bool text, bool images, const dr::RenderRequest &base) {
    PyDocument *d = p.document();
    if (!d) throw std::runtime_error("PDFium backend: page has no owning document");
    nb::object source = p.doc.attr("_render_source")();
    std::shared_ptr<pd::Document> copy;
    if (PyUnicode_Check(source.ptr())) {
        copy = pd::Document::open_file(nb::cast<std::string>(source));
    } else {
        std::string bytes = bytes_of(source);
        copy = pd::Document::open_buffer(pd::Buffer::copy_of(bytes.data(), bytes.size()));
    }
    struct Closer {
        std::shared_ptr<pd::Document> &doc;
        ~Closer() { doc->close(); }
    } closer{copy};
    auto page = copy->load_page(static_cast<int>(p.number));
    remove_objects(page->raw(), text, images);
    dr::RenderRequest request = base;
    // The copy is rendered without annotations and without a form handle.
    request.annots = false;
    request.form = nullptr;
    auto bitmap = dr::render_page(page->raw(), request);
    page->close();
    return bitmap;
}

// Python truthiness; an error raised by __bool__ propagates.
bool truth(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

nb::object get_pixmap(PyPage &p, nb::handle matrix, nb::handle clip, nb::handle colorspace,
                      nb::handle alpha_arg, nb::handle dpi, nb::handle annots_arg,
                      nb::handle hide_text_arg, nb::handle hide_images_arg) {
    const bool alpha = truth(alpha_arg), annots = truth(annots_arg);
    const bool hide_text = truth(hide_text_arg), hide_images = truth(hide_images_arg);
    FPDF_PAGE page = p.raw();
    Mat ctm = kIdentity;
    // No matrix means the identity, one pixel per point.
    if (!matrix.is_none()) ctm = matrix_arg(matrix);
    if (!dpi.is_none()) {
        double value = to_float(dpi);
        // A NaN or negative dpi is rejected. A dpi of 144 replaces the matrix with (2, 0, 0, 2, 0,
        // 0), and a dpi of 0 keeps the matrix.
        if (value < 0 || std::isnan(value))
            throw nb::value_error("PDFium backend: dpi must not be negative.");
        // As in MuPDF: a dpi, when given, replaces the matrix.
        if (value > 0) ctm = {value / 72.0, 0, 0, value / 72.0, 0, 0};
    }
    dr::ColourSpace cs = colour_space(colorspace);
    std::optional<std::array<double, 4>> clip_box;
    if (!clip.is_none()) {
        // The clip goes through Rect, so any rect-like value works.
        nb::object r = g_types.Rect(clip);
        clip_box = std::array<double, 4>{to_float(r.attr("x0")), to_float(r.attr("y0")),
                                         to_float(r.attr("x1")), to_float(r.attr("y1"))};
    }
    double width = FPDF_GetPageWidthF(page), height = FPDF_GetPageHeightF(page);
    dr::RenderRequest request;
    request.ctm = ctm;
    request.alpha = alpha;
    request.annots = annots;
    try {
        // The pixel box comes from the page size, the matrix, the optional clip and the band
        // count; invalid_argument reaches Python as ValueError.
        request.box = dr::render_box(width, height, ctm, clip_box, dr::band_count(cs, alpha));
    } catch (const std::invalid_argument &e) {
        throw nb::value_error(e.what());
    }
    pdfium::Bitmap bitmap;
    // Hiding text or images goes through the copy, which always drops annotations whatever annots
    // says.
    if (hide_text || hide_images) {
        bitmap = render_without(p, hide_text, hide_images, request);
    } else {
        if (annots && p.document()) {
            request.form = p.document()->doc().form();
            // With a form present, widgets are refused under any matrix that is not a scale or a
            // quarter turn, and the caller is told what to change.
            if (request.form && !dr::quarter_turn(ctm) && dr::has_widgets(page))
                raise_not_ready("Page.get_pixmap(matrix)",
                                "PDFium draws form fields only under scales and quarter turns; "
                                "render with annots=False or an axis-aligned matrix.");
        }
        bitmap = dr::render_page(page, request);
    }
    return pixmap_of(bitmap, alpha, cs);
}

}  // namespace

void bind_draw(nb::module_ &, nb::class_<PyPage> &cls) {
    // get_cdrawings is the same function as get_drawings and returns the same dictionaries.
    cls.def("get_drawings", &get_drawings, nb::arg("kwargs"))
        .def("get_cdrawings", &get_drawings, nb::arg("kwargs"))
        .def("get_pixmap", &get_pixmap, nb::kw_only(), nb::arg("matrix").none() = nb::none(),
             nb::arg("clip").none() = nb::none(), nb::arg("colorspace") = "rgb",
             nb::arg("alpha") = false, nb::arg("dpi").none() = nb::none(), nb::arg("annots") = true,
             nb::arg("hide_text") = false, nb::arg("hide_images") = false);
}

}  // namespace pagora::bridge
