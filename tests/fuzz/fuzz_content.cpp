// The content scanner: operators and operands, and the q/Q depth.
#include "fuzz_target.h"
#include "support/content_scan.h"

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
    return 0;
}
