// Rebuilding a damaged file's cross-reference from its objects, alone and
// as the open's last resort after qpdf's recovery: whatever the bytes, it
// ends, within bounded memory, and what it writes is a file qpdf opens.
#include "fuzz_target.h"
#include "pdfium_bridge/page/prepass.h"
#include "support/xref_rebuild.h"

#include <cstdlib>
#include <memory>
#include <string>

using namespace pagora;

const fuzz::SeedKind pagora_fuzz_seed_kind = fuzz::SeedKind::Raw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char *>(data), size);
    if (auto rebuilt = qpdf::rebuild_xref(*bytes)) {
        // A fresh table and trailer: qpdf reads them without a search
        // (unless it cannot decrypt the file).
        bool encrypted = rebuilt->find("/Encrypt") != std::string::npos;
        try {
            qpdf::Document document(std::move(*rebuilt));
            if (!document.pdf().getTrailer().getKey("/Root").isIndirect()) std::abort();
        } catch (qpdf::OpenError &) {
            if (!encrypted) std::abort();
        }
    }
    bridge::reconstruct(bytes);
    return 0;
}
