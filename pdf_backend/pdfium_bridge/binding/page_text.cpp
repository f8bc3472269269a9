// Text extraction members of PDFiumPage (get_text in its five shapes, the
// glyph trace and their private helpers) and the module's text and font
// metric functions. The work is in text/ (entries, lines, page_fonts) and
// fonts/; this file reads arguments, hands the document's source to its
// fonts, and builds MuPDF's records directly with the C API.
#include "pdfium_bridge/binding/binding.h"
#include "base14_advances/base14_advances.h"
#include "pdfium_bridge/binding/engine_objects.h"
#include "support/engine_optional.h"
#include "pdfium_bridge/fonts/document_fonts.h"
#include "pdfium_bridge/fonts/font_catalog.h"
#include "pdfium_bridge/fonts/font_facts.h"
#include "pdfium_bridge/fonts/font_programs.h"
#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/text/page_fonts.h"
#include "pdfium_bridge/text/shown_codes.h"
#include "pdfium_bridge/text/text_engine.h"
#include "types/geometry.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#include <nanobind/stl/string.h>

#include <memory>
#include <unordered_map>

namespace pagora::bridge {

namespace {

namespace tx = pagora::bridge::text;
namespace ft = pagora::bridge::fonts;
namespace glyphs = pagora::bridge::glyphs;

// ---- the module's names, read once --------------------------------------------------

struct TextModule {
    // The module itself, kept so that _STANDARD_VERTICAL is read at call time, and the two text
    // flag values get_text accepts, both set by bind_text.
    nb::handle module;
    long long mediabox_clip = 0, cid_for_unknown = 0;
    // Our own Rect and Point types are built without the constructor call.
    bool fast_rect = false, fast_point = false;
};
// Filled once by bind_text before any function of this file is bound.
TextModule g_text;

// Interned dictionary keys.
struct Keys {
    // Made once by init_keys and passed straight to PyDict_SetItem, so building a record never
    // creates a key string.
    PyObject *width, *height, *blocks, *type, *number, *bbox, *lines, *wmode, *dir, *spans, *size,
        *flags, *font, *color, *ascender, *descender, *origin, *text, *chars, *c, *index, *key,
        *raw, *box, *asc, *desc, *generated, *colorspace, *layer, *linewidth, *opacity, *seqno;
};
Keys k;

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;  // kept for the process
}

// Aggregate initialisation: the strings must stay in the same order as the fields of Keys, or
// every record is built with the wrong keys.
void init_keys() {
    k = {intern("width"),  intern("height"),    intern("blocks"),    intern("type"),
         intern("number"), intern("bbox"),      intern("lines"),     intern("wmode"),
         intern("dir"),    intern("spans"),     intern("size"),      intern("flags"),
         intern("font"),   intern("color"),     intern("ascender"),  intern("descender"),
         intern("origin"), intern("text"),      intern("chars"),     intern("c"),
         intern("index"),  intern("key"),       intern("raw"),       intern("box"),
         intern("asc"),    intern("desc"),      intern("generated"), intern("colorspace"),
         intern("layer"),  intern("linewidth"), intern("opacity"),   intern("seqno")};
}

// ---- value conversion -----------------------------------------------------------------

PyObject *check(PyObject *o) {
    // A null return from the C API means a Python exception is set; this turns it into a C++ throw
    // that nanobind passes back to Python.
    if (!o) throw nb::python_error();
    return o;
}

// The fast path allocates the instance and constructs the C++ Rect in its storage, skipping the
// Python-level constructor; bind_text enables it only when the type's instance size matches the
// C++ struct.
nb::object rect_obj(const tx::Rect &r) {
    if (g_text.fast_rect) {
        nb::object o = nb::inst_alloc(g_types.Rect);
        new (nb::inst_ptr<pagora::types::Rect>(o)) pagora::types::Rect{r.x0, r.y0, r.x1, r.y1};
        nb::inst_mark_ready(o);
        return o;
    }
    return make_rect(r.x0, r.y0, r.x1, r.y1);
}

nb::object point_obj(const tx::Point &p) {
    if (g_text.fast_point) {
        nb::object o = nb::inst_alloc(g_types.Point);
        new (nb::inst_ptr<pagora::types::Point>(o)) pagora::types::Point{p.x, p.y};
        nb::inst_mark_ready(o);
        return o;
    }
    return make_point(p.x, p.y);
}

// PyTuple_SET_ITEM takes over each float's reference; if a float cannot be made, the tuple is
// released along with the items it already holds.
nb::object float_tuple(std::initializer_list<double> values) {
    PyObject *t = check(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (double v : values) {
        PyObject *f = PyFloat_FromDouble(v);
        if (!f) {
            Py_DECREF(t);
            throw nb::python_error();
        }
        PyTuple_SET_ITEM(t, i++, f);
    }
    return nb::steal(t);
}

nb::object dir_obj(const tx::Dir &d) { return float_tuple({d[0], d[1]}); }

// PyUnicode_FromOrdinal rejects values above U+10FFFF, and check turns that into a Python error.
nb::str char_str(char32_t c) { return nb::steal<nb::str>(check(PyUnicode_FromOrdinal(c))); }

// The UTF-32 code units are copied as four-byte characters.
nb::str u32_str(const std::u32string &s) {
    return nb::steal<nb::str>(
        check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), Py_ssize_t(s.size()))));
}

// Font names are bytes in the document; names written with #xx escapes
// (often GBK) are not UTF-8 and read with replacement characters.
nb::str name_str(const std::string &bytes) {
    return nb::steal<nb::str>(
        check(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace")));
}

// PyDict_SetItem takes its own references, so the caller's value stays owned by the caller.
void set(PyObject *dict, PyObject *key, nb::handle value) {
    if (PyDict_SetItem(dict, key, value.ptr()) != 0) throw nb::python_error();
}
// The number overloads make a fresh Python float (here) or integer (set_int) and store it.
void set(PyObject *dict, PyObject *key, double value) {
    nb::object v = nb::steal(check(PyFloat_FromDouble(value)));
    set(dict, key, v);
}
void set_int(PyObject *dict, PyObject *key, long long value) {
    nb::object v = nb::steal(check(PyLong_FromLongLong(value)));
    set(dict, key, v);
}

// Only an exact Rect instance is read directly; anything else, subclasses included, goes through
// the Rect constructor and its attributes.
tx::Rect rect_of(nb::handle h) {
    if (g_text.fast_rect && Py_TYPE(h.ptr()) == (PyTypeObject *)g_types.Rect.ptr()) {
        auto &r = *nb::inst_ptr<pagora::types::Rect>(h);
        return {r.x0, r.y0, r.x1, r.y1};
    }
    nb::object r = g_types.Rect(h);
    return {to_float(r.attr("x0")), to_float(r.attr("y0")), to_float(r.attr("x1")),
            to_float(r.attr("y1"))};
}

// The fallback reads x and y as attributes without conversion, so any object with numeric x and y
// is accepted.
tx::Point point_of(nb::handle h) {
    if (g_text.fast_point && Py_TYPE(h.ptr()) == (PyTypeObject *)g_types.Point.ptr()) {
        auto &p = *nb::inst_ptr<pagora::types::Point>(h);
        return {p.x, p.y};
    }
    return {to_float(h.attr("x")), to_float(h.attr("y"))};
}

// Both this and frame_arg read exactly two numbers through unpack_numbers.
tx::Dir pair_of(nb::handle h) {
    auto v = unpack_numbers(h, 2);
    return {v[0], v[1]};
}

tx::Frame frame_arg(nb::handle h) {
    auto v = unpack_numbers(h, 2);
    return {v[0], v[1]};
}

// Only the engine's text page wrapper is accepted, and its raw handle is used directly.
FPDF_TEXTPAGE textpage_arg(nb::handle h) {
    if (!nb::isinstance<EngineTextPage>(h))
        throw nb::type_error("PDFium backend: expected the page's text page");
    return nb::cast<EngineTextPage &>(h).text->raw();
}

// ---- page fonts ---------------------------------------------------------------------

// The engine's font of a text object. The font belongs to the document; the
// page reference keeps the handle from outliving it.
struct PageFont {
    FPDF_FONT font = nullptr;
    std::shared_ptr<pd::Page> page;

    // page->raw() is called only for its check and its result is discarded; a PageFont without a
    // page skips the check.
    FPDF_FONT get() const {
        if (page) page->raw();  // refuses once the document closed
        return font;
    }
};

// Accepts the font itself or any object whose raw attribute is one; anything else raises
// TypeError.
FPDF_FONT font_arg(nb::handle h) {
    if (nb::isinstance<PageFont>(h)) return nb::cast<PageFont &>(h).get();
    if (nb::hasattr(h, "raw")) {
        nb::object raw = h.attr("raw");
        if (nb::isinstance<PageFont>(raw)) return nb::cast<PageFont &>(raw).get();
    }
    throw nb::type_error("PDFium backend: expected a page font");
}

// unpack_numbers reads two numbers, so the optional is never empty here.
std::optional<ft::VMetrics> metrics_pair(nb::handle value) {
    auto v = unpack_numbers(value, 2);
    return ft::VMetrics{v[0], v[1]};
}

// _STANDARD_VERTICAL as the module holds it.
ft::StandardVertical standard_vertical() {
    // The table is looked up on every call, so a reassigned _STANDARD_VERTICAL is seen; a table
    // that is not a dict, or a missing alias, gives no metrics.
    return [](const std::string &alias) -> std::optional<ft::VMetrics> {
        nb::object table = g_text.module.attr("_STANDARD_VERTICAL");
        PyObject *row =
            PyDict_Check(table.ptr()) ? PyDict_GetItemString(table.ptr(), alias.c_str()) : nullptr;
        if (!row) return std::nullopt;
        return metrics_pair(row);
    };
}

// ---- the page's character entries -------------------------------------------------

// The entries of one text page, read once and kept on the page wrapper until
// the page hands out another text page. The Python records are built only
// when asked for.
struct EntryCache {
    // Compared with the page's current text page: a different or expired one makes entries_of read
    // everything again.
    std::weak_ptr<pd::TextPage> source;
    tx::Entries entries;
    std::vector<nb::object> key_tuples;  // TextRunKey per key id, made when records are
    std::vector<nb::object> key_fonts;   // span font name per key id
    nb::object records;                  // list of CharEntry dicts, or None
    tx::RunMetrics metrics;              // kept from one text page of the page to the next
    // The text objects' drawing order, read with the entries.
    std::optional<tx::DrawingOrder> order;

    // Tuples are built on first request and kept, and the vector grows to the highest key asked
    // for. Each tuple is (font name, size, six-number matrix).
    nb::handle key_tuple(int key) {
        if (key_tuples.size() <= size_t(key)) key_tuples.resize(size_t(key) + 1);
        nb::object &t = key_tuples[key];
        if (!t.is_valid()) {
            const tx::RunKey &run = entries.keys[key];
            const Mat &m = run.matrix;
            t = nb::make_tuple(key_fonts[key], run.size,
                               float_tuple({m[0], m[1], m[2], m[3], m[4], m[5]}));
        }
        return t;
    }

    nb::handle font_name(int key) {
        if (key < 0) {
            // Entries without a run key (negative key) all share this one empty string, made once
            // and kept for the process.
            static nb::object empty = nb::str("");
            return empty;
        }
        return key_fonts[key];
    }
};

// ---- font dictionaries ----------------------------------------------------------------

// The view of the source of the page's document; null without a document
// (or a live one) or a source.
std::shared_ptr<qpdf::SourceView> page_source(PyPage &p) {
    PyDocument *d = p.document();
    // A document whose engine, or whose engine document, is gone counts as no document.
    if (!d || !d->engine || !d->engine->doc) return nullptr;
    return source_view(*d);
}

// The page's document's one view of its source, locked; nothing is locked
// without a document or a source. Held only around the calls that read the
// catalog: a holder must never call into the host (which may switch
// threads), or a thread waiting for the lock with the GIL would stall it.
std::unique_lock<std::mutex> lock_source(PyPage &p) {
    std::shared_ptr<qpdf::SourceView> view = page_source(p);
    // Without a view an empty lock is returned; it owns no mutex and releases nothing.
    if (!view) return {};
    return view->lock();
}

// The fonts of the page's document, read through the document's view of its
// source (locked by the caller) and renewed when the source changed; null
// without a document or a source.
ft::DocumentFonts *document_fonts(PyPage &p) {
    std::shared_ptr<qpdf::SourceView> view = page_source(p);
    if (!view) return nullptr;
    PyDocument *d = p.document();
    // The fonts are made again when there are none or when reads() says they do not read the
    // current view, so a changed source is not read through old fonts.
    if (!d->text_fonts || !d->text_fonts->reads(view.get()))
        d->text_fonts =
            std::make_shared<ft::DocumentFonts>(view, std::make_unique<ft::FontCatalog>(view));
    return d->text_fonts.get();
}

// A page's text reading (its entries and the engine's text page) is most of
// what a loaded wrapper holds: a dense page's comes to a few megabytes. The
// document keeps it for the page read last only; another cached page reads
// its own again, exactly, when asked. A text page a caller holds stays, and
// the entries read from it with it.
void release_other_readings(PyPage &p) {
    PyDocument *d = p.document();
    // Only a page cache is walked, and within it only PyPage entries other than p; any other value
    // in d->pages releases nothing.
    if (!d || d->pages.is_none() || !nb::isinstance<PyPageCache>(d->pages)) return;
    for (const auto &entry : d->page_cache().cache.entries()) {
        if (!nb::isinstance<PyPage>(entry.second)) continue;
        PyPage &other = page_of(entry.second);
        if (&other == &p || (other.entries.is_none() && !other.text_page)) continue;
        // A use count above one means something besides this wrapper holds the text page, so it
        // and its entries stay.
        if (other.text_page && other.text_page.use_count() > 1) continue;
        other.text_page.reset();
        other.entries = nb::none();
    }
}

EntryCache &entries_of(PyPage &p) {
    nb::object tp_obj = text_page(p);
    auto &tp = nb::cast<EngineTextPage &>(tp_obj);
    if (!p.entries.is_none() && nb::isinstance<EntryCache>(p.entries)) {
        auto &cache = nb::cast<EntryCache &>(p.entries);
        // An expired weak pointer locks to null and so never matches a live text page.
        if (cache.source.lock() == tp.text) return cache;
    }
    // Given back before this page's read, whose memory it can reuse.
    release_other_readings(p);
    auto frame = frame_of(p);
    tx::RunMetrics run_metrics;
    // The per-run metrics outlive a reading: they are moved out of the old cache before p.entries
    // is replaced at the end, and new_reading is called on them before they are used again.
    if (!p.entries.is_none() && nb::isinstance<EntryCache>(p.entries))
        run_metrics = std::move(nb::cast<EntryCache &>(p.entries).metrics);
    run_metrics.new_reading();
    // The new cache is owned by a Python object from the start, so it is freed if the read throws.
    nb::object holder = nb::cast(EntryCache{});
    auto &cache = nb::cast<EntryCache &>(holder);
    // The document's fonts are fetched through the callback, which gives null for a page without a
    // document or source.
    tx::PageFonts fonts(static_cast<int>(p.number), [&p] { return document_fonts(p); });
    auto standard = standard_vertical();
    auto read = [&standard](FPDF_FONT font) { return ft::read_metrics(font, standard); };
    std::unordered_map<std::string, nb::object> names;  // one string object per font name
    // Each call appends the run's font name to key_fonts, which key_tuple and font_name later
    // index by key id.
    auto metrics = [&](const tx::RunKey &key, int, FPDF_FONT font,
                       const ft::FontFacts *known_facts) -> ft::VMetrics {
        // The engine gives a Type 3 font no name; MuPDF reports its /Name.
        const std::string &font_name =
            key.font.empty() && known_facts && known_facts->type3 && known_facts->record
                ? known_facts->record->type3_name
                : key.font;
        auto named = names.find(font_name);
        // One Python string per distinct font name: later keys with the same name share it.
        if (named == names.end()) named = names.emplace(font_name, name_str(font_name)).first;
        cache.key_fonts.push_back(named->second);
        return run_metrics.get(key, font, known_facts, read);
    };
    // The catalog is read only inside these two, with the source locked.
    auto facts = [&fonts, &p](const tx::FontUses &uses) {
        // The source stays locked for this one catalog call and is released when the lambda
        // returns.
        auto guard = lock_source(p);
        return fonts.facts(uses);
    };
    auto shows = [&fonts, &p](size_t objects, const std::vector<size_t> &wanted) {
        auto guard = lock_source(p);
        return fonts.shows(objects, wanted);
    };
    PyDocument *d = p.document();
    // The document state's malformed_tj answer for this page is passed on to read_entries.
    bool malformed_tj = d && d->state.malformed_tj(static_cast<PageIndex>(p.number));
    // One walk of the page's text objects serves every step below and the
    // line order.
    cache.order.emplace(p.raw());
    cache.entries = tx::read_entries(tp.text->raw(), {frame[0], frame[1]}, metrics, facts, p.raw(),
                                     shows, malformed_tj, &cache.order);
    tx::apply_actual_text(cache.entries, *cache.order, shows, {frame[0], frame[1]});
    tx::restore_drawn_order(cache.entries, *cache.order, {frame[0], frame[1]});
    // Kept as long as the page's text page: without the room the passes
    // left where they dropped many entries. The few places a page's line
    // ends took (about 1 % over both corpora) are not worth copying every
    // entry again; the space step already sized the entries it rebuilt.
    auto &chars = cache.entries.chars;
    // Shrinks only when the spare capacity is more than a sixteenth of the size: 1,600 entries in
    // room for 2,000 leave 400 spare, more than 100, so the vector is shrunk.
    if (chars.capacity() - chars.size() > chars.size() / 16) chars.shrink_to_fit();
    cache.source = tp.text;
    cache.records = nb::none();
    cache.metrics = std::move(run_metrics);
    // Assigning the holder drops the previous cache, whose metrics were already moved out.
    p.entries = holder;
    return nb::cast<EntryCache &>(p.entries);
}

// The page's visual lines, in the order they were drawn.
std::vector<tx::Line> page_lines(const EntryCache &cache) {
    // Uses cache.order, which entries_of sets on every reading it stores.
    auto lines = tx::group_lines(cache.entries);
    tx::keep_drawing_order(lines, cache.entries, *cache.order);
    return lines;
}

nb::object entry_record(EntryCache &cache, const tx::CharEntry &e) {
    nb::object d = nb::steal(check(PyDict_New()));
    PyObject *r = d.ptr();
    // The key is None for entries without a run key, and their font name is the empty string.
    set_int(r, k.index, e.index);
    set(r, k.c, char_str(e.c));
    set(r, k.key, e.key < 0 ? nb::none() : cache.key_tuple(e.key));
    set(r, k.font, cache.font_name(e.key));
    set(r, k.size, e.size);
    set(r, k.dir, dir_obj(e.dir));
    set_int(r, k.color, e.color);
    set(r, k.raw, float_tuple({e.raw[0], e.raw[1], e.raw[2], e.raw[3]}));
    set(r, k.box, rect_obj(e.box));
    set(r, k.asc, e.asc);
    set(r, k.desc, e.desc);
    set(r, k.generated, nb::bool_(e.generated));
    return d;
}

nb::list entry_records(EntryCache &cache) {
    // Records are built once per reading and the same list object is returned on every call, so
    // callers share it; a new reading resets records to None.
    if (cache.records.is_none()) {
        nb::list out;
        for (const auto &e : cache.entries.chars) out.append(entry_record(cache, e));
        cache.records = out;
    }
    return nb::borrow<nb::list>(cache.records);
}

// ---- records of the text dictionary ------------------------------------------------

nb::object span_record(EntryCache &cache, const tx::Span &s, bool raw) {
    const tx::Entries &en = cache.entries;
    const tx::CharEntry &lead = en.chars[s.lead];
    nb::object d = nb::steal(check(PyDict_New()));
    PyObject *r = d.ptr();
    set(r, k.size, lead.size);
    // Flags come from the font of the span's lead entry, as do the size, ascender and descender.
    set_int(r, k.flags, tx::font_flags(en.font(lead)));
    set(r, k.font, cache.font_name(lead.key));
    set_int(r, k.color, s.color);
    set(r, k.ascender, lead.asc);
    set(r, k.descender, lead.desc);
    set(r, k.origin, point_obj(s.origin));
    set(r, k.bbox, rect_obj(s.bbox));
    std::u32string text;
    text.reserve(s.chars.size());
    for (const auto &ch : s.chars) text.push_back(en.chars[ch.entry].c);
    set(r, k.text, u32_str(text));
    // rawdict adds a per-character list of c, origin and bbox.
    if (raw) {
        PyObject *chars = check(PyList_New(Py_ssize_t(s.chars.size())));
        // hold owns the list while it is filled, so an exception partway through releases it;
        // PyList_SET_ITEM takes each dict's reference.
        nb::object hold = nb::steal(chars);
        Py_ssize_t i = 0;
        for (const auto &ch : s.chars) {
            nb::object cd = nb::steal(check(PyDict_New()));
            set(cd.ptr(), k.c, char_str(en.chars[ch.entry].c));
            set(cd.ptr(), k.origin, point_obj(ch.origin));
            set(cd.ptr(), k.bbox, rect_obj(ch.bbox));
            PyList_SET_ITEM(chars, i++, cd.release().ptr());
        }
        set(r, k.chars, hold);
    }
    return d;
}

nb::dict text_dict_record(EntryCache &cache, const tx::TextDict &td, bool raw, double width,
                          double height) {
    nb::dict out;
    PyObject *o = out.ptr();
    set(o, k.width, width);
    set(o, k.height, height);
    nb::list blocks;
    for (const auto &b : td.blocks) {
        nb::object bd = nb::steal(check(PyDict_New()));
        // Every block is a text block (type 0) and every line is horizontal (wmode 0).
        set_int(bd.ptr(), k.type, 0);
        set_int(bd.ptr(), k.number, b.number);
        set(bd.ptr(), k.bbox, rect_obj(b.bbox));
        nb::list lines;
        for (const auto &l : b.lines) {
            nb::object ld = nb::steal(check(PyDict_New()));
            set(ld.ptr(), k.bbox, rect_obj(l.bbox));
            set_int(ld.ptr(), k.wmode, 0);
            set(ld.ptr(), k.dir, dir_obj(l.dir));
            nb::list spans;
            for (const auto &s : l.spans) spans.append(span_record(cache, s, raw));
            set(ld.ptr(), k.spans, spans);
            lines.append(ld);
        }
        set(bd.ptr(), k.lines, lines);
        blocks.append(bd);
    }
    set(o, k.blocks, blocks);
    return out;
}

// ---- get_text -------------------------------------------------------------------------

struct PageGeometry {
    double width, height;
    tx::Rect media;
};

PageGeometry page_geometry(PyPage &p) {
    // Width and height come from the crop box, and media is that size placed at the origin: a crop
    // box of (10, 20, 622, 812) gives 612 by 792 and media (0, 0, 612, 792).
    Box c = crop_raw(p);
    double w = c[2] - c[0], h = c[3] - c[1];
    return {w, h, {0.0, 0.0, w, h}};
}

nb::object text_dict(PyPage &p, const std::string &option, std::optional<tx::Rect> clip,
                     std::optional<tx::Rect> media, bool sort) {
    EntryCache &cache = entries_of(p);
    auto lines = page_lines(cache);
    auto td = tx::build_text_dict(cache.entries, lines, clip, media, sort);
    PageGeometry g = page_geometry(p);
    // Only the exact option "rawdict" adds per-character records.
    return text_dict_record(cache, td, option == "rawdict", g.width, g.height);
}

nb::object plain_text(PyPage &p, std::optional<tx::Rect> clip, const tx::Rect &media, bool sort) {
    EntryCache &cache = entries_of(p);
    auto lines = page_lines(cache);
    // Only sorting needs the blocks and the lines' boxes.
    if (!sort) return u32_str(tx::plain_text(cache.entries, lines, clip, media));
    // With sort, the text follows the sorted blocks, and every line, the last included, ends with
    // a newline.
    auto td = tx::build_text_dict(cache.entries, lines, clip, media, sort, false);
    std::u32string out;
    // Room for every character plus one newline per line.
    out.reserve(cache.entries.chars.size() + lines.size());
    for (const auto &b : td.blocks) {
        for (const auto &l : b.lines) {
            for (int i : l.chars) out.push_back(cache.entries.chars[i].c);
            out.push_back(U'\n');
        }
    }
    return u32_str(out);
}

nb::object block_tuples(PyPage &p, std::optional<tx::Rect> clip, const tx::Rect &media, bool sort) {
    EntryCache &cache = entries_of(p);
    auto lines = page_lines(cache);
    auto td = tx::build_text_dict(cache.entries, lines, clip, media, sort, false);
    nb::list out;
    for (const auto &b : td.blocks) {
        std::u32string text;
        bool first = true;
        for (const auto &l : b.lines) {
            // A block's lines are joined by newlines with none after the last; the tuple ends with
            // the block number and type 0.
            if (!first) text.push_back(U'\n');
            first = false;
            for (int i : l.chars) text.push_back(cache.entries.chars[i].c);
        }
        out.append(
            nb::make_tuple(b.bbox.x0, b.bbox.y0, b.bbox.x1, b.bbox.y1, u32_str(text), b.number, 0));
    }
    return out;
}

nb::object word_tuple(const tx::Word &w) {
    // Eight items: the box, text, block, line and a final 0. hold owns the tuple while check may
    // throw between items.
    PyObject *t = check(PyTuple_New(8));
    nb::object hold = nb::steal(t);
    PyTuple_SET_ITEM(t, 0, check(PyFloat_FromDouble(w.bbox.x0)));
    PyTuple_SET_ITEM(t, 1, check(PyFloat_FromDouble(w.bbox.y0)));
    PyTuple_SET_ITEM(t, 2, check(PyFloat_FromDouble(w.bbox.x1)));
    PyTuple_SET_ITEM(t, 3, check(PyFloat_FromDouble(w.bbox.y1)));
    PyTuple_SET_ITEM(t, 4, u32_str(w.text).release().ptr());
    PyTuple_SET_ITEM(t, 5, check(PyLong_FromLong(w.block)));
    PyTuple_SET_ITEM(t, 6, check(PyLong_FromLong(w.line)));
    PyTuple_SET_ITEM(t, 7, check(PyLong_FromLong(0)));
    return hold;
}

nb::list words(PyPage &p, std::optional<tx::Rect> clip, std::optional<tx::Rect> media, bool sort) {
    EntryCache &cache = entries_of(p);
    auto lines = page_lines(cache);
    auto ws = tx::build_words(cache.entries, lines, clip, media, sort);
    // The list is made at its final length and filled by index.
    PyObject *out = check(PyList_New(Py_ssize_t(ws.size())));
    nb::list hold = nb::steal<nb::list>(out);
    for (size_t i = 0; i < ws.size(); ++i)
        PyList_SET_ITEM(out, Py_ssize_t(i), word_tuple(ws[i]).release().ptr());
    return hold;
}

std::string sorted_names(const nb::dict &kw) {
    // The unknown keyword names, sorted, for the error message.
    nb::list names;
    for (auto [key, value] : kw) names.append(key);
    names.sort();
    return nb::cast<std::string>(nb::repr(names));
}

nb::object get_text(PyPage &p, nb::handle option, nb::kwargs kwargs) {
    // The keywords are copied so that options can be popped without touching the caller's dict;
    // whatever stays in rest is unsupported.
    nb::dict rest;
    for (auto [key, value] : kwargs) rest[key] = value;
    auto pop = [&](const char *name, nb::handle fallback) -> nb::object {
        if (rest.contains(name)) {
            nb::object v = rest[name];
            PyDict_DelItemString(rest.ptr(), name);
            return v;
        }
        return nb::borrow(fallback);
    };
    nb::object clip_arg = pop("clip", nb::none());
    nb::object flags_arg = pop("flags", nb::int_(0));
    nb::object sort_arg = pop("sort", nb::bool_(false));
    // A falsy flags value counts as 0.
    long long flags = py::truthy(flags_arg) ? to_int(flags_arg) : 0;
    bool sort = py::truthy(sort_arg);
    // Any bit outside the two accepted flags is reported: TEXT_MEDIABOX_CLIP together with one
    // other bit of value 4 reports 4.
    long long unsupported = flags & ~(g_text.mediabox_clip | g_text.cid_for_unknown);
    if (unsupported)
        raise_not_ready("Page.get_text(flags=...)",
                        "text flags " + std::to_string(unsupported) +
                            " have no PDFium equivalent; only TEXT_MEDIABOX_CLIP and "
                            "TEXT_CID_FOR_UNKNOWN_UNICODE are accepted.");
    if (rest.size())
        raise_not_ready(
            "Page.get_text(**kwargs)",
            "Unsupported arguments for the PDFium backend: " + sorted_names(rest) + ".");
    std::optional<tx::Rect> clip;
    if (!clip_arg.is_none()) clip = rect_of(clip_arg);

    // Options that are not strings never match, so they reach the ValueError below.
    auto is = [&](const char *name) {
        return PyUnicode_Check(option.ptr()) &&
               PyUnicode_CompareWithASCIIString(option.ptr(), name) == 0;
    };
    // The text is read from the engine's page: loaded first, it gives the
    // page's boxes too, which for a page not yet loaded are read from the
    // source's page tree (opening the document's qpdf view).
    if (is("text") || is("rawdict") || is("dict") || is("blocks") || is("words")) entries_of(p);
    PageGeometry g = page_geometry(p);
    if (is("text")) return plain_text(p, clip, g.media, sort);
    if (is("rawdict")) return text_dict(p, "rawdict", clip, g.media, sort);
    if (is("dict")) return text_dict(p, "dict", clip, g.media, sort);
    if (is("blocks")) return block_tuples(p, clip, g.media, sort);
    if (is("words")) return words(p, clip, g.media, sort);
    std::string shown = nb::cast<std::string>(nb::repr(option));
    throw nb::value_error(("PDFium backend: unsupported get_text option " + shown +
                           "; expected text, blocks, words, dict or rawdict.")
                              .c_str());
}

// ---- glyph trace -----------------------------------------------------------------------

nb::object color_floats(uint32_t c) {
    // Splits 0xRRGGBB into three fractions: 0xFF8000 gives (1.0, 128/255, 0.0).
    return float_tuple({((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0});
}

// The one or two trace entries of a run (two for fill-and-stroke text).
void trace_entries(const tx::Entries &en, nb::handle font, const std::vector<int> &group, int mode,
                   double width, uint32_t color, nb::list &out) {
    // The run's box is the union of its characters' boxes, and each character is listed as (code,
    // -1, origin, box).
    const tx::CharEntry &first = en.chars[group.front()];
    PyObject *chars = check(PyList_New(Py_ssize_t(group.size())));
    nb::object chars_hold = nb::steal(chars);
    tx::Rect bbox;
    Py_ssize_t i = 0;
    for (int idx : group) {
        const tx::CharEntry &e = en.chars[idx];
        tx::Rect box = tx::char_box(e);
        if (i == 0)
            bbox = box;
        else
            tx::include(bbox, box);
        nb::object item =
            nb::make_tuple(static_cast<long>(e.c), -1, float_tuple({e.origin.x, e.origin.y}),
                           float_tuple({box.x0, box.y0, box.x1, box.y1}));
        PyList_SET_ITEM(chars, i++, item.release().ptr());
    }
    nb::object bbox_t = float_tuple({bbox.x0, bbox.y0, bbox.x1, bbox.y1});
    nb::object rgb = color_floats(color);
    // Render mode 2 yields two entries, of types 0 and 1; any other mode yields one entry whose
    // type is the mode itself.
    int copies = mode == 2 ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
        nb::object d = nb::steal(check(PyDict_New()));
        PyObject *r = d.ptr();
        set(r, k.dir, dir_obj(first.dir));
        set_int(r, k.wmode, 0);
        set(r, k.font, font);
        set(r, k.size, tx::trace_size(first));
        set(r, k.ascender, first.asc);
        set(r, k.descender, first.desc);
        set_int(r, k.colorspace, 3);
        set(r, k.color, rgb);
        set_int(r, k.flags, 0);
        set(r, k.layer, nb::str(""));
        set(r, k.linewidth, width);
        set(r, k.opacity, 1.0);
        set(r, k.bbox, bbox_t);
        // Both entries of a fill-and-stroke run list the same glyphs.
        set(r, k.chars, copy == 0 ? chars_hold : nb::object(nb::list(chars_hold)));
        set_int(r, k.type, mode == 2 ? copy : mode);
        out.append(d);
    }
}

// Turns a missing render mode into NotImplementedError with the same message.
[[noreturn]] void raise_no_render_mode(const tx::NoRenderMode &e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
    throw nb::python_error();
}

nb::list get_texttrace(PyPage &p) {
    EntryCache &cache = entries_of(p);
    auto lines = page_lines(cache);
    std::vector<tx::TraceRun> runs;
    try {
        // A single run without a render mode aborts the whole trace.
        runs = tx::build_trace(cache.entries, lines);
    } catch (const tx::NoRenderMode &e) {
        raise_no_render_mode(e);
    }
    nb::list out;
    for (const auto &run : runs) {
        const auto &first = cache.entries.chars[run.group.front()];
        trace_entries(cache.entries, cache.font_name(first.key), run.group, run.mode, run.width,
                      run.color, out);
    }
    // seqno is the entry's position across all runs, so the two entries of a fill-and-stroke run
    // get consecutive numbers.
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) set_int(PyList_GET_ITEM(out.ptr(), i), k.seqno, i);
    return out;
}

// ---- entries given as records (the private helpers that take them) -----------------

// Builds C++ entries from CharEntry records; origins come from the engine.
tx::Entries entries_from_records(nb::handle group, FPDF_TEXTPAGE tp, const tx::Frame &frame,
                                 std::vector<nb::object> &fonts) {
    tx::Entries en;
    // Each record becomes one entry with its own empty run key, and fonts gets the record's font
    // at the same position, so key id i names fonts[i].
    for (nb::handle rec : nb::iter(group)) {
        tx::CharEntry e;
        e.index = static_cast<int>(to_int(rec["index"]));
        nb::str c = nb::borrow<nb::str>(rec["c"]);
        // Only the first character of "c" is used; an empty string gives code 0.
        Py_UCS4 code = PyUnicode_GetLength(c.ptr()) > 0 ? PyUnicode_ReadChar(c.ptr(), 0) : 0;
        e.c = code;
        e.size = to_float(rec["size"]);
        e.dir = pair_of(rec["dir"]);
        e.color = static_cast<uint32_t>(to_int(rec["color"]));
        e.box = rect_of(rec["box"]);
        e.asc = e.box_asc = to_float(rec["asc"]);
        e.desc = e.box_desc = to_float(rec["desc"]);
        e.generated = py::truthy(rec["generated"]);
        // The origin is not taken from the record: it is read from the engine's text page at the
        // record's index and mapped through frame.
        auto o = tx::char_origin_pdf(tp, e.index);
        e.origin = tx::point_from_pdf(o[0], o[1], frame);
        e.key = static_cast<int>(en.keys.size());
        en.keys.push_back({});
        fonts.push_back(nb::borrow(rec["font"]));
        en.chars.push_back(e);
    }
    return en;
}

// ---- module functions --------------------------------------------------------------------

nb::object char_value(char32_t c) { return c == 0 ? nb::str("") : char_str(c); }

// Characters as the engine reads them, and their geometry.
void bind_char_functions(nb::module_ &m) {
    m.def(
        "_char_at",
        [](nb::handle tp, int index) { return char_value(tx::char_at(textpage_arg(tp), index)); },
        nb::arg("textpage"), nb::arg("index"));
    m.def(
        "_char_and_span",
        [](nb::handle tp, int index) {
            FPDF_TEXTPAGE t = textpage_arg(tp);
            // span starts at 1 and is filled in by char_and_span.
            int span = 1;
            char32_t c = tx::char_and_span(t, index, FPDFText_CountChars(t), span);
            return nb::make_tuple(char_value(c), span);
        },
        nb::arg("textpage"), nb::arg("index"));
    m.def(
        "_text_matrix",
        [](nb::handle tp, int index, nb::handle obj) {
            // A None obj passes a null object handle.
            FPDF_PAGEOBJECT h = obj.is_none() ? nullptr : object_handle(obj);
            Mat mt = tx::text_matrix(textpage_arg(tp), index, h);
            return float_tuple({mt[0], mt[1], mt[2], mt[3], mt[4], mt[5]});
        },
        nb::arg("textpage"), nb::arg("index"), nb::arg("obj").none());
    m.def(
        "_drawn_size",
        [](nb::handle size, nb::handle matrix) {
            // Only the first four numbers are read, and the translation is passed as zero.
            std::vector<double> v;
            for (nb::handle item : nb::iter(matrix)) {
                v.push_back(to_float(item));
                if (v.size() == 4) break;
            }
            if (v.size() < 4) throw nb::value_error("a matrix needs at least four numbers");
            return tx::drawn_size(to_float(size), {v[0], v[1], v[2], v[3], 0, 0});
        },
        nb::arg("font_size"), nb::arg("matrix"));
    m.def(
        "_text_direction",
        [](nb::handle matrix) {
            nb::object a = matrix[0], b = matrix[1];
            // Only the first two numbers of the matrix set the direction.
            return dir_obj(tx::text_direction({to_float(a), to_float(b), 0, 0, 0, 0}));
        },
        nb::arg("matrix"));
    m.def(
        "_normal",
        [](nb::handle d) {
            nb::object x = d[0], y = d[1];
            // Turns a direction a quarter turn, so (0, 1) gives (-1, 0); the numbers are negated
            // as Python objects and keep their types.
            return nb::make_tuple(nb::steal(check(PyNumber_Negative(y.ptr()))), x);
        },
        nb::arg("direction"));
    m.def(
        "_dot",
        [](nb::handle a, nb::handle b) {
            // Reads only the first two items of each argument.
            return to_float(a[0]) * to_float(b[0]) + to_float(a[1]) * to_float(b[1]);
        },
        nb::arg("first"), nb::arg("second"));
    m.def(
        "_project",
        [](nb::handle box, nb::handle axis) {
            auto p = tx::project(rect_of(box), pair_of(axis));
            return nb::make_tuple(p[0], p[1]);
        },
        nb::arg("box"), nb::arg("axis"));
    m.def(
        "_typeset_box",
        [](nb::handle box, nb::handle origin, nb::handle size, nb::handle dir, nb::handle asc,
           nb::handle desc) {
            return rect_obj(tx::typeset_box(rect_of(box), point_of(origin), to_float(size),
                                            pair_of(dir), to_float(asc), to_float(desc)));
        },
        nb::arg("box"), nb::arg("origin"), nb::arg("size"), nb::arg("direction"),
        nb::arg("ascender"), nb::arg("descender"));
    m.def(
        "_glyph_unicode",
        [](nb::bytes name) {
            // The name's bytes are passed as they are to the glyph name lookup.
            return char_str(glyphs::unicode_from_name(std::string_view(name.c_str(), name.size())));
        },
        nb::arg("name"));
    m.def(
        "_builtin_encoding",
        [](nb::bytes program) -> nb::object {
            auto names = ft::builtin_encoding(std::string_view(program.c_str(), program.size()));
            // A program in which no encoding is found gives None.
            if (!names) return nb::none();
            nb::list out;
            for (const auto &n : *names) out.append(nb::str(n.c_str()));
            return out;
        },
        nb::arg("program"));
    m.def(
        "_font_flags",
        [](nb::handle name) {
            // None gives flags 0; any other value is read through its str().
            if (name.is_none()) return 0;
            return tx::font_flags(nb::cast<std::string>(nb::str(name)));
        },
        nb::arg("name").none());
    m.def(
        "_char_color",
        [](nb::handle tp, int index) -> nb::object {
            auto c = tx::char_color(textpage_arg(tp), index);
            if (!c) return nb::none();
            return nb::int_(*c);
        },
        nb::arg("textpage"), nb::arg("index"));
    m.def(
        "_char_origin",
        [](nb::handle tp, int index, nb::handle frame) {
            auto o = tx::char_origin_pdf(textpage_arg(tp), index);
            return point_obj(tx::point_from_pdf(o[0], o[1], frame_arg(frame)));
        },
        nb::arg("textpage"), nb::arg("index"), nb::arg("frame"));
    m.def(
        "_text_object_render",
        [](nb::handle obj) {
            try {
                auto info = tx::text_object_render(object_handle(obj));
                return nb::make_tuple(info.mode, info.width);
            } catch (const tx::NoRenderMode &e) {
                raise_no_render_mode(e);
            }
        },
        nb::arg("obj"));
}

// Lines, blocks and words.
void bind_line_functions(nb::module_ &m) {
    m.def(
        "_line_direction",
        [](nb::handle line) -> nb::object {
            // The first direction other than (1, 0) wins; a line made only of horizontal entries,
            // or an empty line, gives (1, 0).
            for (nb::handle e : nb::iter(line)) {
                nb::object d = e["dir"];
                if (!(to_float(d[0]) == 1.0 && to_float(d[1]) == 0.0)) return d;
            }
            return nb::make_tuple(1.0, 0.0);
        },
        nb::arg("line"));
    m.def(
        "_continues_block",
        [](nb::handle previous, nb::handle origin, nb::handle size, nb::handle direction,
           nb::handle left, nb::handle right) {
            std::optional<tx::PrevLine> prev;
            // previous is None for a first line; otherwise only its origin and dir are read. Both
            // block edges are optional too.
            if (!previous.is_none())
                prev = tx::PrevLine{point_of(previous["origin"]), pair_of(previous["dir"])};
            std::optional<double> l, r;
            if (!left.is_none()) l = to_float(left);
            if (!right.is_none()) r = to_float(right);
            return tx::continues_block(prev, point_of(origin), to_float(size), pair_of(direction),
                                       l, r);
        },
        nb::arg("previous").none(), nb::arg("origin"), nb::arg("size"), nb::arg("direction"),
        nb::arg("block_left").none() = nb::none(), nb::arg("block_right").none() = nb::none());
    m.def(
        "_word_tuple",
        [](nb::handle word, int block, int line) {
            tx::Word w;
            bool first = true;
            // Each item is (text, box): the texts are joined into the word and the boxes united
            // into its box.
            for (nb::handle item : nb::iter(word)) {
                nb::object c = item[0];
                tx::Rect box = rect_of(item[1]);
                if (first)
                    w.bbox = box;
                else
                    tx::include(w.bbox, box);
                first = false;
                nb::str s = nb::borrow<nb::str>(c);
                for (Py_ssize_t i = 0; i < PyUnicode_GetLength(s.ptr()); ++i)
                    w.text.push_back(PyUnicode_ReadChar(s.ptr(), i));
            }
            if (first) throw nb::value_error("PDFium backend: a word needs at least one character");
            w.block = block;
            w.line = line;
            return word_tuple(w);
        },
        nb::arg("word"), nb::arg("block"), nb::arg("line"));
    m.def(
        "_touches",
        [](nb::handle box, nb::handle clip) { return tx::touches(rect_of(box), rect_of(clip)); },
        nb::arg("box"), nb::arg("clip"));
    m.def(
        "_union",
        [](nb::handle rects) {
            std::optional<tx::Rect> out;
            // An empty iterable leaves out unset and raises below.
            for (nb::handle r : nb::iter(rects)) {
                tx::Rect box = rect_of(r);
                if (!out)
                    out = box;
                else
                    tx::include(*out, box);
            }
            if (!out)
                throw nb::value_error("PDFium backend: _union() needs at least one rectangle");
            return rect_obj(*out);
        },
        nb::arg("rects"));
}

// Fonts: vertical metrics and programs.
void bind_font_functions(nb::module_ &m) {
    m.def(
        "_font_vertical",
        [](nb::handle handle) {
            auto v = ft::font_vertical(font_arg(handle));
            return nb::make_tuple(v.ascender, v.descender);
        },
        nb::arg("handle"));
    m.def(
        "_program_bbox_vertical",
        [](nb::handle font) -> nb::object {
            // The font's embedded program bytes go to program_bbox_vertical, and None comes back
            // when it finds nothing.
            std::string data = ft::embedded_font_bytes(font_arg(font));
            auto v = ft::program_bbox_vertical(data);
            if (!v) return nb::none();
            return nb::make_tuple(v->ascender, v->descender);
        },
        nb::arg("font"));
    m.def(
        "_cff_vertical",
        [](nb::bytes data) -> nb::object {
            auto v = ft::cff_vertical({data.c_str(), data.size()});
            if (!v) return nb::none();
            return nb::make_tuple(v->ascender, v->descender);
        },
        nb::arg("data"));
    m.def(
        "_type1_bbox_vertical",
        [](nb::bytes data) -> nb::object {
            auto v = ft::type1_bbox_vertical({data.c_str(), data.size()});
            if (!v) return nb::none();
            return nb::make_tuple(v->ascender, v->descender);
        },
        nb::arg("data"));
    m.def(
        "_base14_alias",
        [](const std::string &name) -> nb::object {
            // An empty alias is reported as None.
            std::string alias = base14::alias_of(name);
            if (alias.empty()) return nb::none();
            return nb::str(alias.c_str());
        },
        nb::arg("name"));
    m.def(
        "_font_base_name",
        [](nb::handle handle) {
            std::string stripped = ft::strip_subset_tag(ft::base_font_name_bytes(font_arg(handle)));
            // The run identity reads the name as Latin-1 (the subset tag is
            // ASCII, so it is stripped on the bytes).
            return nb::steal<nb::str>(check(
                PyUnicode_DecodeLatin1(stripped.data(), Py_ssize_t(stripped.size()), nullptr)));
        },
        nb::arg("handle"));
    m.def(
        "_read_metrics",
        [](nb::handle font) {
            auto v = ft::read_metrics(font_arg(font), standard_vertical());
            return nb::make_tuple(v.ascender, v.descender);
        },
        nb::arg("font"));
    m.def(
        "_embedded_font_bytes",
        [](nb::handle font) {
            std::string data = ft::embedded_font_bytes(font_arg(font));
            return nb::bytes(data.data(), data.size());
        },
        nb::arg("font"));
    m.def(
        "_font_ext",
        [](nb::bytes program) {
            return ft::font_ext({program.c_str(), program.size()});
        },
        nb::arg("program"));
    m.def(
        "_text_object_font",
        [](nb::handle obj) -> nb::object {
            FPDF_PAGEOBJECT h = object_handle(obj);
            // A text object without a font gives None.
            FPDF_FONT f = FPDFTextObj_GetFont(h);
            if (!f) return nb::none();
            // The page comes from the object's handle, given directly or through its raw
            // attribute, so the font carries the page check; any other object gives a font without
            // one.
            std::shared_ptr<pd::Page> page;
            if (nb::isinstance<ObjectHandle>(obj))
                page = nb::cast<ObjectHandle &>(obj).page;
            else if (nb::hasattr(obj, "raw") && nb::isinstance<ObjectHandle>(obj.attr("raw")))
                page = nb::cast<ObjectHandle &>(obj.attr("raw")).page;
            return nb::cast(PageFont{f, page});
        },
        nb::arg("obj"));
}

}  // namespace

// The reference lives in the cache held by p.entries and stays valid only until p.entries is
// replaced or cleared, as mark_rewritten in page_redact does.
const tx::Entries &page_entries(PyPage &p) { return entries_of(p).entries; }

void bind_text(nb::module_ &m, nb::class_<PyPage> &page) {
    // Keys are interned first, since every record builder uses them.
    init_keys();
    g_text.module = m;
    g_text.mediabox_clip = to_int(m.attr("TEXT_MEDIABOX_CLIP"));
    g_text.cid_for_unknown = to_int(m.attr("TEXT_CID_FOR_UNKNOWN_UNICODE"));
    // Our value types keep their numbers in C++; build them in place when
    // the layout is the one we know.
    g_text.fast_rect =
        nb::type_check(g_types.Rect) && nb::type_size(g_types.Rect) == sizeof(pagora::types::Rect);
    g_text.fast_point = nb::type_check(g_types.Point) &&
                        nb::type_size(g_types.Point) == sizeof(pagora::types::Point);

    // Registered so that an EntryCache can live in p.entries as a Python object.
    nb::class_<EntryCache>(m, "_TextEntries");
    // Exposes the engine font's address as an integer through raw, whether it is embedded, and its
    // base name decoded with replacement characters.
    nb::class_<PageFont>(m, "PdfFont")
        .def_prop_ro("raw",
                     [](PageFont &f) { return nb::int_(reinterpret_cast<uintptr_t>(f.get())); })
        .def_prop_ro("is_embedded", [](PageFont &f) { return ft::is_embedded(f.get()); })
        .def("get_base_name",
             [](PageFont &f) { return name_str(ft::base_font_name_bytes(f.get())); });

    bind_char_functions(m);
    bind_line_functions(m);
    bind_font_functions(m);

    page.def("get_text", &get_text, nb::arg("option") = "text", nb::arg("kwargs"))
        .def("get_texttrace", &get_texttrace)
        .def("_char_entries", [](PyPage &p) { return entry_records(entries_of(p)); })
        .def("_lines",
             [](PyPage &p) {
                 // The lines hold the very dict objects of the _char_entries list, so a change to
                 // one shows in both.
                 EntryCache &cache = entries_of(p);
                 nb::list records = entry_records(cache);
                 nb::list out;
                 for (const auto &line : page_lines(cache)) {
                     nb::list l;
                     for (int i : line) l.append(records[i]);
                     out.append(l);
                 }
                 return out;
             })
        .def(
            "_text_dict",
            [](PyPage &p, nb::handle option, nb::handle clip, nb::handle media, nb::handle sort) {
                std::optional<tx::Rect> c, md;
                if (!clip.is_none()) c = rect_of(clip);
                if (!media.is_none()) md = rect_of(media);
                std::string opt =
                    PyUnicode_Check(option.ptr()) ? nb::cast<std::string>(option) : "";
                // Any option other than the string "rawdict", non-strings included, yields a plain
                // dict.
                return text_dict(p, opt == "rawdict" ? "rawdict" : "dict", c, md, py::truthy(sort));
            },
            nb::arg("option"), nb::arg("clip").none() = nb::none(),
            nb::arg("media").none() = nb::none(), nb::arg("sort") = false)
        .def(
            "_words",
            [](PyPage &p, nb::handle clip, nb::handle media, nb::handle sort) {
                std::optional<tx::Rect> c, md;
                if (!clip.is_none()) c = rect_of(clip);
                if (!media.is_none()) md = rect_of(media);
                return words(p, c, md, py::truthy(sort));
            },
            nb::arg("clip").none(), nb::arg("media").none(), nb::arg("sort"))
        .def(
            "_span",
            [](PyPage &, nb::handle group, nb::handle option, nb::handle tp, nb::handle frame) {
                std::vector<nb::object> fonts;
                FPDF_TEXTPAGE t = textpage_arg(tp);
                tx::Entries en = entries_from_records(group, t, frame_arg(frame), fonts);
                if (en.chars.empty())
                    throw nb::value_error("PDFium backend: a span needs characters");
                std::vector<int> idx(en.chars.size());
                for (size_t i = 0; i < idx.size(); ++i) idx[i] = int(i);
                // A throwaway cache over the records: each entry has its own key and font name,
                // and there is no drawing order.
                EntryCache tmp;
                tmp.entries = std::move(en);
                tmp.key_fonts = fonts;
                // Flags come from the lead's font name as the record gives it.
                tx::Span s = tx::make_span(tmp.entries, idx);
                bool raw = PyUnicode_Check(option.ptr()) &&
                           PyUnicode_CompareWithASCIIString(option.ptr(), "rawdict") == 0;
                nb::object rec = span_record(tmp, s, raw);
                // Flags are worked out again from the lead record's font name, replacing the value
                // span_record wrote.
                std::string lead_font = nb::cast<std::string>(nb::str(fonts[s.lead]));
                set_int(rec.ptr(), k.flags, tx::font_flags(lead_font));
                return rec;
            },
            nb::arg("group"), nb::arg("option"), nb::arg("textpage"), nb::arg("frame"))
        .def(
            "_trace_spans",
            [](PyPage &, nb::handle group, nb::handle key, nb::handle tp, nb::handle frame) {
                std::vector<nb::object> fonts;
                tx::Entries en =
                    entries_from_records(group, textpage_arg(tp), frame_arg(frame), fonts);
                if (en.chars.empty())
                    throw nb::value_error("PDFium backend: a run needs characters");
                std::vector<int> idx(en.chars.size());
                for (size_t i = 0; i < idx.size(); ++i) idx[i] = int(i);
                // key is read by position, with the mode at 1, the width at 2 and the colour at 3;
                // the first record's font names the run.
                int mode = static_cast<int>(to_int(key[1]));
                double width = to_float(key[2]);
                auto color = static_cast<uint32_t>(to_int(key[3]));
                nb::list out;
                trace_entries(en, fonts.front(), idx, mode, width, color, out);
                return out;
            },
            nb::arg("group"), nb::arg("key"), nb::arg("textpage"), nb::arg("frame"));
}

std::unordered_map<FPDF_PAGEOBJECT, std::vector<uint32_t>> source_codes(
    PyPage &p, const std::vector<FPDF_PAGEOBJECT> &objects) {
    PyDocument *d = p.document();
    auto n = static_cast<PageIndex>(p.number);
    // Text drawn or rebuilt on the page, or pages moved, and the source no
    // longer says what the page's objects show.
    if (!d || objects.empty() || d->state.structure_dirty || d->state.rebuilt_pages.count(n) ||
        d->state.inserted_runs.count(n))
        return {};
    // The drawing order is read from the engine page before the source lock is taken; the lock is
    // then held across both document_fonts and shown_codes, as document_fonts requires.
    tx::DrawingOrder order(p.raw());
    auto guard = lock_source(p);
    ft::DocumentFonts *fonts = document_fonts(p);
    // Without the document's fonts there is no source to read, and the caller gets an empty map.
    if (!fonts) return {};
    return tx::shown_codes(fonts->catalog(), static_cast<int>(p.number), order, objects);
}

}  // namespace pagora::bridge
