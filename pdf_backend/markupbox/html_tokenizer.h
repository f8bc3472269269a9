// HTML tokenizer for the layout engine's markup: the events of the host
// interpreter's html.parser (start tags with ordered attributes, self-closing
// start tags, end tags, character data with references resolved; script and
// style contents as raw data), produced for the whole input as feed() then
// close() would produce them.
//
// Every search is linear: scans that a tag attempt can repeat from many
// positions (tag names, attribute chains, closing quotes, comment ends)
// are answered from tables built once per input.
//
// Three inputs that make the interpreter's parser fail are handled instead:
//  * "<![" not followed by a known marked-section keyword is read as a
//    bogus comment up to the next ">" (the interpreter raises);
//  * an unclosed script or style element at the end delivers its text as
//    data (the interpreter drops it);
//  * a numeric character reference too long for the interpreter's integer
//    conversion resolves to U+FFFD like any other out-of-range number.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text.h"

namespace pagora::markupbox {

struct HtmlAttribute {
    String name;                  // lower-cased
    std::optional<String> value;  // none for an attribute written without a value
};

class HtmlHandler {
public:
    virtual ~HtmlHandler() = default;
    virtual void start_tag(const String &tag, const std::vector<HtmlAttribute> &attrs) = 0;
    virtual void start_end_tag(const String &tag, const std::vector<HtmlAttribute> &attrs) = 0;
    virtual void end_tag(const String &tag) = 0;
    virtual void data(const String &text) = 0;
};

// Tokenizes the whole text; events go to the handler in document order.
void tokenize_html(View html, HtmlHandler &handler);

// Resolves character references as html.unescape does.
String unescape(View s);

}  // namespace pagora::markupbox
