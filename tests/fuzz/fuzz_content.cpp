// The content scanner: operators and operands, and the q/Q depth; the
// bounds of a Type 3 glyph procedure; the bytes read as a PDF text string.
#include "fuzz_target.h"
#include "pdfium_bridge/fonts/type3_glyphs.h"
#include "support/content_scan.h"
#include "support/text_string.h"

#include <string_view>

using namespace pagora;

const fuzz::SeedKind pagora_fuzz_seed_kind = fuzz::SeedKind::Content;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    size_t seen = 0;
    content::scan_operators(
        bytes, [&](std::string_view op, const std::vector<content::Operand> &operands) {
            seen += op.size();
            for (const auto &o : operands) {
                seen += o.bytes().size();
                if (auto v = o.number()) seen += *v > 0;
            }
        });
    content::scan_q_depth(bytes);
    bridge::fonts::type3_glyph_box(bytes, [](std::string_view) {
        return bridge::fonts::GlyphBox{0, 0, 1, 1};
    });
    content::pdf_text_string(bytes);
    return 0;
}
