/*
 * Opens a document from its bytes, hands it to an edit and writes it anew. Any failure while
 * opening, editing or saving gives an empty result, as does an edit that reports no change.
 * error_repr and emit shape and route the diagnostic lines a failing page prints.
 */
#include "form_scrub/whole_file.h"

#include "form_scrub/walker.h"

#include <iostream>
#include <memory>

namespace pagora::form_scrub {

std::string error_repr(const std::exception &e) {
    std::string text = e.what();
    std::string quoted = "'";
    for (char c : text) {
        // A backslash or quote gets a backslash before it, and a newline becomes the two
        // characters \n, so it's prints as 'it\'s'.
        if (c == '\\' || c == '\'') quoted.push_back('\\');
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted.push_back(c);
    }
    quoted += "'";
    // Only qpdf::ContentError prints as ValueError; LimitExceeded and every other exception print
    // as RuntimeError.
    const char *kind = dynamic_cast<const LimitExceeded *>(&e)        ? "RuntimeError"
                       : dynamic_cast<const qpdf::ContentError *>(&e) ? "ValueError"
                                                                      : "RuntimeError";
    return std::string(kind) + "(" + quoted + ")";
}

void emit(const LineSink &sink, const std::string &line) {
    if (sink)
        sink(line);
    else
        std::cout << line << std::endl;
}

std::optional<std::string> edited_copy(const std::string &data,
                                       const std::function<bool(qpdf::Document &)> &edit) {
    std::unique_ptr<qpdf::Document> doc;
    try {
        doc = std::make_unique<qpdf::Document>(data);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    try {
        if (!edit(*doc)) return std::nullopt;
        return doc->save();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace pagora::form_scrub
