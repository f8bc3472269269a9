// Shared declarations of the pdfium_bridge binding: the Python-facing classes
// and the helpers the binding files share. The engine work itself lives in
// the plain C++ files (geometry, page_model, prepass) and in support/.
#pragma once

#include "pdfium_bridge/page/geometry.h"
#include "support/pdfium_engine.h"
#include "support/pyargs.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pagora::bridge {

namespace fonts {
class DocumentFonts;
}

namespace nb = nanobind;
namespace pd = pagora::pdfium;

// ---- engine layer ("native" objects) ----------------------------------------

struct EngineFormEnv {
    FPDF_FORMHANDLE handle = nullptr;
};

struct EngineDocument {
    std::shared_ptr<pd::Document> doc;
    std::optional<std::vector<std::optional<Box>>> inherited_media;  // per source page
};

struct EnginePage {
    std::shared_ptr<pd::Page> page;
};

struct EngineTextPage {
    std::shared_ptr<pd::TextPage> text;
};

// ---- backend classes -------------------------------------------------------------

struct PyDocument;

struct PyPage {
    nb::object native;                   // EnginePage
    std::shared_ptr<pd::Page> engine;    // the same page, for C++ callers
    nb::object doc;                      // PDFiumDocument or None
    long long number = 0;
    nb::object textpage;                 // EngineTextPage or None
    nb::object entries;
    nb::object fonts;
    nb::object images;
    nb::object metrics;                  // dict
    bool dirty = false;
    // Set when existing objects were removed or rebuilt since the last
    // compile; only such a compile re-states DeviceCMYK colours.
    bool objects_rewritten = false;
    long long background_count = 0;
    nb::object redactions;               // list
    nb::object form_text;
    bool form_loaded = false;
    nb::object deferred_stream;
    nb::object cmyk_colours;

    PyDocument *document() const;        // nullptr without an owning document
    FPDF_PAGE raw() const { return engine->raw(); }
};

struct PageCache {
    nb::object items;                    // dict, least recently used first
    long long maxsize = 1;
    nb::object owner;                    // weak reference to the document
};

struct PyDocument {
    nb::object native;                   // EngineDocument
    EngineDocument *engine = nullptr;
    nb::object source;
    nb::object pages;                    // _PageCache
    nb::object fonts, font_ids, font_programs, html_fonts, html_font_warned;
    nb::object dirty;                    // set of page indices
    bool structure_dirty = false;
    nb::object colour_pages, cmyk_pages, colour_source, colour_lock;
    nb::object image_buffers;
    nb::object metadata;
    nb::object form_rects, form_aggressive, stream_rects, stream_backgrounds, rebuilt_pages,
        inserted_runs;
    nb::object live;                     // dict: page index -> weakref of its wrapper
    // The font dictionaries text extraction read from `source`; renewed
    // when the source changes.
    std::shared_ptr<fonts::DocumentFonts> text_fonts;

    pd::Document &doc() const { return *engine->doc; }
};

// ---- shared helpers ----------------------------------------------------------------

// The not-implemented error of the backend, built but not raised.
nb::object not_ready(nb::handle name, nb::handle detail);
[[noreturn]] void raise_not_ready(const std::string &name, const std::string &detail);

// Host conversions (int(x), float(x)) with the host's errors.
long long to_int(nb::handle v);
double to_float(nb::handle v);

// Shared value types of pdf_backend.types, bound at module load.
struct Types {
    nb::handle Rect, Point, Matrix, Quad, Pixmap;
};
extern Types g_types;

nb::object make_rect(double x0, double y0, double x1, double y1);
nb::object make_point(double x, double y);
nb::object make_matrix(const Mat &m);

// Registration of the binding's parts.
void bind_engine(nb::module_ &m);
void bind_page(nb::module_ &m);
void bind_document(nb::module_ &m);
void bind_backend(nb::module_ &m);
// Text extraction members of PDFiumPage (page_text.cpp).
void bind_text(nb::module_ &m, nb::class_<PyPage> &page);

// Builds a page wrapper for `index` of `doc` (not entered in any cache).
nb::object new_page_wrapper(nb::handle document, long long index);

// The page-state pre-pass (qpdf only; callable without the GIL).
std::optional<std::string> prepare_page_states_impl(const std::string &data);

// The bytes of a buffer object; a file's whole content (through open()).
std::string bytes_of(nb::handle data);
std::string read_file(nb::handle path);

// Print one diagnostic line through Python's sys.stdout.
void print_line(const std::string &line);

}  // namespace pagora::bridge
