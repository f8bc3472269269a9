// Font programs: loading them into a document, their tables (through
// fontTools, read once per process), the engine's standard programs with
// their subsets, the CJK fallback file, and the writable font record.
#include "pdfium_bridge/binding/fonts.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/font_tables.h"
#include "support/pdfium/edit.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace pagora::bridge {

namespace ft = pagora::bridge::fonts;

namespace {

// The jobs fontTools does whole: reading a program's character map and
// advances, the bare-CFF rewrite and the sfnt subset.
const char *kFontToolsJobs = R"PY(
import io

NO_FONTTOOLS = ("PDFium backend: embedding a font program needs fontTools for its cmap and "
                "advance widths; install fontTools or use a standard font name.")


def font_metrics(data, name_code):
    try:
        from fontTools.ttLib import TTFont
    except ImportError as exc:
        raise NotImplementedError(NO_FONTTOOLS) from exc
    try:
        font = TTFont(io.BytesIO(data), lazy=True)
    except Exception:
        return cff_metrics(data, name_code)
    try:
        units = float(font["head"].unitsPerEm) or 1000.0
        hmtx = font["hmtx"]
        widths = [hmtx[name][0] / units for name in font.getGlyphOrder()]
        best = font.getBestCmap() or {}
        cmap = {code: font.getGlyphID(name) for code, name in best.items()}
    finally:
        font.close()
    return cmap, widths


def _first_font(data):
    from fontTools.cffLib import CFFFontSet
    fontset = CFFFontSet()
    fontset.decompile(io.BytesIO(data), None)
    return fontset, fontset[fontset.fontNames[0]]


def cff_metrics(data, name_code):
    from fontTools.agl import AGL2UV
    from fontTools.misc.psCharStrings import T2WidthExtractor
    _, top = _first_font(data)
    matrix = getattr(top, "FontMatrix", None)
    scale = matrix[0] if matrix and len(matrix) == 6 else 0.001
    charstrings = top.CharStrings
    global_subrs = charstrings.globalSubrs
    top_private = getattr(top, "Private", None)
    extractors = {}
    cmap, widths = {}, []
    for gid, name in enumerate(top.charset):
        charstring = charstrings[name]
        # A CID-keyed font keeps widths and subroutines in the Private
        # dictionary of each glyph's own font dict.
        private = getattr(charstring, "private", None)
        if private is None:
            private = top_private
        extractor = extractors.get(id(private))
        if extractor is None:
            nominal = float(getattr(private, "nominalWidthX", 0) or 0) if private is not None else 0.0
            default = float(getattr(private, "defaultWidthX", 0) or 0) if private is not None else 0.0
            subrs = getattr(private, "Subrs", None) if private is not None else None
            extractor = (private, subrs if subrs is not None else [], nominal, default)
            extractors[id(private)] = extractor
        _, subrs, nominal, default = extractor
        width = T2WidthExtractor(subrs, global_subrs, nominal, default)
        width.execute(charstring)
        widths.append(scale * width.width)
        code = AGL2UV.get(name)
        if code is None:
            code = name_code(name)
        if code is not None:
            cmap[code] = gid
    return cmap, widths


def standard_cff(data):
    from fontTools.ttLib import TTFont
    fontset, top = _first_font(data)
    charstrings = top.CharStrings
    mapping = {name: charstrings[name] for name in charstrings.keys()}
    changed = False
    for old, plain, other in (("space", "uni0020", "uni00A0"), ("hyphen", "uni002D", "uni00AD")):
        charstring = mapping.pop(old, None)
        if charstring is not None:
            mapping[plain] = charstring
            mapping[other] = charstring
            changed = True
    if not changed:
        return data
    charstrings.charStrings = mapping
    charstrings.charStringsAreIndexed = 0
    top.charset = list(mapping)
    container = TTFont()
    container["CFF "] = fontset
    container.recalcBBoxes = False
    container.recalcTimestamp = False
    out = io.BytesIO()
    fontset.compile(out, container)
    return out.getvalue()


def subset_program(program, codes):
    """(subset, whether it depends on the codes)."""
    from fontTools import subset
    from fontTools.ttLib import TTFont
    try:
        font = TTFont(io.BytesIO(program))
    except Exception:
        return standard_cff(program), False
    try:
        options = subset.Options()
        options.layout_features = []
        options.name_IDs = ["*"]
        options.notdef_outline = True
        options.recalc_bounds = True
        options.glyph_names = False
        options.hinting = False
        options.drop_tables = ["GDEF", "GPOS", "GSUB", "DSIG", "FFTM", "meta"]
        subsetter = subset.Subsetter(options=options)
        subsetter.populate(unicodes=set(codes))
        subsetter.subset(font)
        for table in font["cmap"].tables:
            table.cmap.pop(160, None)
            table.cmap.pop(173, None)
        out = io.BytesIO()
        font.save(out)
        return out.getvalue(), True
    finally:
        font.close()
)PY";

// MuPDF's line factor for a font whose ascender and descender span no more
// than the em.
constexpr double kMinLineFactor = 1.2;
constexpr size_t kTablesBound = 64;   // programs whose tables stay read
// Once the subsets dict holds more than this many entries, entries are evicted from its front.
constexpr size_t kSubsetsBound = 64;  // standard subsets kept

// Process-wide state. Every use holds the interpreter's lock and none
// spans a call into Python: two threads that miss one key both compute it,
// and the later store wins with an equal value. Never destroyed: entries
// hold Python objects, which must not be released after the interpreter.
struct FontCaches {
    // Holds the helper functions from the script, looked up by name through jobs().
    nb::object jobs;  // the namespace of kFontToolsJobs, made on first use
    ft::FontTablesCache tables{kTablesBound};
    // The code points are a frozenset of every code the program's character map covers.
    nb::dict standard_programs;  // alias -> (program, code points)
    // Relies on dict insertion order. A hit is moved to the end and eviction takes from the front,
    // which makes this a least-recently-used cache.
    nb::dict subsets;            // (alias, codes) -> subset, oldest first
    // Filled when subsetting falls back to the bare-CFF rewrite. That output ignores the code set,
    // so one entry per alias serves every code set.
    nb::dict rewrites;           // alias -> rewritten bare CFF (codes do not matter)
};

FontCaches &caches() {
    // The pointer is created on the first call and never deleted, so the caches stay valid through
    // static destruction.
    static FontCaches *c = new FontCaches();
    return *c;
}

nb::object jobs(const char *name) {
    FontCaches &c = caches();
    // The first call compiles and runs the script in a fresh namespace. Later calls reuse that
    // namespace.
    if (!c.jobs.is_valid() || c.jobs.is_none()) {
        nb::dict ns;
        // Builtins are supplied explicitly for exec. __name__ gives the defined functions a module
        // name of their own.
        ns["__builtins__"] = nb::module_::import_("builtins");
        ns["__name__"] = "pdf_backend.pdfium_bridge._fonttools";
        nb::object code = nb::module_::import_("builtins")
                              .attr("compile")(kFontToolsJobs, "<pdfium_bridge fonts>", "exec");
        nb::module_::import_("builtins").attr("exec")(code, ns);
        c.jobs = ns;
    }
    // A name the script does not define raises KeyError when looked up.
    return c.jobs[name];
}

std::string sha1_digest(nb::handle data) {
    // hashlib accepts any bytes-like object. The result is the 40-character hex digest.
    nb::object h = nb::module_::import_("hashlib").attr("sha1")(data);
    return nb::cast<std::string>(nb::str(h.attr("hexdigest")()));
}

// Passed to the Python helpers as name_code. Glyph names missing from fontTools' AGL2UV table get
// a code point from ft::glyph_name_code, or None.
nb::object glyph_name_code_py(const std::string &name) {
    auto code = ft::glyph_name_code(name);
    if (!code) return nb::none();
    return nb::int_(*code);
}

// cmap must map code point to glyph id. widths is either a dict of glyph id to advance, or a
// sequence indexed by glyph id, so [0.5, 0.6] sets glyph 0 to 0.5 and glyph 1 to 0.6.
std::shared_ptr<ft::FontTables> tables_from(nb::handle cmap, nb::handle widths) {
    auto t = std::make_shared<ft::FontTables>();
    nb::dict map = nb::borrow<nb::dict>(cmap);
    // Both containers are reserved up front from the dict's length.
    t->cmap.reserve(map.size());
    t->cmap_items.reserve(map.size());
    for (auto [code, glyph] : map)
        t->map(static_cast<uint32_t>(to_int(code)), static_cast<uint32_t>(to_int(glyph)));
    if (PyDict_Check(widths.ptr())) {
        for (auto [glyph, width] : nb::borrow<nb::dict>(widths))
            t->set_width(static_cast<uint32_t>(to_int(glyph)), to_float(width));
    } else {
        uint32_t gid = 0;
        for (nb::handle width : widths) t->set_width(gid++, to_float(width));
    }
    return t;
}

nb::dict cmap_dict(const ft::FontTables &t) {
    nb::dict out;
    // Built from cmap_items, so the dict follows their stored order.
    for (auto [code, glyph] : t.cmap_items) out[nb::int_(code)] = nb::int_(glyph);
    return out;
}

nb::dict widths_dict(const ft::FontTables &t) {
    nb::dict out;
    for (size_t g = 0; g < t.widths.size(); ++g) out[nb::int_(g)] = nb::float_(t.widths[g]);
    // Sparse widths are written after the dense ones, so a glyph present in both reports its
    // sparse value.
    for (auto [g, w] : t.sparse) out[nb::int_(g)] = nb::float_(w);
    return out;
}

nb::object metrics_pair(nb::handle data) {
    // font_metrics first tries the program as an sfnt and falls back to reading it as bare CFF.
    // Without fontTools, it raises NotImplementedError.
    nb::object read = jobs("font_metrics")(data, nb::cpp_function(&glyph_name_code_py));
    return read;
}

// The engine document a caller names: a PDFiumDocument, its engine
// document, or the raw handle (then nothing ties fonts to its life).
std::shared_ptr<pd::Document> document_arg(nb::handle h, FPDF_DOCUMENT &raw) {
    // A PyDocument is first reduced to its native engine document, so both forms take the next
    // branch.
    if (nb::isinstance<PyDocument>(h)) h = doc_of(h).native;
    if (nb::isinstance<EngineDocument>(h)) {
        auto doc = nb::cast<EngineDocument &>(h).doc;
        // raw is filled as well as the shared pointer, so the caller can use either.
        raw = doc->raw();
        return doc;
    }
    // Anything else is read as an integer address. The returned null pointer tells the caller it
    // is on the raw path.
    raw = reinterpret_cast<FPDF_DOCUMENT>(static_cast<uintptr_t>(to_int(h)));
    return nullptr;
}

std::string refused_text(nb::handle fontname) {
    return "PDFium backend: PDFium cannot embed the font program for " +
           nb::cast<std::string>(nb::repr(fontname)) +
           ". It accepts TrueType and CFF outlines (no TTC collections); convert or subset the "
           "font first.";
}

nb::object standard_program(nb::handle alias) {
    FontCaches &c = caches();
    // A cached alias returns its stored (program, codes) entry without touching the engine.
    if (PyObject *hit = PyDict_GetItemWithError(c.standard_programs.ptr(), alias.ptr()))
        return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    // The alias is translated to the engine's standard font name through the Python module's
    // _STANDARD_FONTS. An unknown alias raises from that lookup.
    nb::object name = bridge_attr("_STANDARD_FONTS")[alias];
    std::string standard = nb::cast<std::string>(name);
    std::string program;
    try {
        program = ft::standard_program_bytes(standard.c_str());
    } catch (const ft::StandardFontError &e) {
        std::string quoted = nb::cast<std::string>(nb::repr(alias));
        // The two error kinds give two different messages, both raised as ValueError.
        if (e.kind == ft::StandardFontError::cannot_load)
            throw nb::value_error(("PDFium cannot load the standard font " + quoted).c_str());
        throw nb::value_error(
            ("PDFium reports no program for the standard font " + quoted).c_str());
    }
    nb::bytes data(program.data(), program.size());
    // program_tables reads the character map through fontTools and shares the digest-keyed table
    // cache.
    auto tables = program_tables(data);
    nb::set codes;
    for (auto [code, glyph] : tables->cmap_items) codes.add(nb::int_(code));
    // The entry is (program bytes, frozenset of mapped code points) and is stored before
    // returning.
    nb::object entry = nb::make_tuple(data, nb::frozenset(codes));
    c.standard_programs[alias] = entry;
    return entry;
}

nb::object standard_subset(nb::handle alias, nb::handle codes) {
    FontCaches &c = caches();
    // A rewrite entry answers for any code set, so it is checked before the per-code subsets.
    if (PyObject *hit = PyDict_GetItemWithError(c.rewrites.ptr(), alias.ptr()))
        return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    // codes must be hashable, since it is part of the key. A frozenset works, while a set makes
    // the lookup raise TypeError.
    nb::object key = nb::make_tuple(alias, codes);
    if (PyObject *hit = PyDict_GetItemWithError(c.subsets.ptr(), key.ptr())) {
        nb::object found = nb::borrow(hit);
        PyDict_DelItem(c.subsets.ptr(), key.ptr());  // most recently used last
        c.subsets[key] = found;
        return found;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Goes through the module's _standard_program attribute and takes element 0, the program
    // bytes.
    nb::object program = bridge_attr("_standard_program")(alias)[0];
    nb::object made = jobs("subset_program")(program, codes);
    nb::object subset = made[0];
    // A false flag means subset_program could not open the program as an sfnt and returned the
    // bare-CFF rewrite, which does not depend on codes.
    if (!py::truthy(made[1])) {
        c.rewrites[alias] = subset;
        return subset;
    }
    c.subsets[key] = subset;
    // Evicts from the front until 64 entries remain, so storing a 65th distinct key drops the
    // least recently used one.
    while (c.subsets.size() > kSubsetsBound) {
        nb::object oldest = nb::borrow(*nb::iter(c.subsets));
        PyDict_DelItem(c.subsets.ptr(), oldest.ptr());
    }
    return subset;
}

nb::object cjk_font_path() {
    // Candidates are tried in the module's listed order. The result is None when no candidate
    // exists.
    std::vector<std::string> candidates;
    for (nb::handle path : bridge_attr("_CJK_FONT_CANDIDATES"))
        candidates.push_back(nb::cast<std::string>(path));
    auto found = ft::first_existing_file(candidates);
    if (!found) return nb::none();
    return nb::str(found->c_str());
}

void init_record(WritableFont *f, nb::handle handle, nb::handle fontname, nb::handle ascender,
                 nb::handle descender, nb::handle cmap, nb::handle widths, nb::handle data,
                 nb::handle source, nb::handle cover) {
    // Both metrics are converted first, so a bad value raises before the storage is touched.
    double asc = to_float(ascender), desc = to_float(descender);
    // cmap and widths come together or not at all. Passing only one raises ValueError.
    if (cmap.is_none() != widths.is_none())
        throw nb::value_error(
            "PDFium backend: a writable font takes a character map and an advance table "
            "together, or neither.");
    std::shared_ptr<const ft::FontTables> tables;
    if (!cmap.is_none()) {
        // Both must be dicts (subclasses pass). Any other mapping raises TypeError.
        if (nb::isinstance<nb::dict>(cmap) && nb::isinstance<nb::dict>(widths))
            tables = tables_from(cmap, widths);
        else
            throw nb::type_error("PDFium backend: the character map and advance table are dicts.");
    }
    // nanobind hands __init__ uninitialised storage. The record is constructed here in place only
    // after every check has passed, so a failed call leaves nothing half built.
    new (f) WritableFont();
    f->handle = nb::borrow(handle);
    f->fontname = nb::borrow(fontname);
    f->ascender = asc;
    f->descender = desc;
    f->data = nb::borrow(data);
    f->source = nb::borrow(source);
    f->cover = nb::borrow(cover);
    f->tables = std::move(tables);
    // The caller's own dicts are kept, so _cmap and _widths return them instead of rebuilding from
    // the tables.
    f->cmap = nb::borrow(cmap);
    f->widths = nb::borrow(widths);
}

uint32_t char_arg(nb::handle ch) {
    // Requires a str of exactly one code point and returns that code point as a 32-bit value.
    if (!PyUnicode_Check(ch.ptr()) || PyUnicode_GetLength(ch.ptr()) != 1)
        throw nb::type_error("PDFium backend: glyph() takes one character");
    return PyUnicode_ReadChar(ch.ptr(), 0);
}

void bind_writable_font(nb::module_ &m) {
    nb::class_<FontHandle>(m, "_FontHandle")
        .def_prop_ro("raw",
                     [](FontHandle &h) { return nb::int_(reinterpret_cast<uintptr_t>(h.get())); })
        .def("__repr__", [](FontHandle &h) {
            return "<engine font " + std::to_string(reinterpret_cast<uintptr_t>(h.font)) + ">";
        });

    nb::class_<WritableFont>(m, "_WritableFont")
        .def("__init__", &init_record, nb::arg("handle").none(), nb::arg("fontname").none(),
             nb::arg("ascender").none(), nb::arg("descender").none(),
             nb::arg("cmap").none() = nb::none(), nb::arg("widths").none() = nb::none(),
             nb::arg("data").none() = nb::none(),
             nb::arg("source").none() = nb::make_tuple(nb::none(), nb::none()),
             nb::arg("cover").none() = nb::none())
        .def_rw("handle", &WritableFont::handle, nb::arg("value").none())
        .def_rw("fontname", &WritableFont::fontname, nb::arg("value").none())
        .def_prop_rw(
            "ascender", [](WritableFont &f) { return f.ascender; },
            [](WritableFont &f, nb::handle v) { f.ascender = to_float(v); })
        .def_prop_rw(
            "descender", [](WritableFont &f) { return f.descender; },
            [](WritableFont &f, nb::handle v) { f.descender = to_float(v); })
        .def_rw("data", &WritableFont::data, nb::arg("value").none())
        .def_prop_rw(
            "index", [](WritableFont &f) { return f.index; },
            [](WritableFont &f, nb::handle v) { f.index = to_int(v); })
        .def_rw("source", &WritableFont::source, nb::arg("value").none())
        .def_rw("cover", &WritableFont::cover, nb::arg("value").none())
        .def_prop_ro("_cmap",
                     [](WritableFont &f) -> nb::object {
                         if (!f.tables) return nb::none();
                         // Built from the tables on first access and kept, so later reads return
                         // the same dict object.
                         if (!f.cmap.is_valid() || f.cmap.is_none()) f.cmap = cmap_dict(*f.tables);
                         return f.cmap;
                     })
        .def_prop_ro("_widths",
                     [](WritableFont &f) -> nb::object {
                         if (!f.tables) return nb::none();
                         if (!f.widths.is_valid() || f.widths.is_none())
                             f.widths = widths_dict(*f.tables);
                         return f.widths;
                     })
        .def_prop_ro("line_factor", &WritableFont::line_factor)
        .def(
            "glyph", [](WritableFont &f, nb::handle ch) { return f.glyph(char_arg(ch)); },
            nb::arg("char").none())
        .def(
            "advance",
            [](WritableFont &f, nb::handle text, nb::handle size) {
                // advance and text_length are the same computation under two names.
                return f.advance(text_of(text), to_float(size));
            },
            nb::arg("text"), nb::arg("fontsize") = 1.0)
        .def(
            "text_length",
            [](WritableFont &f, nb::handle text, nb::handle size) {
                return f.advance(text_of(text), to_float(size));
            },
            nb::arg("text"), nb::arg("fontsize") = 1.0)
        .def("__repr__", [](WritableFont &f) {
            return "_WritableFont(" + nb::cast<std::string>(nb::repr(f.fontname)) + ")";
        });
}

}  // namespace

FPDF_FONT FontHandle::get() const {
    // Handles loaded for an engine document are guarded: each use checks, through a weak pointer,
    // that the document still exists and is open. Handles made from a raw address skip the check.
    if (guarded) {
        auto d = doc.lock();
        if (!d || d->closed())
            throw nb::value_error("PDFium backend: the font's document is closed.");
    }
    return font;
}

FPDF_FONT WritableFont::font() const {
    // A handle of any other type yields no engine font.
    if (nb::isinstance<FontHandle>(handle)) return nb::cast<FontHandle &>(handle).get();
    return nullptr;
}

uint32_t WritableFont::glyph(uint32_t code) const {
    // Without tables, codes below 256 map to the same glyph id and every other code maps to 0: 'A'
    // (65) gives 65, while U+4E2D gives 0.
    if (tables) return tables->glyph(code);
    return code < 256 ? code : 0;
}

double WritableFont::advance(std::u32string_view text, double size) const {
    if (tables) return tables->advance(text, size);
    // Empty text returns 0 without touching the engine font or its document.
    if (text.empty()) return 0.0;
    return ft::engine_advance(font(), text, static_cast<float>(size));
}

double WritableFont::line_factor() const {
    // An ascender of 1.0 and a descender of -0.25 give a span of 1.25, which is used as is. A span
    // of 1.0 or less gives 1.2.
    double span = ascender - descender;
    if (span > 1.0) return span;
    return kMinLineFactor;
}

std::u32string text_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw nb::type_error("PDFium backend: text must be a str");
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    // The buffer is sized to the code-point count, and AsUCS4 is told not to append a terminator,
    // so the copy fits exactly. An empty string skips the call.
    std::u32string out(static_cast<size_t>(n), U'\0');
    if (n && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4 *>(out.data()), n, 0))
        throw nb::python_error();
    return out;
}

nb::object bridge_attr(const char *name) {
    // The import runs on every call. Python's module cache turns repeat imports into a lookup.
    return nb::module_::import_("pdf_backend.pdfium_bridge").attr(name);
}

namespace {

// The programs each open document has embedded, by digest. A program asked
// for again (the same face under another name, or by the other page writer)
// gets the font already loaded, so the saved file carries it once. Entries
// leave with their document's close, which may run on any thread.
struct LoadedPrograms {
    // Guards only the maps. It is held around map access alone, never across the engine load or a
    // call into Python.
    std::mutex lock;
    // Keyed first by document address, then by program digest.
    std::map<const pd::Document *, std::map<std::string, FPDF_FONT>> fonts;
};

LoadedPrograms &loaded_programs() {
    // Allocated once and never freed, so close callbacks that run late still find it valid.
    static auto *programs = new LoadedPrograms;
    return *programs;
}

}  // namespace

nb::object load_font_program(const std::shared_ptr<pd::Document> &doc, const std::string &data) {
    FPDF_DOCUMENT raw = doc->raw();
    // The digest is computed before the lock is taken.
    std::string digest = sha1_digest(nb::bytes(data.data(), data.size()));
    LoadedPrograms &loaded = loaded_programs();
    {
        std::lock_guard guard(loaded.lock);
        auto mine = loaded.fonts.find(doc.get());
        // A program already loaded in this document returns a new guarded handle to the same
        // engine font, so identical bytes under different names embed once.
        if (mine != loaded.fonts.end())
            if (auto hit = mine->second.find(digest); hit != mine->second.end())
                return nb::cast(FontHandle{hit->second, doc, true});
    }
    FPDF_FONT font = FPDFText_LoadFont(raw, reinterpret_cast<const uint8_t *>(data.data()),
                                       static_cast<uint32_t>(data.size()), 2, 1);
    // If the engine refuses the program, the result is None, and callers turn that into their own
    // error.
    if (!font) return nb::none();
    // Every font loaded here is closed when its document closes.
    doc->on_close([font] { FPDFFont_Close(font); });
    bool first = false;
    {
        std::lock_guard guard(loaded.lock);
        auto &mine = loaded.fonts[doc.get()];
        // Only the document's first program registers a cleanup, and that cleanup drops the
        // document's whole map, so one callback serves all its programs.
        first = mine.empty();
        mine.emplace(digest, font);
    }
    if (first) {
        // The callback captures the address, not the shared pointer, so it holds no reference to
        // the document.
        const pd::Document *key = doc.get();
        doc->on_close([key] {
            LoadedPrograms &all = loaded_programs();
            std::lock_guard guard(all.lock);
            all.fonts.erase(key);
        });
    }
    return nb::cast(FontHandle{font, doc, true});
}

std::shared_ptr<const ft::FontTables> program_tables(nb::handle data, const std::string &known) {
    // A caller that already knows the digest skips hashing. An empty string means it must be
    // computed.
    std::string digest = known.empty() ? sha1_digest(data) : known;
    FontCaches &c = caches();
    // A cache hit returns the shared tables without calling into Python.
    if (auto hit = c.tables.find(digest)) return hit;
    nb::object read = metrics_pair(data);  // may let other threads run
    std::shared_ptr<const ft::FontTables> tables = tables_from(read[0], read[1]);
    c.tables.store(digest, tables);
    return tables;
}

void bind_font_programs(nb::module_ &m) {
    bind_writable_font(m);
    m.def(
        "_font_program",
        [](nb::handle document_raw, nb::bytes data, nb::handle fontname) -> nb::object {
            FPDF_DOCUMENT raw = nullptr;
            auto doc = document_arg(document_raw, raw);
            std::string program(data.c_str(), data.size());
            if (doc) {
                // Engine documents go through load_font_program's per-document reuse and close
                // hooks. A refusal becomes a ValueError carrying refused_text.
                nb::object h = load_font_program(doc, program);
                if (h.is_none()) throw nb::value_error(refused_text(fontname).c_str());
                return h;
            }
            // A raw address loads the program anew on every call. The handle is unguarded, and no
            // close hook is registered.
            FPDF_FONT font =
                FPDFText_LoadFont(raw, reinterpret_cast<const uint8_t *>(program.data()),
                                  static_cast<uint32_t>(program.size()), 2, 1);
            if (!font) throw nb::value_error(refused_text(fontname).c_str());
            return nb::cast(FontHandle{font, {}, false});
        },
        nb::arg("document_raw"), nb::arg("data"), nb::arg("fontname"));
    m.def(
        "_font_metrics",
        [](nb::handle data) {
            // The tables come from the digest-keyed cache and are returned as fresh dicts on each
            // call.
            auto t = program_tables(data);
            return nb::make_tuple(cmap_dict(*t), widths_dict(*t));
        },
        nb::arg("data"));
    m.def(
        "_cff_metrics",
        [](nb::handle data) {
            // Reads the program directly as bare CFF, skipping both the sfnt attempt and the table
            // cache.
            nb::object read = jobs("cff_metrics")(data, nb::cpp_function(&glyph_name_code_py));
            auto t = tables_from(read[0], read[1]);
            return nb::make_tuple(cmap_dict(*t), widths_dict(*t));
        },
        nb::arg("data"));
    m.def("_glyph_name_code", &glyph_name_code_py, nb::arg("name"));
    m.def("_cjk_font_path", &cjk_font_path);
    m.def("_standard_program", &standard_program, nb::arg("alias"));
    m.def(
        "_standard_cff", [](nb::handle data) { return jobs("standard_cff")(data); },
        nb::arg("data"));
    m.def("_standard_subset", &standard_subset, nb::arg("alias"), nb::arg("codes"));
    // The subsetting step alone, for a program of any format.
    m.def(
        "_subset_program",
        [](nb::handle program, nb::handle codes) -> nb::object {
            // Returns only the subset bytes and drops the flag that says whether they depend on
            // the codes.
            return jobs("subset_program")(program, codes)[0];
        },
        nb::arg("program"), nb::arg("codes"));
}

}  // namespace pagora::bridge
