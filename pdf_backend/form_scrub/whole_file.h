// The frame of every whole-file rewrite: the document opened from its bytes,
// edited, written anew; and the diagnostic lines a failing page prints.
#pragma once

#include "support/qpdf_content.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace pagora::form_scrub {

// Lines ("[pdfium] ...", "[COVER] ...") go through this sink; the Python
// layer routes them to sys.stdout. Without one they go to std::cout.
using LineSink = std::function<void(const std::string &)>;

void emit(const LineSink &sink, const std::string &line);
// An error as the failure lines show it: its kind and its text, quoted.
std::string error_repr(const std::exception &e);
// The document of `data` as `edit` leaves it, written anew; nothing when
// `edit` changed nothing or the bytes cannot be read or written.
std::optional<std::string> edited_copy(const std::string &data,
                                       const std::function<bool(qpdf::Document &)> &edit);

}  // namespace pagora::form_scrub
