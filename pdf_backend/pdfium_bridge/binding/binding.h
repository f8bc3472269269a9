// Shared declarations of the pdfium_bridge binding: the Python-facing classes
// and the helpers the binding files share. The state and the engine work
// live in the area folders (page/, text/, fonts/) and in support/.
#pragma once

#include "pdfium_bridge/page/document_state.h"
#include "pdfium_bridge/page/geometry.h"
#include "pdfium_bridge/page/page_cache.h"
#include "pdfium_bridge/page/page_state.h"
#include "support/pdfium_engine.h"
#include "support/pyargs.h"
#include "support/pdfium/types.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pagora::bridge {

namespace fonts {
class DocumentFonts;
}
namespace draw {
class AnnotationImages;
}
namespace text {
struct Entries;
}

namespace nb = nanobind;
namespace pd = pagora::pdfium;

// ---- engine layer ("native" objects) ----------------------------------------

struct EngineFormEnv {
    FPDF_FORMHANDLE handle = nullptr;
};

struct EngineDocument {
    std::shared_ptr<pd::Document> doc;
};

struct EnginePage {
    std::shared_ptr<pd::Page> page;
};

struct EngineTextPage {
    std::shared_ptr<pd::TextPage> text;
};

// ---- backend classes -------------------------------------------------------------

struct PyDocument;

// The page's own state is plain C++ (PageState); the holders below keep
// Python objects of the text, font, image and redaction code.
struct PyPage : PageState {
    nb::object native;                 // EnginePage
    std::shared_ptr<pd::Page> engine;  // the same page, for C++ callers
    nb::object doc;                    // PDFiumDocument or None
    nb::object entries;
    nb::object fonts;
    nb::object images;
    nb::object metrics;     // dict
    nb::object redactions;  // list
    nb::object form_text;
    bool form_loaded = false;
    // Appearance images with their open annotation handles, kept for the
    // wrapper's life.
    std::shared_ptr<draw::AnnotationImages> annot_images;

    PyDocument *document() const;  // nullptr without an owning document
    FPDF_PAGE raw() const { return engine->raw(); }
};

// Keys compared as the host compares them.
struct HostEqual {
    bool operator()(const nb::object &a, const nb::object &b) const { return a.equal(b); }
};

struct PyPageCache {
    PageCache<nb::object, nb::object, HostEqual> cache;
    nb::object owner;  // weak reference to the document, or None
};

struct PyDocument {
    nb::object native;  // EngineDocument
    EngineDocument *engine = nullptr;
    nb::object source;  // set through set_source(); read through source_of()
    // Bytes the engine and the qpdf view already share, made the Python
    // source only when asked for: a second whole copy of the file otherwise.
    std::shared_ptr<const std::string> lazy_source;
    // The path the document was read from once a save replaced that file
    // (the source then holds the bytes as they were read); None otherwise.
    nb::object opened_path;
    nb::object pages;  // _PageCache
    nb::object fonts, font_ids, font_programs, html_fonts, html_font_warned;
    nb::object image_buffers;
    nb::object live;  // dict: page index -> weakref of its wrapper
    // tobytes() of the state at `render_generation` (None until asked).
    nb::object render_bytes;
    std::uint64_t render_generation = 0;
    DocumentState state;
    // The font dictionaries text extraction read from `source`; renewed
    // when the source changes.
    std::shared_ptr<fonts::DocumentFonts> text_fonts;

    pd::Document &doc() const { return *engine->doc; }
    PyPageCache &page_cache() const { return nb::cast<PyPageCache &>(pages); }
};

// ---- shared helpers ----------------------------------------------------------------

// The not-implemented error of the backend, built but not raised.
nb::object not_ready(nb::handle name, nb::handle detail);
[[noreturn]] void raise_not_ready(const std::string &name, const std::string &detail);

// Host conversions (int(x), float(x)) with the host's errors.
long long to_int(nb::handle v);
double to_float(nb::handle v);
// Exactly `n` items of an iterable, with the host's unpacking errors; the
// second converts each with to_float.
std::vector<nb::object> unpack(nb::handle seq, size_t n);
std::vector<double> unpack_numbers(nb::handle seq, size_t n);

// Shared value types of pdf_backend.types, bound at module load.
struct Types {
    nb::handle Rect, Point, Matrix, Quad, Pixmap;
};
extern Types g_types;

nb::object make_rect(double x0, double y0, double x1, double y1);
nb::object make_point(double x, double y);
nb::object make_matrix(const Mat &m);

// Registration of the binding's parts, in the order the module makes them.
void bind_engine(nb::module_ &m);
void bind_text_tables(nb::module_ &m);     // tables.cpp
void bind_font_tables(nb::module_ &m);     // fonts.cpp
void bind_geometry(nb::module_ &m);        // geometry.cpp
void bind_writing_tables(nb::module_ &m);  // tables.cpp
void bind_drawing_tables(nb::module_ &m);  // tables.cpp
void bind_save_tables(nb::module_ &m);     // tables.cpp
void bind_page_range(nb::module_ &m);      // geometry.cpp
void bind_page(nb::module_ &m);
void bind_document(nb::module_ &m);
void bind_backend(nb::module_ &m);
// Text extraction members of PDFiumPage (page_text.cpp).
void bind_text(nb::module_ &m, nb::class_<PyPage> &page);
// The character codes the page's content shows for each of `objects` (its
// text objects), while they are still the ones its source made (page_text.cpp).
std::unordered_map<FPDF_PAGEOBJECT, std::vector<uint32_t>> source_codes(
    PyPage &p, const std::vector<FPDF_PAGEOBJECT> &objects);
// Drawings and rendering (page_draw.cpp); images, annotations, links and
// form fields (page_inventory.cpp).
void bind_draw(nb::module_ &m, nb::class_<PyPage> &page);
void bind_inventory(nb::module_ &m, nb::class_<PyPage> &page);
// Redaction members of PDFiumPage (page_redact.cpp).
void bind_redaction(nb::module_ &m, nb::class_<PyPage> &page);
// The keyword names of `kw`, sorted, in list notation.
std::string keyword_names(const nb::dict &kw);

// ---- page facet (page.cpp), used by the document and text facets ---------------

// Builds a page wrapper for `index` of `doc` (not entered in any cache).
nb::object new_page_wrapper(nb::handle document, long long index);
PyPage &page_of(nb::handle h);
Box media_raw(PyPage &p);
Box crop_raw(PyPage &p);
std::array<double, 2> frame_of(PyPage &p);
// The page's text page (compiling pending objects first), as an EngineTextPage.
nb::object text_page(PyPage &p);
// The page's characters as its text reading gives them (read once per text
// page).
const text::Entries &page_entries(PyPage &p);
// Compiles pending objects; drops the page's cached fonts and images when it did.
void generate_content(PyPage &p);
// Gives back the engine's page (and text page) of a wrapper that holds
// nothing on it; the page loads again on its next use. False when kept.
bool release_engine_page(PyPage &p);
// Whether the page paints in DeviceCMYK, settled once the structure is stable.
bool paints_cmyk(nb::handle page);
nb::str page_label(pd::Document &doc, int index);  // engine.cpp

// ---- page cache (page_cache.cpp) -----------------------------------------------------

// Stores as the most recently used entry, evicting unpinned ones past the bound.
void cache_store(PyPageCache &c, nb::handle key, nb::handle value);
// A hit becomes the most recently used entry; a miss gives None.
nb::object cache_get(PyPageCache &c, nb::handle key);
size_t cache_evict_unpinned(PyPageCache &c);
void bind_page_cache(nb::module_ &m);

// ---- document facet (document.cpp, document_edits.cpp) --------------------------------

PyDocument &doc_of(nb::handle h);
// Replaces the document's source; caches of the older source go.
void set_source(PyDocument &d, nb::handle source);
// The document's source as a Python object (path text, bytes or None).
nb::object source_of(PyDocument &d);
// The source as the inherited-box reader takes it; nothing without a source.
std::optional<SourceText> source_text(PyDocument &d);
// The document's one qpdf view of its source; null without a source.
std::shared_ptr<qpdf::SourceView> source_view(PyDocument &d);
// Runs `f` on the colour caches under their lock, taken without the GIL:
// its holder may be in the middle of a scan that calls the host.
template <typename F>
auto with_colour_lock(PyDocument &d, F &&f) {
    std::unique_lock<std::mutex> guard(d.state.colour.mutex, std::defer_lock);
    {
        nb::gil_scoped_release release;
        guard.lock();
    }
    return f(d.state.colour);
}
// The wrapper of page `index` (which must exist): cached, held by a caller, or
// new (then `fresh` is set).
nb::object load_page(nb::handle self, long long index, bool *fresh = nullptr);
// Enters a wrapper as the one wrapper of its page while anything holds it.
void remember_wrapper(PyDocument &d, long long index, nb::handle page);
// Forgets every wrapper: the cache's and the ones callers still hold.
void forget_wrappers(PyDocument &d);
// Every wrapper still alive loads its engine page and keeps it: the page
// indices are about to change, so none may load by its old index later.
void keep_live_pages(PyDocument &d);
// Compiles every page that owes a content-stream write.
void flush(nb::handle self);
// The structure edits, flush, save and the colour scan.
void add_edit_members(nb::class_<PyDocument> &cls);
// save, tobytes and the serialisation stages (document_save.cpp).
void add_save_members(nb::class_<PyDocument> &cls);
void bind_save_functions(nb::module_ &m);

// The bytes of a buffer object; a file's whole content (through open()).
std::string bytes_of(nb::handle data);
// A file's bytes, read through the interpreter's open(): as a bytes object,
// or copied into a string.
nb::object read_file_bytes(nb::handle path);
std::string read_file(nb::handle path);
// A path text's bytes as the file system spells them: a name that is not
// UTF-8 (os.fsdecode's surrogate escapes) reaches the file unchanged.
std::string native_path(nb::handle text);

// Print one diagnostic line through Python's sys.stdout.
void print_line(const std::string &line);

}  // namespace pagora::bridge
