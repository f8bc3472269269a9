// PDFiumPage's redaction: queued boxes, the apply driver and the deferred
// path. What lies under a box is worked out by redact/hits.h.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "pdfium_bridge/page/page_model.h"
#include "pdfium_bridge/redact/hits.h"
#include "pdfium_bridge/redact/rebuild.h"
#include "pdfium_bridge/text/entries.h"
#include "support/qpdf_content.h"
#include "support/qpdf_source.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace pagora::bridge {

namespace {

namespace rd = redact;

// Turns a fill into an RGB tuple in 0..1, or None. None and False mean no paint (paint_pending
// skips such entries), True is white, one number is a grey, three are RGB, and four are CMYK
// turned into RGB as (1 - c)(1 - k) per channel, so (0, 1, 1, 0) gives (1, 0, 0). Any other count
// raises ValueError, and a non-iterable fails in nb::iter.
nb::object redact_fill(nb::handle fill) {
    if (fill.is_none() || fill.ptr() == Py_False) return nb::none();
    if (fill.ptr() == Py_True) return nb::make_tuple(1.0, 1.0, 1.0);
    std::vector<double> v;
    for (nb::handle item : nb::iter(fill)) v.push_back(to_float(item));
    if (v.size() == 1) return nb::make_tuple(v[0], v[0], v[0]);
    if (v.size() == 4)
        return nb::make_tuple((1 - v[0]) * (1 - v[3]), (1 - v[1]) * (1 - v[3]),
                              (1 - v[2]) * (1 - v[3]));
    if (v.size() == 3) return nb::make_tuple(v[0], v[1], v[2]);
    throw nb::value_error(("PDFium backend: redaction fill must be a colour or False, got " +
                           nb::cast<std::string>(nb::repr(fill)) + ".")
                              .c_str());
}

// Only queues the box: nothing on the page changes until apply_redactions. The fill defaults to
// white and is removed from kw, so that any keyword left over can be rejected by name.
void add_redact_annot(nb::handle self, nb::handle rect, nb::kwargs kw) {
    PyPage &p = page_of(self);
    nb::object fill = nb::make_tuple(1.0, 1.0, 1.0);
    if (kw.contains("fill")) {
        fill = kw["fill"];
        PyDict_DelItemString(kw.ptr(), "fill");
    }
    if (nb::len(kw))
        throw nb::value_error(
            ("PDFium backend: unsupported add_redact_annot() arguments: " + keyword_names(kw) + ".")
                .c_str());
    nb::object r = g_types.Rect(rect);
    // Empty and infinite rectangles are dropped without an error.
    if (nb::cast<bool>(r.attr("is_empty")) || nb::cast<bool>(r.attr("is_infinite"))) return;
    if (p.redactions.is_none()) p.redactions = nb::list();
    // Each queued entry is a (Rect, fill) pair with the fill already passed through redact_fill;
    // boxes_of and paint_pending read this shape.
    nb::cast<nb::list>(p.redactions).append(nb::make_tuple(r, redact_fill(fill)));
}

// Counts the characters of the page's plain text once outer whitespace is stripped;
// apply_redactions compares this count before and after to catch a page that lost all of its text.
long long text_count(nb::handle self) {
    nb::object text = self.attr("get_text")("text");
    if (text.is_none()) return 0;
    nb::object stripped = text.attr("strip")();
    return static_cast<long long>(nb::len(stripped));
}

// Raises a std::runtime_error naming the page (1-based), the tag and the character count before
// the redaction.
void fatal_blank(PyPage &p, const std::string &tag, long long before) {
    std::string msg = "[SAFE-REDACT][FATAL] p" + std::to_string(p.number + 1) + " tag=" + tag +
                      ": 本页文字 " + std::to_string(before) + "→0（整页被擦空）";
    throw std::runtime_error(msg);
}

// Drops every cached reading of the page (text page, character entries, fonts, image list) so the
// next read sees the changed objects, and tells the document's edit state.
void mark_rewritten(PyPage &p) {
    p.dirty = true;
    p.objects_rewritten = true;
    p.text_page.reset();
    p.entries = nb::none();
    p.fonts = nb::none();
    p.images = nb::none();
    if (PyDocument *d = p.document()) d->state.edited();
}

// Objects are removed one at a time. The first refusal throws and leaves the earlier removals in
// place, each of which has already cleared the page's caches.
void remove_all(PyPage &p, const std::vector<FPDF_PAGEOBJECT> &doomed) {
    for (FPDF_PAGEOBJECT obj : doomed) {
        if (!rd::remove_object(p.raw(), obj))
            throw std::runtime_error("PDFium backend: FPDFPage_RemoveObject() failed.");
        mark_rewritten(p);
    }
}

void paint_fill(nb::handle self, nb::handle rect, nb::handle fill) {
    PyPage &p = page_of(self);
    auto frame = frame_of(p);
    double x0 = to_float(rect.attr("x0")), y0 = to_float(rect.attr("y0"));
    double x1 = to_float(rect.attr("x1")), y1 = to_float(rect.attr("y1"));
    // Rect edges are top-down page coordinates, while the box is in PDF user space. With frame (0,
    // 792), y0 = 100 and y1 = 200 give bottom 592 and top 692.
    RedactBox box{frame[0] + x0, frame[1] - y1, frame[0] + x1, frame[1] - y0};
    std::vector<double> c;
    for (nb::handle v : nb::iter(fill)) c.push_back(to_float(v));
    auto rgb = rgb_bytes(c);
    FPDF_PAGEOBJECT path = rd::fill_rect(box, rgb[0], rgb[1], rgb[2]);
    ObjectHandle handle{path, nullptr};
    // The fill path is added through the Python-facing _insert_object rather than directly on the
    // engine page.
    self.attr("_insert_object")(nb::cast(std::move(handle)), true);
}

// Converts every queued rect the same way paint_fill does, keeping queue order.
std::vector<RedactBox> boxes_of(PyPage &p, const nb::list &pending) {
    auto frame = frame_of(p);
    std::vector<RedactBox> out;
    for (nb::handle entry : pending) {
        nb::handle r = entry[0];
        double x0 = to_float(r.attr("x0")), y0 = to_float(r.attr("y0"));
        double x1 = to_float(r.attr("x1")), y1 = to_float(r.attr("y1"));
        out.push_back({frame[0] + x0, frame[1] - y1, frame[0] + x1, frame[1] - y0});
    }
    return out;
}

// Starts a report with the 1-based page number, the tag and the number of queued boxes.
nb::dict report_head(PyPage &p, const std::string &tag, size_t rects) {
    nb::dict r;
    r["page"] = p.number + 1;
    r["tag"] = tag;
    r["rects"] = rects;
    return r;
}

void paint_pending(nb::handle self, const nb::list &pending) {
    for (nb::handle entry : pending)
        if (!entry[1].is_none()) paint_fill(self, entry[0], entry[1]);
}

// The page's content as the source holds it: what the engine appends for
// the fills follows it, and the save-time rewrite leaves that alone.
void remember_own_content(PyDocument &d, long long page) {
    // Records the page's content streams only once per page, and only while the source still
    // describes the page: after a structure change, or once this page was rebuilt in place,
    // nothing is recorded.
    if (d.state.own_content.count(page) || d.state.structure_dirty ||
        d.state.rebuilt_pages.count(page))
        return;
    std::shared_ptr<qpdf::SourceView> view = source_view(d);
    if (!view) return;
    std::optional<std::vector<std::string>> pieces;
    {
        // The GIL is released before the view's lock is taken, so another thread that holds the
        // lock and needs the GIL can finish.
        nb::gil_scoped_release release;
        auto guard = view->lock();
        try {
            if (qpdf::Document *doc = view->document()) {
                auto pages = doc->pages();
                if (page >= 0 && static_cast<size_t>(page) < pages.size()) {
                    qpdf::Object c = pages[static_cast<size_t>(page)].getKey("/Contents");
                    // /Contents is either one stream or an array of them; the streams are read in
                    // order.
                    std::vector<qpdf::Object> items =
                        c.isArray() ? c.getArrayAsVector() : std::vector<qpdf::Object>{c};
                    std::vector<std::string> read;
                    bool ok = true;
                    for (qpdf::Object item : items) {
                        auto data = qpdf::stream_data(item);
                        if (!data) {
                            ok = false;
                            break;
                        }
                        read.push_back(std::move(*data));
                    }
                    // All or nothing: one unreadable stream leaves the page unrecorded, as does
                    // any exception from qpdf, which is swallowed.
                    if (ok) pieces = std::move(read);
                }
            }
        } catch (const std::exception &) {}
    }
    if (pieces) d.state.own_content[page] = std::move(*pieces);
}

nb::dict deferred_path(nb::handle self, const std::vector<RedactBox> &rects,
                       const nb::list &pending, const std::string &tag, long long before,
                       int graphics, int images, bool verify, bool blank_ok) {
    PyPage &p = page_of(self);
    self.attr("_require_document")();
    PyDocument &d = *p.document();
    // Only full image removal carries over to the save-time rewrite; any other images mode is
    // stored as none.
    int stream_images = images == rd::kImageRemove ? rd::kImageRemove : rd::kImageNone;
    long long kept = 0;
    // When a mode other than none or remove was asked for, the image objects overlapping the boxes
    // are counted, not changed, and reported as image_pixels_kept.
    if (images != rd::kImageNone && images != rd::kImageRemove) {
        auto hits = rd::object_hits(p.raw(), rects, rd::kObjectImage, rd::Rule::Overlap);
        kept = static_cast<long long>(hits.own.size()) + hits.nested;
    }
    remember_own_content(d, p.number);
    // Each box goes into the document's stream_rects for this page, with the graphics mode and the
    // reduced images mode; the page objects themselves are left untouched.
    auto &list = d.state.stream_rects[p.number];
    for (const RedactBox &b : rects)
        list.push_back({b.left, b.bottom, b.right, b.top, graphics, stream_images});
    d.state.edited();
    paint_pending(self, pending);
    // The queue is emptied so that a second apply finds nothing pending.
    p.redactions = nb::list();
    generate_content(p);
    nb::dict r = report_head(p, tag, nb::len(pending));
    r["text_before"] = before;
    r["stream_deferred"] = rects.size();
    if (kept) r["image_pixels_kept"] = kept;
    // With verify on, a page that had text and now reads none raises unless blank_ok is set.
    if (verify) {
        long long after = text_count(self);
        r["text_after"] = after;
        if (before > 0 && after == 0 && !blank_ok) fatal_blank(p, tag, before);
    }
    return r;
}

bool has_form_text(PyPage &p) {
    // The answer is cached as a Python bool in p.form_text, where None means not yet asked;
    // mark_rewritten does not clear it.
    if (!p.form_text.is_none()) return nb::cast<bool>(p.form_text);
    bool answer = rd::page_has_form_text(p.raw());
    p.form_text = nb::bool_(answer);
    return answer;
}

void record_form_rects(nb::handle self, const std::vector<RedactBox> &rects) {
    PyPage &p = page_of(self);
    PyDocument *d = p.document();
    // Without a document there is nowhere to keep the boxes, so none are recorded.
    if (!d) return;
    d->state.edited();
    auto &list = d->state.form_rects[p.number];
    for (const RedactBox &b : rects) list.push_back(b);
}

// A glyph of the page's reading as MuPDF measures it when it redacts, in
// PDF user space. None for a glyph of a font the engine gives no name
// (Type 3, which MuPDF measures by other boxes): the engine's ink box
// judges those.
std::optional<rd::MeasuredGlyph> measured_glyph(const text::Entries &entries,
                                                const text::CharEntry &e,
                                                const std::array<double, 2> &frame) {
    // Glyphs with no page object, synthesised glyphs, glyphs without a run key and glyphs whose
    // run font is unnamed all get no measurement.
    if (!e.object || e.synthesised || e.key < 0 || entries.keys[e.key].unnamed) return std::nullopt;
    auto f = text::redaction_frame(e);
    if (!f) return std::nullopt;
    // The reading's page space runs down from the crop box's top left.
    const Mat &m = f->matrix;
    // Flips the reading's top-down matrix into user space: (a, b, c, d, e, f) becomes (a, -b, c,
    // -d, e + frame[0], frame[1] - f). With frame (0, 792), a glyph at f = 100 lands at y = 692.
    return rd::MeasuredGlyph{
        {m[0], -m[1], m[2], -m[3], m[4] + frame[0], frame[1] - m[5]}, f->ascender, f->descender};
}

// The page's reading for the text step: the glyphs the engine's text page
// leaves out, and how MuPDF measures those it holds (by text-page index;
// a ligature's letters all under its first).
struct Reading {
    std::vector<rd::ReadGlyph> left_off;
    rd::MeasuredGlyphs measured;
};

Reading page_reading(PyPage &p) {
    Reading out;
    const text::Entries &entries = page_entries(p);
    auto frame = frame_of(p);
    for (const text::CharEntry &e : entries.chars) {
        auto measured = measured_glyph(entries, e, frame);
        // A negative index marks a glyph the text page does not hold. If it has a page object it
        // is kept with that object, whether it is a space, its raw box and its measurement if
        // there is one.
        if (e.index < 0) {
            if (e.object)
                out.left_off.push_back({e.object, rd::is_space(e.c), e.raw[0], e.raw[1], e.raw[2],
                                        e.raw[3], measured});
        } else if (measured) {
            // try_emplace keeps the first measurement given for an index, so the letters that
            // share a ligature's index are measured as its first.
            out.measured.try_emplace(e.index, *measured);
        }
    }
    return out;
}

void debug_print(const nb::list &pending) {
    // Prints only when DBG_RED is set to a non-empty value, and then only the boxes whose y0 lies
    // strictly between 600 and 720.
    const char *flag = std::getenv("DBG_RED");
    if (!flag || !*flag) return;
    try {
        for (nb::handle entry : pending) {
            nb::handle r = entry[0];
            double y0 = to_float(r.attr("y0"));
            if (!(y0 > 600 && y0 < 720)) continue;
            nb::object round = nb::module_::import_("builtins").attr("round");
            nb::object box = nb::make_tuple(round(r.attr("x0"), 1), round(r.attr("y0"), 1),
                                            round(r.attr("x1"), 1), round(r.attr("y1"), 1));
            print_line("[RED] box=" + nb::cast<std::string>(nb::repr(box)) +
                       " fill=" + nb::cast<std::string>(nb::repr(entry[1])) +
                       " n=" + std::to_string(nb::len(pending)));
        }
    } catch (...) {
        // Any failure while printing is swallowed and the Python error indicator is cleared, so
        // printing never changes the result.
        PyErr_Clear();
    }
}

nb::dict apply_redactions(nb::handle self, nb::kwargs kw) {
    PyPage &p = page_of(self);
    nb::list pending = p.redactions.is_none() ? nb::list() : nb::cast<nb::list>(p.redactions);
    debug_print(pending);
    // Reads one option and removes it from kw, so whatever is left afterwards is an unknown
    // keyword.
    auto take = [&](const char *name, nb::object fallback) -> nb::object {
        if (!kw.contains(name)) return fallback;
        nb::object v = kw[name];
        PyDict_DelItemString(kw.ptr(), name);
        return v;
    };
    int images = static_cast<int>(to_int(take("images", nb::int_(rd::kImageNone))));
    int graphics =
        static_cast<int>(to_int(take("graphics", nb::int_(rd::kLineArtRemoveIfCovered))));
    nb::object tag_value = take("tag", nb::str(""));
    // A falsy tag becomes "-" in reports and error messages.
    std::string tag = PyObject_IsTrue(tag_value.ptr()) ? nb::cast<std::string>(nb::str(tag_value))
                                                       : std::string("-");
    bool verify = PyObject_IsTrue(take("verify", nb::bool_(true)).ptr());
    bool blank_ok = PyObject_IsTrue(take("blank_ok", nb::bool_(false)).ptr());
    if (nb::len(kw))
        throw nb::value_error(
            ("PDFium backend: unsupported apply_redactions() arguments: " + keyword_names(kw) + ".")
                .c_str());
    // With nothing queued, the result is a bare report and the text is not read.
    if (nb::len(pending) == 0) return report_head(p, tag, 0);
    std::vector<RedactBox> rects = boxes_of(p, pending);
    // The text is counted before any change, so that verify can compare it with the count
    // afterwards.
    long long before = text_count(self);
    self.attr("_paints_cmyk")();
    auto defer = [&] {
        return deferred_path(self, rects, pending, tag, before, graphics, images, verify, blank_ok);
    };
    // The page wrapper may choose the save-time path outright; then nothing below runs.
    if (nb::cast<bool>(self.attr("_defers_redaction")())) return defer();

    bool form_text = has_form_text(p);
    FPDF_PAGE page = p.raw();
    // Everything is planned before the first change.
    rd::Hits image_hits;
    // Images are checked first: a pixel-level mode that meets any image object raises before the
    // page changes.
    if (images != rd::kImageNone) {
        image_hits = rd::object_hits(page, rects, rd::kObjectImage, rd::Rule::Overlap);
        if (images != rd::kImageRemove && (!image_hits.own.empty() || image_hits.nested))
            raise_not_ready(
                "Page.apply_redactions",
                "page " + std::to_string(p.number + 1) +
                    ": images=REDACT_IMAGE_PIXELS intersects " +
                    std::to_string(image_hits.own.size() + image_hits.nested) +
                    " image object(s); PDFium cannot rewrite image pixels. Pass "
                    "images=REDACT_IMAGE_NONE (the area is painted over by the redaction fill) "
                    "or use the fitz backend.");
    }
    Reading reading = page_reading(p);
    // The reading was taken from the entries; the page's text page is given up before the text
    // plan is made.
    p.text_page.reset();
    rd::TextPlan text;
    // A surviving glyph without a Unicode mapping stops the whole apply before any change is made.
    try {
        text = rd::plan_text(page, rects, reading.left_off, reading.measured);
    } catch (rd::NoUnicode &) {
        raise_not_ready("Page.apply_redactions",
                        "page " + std::to_string(p.number + 1) +
                            ": a surviving glyph has no Unicode mapping; rebuilding the text "
                            "object would drop it. Use the fitz backend for this document.");
    }
    rd::Hits line_art;
    // Under kLineArtRemoveIfCovered a path goes only when the boxes cover it fully; every other
    // mode except none removes paths on any overlap.
    if (graphics != rd::kLineArtNone)
        line_art = rd::object_hits(
            page, rects, rd::kObjectPath,
            graphics == rd::kLineArtRemoveIfCovered ? rd::Rule::Covered : rd::Rule::Overlap);
    // Partly covered text objects are redrawn from their survivors, all or
    // nothing: when one survivor would change or move, or the engine refuses
    // a step, the page is left as it was and its own stream is rewritten at
    // save instead, where each glyph is removed in place.
    if (text.hidden_partial && p.document()) return defer();
    std::vector<FPDF_PAGEOBJECT> replaced;
    if (!text.partial.empty()) {
        self.attr("_require_document")();
        PyDocument &d = *p.document();
        std::vector<FPDF_PAGEOBJECT> partial;
        for (const rd::PartialObject &o : text.partial) partial.push_back(o.object);
        // Replacements are planned from the codes the source shows for each partial object;
        // source_codes gives none once the page was rebuilt or the document restructured.
        rd::RebuildPlan rebuild = rd::plan_rebuild(text.partial, source_codes(p, partial));
        // Planning, the scratch verification and the insertion can each refuse; the first refusal
        // is kept and sends the page to the deferred path.
        if (rebuild.refusal.empty()) {
            // The scratch load reads the page's stream: compile what is pending.
            generate_content(p);
            rebuild.refusal =
                rd::verify_rebuild(d.doc().raw(), static_cast<int>(p.number), page, rebuild);
        }
        if (rebuild.refusal.empty() && !rd::insert_replacements(d.doc().raw(), page, rebuild))
            rebuild.refusal = "the engine refused a replacement";
        if (!rebuild.refusal.empty()) return defer();
        // From here the replacements are on the page, so the caches are dropped and the replaced
        // originals join the removals below.
        mark_rewritten(p);
        for (const rd::Replacement &r : rebuild.objects) replaced.push_back(r.old);
    }

    long long image_count = 0;
    // Only images drawn directly on the page are removed; those nested in form objects are only
    // counted.
    if (images == rd::kImageRemove) {
        remove_all(p, image_hits.own);
        image_count = image_hits.nested;
    }
    // Removal order: images, redacted text objects, the originals of rebuilt text, then line art.
    // The fills are painted only after all of these removals.
    remove_all(p, text.doomed);
    remove_all(p, replaced);
    remove_all(p, line_art.own);
    paint_pending(self, pending);
    p.redactions = nb::list();
    generate_content(p);
    if (PyDocument *d = p.document()) {
        // Marking the page rebuilt makes remember_own_content and source_codes treat its source
        // content as no longer its own.
        d->state.rebuilt_pages.insert(p.number);
        d->state.edited();
    }
    nb::dict r = report_head(p, tag, nb::len(pending));
    r["text_before"] = before;
    // When the page has form text, the boxes are also kept in the document's form_rects.
    if (form_text) record_form_rects(self, rects);
    // Text nested in form objects is not changed here: its count is reported as deferred, and the
    // nested line art and images as skipped.
    if (text.nested) r["form_objects_deferred"] = text.nested;
    long long skipped = line_art.nested + image_count;
    if (skipped) r["form_objects_skipped"] = skipped;
    if (verify) {
        long long after = text_count(self);
        r["text_after"] = after;
        if (before > 0 && after == 0 && !blank_ok) fatal_blank(p, tag, before);
    }
    return r;
}

}  // namespace

void bind_redaction(nb::module_ &m, nb::class_<PyPage> &cls) {
    m.def("_redact_fill", &redact_fill, nb::arg("fill").none());
    // Test seam: the nth replacement insertion from now is refused by the engine.
    m.def("_refuse_insertion_for_tests", &rd::refuse_insertion_for_tests, nb::arg("n"));
    cls.def("add_redact_annot", &add_redact_annot, nb::arg("rect"), nb::arg("kwargs"))
        .def("apply_redactions", &apply_redactions, nb::arg("kwargs"))
        .def("_has_form_text", [](PyPage &p) { return has_form_text(p); })
        .def("_paint_redaction_fill", &paint_fill, nb::arg("box"), nb::arg("fill"));
}

}  // namespace pagora::bridge
