// PDFiumShape: vector drawing queued in the neutral page space, finished
// into batches and committed as one path object per batch (or, behind the
// content of a deferring page, as background covers on the document).
#include "pdfium_bridge/binding/engine_objects.h"
#include "pdfium_bridge/binding/write.h"
#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium/edit.h"

#include <stdexcept>

namespace pagora::bridge {

namespace {

// Drawing calls append to items; finish() moves a non-empty items list into batches with its
// style; commit() writes batches and items, then empties both. Each field is exposed to Python
// under the attribute name in its comment.
struct PyShape {
    nb::object page;     // _page
    nb::object items;    // _items: primitives queued since the last finish
    nb::object style;    // _style: the latest finish's style, or None
    nb::object batches;  // _batches: finished (style, primitives) pairs
};

// Goes through PyObject_GetItem so a style can be any mapping. A missing key raises the mapping's
// KeyError.
nb::object item(nb::handle mapping, const char *key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), nb::str(key).ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// False for anything that is not str, and for text that differs in any character.
bool is_text(nb::handle v, const char *text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// A primitive as the path builder takes it; the host's unpacking errors for
// a malformed one.
write::Primitive primitive_arg(nb::handle prim) {
    // A non-str kind is taken as a straight segment. A bezier must unpack to exactly four points;
    // other kinds take any non-zero number of points.
    auto pair = unpack(prim, 2);
    write::Primitive out;
    out.kind = PyUnicode_Check(pair[0].ptr()) ? write::kind_of(nb::cast<std::string>(pair[0]))
                                              : write::Kind::Straight;
    std::vector<nb::object> points;
    if (out.kind == write::Kind::Bezier)
        points = unpack(pair[1], 4);
    else
        for (nb::handle p : nb::iter(pair[1])) points.push_back(nb::borrow(p));
    // Raises the same IndexError message Python gives for indexing an empty list.
    if (points.empty()) throw nb::index_error("list index out of range");
    for (auto &p : points) out.points.push_back(point_arg(p));
    return out;
}

// A frame is a two-item sequence of numbers.
write::Frame frame_arg(nb::handle frame) {
    auto f = unpack(frame, 2);
    return {to_float(f[0]), to_float(f[1])};
}

// Every primitive of one batch goes into a single path object, closed or left open by `close`. The
// object is handed to Python as an ObjectHandle by move, and the caller owns it until it is
// inserted.
nb::object path_object(nb::handle primitives, nb::handle frame, nb::handle close) {
    write::Frame f = frame_arg(frame);
    std::vector<write::Primitive> prims;
    for (nb::handle p : nb::iter(primitives)) prims.push_back(primitive_arg(p));
    // An empty batch raises IndexError rather than producing an empty path.
    if (prims.empty()) throw nb::index_error("list index out of range");
    FPDF_PAGEOBJECT obj = write::new_path_object(prims, f, py::truthy(close));
    return nb::cast(ObjectHandle(obj, nullptr), nb::rv_policy::move);
}

// 8-bit RGB of a MuPDF colour; _rgb's errors.
std::array<int, 3> rgb_arg(nb::handle colour) {
    std::vector<double> c;
    for (nb::handle v : nb::iter(colour)) c.push_back(to_float(v));
    return rgb_bytes(c);
}

// Accepts either dash text in the "[ 3 2 ] 0" form or an iterable of lengths; the iterable form
// always uses phase 0.
void apply_dashes(nb::handle obj, nb::handle dashes) {
    std::vector<float> lengths;
    float phase = 0;
    if (PyUnicode_Check(dashes.ptr())) {
        auto text = write::parse_dash_text(nb::cast<std::string>(dashes));
        if (!text)
            throw nb::value_error(("PDFium backend: dashes must look like '[ 3 2 ] 0', got " +
                                   nb::cast<std::string>(nb::repr(dashes)) + ".")
                                      .c_str());
        // Tokens are parsed by Python's float rules, so text such as "1e1" is accepted, and a bad
        // token raises Python's ValueError.
        auto number = [](const std::string &token) {
            PyObject *f = PyFloat_FromString(nb::str(token.c_str()).ptr());
            if (!f) throw nb::python_error();
            double v = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
            return static_cast<float>(v);
        };
        for (const auto &t : text->lengths) lengths.push_back(number(t));
        phase = number(text->phase);
    } else {
        for (nb::handle v : nb::iter(dashes)) lengths.push_back(static_cast<float>(to_float(v)));
    }
    // No lengths, as in "[] 0" or [], leave the line solid and the object untouched.
    if (lengths.empty()) return;
    write::apply_dashes(object_handle(obj), lengths, phase);
}

void apply_style(nb::handle obj, nb::handle style) {
    FPDF_PAGEOBJECT handle = object_handle(obj);
    nb::object fill = item(style, "fill"), color = item(style, "color");
    write::Paint paint;
    double width = to_float(item(style, "width"));
    // A colour with width 0 is not stroked, so stroke alpha, cap, join and dashes are then never
    // read.
    paint.stroked = !color.is_none() && width > 0;
    paint.even_odd = py::truthy(item(style, "even_odd"));
    if (!fill.is_none()) {
        paint.fill = rgb_arg(fill);
        // fill_alpha is read only when there is a fill.
        paint.fill_alpha = static_cast<int>(to_int(item(style, "fill_alpha")));
    }
    nb::object dashes = nb::none();
    if (paint.stroked) {
        paint.stroke = rgb_arg(color);
        paint.stroke_alpha = static_cast<int>(to_int(item(style, "stroke_alpha")));
        paint.width = width;
        nb::object cap = item(style, "lineCap"), join = item(style, "lineJoin");
        // A None cap or join keeps the Paint default.
        if (!cap.is_none()) paint.cap = static_cast<int>(to_int(cap));
        if (!join.is_none()) paint.join = static_cast<int>(to_int(join));
        dashes = item(style, "dashes");
    }
    write::apply_paint(handle, paint);
    // Dashes go on after the paint, and only for a stroked path with truthy dashes.
    if (paint.stroked && py::truthy(dashes)) apply_dashes(obj, dashes);
}

// Records every batch as background covers, or nothing: a batch qualifies
// when it is filled, has no stroke colour and holds only rectangles.
bool record_background(PyShape &s, nb::handle batches) {
    // Without a document nothing is recorded, and commit writes ordinary paths instead.
    nb::object doc = s.page.attr("_doc");
    if (doc.is_none()) return false;
    write::Frame frame = frame_arg(s.page.attr("_frame"));
    std::vector<BackgroundCover> covers;
    for (nb::handle batch : nb::iter(batches)) {
        auto pair = unpack(batch, 2);
        nb::object fill = item(pair[0], "fill"), color = item(pair[0], "color");
        // Covers are gathered before any is stored, so one stroked or unfilled batch abandons the
        // whole commit's recording and leaves the document unchanged.
        if (fill.is_none() || !color.is_none()) return false;
        std::array<int, 3> rgb;
        // A fill that cannot be converted makes the batch unqualified instead of failing the
        // commit. Python errors other than ValueError still propagate.
        try {
            rgb = rgb_arg(fill);
        } catch (const std::invalid_argument &) {
            return false;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return false;
        }
        for (nb::handle prim : nb::iter(pair[1])) {
            auto kp = unpack(prim, 2);
            // Only non-empty "rect" primitives qualify, read through the four corners draw_rect
            // queued.
            if (!is_text(kp[0], "rect") || !py::truthy(kp[1])) return false;
            std::vector<write::Pt> corners;
            for (nb::handle p : nb::iter(kp[1])) corners.push_back(point_arg(p));
            covers.push_back(write::cover_of(corners, frame, rgb));
        }
    }
    // Batches that hold no primitives yield no covers, and commit then takes the normal path.
    if (covers.empty()) return false;
    PyDocument &d = doc_of(doc);
    long long number = to_int(s.page.attr("_number"));
    // Covers are appended under the page's _number, creating that page's list if needed.
    auto &list = d.state.stream_backgrounds[number];
    list.insert(list.end(), covers.begin(), covers.end());
    d.state.edited();
    return true;
}

// An empty kwargs returns silently. Otherwise it raises ValueError naming the sorted keywords and
// pointing to finish().
void reject(const char *name, nb::handle kwargs) {
    if (PyObject_Length(kwargs.ptr()) == 0) return;
    throw nb::value_error(("PDFium backend: per-primitive " + std::string(name) +
                           "() styling is not implemented; set it in finish() instead (got " +
                           sorted_names(kwargs) + ").")
                              .c_str());
}

// Appends (kind, tuple of points) to the pending items and returns the shape itself, so draw calls
// can be chained.
nb::object queue(nb::handle self, const char *kind, std::initializer_list<nb::object> points) {
    PyShape &s = nb::cast<PyShape &>(self);
    nb::list pts;
    for (const auto &p : points) pts.append(p);
    nb::borrow<nb::list>(s.items).append(
        nb::make_tuple(kind, nb::steal<nb::tuple>(PyList_AsTuple(pts.ptr()))));
    return nb::borrow(self);
}

void finish(PyShape &s, nb::handle color, nb::handle fill, nb::handle width, nb::handle dashes,
            nb::handle cap, nb::handle join, nb::handle even_odd, nb::handle close,
            nb::handle fill_opacity, nb::handle stroke_opacity, nb::handle opacity,
            nb::kwargs kwargs) {
    if (PyObject_Length(kwargs.ptr()) != 0)
        throw nb::value_error(
            ("PDFium backend: unsupported finish() arguments: " + sorted_names(kwargs) + ".")
                .c_str());
    double w = to_float(width);
    // opacity sets both alphas unless fill_opacity or stroke_opacity is given; for example
    // opacity=0.5 with fill_opacity=1 makes only the stroke derive from 0.5.
    double base = opacity.is_none() ? 1.0 : to_float(opacity);
    int fill_alpha = clamp_byte(fill_opacity.is_none() ? base : to_float(fill_opacity));
    int stroke_alpha = clamp_byte(stroke_opacity.is_none() ? base : to_float(stroke_opacity));
    nb::dict style;
    style["color"] = color;
    style["fill"] = fill;
    style["width"] = w;
    style["dashes"] = dashes;
    style["lineCap"] = cap;
    style["lineJoin"] = join;
    style["even_odd"] = py::truthy(even_odd);
    style["closePath"] = py::truthy(close);
    style["fill_alpha"] = fill_alpha;
    style["stroke_alpha"] = stroke_alpha;
    // The style is replaced even with nothing queued; commit() then uses it for items drawn after
    // this call.
    s.style = style;
    // Only a non-empty item list becomes a batch. A new list replaces it rather than clearing it,
    // so the batch keeps its own primitives.
    if (PyObject_Length(s.items.ptr()) > 0) {
        nb::borrow<nb::list>(s.batches).append(nb::make_tuple(s.style, s.items));
        s.items = nb::list();
    }
}

void commit(PyShape &s, nb::handle overlay_arg) {
    if (s.style.is_none())
        throw nb::value_error("PDFium backend: Shape.commit() needs finish() first.");
    bool overlay = py::truthy(overlay_arg);
    // A shallow copy, so pending items can be appended for this commit without touching _batches.
    nb::object copied = nb::steal(PySequence_List(s.batches.ptr()));
    if (!copied.is_valid()) throw nb::python_error();
    nb::list work = nb::borrow<nb::list>(copied);
    // Items drawn since the last finish() take the latest style.
    if (PyObject_Length(s.items.ptr()) > 0) {
        work.append(nb::make_tuple(s.style, s.items));
        s.items = nb::list();
    }
    // Only an underlay on a page that defers redaction tries the background-cover route. If
    // record_background declines, the same work list is written as paths below.
    if (!overlay && py::truthy(s.page.attr("_defers_redaction")()) && record_background(s, work)) {
        s.batches = nb::list();
        return;
    }
    nb::object frame = s.page.attr("_frame");
    // Every batch is written once: a second commit writes only what was
    // drawn since.
    s.batches = nb::list();
    nb::object insert = s.page.attr("_insert_object");
    for (nb::handle batch : work) {
        auto pair = unpack(batch, 2);
        // Batches whose primitive list is empty are skipped.
        if (!py::truthy(pair[1])) continue;
        nb::object obj = path_object(pair[1], frame, item(pair[0], "closePath"));
        try {
            apply_style(obj, pair[0]);
        } catch (...) {
            ObjectHandle &h = nb::cast<ObjectHandle &>(obj);
            FPDFPageObj_Destroy(h.handle);
            h.handle = nullptr;
            throw;
        }
        // Batches are inserted in order: earlier finishes first, then items since the last finish.
        insert(obj, overlay);
    }
}

// Garbage-collector support. The heap type is visited, and fields are only read once nanobind
// marks the instance constructed.
int shape_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PyShape *s = nb::inst_ptr<PyShape>(self);
    for (nb::object *o : {&s->page, &s->items, &s->style, &s->batches}) Py_VISIT(o->ptr());
    return 0;
}

// Setting every field to None drops the references the shape holds, so cycles through them can be
// collected.
int shape_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyShape *s = nb::inst_ptr<PyShape>(self);
    for (nb::object *o : {&s->page, &s->items, &s->style, &s->batches}) *o = nb::none();
    return 0;
}

PyType_Slot shape_slots[] = {
    {Py_tp_traverse, (void *)shape_traverse}, {Py_tp_clear, (void *)shape_clear}, {0, nullptr}};

}  // namespace

// Iterating a dict gives its keys, so the result reads like "['color', 'width']". Any sort failure
// propagates.
std::string sorted_names(nb::handle kwargs) {
    nb::list names = nb::steal<nb::list>(PySequence_List(kwargs.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    if (PyList_Sort(names.ptr()) != 0) throw nb::python_error();
    return nb::cast<std::string>(nb::repr(names));
}

// Accepts any object with numeric x and y attributes.
write::Pt point_arg(nb::handle p) { return {to_float(p.attr("x")), to_float(p.attr("y"))}; }

void bind_shapes(nb::module_ &m) {
    m.def("_apply_dashes", &apply_dashes, nb::arg("obj"), nb::arg("dashes").none());
    nb::class_<PyShape>(m, "PDFiumShape", nb::type_slots(shape_slots))
        .def(
            "__init__",
            [](PyShape *s, nb::handle page) {
                // The page is borrowed and held, items and batches start as fresh lists, and style
                // starts as None, so commit() fails until finish() is called.
                new (s) PyShape{nb::borrow(page), nb::list(), nb::none(), nb::list()};
            },
            nb::arg("page"))
        .def_rw("_page", &PyShape::page)
        .def_rw("_items", &PyShape::items)
        .def_prop_rw(
            "_style", [](PyShape &s) { return s.style; },
            [](PyShape &s, nb::handle v) { s.style = nb::borrow(v); }, nb::arg("value").none())
        .def_rw("_batches", &PyShape::batches)
        .def_static(
            "_reject",
            [](nb::handle name, nb::handle kwargs) {
                // The name is converted with str(), so any object can label the message.
                reject(nb::cast<std::string>(nb::str(name)).c_str(), kwargs);
            },
            nb::arg("name"), nb::arg("kwargs"))
        .def(
            "draw_line",
            [](nb::handle self, nb::handle p1, nb::handle p2, nb::kwargs kwargs) {
                reject("draw_line", kwargs);
                return queue(self, "line", {g_types.Point(p1), g_types.Point(p2)});
            },
            nb::arg("p1").none(), nb::arg("p2").none(), nb::arg("kwargs"))
        .def(
            "draw_rect",
            [](nb::handle self, nb::handle rect, nb::kwargs kwargs) {
                reject("draw_rect", kwargs);
                // Corners are queued as (x0,y1), (x1,y1), (x1,y0), (x0,y0); for Rect(0, 0, 10, 20)
                // that is (0,20), (10,20), (10,0), (0,0).
                nb::object r = g_types.Rect(rect);
                nb::object x0 = r.attr("x0"), y0 = r.attr("y0"), x1 = r.attr("x1"),
                           y1 = r.attr("y1");
                return queue(self, "rect",
                             {g_types.Point(x0, y1), g_types.Point(x1, y1), g_types.Point(x1, y0),
                              g_types.Point(x0, y0)});
            },
            nb::arg("rect").none(), nb::arg("kwargs"))
        .def(
            "draw_quad",
            [](nb::handle self, nb::handle quad, nb::kwargs kwargs) {
                reject("draw_quad", kwargs);
                nb::object q = g_types.Quad(quad);
                // Quad corners are queued clockwise from upper-left: ul, ur, lr, ll.
                return queue(self, "quad",
                             {g_types.Point(q.attr("ul")), g_types.Point(q.attr("ur")),
                              g_types.Point(q.attr("lr")), g_types.Point(q.attr("ll"))});
            },
            nb::arg("quad").none(), nb::arg("kwargs"))
        .def(
            "draw_bezier",
            [](nb::handle self, nb::handle p1, nb::handle p2, nb::handle p3, nb::handle p4,
               nb::kwargs kwargs) {
                reject("draw_bezier", kwargs);
                return queue(
                    self, "bezier",
                    {g_types.Point(p1), g_types.Point(p2), g_types.Point(p3), g_types.Point(p4)});
            },
            nb::arg("p1").none(), nb::arg("p2").none(), nb::arg("p3").none(), nb::arg("p4").none(),
            nb::arg("kwargs"))
        .def("finish", &finish, nb::kw_only(), nb::arg("color").none() = nb::none(),
             nb::arg("fill").none() = nb::none(), nb::arg("width").none() = 1.0,
             nb::arg("dashes").none() = nb::none(), nb::arg("lineCap").none() = nb::none(),
             nb::arg("lineJoin").none() = nb::none(), nb::arg("even_odd").none() = false,
             nb::arg("closePath").none() = true, nb::arg("fill_opacity").none() = nb::none(),
             nb::arg("stroke_opacity").none() = nb::none(), nb::arg("opacity").none() = nb::none(),
             nb::arg("kwargs"))
        .def("commit", &commit, nb::arg("overlay").none() = true)
        .def_static("_path_object", &path_object, nb::arg("primitives").none(),
                    nb::arg("frame").none(), nb::arg("close").none())
        .def_static("_apply_style", &apply_style, nb::arg("obj").none(), nb::arg("style").none())
        .def("_record_background", &record_background, nb::arg("batches").none());
}

}  // namespace pagora::bridge
