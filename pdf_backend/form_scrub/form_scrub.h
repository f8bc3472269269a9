// Byte-level content-stream rewriting: erasing glyphs, line art and images
// under rectangles in page streams and Form XObjects, q/Q balancing at page
// boundaries and termination of content pieces. Plain C++ over qpdf.
//
// PDFium removes a page object by regenerating the whole content stream,
// which loses colours set through named colour spaces and re-encodes glyphs
// of subset fonts; and it never rewrites a form's own stream. The walker here
// changes only the operators that paint under the rectangles and passes every
// other instruction on as parsed. A changed form is written as a private copy
// drawn only from the place that was walked.
//
// Rectangles are (x0, y0, x1, y1) in the page's default user space; matrices
// are (a, b, c, d, e, f) in PDF order. This header gathers the module's
// parts; README.md says which file holds what.
#pragma once

#include "form_scrub/balance.h"
#include "form_scrub/fonts.h"
#include "form_scrub/geometry.h"
#include "form_scrub/instructions.h"
#include "form_scrub/page_rewrite.h"
#include "form_scrub/text_state.h"
#include "form_scrub/walker.h"
#include "form_scrub/whole_file.h"
