// The HTML tokenizer and the layout engine behind it: the bytes as UTF-8
// markup, laid out with a one-face font and the default style sheet.
#include "fuzz_target.h"
#include "markupbox/html_tokenizer.h"
#include "markupbox/markupbox.h"

using namespace pagora::markupbox;

const pagora::fuzz::SeedKind pagora_fuzz_seed_kind = pagora::fuzz::SeedKind::Text;

namespace {

class Fixed : public FontCallbacks {
public:
    FaceId resolve(const DeclMap &, int32_t, char32_t ch) override { return ch < 128 ? 1 : 2; }
    double measure(FaceId face, View text, double size) override {
        return double(text.size()) * size * (face == 1 ? 0.5 : 1.0);
    }
};

class Counting : public HtmlHandler {
public:
    size_t events = 0;
    void start_tag(const String &, const std::vector<HtmlAttribute> &) override { ++events; }
    void start_end_tag(const String &, const std::vector<HtmlAttribute> &) override { ++events; }
    void end_tag(const String &) override { ++events; }
    void data(const String &) override { ++events; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    String html = text::from_utf8(std::string_view(reinterpret_cast<const char *>(data), size));
    Counting counting;
    tokenize_html(html, counting);
    unescape(html);
    Fixed fonts;
    try {
        layout(html, View(U"p { margin: 2pt } b { font-weight: bold }"), 200.0, fonts);
    } catch (const ValueError &) {
        // A number the style cannot read ("1.2.3pt") fails the layout by design.
    }
    return 0;
}
