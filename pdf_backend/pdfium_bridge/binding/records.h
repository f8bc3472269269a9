// The document's per-page records as Python sees them: sets of page indices,
// maps of page index to lists of tuples, the metadata dict. Readers build new
// Python objects; writers check the shape and raise TypeError or ValueError
// naming the field.
#pragma once

#include "pdfium_bridge/binding/binding.h"

namespace pagora::bridge {

nb::set py_page_set(const PageSet &pages);
nb::frozenset py_frozen_pages(const PageSet &pages);
PageSet page_set_arg(nb::handle value, const char *field);

nb::dict py_form_rects(const PageRecords<RedactBox> &records);
nb::dict py_stream_rects(const PageRecords<StreamRedaction> &records);
nb::dict py_stream_backgrounds(const PageRecords<BackgroundCover> &records);
nb::dict py_inserted_runs(const PageRecords<InsertedRun> &records);

PageRecords<RedactBox> form_rects_arg(nb::handle value);
PageRecords<StreamRedaction> stream_rects_arg(nb::handle value);
PageRecords<BackgroundCover> stream_backgrounds_arg(nb::handle value);
PageRecords<InsertedRun> inserted_runs_arg(nb::handle value);

// Old page index -> new page index.
PageMapping page_mapping_arg(nb::handle value);

nb::dict py_metadata(const std::vector<std::pair<std::string, std::string>> &entries);
std::vector<std::pair<std::string, std::string>> metadata_arg(nb::handle value);

// None, or a truth value held as such.
nb::object py_tristate(const std::optional<bool> &v);
std::optional<bool> tristate_arg(nb::handle value, const char *field);

}  // namespace pagora::bridge
