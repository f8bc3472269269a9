// PDFiumPage's text writing: one engine text object per run, placed at its
// baseline start and recorded as an inserted run; insert_text line by line
// and insert_textbox with MuPDF's greedy breaking.
#include "pdfium_bridge/binding/engine_objects.h"
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/binding/write.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/write/text_layout.h"
#include "support/pdfium/edit.h"

#include <cmath>

namespace pagora::bridge {

namespace ft = pagora::bridge::fonts;

namespace {

// Builds the Python str straight from the UTF-32 code units. A null result means Python already
// set an error, which is rethrown.
nb::str py_text(std::u32string_view s) {
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), Py_ssize_t(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Encodes to UTF-16 and appends a terminating zero unit for the engine's wide-string calls. A code
// point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD800+0x3D
// = D83D and 0xDC00+0x200 = DE00. The reserve is only a lower bound when pairs occur.
std::u16string utf16(std::u32string_view s) {
    std::u16string out;
    out.reserve(s.size() + 1);
    for (char32_t c : s) {
        if (c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    out.push_back(u'\0');
    return out;
}

// Callers index four-row tables with rotation / 90, so they rely on the result being one of 0, 90,
// 180 or 270. An empty result from quarter_turn becomes a ValueError that quotes the repr of the
// value.
int rotation_arg(nb::handle value) {
    auto turn = write::quarter_turn(to_int(value));
    if (!turn)
        throw nb::value_error(("PDFium backend: rotate must be a multiple of 90 degrees, got " +
                               nb::cast<std::string>(nb::repr(value)) + ".")
                                  .c_str());
    return *turn;
}

// Accepts only an int or float exactly equal to 0, 90, 180 or 270, so 90.0 passes. Anything else,
// including 450 or a string, raises KeyError carrying the value, the same error a lookup in
// _ROTATION_MATRIX would give.
std::array<double, 4> axes_arg(nb::handle rotation) {
    if (PyLong_Check(rotation.ptr()) || PyFloat_Check(rotation.ptr())) {
        double r = to_float(rotation);
        for (int k : {0, 90, 180, 270})
            if (r == k) return write::rotation_axes(k);
    }
    PyErr_SetObject(PyExc_KeyError, rotation.ptr());
    throw nb::python_error();
}

// The point is in page-local coordinates and is tested against the crop box's width and height,
// edges included. With crop (0, 0, 612, 792), the point (612, 792) is on the page but (-0.1, 0) is
// not.
bool on_page(PyPage &p, const write::Pt &pt) {
    Box c = crop_raw(p);
    return pt.x >= 0.0 && pt.x <= c[2] - c[0] && pt.y >= 0.0 && pt.y <= c[3] - c[1];
}

// Does nothing when the page has no document. Otherwise it converts the origin to engine
// coordinates, with y flipped against frame[1], appends the run to the document's list for this
// page in insertion order, and marks the document edited.
void record_run(PyPage &p, std::u32string_view text, const write::Pt &origin,
                const WritableFont &font, double size, const std::array<double, 4> &axes) {
    PyDocument *d = p.document();
    if (!d) return;
    auto frame = frame_of(p);
    double x = frame[0] + origin.x, y = frame[1] - origin.y;
    InsertedRun run;
    std::string name = ft::strip_subset_tag(ft::base_font_name_bytes(font.font()));
    // The name as the save-time rewrite reads it: Latin-1 text of the bytes.
    nb::str latin =
        nb::steal<nb::str>(PyUnicode_DecodeLatin1(name.data(), Py_ssize_t(name.size()), nullptr));
    run.font = nb::cast<std::string>(latin);
    run.size = size;
    run.x = x;
    run.y = y;
    // The advance is measured at the run's size. chars counts UTF-32 code points, not UTF-16
    // units.
    run.advance = font.advance(text, size);
    run.chars = static_cast<long long>(text.size());
    // The bounds come from the baseline start, the advance, and the font's ascender and descender
    // scaled by size, turned by the same axes as the text.
    Box box = write::run_box(x, y, run.advance, size, font.ascender, font.descender, axes);
    run.x0 = box[0];
    run.y0 = box[1];
    run.x1 = box[2];
    run.y1 = box[3];
    d->state.inserted_runs[p.number].push_back(std::move(run));
    d->state.edited();
}

// What a run needs that can be refused before an object exists.
struct RunPaint {
    // By default the run is black and opaque.
    std::array<int, 3> rgb{0, 0, 0};
    int alpha = 255;
    int mode = 0;  // 0: the engine's default
};

// Validates everything that can be refused (glyph coverage, rotation, colour, render mode) before
// the engine object exists, so a bad argument leaves nothing behind. It then creates, fills and
// inserts the object and records the run last. A falsy text places and records nothing.
void place_text(nb::handle self, nb::handle text_arg, const write::Pt &origin, nb::handle font_arg,
                double size, nb::handle color, nb::handle rotation, nb::handle render_mode,
                bool overlay, int alpha, bool check_coverage = true) {
    if (!py::truthy(text_arg)) return;
    std::u32string text = text_of(text_arg);
    PyPage &p = page_of(self);
    nb::object doc = self.attr("_require_document")();
    WritableFont &font = nb::cast<WritableFont &>(font_arg);
    FPDF_FONT engine_font = font.font();
    // The engine writes an unmappable character as code 0xFF or glyph 0 and
    // still answers true: coverage is decided here.
    for (char32_t c : text)
        if (check_coverage && font.glyph(c) == 0) {
            std::u32string head = text.substr(0, 40);
            throw nb::value_error(
                ("PDFium backend: font " + nb::cast<std::string>(nb::repr(font.fontname)) +
                 " cannot encode " + nb::cast<std::string>(nb::repr(py_text(head))) +
                 "; the font program is missing those glyphs.")
                    .c_str());
        }
    // Rotation passes through axes_arg here, so a value that is not a quarter turn raises KeyError
    // rather than ValueError.
    auto axes = axes_arg(rotation);
    RunPaint paint;
    if (!color.is_none()) {
        std::vector<double> c;
        for (nb::handle v : nb::iter(color)) c.push_back(to_float(v));
        paint.rgb = rgb_bytes(c);
    }
    paint.alpha = alpha;
    // A falsy mode, None or 0, skips the range check and leaves paint.mode at 0.
    if (py::truthy(render_mode)) {
        long long m = to_int(render_mode);
        if (m < 0 || m > 7)
            throw nb::value_error(("PDFium backend: render_mode must be 0-7, got " +
                                   nb::cast<std::string>(nb::repr(render_mode)) + ".")
                                      .c_str());
        paint.mode = static_cast<int>(m);
    }
    FPDF_DOCUMENT raw_doc = doc_of(doc).doc().raw();
    FPDF_PAGEOBJECT obj = FPDFPageObj_CreateTextObj(raw_doc, engine_font, float(size));
    if (!obj) throw std::runtime_error("PDFium backend: FPDFPageObj_CreateTextObj() failed.");
    // The handle is bound to no page, and per the comment below it owns the object until
    // insertion.
    nb::object handle = nb::cast(ObjectHandle(obj, nullptr), nb::rv_policy::move);
    std::u16string wide = utf16(text);
    auto frame = frame_of(p);
    // The axes form the linear part and the translation is the origin in engine space. With frame
    // (0, 792) and origin (72, 100), the text starts at engine (72, 692).
    FS_MATRIX m{float(axes[0]),
                float(axes[1]),
                float(axes[2]),
                float(axes[3]),
                float(frame[0] + origin.x),
                float(frame[1] - origin.y)};
    // Until the page owns it, the handle destroys the object on every failure.
    if (!FPDFText_SetText(obj, reinterpret_cast<FPDF_WIDESTRING>(wide.data())))
        throw nb::value_error("PDFium backend: the engine refused the text.");
    if (!FPDFPageObj_SetMatrix(obj, &m))
        throw std::runtime_error("PDFium backend: FPDFPageObj_SetMatrix() failed.");
    if (!FPDFPageObj_SetFillColor(obj, paint.rgb[0], paint.rgb[1], paint.rgb[2], paint.alpha))
        throw std::runtime_error(
            "PDFium backend: FPDFPageObj_SetFillColor() failed on a text object.");
    if (paint.mode) FPDFTextObj_SetTextRenderMode(obj, paint.mode);
    // The run is recorded only after insertion returns, so a failed insertion leaves no recorded
    // run.
    self.attr("_insert_object")(handle, overlay);
    record_run(p, text, origin, font, size, axes);
}

// Hands the document the distinct code points of chars as a frozenset, together with the font
// choice, and returns its writable font object.
nb::object writable_font(nb::handle self, nb::handle fontname, nb::handle fontfile,
                         nb::handle fontbuffer, const std::u32string &chars) {
    nb::set codes;
    for (char32_t c : chars) codes.add(nb::int_(uint32_t(c)));
    nb::object doc = self.attr("_require_document")();
    return doc.attr("_writable_font")(fontname, nb::arg("fontfile") = fontfile,
                                      nb::arg("fontbuffer") = fontbuffer,
                                      nb::arg("codes") = nb::frozenset(codes));
}

// Any extra keyword is refused with a ValueError that lists the names in sorted order.
void refuse_keywords(const char *method, nb::kwargs &kwargs) {
    if (kwargs.size() == 0) return;
    throw nb::value_error(("PDFium backend: unsupported " + std::string(method) +
                           "() arguments: " + sorted_names(kwargs) + ".")
                              .c_str());
}

// A falsy lineheight, None or 0, falls back to the font's own factor.
double line_factor(nb::handle lineheight, const WritableFont &font) {
    return py::truthy(lineheight) ? to_float(lineheight) : font.line_factor();
}

// Indexed by rotation / 90: kLineSteps is the step from one line to the next, and kWriting is the
// writing direction used for alignment shifts.
const double kLineSteps[4][2] = {{0.0, 1.0}, {1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}};
const double kWriting[4][2] = {{1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}, {0.0, 1.0}};

// A list or tuple gives one line per item, each converted with str(); any other value is converted
// to str and split into lines. The font is resolved once for all characters. The return value
// counts lines handed to place_text, including empty ones, which place nothing.
nb::object insert_text(nb::handle self, nb::handle point, nb::handle text, nb::handle fontsize,
                       nb::handle fontname, nb::handle color, nb::handle lineheight,
                       nb::handle rotate, nb::handle render_mode, nb::handle overlay,
                       nb::handle fontfile, nb::handle fontbuffer, nb::kwargs kwargs) {
    refuse_keywords("insert_text", kwargs);
    std::vector<std::u32string> lines;
    if (PyList_Check(text.ptr()) || PyTuple_Check(text.ptr())) {
        for (nb::handle item : nb::iter(text)) lines.push_back(text_of(nb::str(item)));
    } else {
        lines = write::split_lines(text_of(nb::str(text)));
    }
    // An empty sequence returns 0 before any font lookup.
    if (lines.empty()) return nb::int_(0);
    std::u32string all;
    for (auto &l : lines) all += l;
    nb::object font_obj = writable_font(self, fontname, fontfile, fontbuffer, all);
    WritableFont &font = nb::cast<WritableFont &>(font_obj);
    double size = to_float(fontsize);
    // For example, size 11 and factor 1.2 give a pitch of 13.2.
    double pitch = size * line_factor(lineheight, font);
    int rotation = rotation_arg(rotate);
    write::Pt origin = point_arg(g_types.Point(point));
    const double *step = kLineSteps[rotation / 90];
    nb::int_ rot(rotation);
    bool over = py::truthy(overlay);
    long long written = 0;
    PyPage &p = page_of(self);
    for (size_t i = 0; i < lines.size(); ++i) {
        write::Pt start{origin.x + step[0] * double(i) * pitch,
                        origin.y + step[1] * double(i) * pitch};
        // The first line is always written, even off the page. Writing stops at the first later
        // line whose start falls outside the crop box.
        if (i > 0 && !on_page(p, start)) break;
        place_text(self, py_text(lines[i]), start, font_obj, size, color, rot, render_mode, over,
                   255);
        ++written;
    }
    return nb::int_(written);
}

// Returns the spare room across the lines. When the text is empty, nothing is written and the full
// extent is returned. When the text does not fit, a negative spare is returned and nothing is
// written. Otherwise every line is placed and the remaining room is returned.
nb::object insert_textbox(nb::handle self, nb::handle rect, nb::handle text, nb::handle fontsize,
                          nb::handle fontname, nb::handle color, nb::handle align,
                          nb::handle lineheight, nb::handle rotate, nb::handle render_mode,
                          nb::handle overlay, nb::handle fontfile, nb::handle fontbuffer,
                          nb::kwargs kwargs) {
    refuse_keywords("insert_textbox", kwargs);
    nb::object r = g_types.Rect(rect);
    if (py::truthy(r.attr("is_empty")) || py::truthy(r.attr("is_infinite")))
        throw nb::value_error(
            ("PDFium backend: insert_textbox() needs a finite, non-empty rect (got " +
             nb::cast<std::string>(nb::repr(r)) + ").")
                .c_str());
    Box box{to_float(r.attr("x0")), to_float(r.attr("y0")), to_float(r.attr("x1")),
            to_float(r.attr("y1"))};
    int rotation = rotation_arg(rotate);
    bool across = rotation == 90 || rotation == 270;
    double width = box[2] - box[0], height = box[3] - box[1];
    // Width is the extent for 90 and 270 and height for the other rotations. This return happens
    // before the align check, so an empty text never raises for align 3.
    if (!py::truthy(text)) return nb::float_(across ? width : height);
    // A membership test rather than a cast: 1.0 counts as 1, while 3 or a non-number leads to
    // NotImplementedError. A negative result means Python raised during the comparison.
    int contains = PySequence_Contains(nb::make_tuple(0, 1, 2).ptr(), align.ptr());
    if (contains < 0) throw nb::python_error();
    if (!contains) {
        nb::object err = not_ready(
            nb::str("Page.insert_textbox(align=3)"),
            nb::str("Justified text distributes extra space between words; PDFium text objects "
                    "carry no word spacing, so each line would have to be written word by word."));
        PyErr_SetObject(PyExc_NotImplementedError, err.ptr());
        throw nb::python_error();
    }
    int how = static_cast<int>(to_int(align));
    std::u32string body = text_of(nb::str(text));
    nb::object font_obj = writable_font(self, fontname, fontfile, fontbuffer, body);
    WritableFont &font = nb::cast<WritableFont &>(font_obj);
    double size = to_float(fontsize);
    double factor = line_factor(lineheight, font);
    // pitch is used to decide whether the lines fit, while step, which also scales by the
    // ascender, spaces the placed lines. With size 10, ascender 0.9 and factor 1.2, pitch is 12
    // and step is 10.8.
    double pitch = size * factor, ascent = size * font.ascender,
           step = (size * font.ascender) * factor;
    double foot = size * std::fabs(font.descender);
    write::Pt origin;
    double line_width, extent;
    // The first baseline starts one ascent inside the edge where writing begins. For rotation 0
    // and box (50, 100, 250, 300) with an ascent of 9, it is (50, 109), and both line_width and
    // extent are 200.
    switch (rotation) {
        case 90: origin = {box[0] + ascent, box[3]}, line_width = height, extent = width; break;
        case 180: origin = {box[2], box[3] - ascent}, line_width = width, extent = height; break;
        case 270: origin = {box[2] - ascent, box[1]}, line_width = height, extent = width; break;
        default: origin = {box[0], box[1] + ascent}, line_width = width, extent = height;
    }
    if (line_width <= 0) return nb::float_(-foot);
    auto measure = [&](std::u32string_view s) { return font.advance(s, size); };
    std::vector<std::u32string> lines;
    // Each paragraph is broken greedily to line_width, using the font's advances at this size.
    for (auto &paragraph : write::split_lines(body))
        for (auto &line : write::break_lines(paragraph, line_width, measure))
            lines.push_back(std::move(line));
    // For example, an extent of 200 with 15 lines at pitch 12 and a foot of 2 leaves 200 - 180 - 2
    // = 18.
    double spare = extent - double(lines.size()) * pitch - foot;
    if (spare < 0) return nb::float_(spare);
    const double *dir = kLineSteps[rotation / 90];
    const double *along = kWriting[rotation / 90];
    nb::int_ rot(rotation);
    bool over = py::truthy(overlay);
    for (size_t i = 0; i < lines.size(); ++i) {
        // An empty line still uses up its index, so a blank line leaves a gap of one step.
        if (lines[i].empty()) continue;
        double shift = 0.0;
        // Align 2 shifts a line by all of its leftover width and align 1 by half of it: with
        // line_width 200 and advance 80, the shifts are 120 and 60. Align 0 adds no shift.
        if (how == 1 || how == 2) {
            shift = line_width - font.advance(lines[i], size);
            if (how == 1) shift = shift / 2.0;
        }
        write::Pt start{origin.x + dir[0] * double(i) * step + along[0] * shift,
                        origin.y + dir[1] * double(i) * step + along[1] * shift};
        // Coverage is checked line by line, so a failure on a later line leaves the earlier lines
        // on the page.
        place_text(self, py_text(lines[i]), start, font_obj, size, color, rot, render_mode, over,
                   255);
    }
    return nb::float_(spare);
}

}  // namespace

// An HTML box's run: characters its face lacks are drawn as the face's
// .notdef (the box reports them), so coverage is not enforced here.
void place_run(nb::handle self, std::u32string_view text, const write::Pt &origin, nb::handle font,
               double size, nb::handle color, int rotation, bool overlay, int alpha) {
    // Rotation is boxed as an int so it goes through axes_arg like any caller's value. Render mode
    // 0 keeps the engine default.
    place_text(self, py_text(text), origin, font, size, color, nb::int_(rotation), nb::int_(0),
               overlay, alpha, false);
}

void bind_text_writing(nb::module_ &m, nb::class_<PyPage> &page) {
    m.def(
        "_rotation", [](nb::handle v) { return rotation_arg(v); }, nb::arg("value").none());
    m.def(
        "_wide",
        [](nb::handle text) {
            // Builds an 'H' array from the UTF-16 bytes in native order, including the trailing
            // zero unit, so "A" becomes [65, 0].
            std::u16string w = utf16(text_of(text));
            nb::object array = nb::module_::import_("array").attr("array")("H");
            array.attr("frombytes")(nb::bytes(w.data(), w.size() * 2));
            return array;
        },
        nb::arg("text"));
    m.def(
        "_line_break",
        [](nb::handle font_arg, nb::handle line, nb::handle fontsize, nb::handle max_width) {
            WritableFont &font = nb::cast<WritableFont &>(font_arg);
            double size = to_float(fontsize);
            // Exposes the same greedy breaking that insert_textbox uses, measured with this font
            // at fontsize.
            auto lines =
                write::break_lines(text_of(line), to_float(max_width),
                                   [&](std::u32string_view s) { return font.advance(s, size); });
            nb::list out;
            for (auto &l : lines) out.append(py_text(l));
            return out;
        },
        nb::arg("font"), nb::arg("line"), nb::arg("fontsize"), nb::arg("max_width"));
    page.def(
            "_on_page", [](PyPage &p, nb::handle point) { return on_page(p, point_arg(point)); },
            nb::arg("point"))
        .def(
            "_place_text",
            [](nb::handle self, nb::handle text, nb::handle origin, nb::handle font,
               nb::handle fontsize, nb::handle color, nb::handle rotation, nb::handle render_mode,
               nb::handle overlay, nb::handle alpha) {
                // Unlike place_run, this path keeps the glyph coverage check on.
                place_text(self, text, point_arg(origin), font, to_float(fontsize), color, rotation,
                           render_mode, py::truthy(overlay), static_cast<int>(to_int(alpha)));
            },
            nb::arg("text").none(), nb::arg("origin"), nb::arg("font"), nb::arg("fontsize"),
            nb::arg("color").none(), nb::arg("rotation"), nb::arg("render_mode").none(),
            nb::arg("overlay").none(), nb::arg("alpha") = 255)
        .def(
            "_record_inserted_run",
            [](PyPage &p, nb::handle text, nb::handle origin, nb::handle font, nb::handle fontsize,
               nb::handle axes) {
                // The axes are unpacked as four values and converted to floats.
                auto v = unpack(axes, 4);
                record_run(p, text_of(text), point_arg(origin), nb::cast<WritableFont &>(font),
                           to_float(fontsize),
                           {to_float(v[0]), to_float(v[1]), to_float(v[2]), to_float(v[3])});
            },
            nb::arg("text"), nb::arg("origin"), nb::arg("font"), nb::arg("fontsize"),
            nb::arg("axes"))
        .def("insert_text", &insert_text, nb::arg("point").none(), nb::arg("text").none(),
             nb::kw_only(), nb::arg("fontsize").none() = 11.0, nb::arg("fontname").none() = "helv",
             nb::arg("color").none() = nb::none(), nb::arg("lineheight").none() = nb::none(),
             nb::arg("rotate").none() = 0, nb::arg("render_mode").none() = 0,
             nb::arg("overlay").none() = true, nb::arg("fontfile").none() = nb::none(),
             nb::arg("fontbuffer").none() = nb::none(), nb::arg("kwargs"))
        .def("insert_textbox", &insert_textbox, nb::arg("rect").none(), nb::arg("text").none(),
             nb::kw_only(), nb::arg("fontsize").none() = 11.0, nb::arg("fontname").none() = "helv",
             nb::arg("color").none() = nb::none(), nb::arg("align").none() = 0,
             nb::arg("lineheight").none() = nb::none(), nb::arg("rotate").none() = 0,
             nb::arg("render_mode").none() = 0, nb::arg("overlay").none() = true,
             nb::arg("fontfile").none() = nb::none(), nb::arg("fontbuffer").none() = nb::none(),
             nb::arg("kwargs"));
}

}  // namespace pagora::bridge
