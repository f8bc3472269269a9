// The readers of embedded font programs: Type 1, CFF (bare or in OpenType),
// the sfnt table directory and a TrueType program's cmap and post names, and
// the vertical metrics read from them.
#include "fuzz_target.h"
#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/font_programs.h"

#include <string_view>

using namespace pagora::bridge;

const pagora::fuzz::SeedKind pagora_fuzz_seed_kind = pagora::fuzz::SeedKind::FontProgram;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view program(reinterpret_cast<const char *>(data), size);
    fonts::builtin_encoding(program);
    fonts::type1_builtin_encoding(program);
    fonts::cff_builtin_encoding(program);
    fonts::program_font_name(program);
    fonts::sfnt_table(program, "name");
    fonts::truetype_codes(program, true);
    fonts::truetype_codes(program, false);
    fonts::program_bbox_vertical(program);
    fonts::type1_bbox_vertical(program);
    fonts::font_ext(program);
    return 0;
}
