// Text extraction with MuPDF's results, over the engine's text page: the
// character entries of a page (entries.h, read once per text page), and the
// visual lines, spans, blocks, words and glyph-trace runs grouped from them
// (lines.h). Everything here is plain C++; the binding turns the results
// into Python records.
#pragma once

#include "pdfium_bridge/text/char_reads.h"
#include "pdfium_bridge/text/entries.h"
#include "pdfium_bridge/text/lines.h"
#include "pdfium_bridge/text/spaces.h"
#include "pdfium_bridge/text/text_geometry.h"
