// What the font binding lends the other binding files: engine font handles
// tied to their document, the writable font record and the document's font
// registry.
#pragma once

#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/fonts/font_tables.h"

#include <memory>
#include <string>

namespace pagora::bridge {

// An engine font loaded into one document. It refuses use once that
// document has closed (the engine then no longer holds the font).
struct FontHandle {
    FPDF_FONT font = nullptr;
    std::weak_ptr<pd::Document> doc;  // empty when loaded through a bare raw handle
    bool guarded = false;

    FPDF_FONT get() const;
};

// _WritableFont: an engine font of one document with what page writing
// measures by. Tables present: a program font (no engine call to measure);
// absent: a standard font the engine measures.
struct WritableFont {
    nb::object handle;  // _FontHandle (or whatever a caller built the record with)
    nb::object fontname;
    double ascender = 0.0, descender = 0.0;
    nb::object data, source, cover;
    long long index = 0;
    std::shared_ptr<const fonts::FontTables> tables;
    nb::object cmap, widths;  // the dicts, made when first read

    FPDF_FONT font() const;  // null when the handle is no engine font
    uint32_t glyph(uint32_t code) const;
    double advance(std::u32string_view text, double size) const;
    double line_factor() const;
};

// The characters of a str.
std::u32string text_of(nb::handle text);

// Loads `data` into the document; null when the engine refuses it.
nb::object load_font_program(const std::shared_ptr<pd::Document> &doc, const std::string &data);

// The tables of a program through the process-wide cache (fontTools reads a
// program the cache does not hold). `digest`, when known, is the SHA-1 of
// `data` as 40 lower-case hexadecimal digits.
std::shared_ptr<const fonts::FontTables> program_tables(nb::handle data,
                                                        const std::string &digest = "");

// The module-level names (resolved on each call, so that tests can stand
// in for one).
nb::object bridge_attr(const char *name);

// The registry's resolution of a request without registering its answer;
// `register_it` false leaves the document's registry as it was.
nb::object resolve_font(nb::handle document, nb::handle fontname, nb::handle fontfile,
                        nb::handle fontbuffer, nb::handle codes, bool register_it);

void bind_font_programs(nb::module_ &m);                               // font_programs.cpp
void bind_font_registry(nb::module_ &m, nb::class_<PyDocument> &cls);  // font_registry.cpp
// font_inventory.cpp
void bind_font_inventory_document(nb::class_<PyDocument> &cls);
void bind_font_inventory_page(nb::class_<PyPage> &cls);

}  // namespace pagora::bridge
