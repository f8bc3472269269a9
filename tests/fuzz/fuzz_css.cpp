// The CSS parsers: a style sheet and its selectors, declarations and the
// values they hold, then a small document styled by the sheet.
#include "fuzz_target.h"
#include "markupbox/css.h"
#include "markupbox/markupbox.h"

using namespace pagora::markupbox;

const pagora::fuzz::SeedKind pagora_fuzz_seed_kind = pagora::fuzz::SeedKind::Text;

namespace {

class Fixed : public FontCallbacks {
public:
    FaceId resolve(const DeclMap &, int32_t, char32_t) override { return 1; }
    double measure(FaceId, View text, double size) override {
        return double(text.size()) * size * 0.5;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    String css = text::from_utf8(std::string_view(reinterpret_cast<const char *>(data), size));
    Stylesheet sheet(css);
    DeclMap declarations = parse_declarations(css);
    for (const auto &[name, value] : declarations) {
        parse_color(value);
        parse_families(value);
        expand_box(declarations, name);
        try {
            parse_length(value, 12.0);
        } catch (const ValueError &) {
            // A malformed number in a length ("1.2.3pt") raises by design.
        }
    }
    parse_selector(css);
    strip_comments(css);
    Fixed fonts;
    try {
        layout(View(U"<div class='c'><p>a <span style='x'>b</span></p><p>c<br>d</p></div>"), sheet,
               300.0, fonts);
    } catch (const ValueError &) {
        // So does a style that holds one.
    }
    return 0;
}
