// The page-state pre-pass over whole files, and the reading of objects
// from a file's bytes that its form walk relies on: an object the bytes
// show plainly to be no form is none for qpdf either, read without a
// warning; walking with the bytes cuts what walking with qpdf alone cuts,
// and leaves unread only objects that qpdf reads without a warning.
#include "fuzz_target.h"
#include "pdfium_bridge/page/form_cycles.h"
#include "pdfium_bridge/page/prepass.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace pagora;

const fuzz::SeedKind pagora_fuzz_seed_kind = fuzz::SeedKind::Raw;

namespace {

// The forms cut, or nothing when the walk threw or met a warning.
std::optional<std::vector<QPDFObjGen>> cuts(const std::shared_ptr<const std::string> &bytes,
                                            bool read_bytes) {
    try {
        qpdf::Document document(bytes);
        QPDF &pdf = document.pdf();
        if (pdf.numWarnings() != 0) return std::nullopt;
        std::vector<QPDFObjGen> out;
        for (auto &form : bridge::cut_form_cycles(pdf, read_bytes ? *bytes : std::string_view()))
            out.push_back(form.getObjGen());
        if (pdf.numWarnings() != 0) return std::nullopt;
        return out;
    } catch (std::exception &) {
        return std::nullopt;
    }
}

// Every object (of the first few hundred) that the bytes call plainly no
// form, read by qpdf.
void check_objects(const std::shared_ptr<const std::string> &bytes) {
    try {
        qpdf::Document document(bytes);
        QPDF &pdf = document.pdf();
        int checked = 0;
        for (auto &[og, entry] : pdf.getXRefTable()) {
            if (pdf.numWarnings() != 0 || ++checked > 300) break;
            if (!bridge::plainly_no_form(pdf, *bytes, og)) continue;
            QPDFObjectHandle o = pdf.getObject(og);
            bool form = o.isStream() && qpdf::name_of(o.getDict().getKey("/Subtype")) != "/Image";
            if (form || pdf.numWarnings() != 0) std::abort();
        }
    } catch (std::exception &) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char *>(data), size);
    bridge::run_prepass(bytes);
    check_objects(bytes);
    // A walk with the bytes that met no warning stands in for one without:
    // the one without must meet none either and cut the same.
    if (auto with = cuts(bytes, true))
        if (cuts(bytes, false) != with) std::abort();
    return 0;
}
