// Font dictionaries read from a file's bytes against qpdf's reading of the
// same file: every object (of the first few hundred) whose brief record or
// widths test the bytes give must give the same through a fresh qpdf
// document, which reads it without a warning.
#include "fuzz_target.h"
#include "pdfium_bridge/fonts/font_brief.h"
#include "support/plain_objects.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace pagora;
using bridge::fonts::FontRecord;

const fuzz::SeedKind pagora_fuzz_seed_kind = fuzz::SeedKind::Raw;

namespace {

QPDFObjGen og_of(qpdf::Object o) { return o.isInitialized() ? o.getObjGen() : QPDFObjGen(); }

bool same(const FontRecord &a, const FontRecord &b) {
    return og_of(a.dict) == og_of(b.dict) && a.base_font == b.base_font && a.subtype == b.subtype &&
           a.names == b.names && a.to_unicode == b.to_unicode &&
           og_of(a.unicode_stream) == og_of(b.unicode_stream) &&
           a.identity_unicode == b.identity_unicode && a.has_descriptor == b.has_descriptor &&
           a.ascent == b.ascent && a.descent == b.descent && a.empty_box == b.empty_box &&
           a.embedded == b.embedded && og_of(a.program) == og_of(b.program) &&
           a.type3_name == b.type3_name && a.cid == b.cid &&
           a.identity_encoding == b.identity_encoding && a.ordering == b.ordering;
}

[[noreturn]] void fail(QPDFObjGen og, const char *what) {
    std::fprintf(stderr, "object %d %d: %s differs\n", og.getObj(), og.getGen(), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char *>(data), size);
    struct Read {
        QPDFObjGen og;
        std::optional<FontRecord> brief;
        std::optional<bool> widths[2];
    };
    std::vector<Read> read;
    // Kept open: the records hold its handles.
    std::unique_ptr<qpdf::Document> document;
    try {
        document = std::make_unique<qpdf::Document>(bytes);
        QPDF &pdf = document->pdf();
        if (pdf.isEncrypted()) return 0;
        qpdf::PlainObjects plain(pdf, *bytes);
        int checked = 0;
        for (auto &[og, entry] : pdf.getXRefTable()) {
            // The catalog reads no bytes once qpdf has warned.
            if (pdf.numWarnings() != 0 || ++checked > 300) break;
            std::optional<bridge::fonts::WidthsAt> at;
            Read r{og, bridge::fonts::brief_from_bytes(plain, og, &at), {}};
            // Where the brief reading found the widths gives what reading
            // them again does.
            if (at && bridge::fonts::widths_fraction_at(plain, *at) !=
                          bridge::fonts::widths_fraction_from_bytes(plain, og, r.brief->cid))
                fail(og, "widths where the brief found them");
            for (bool cid : {false, true})
                r.widths[cid] = bridge::fonts::widths_fraction_from_bytes(plain, og, cid);
            if (r.brief || r.widths[0] || r.widths[1]) read.push_back(std::move(r));
        }
    } catch (std::exception &) {
        return 0;
    }
    if (read.empty()) return 0;
    // A fresh reading, so that qpdf's answers owe nothing to the bytes read.
    qpdf::Document again(bytes);
    QPDF &fresh = again.pdf();
    for (const Read &r : read) {
        qpdf::Object font = fresh.getObject(r.og);
        try {
            if (r.brief && !same(*r.brief, bridge::fonts::read_brief(font)))
                fail(r.og, "brief record");
            for (bool cid : {false, true})
                if (r.widths[cid] && *r.widths[cid] != bridge::fonts::widths_fraction(font, cid))
                    fail(r.og, "widths");
        } catch (std::exception &) {
            fail(r.og, "qpdf throws");  // what the bytes read plainly, qpdf reads
        }
        if (fresh.numWarnings() != 0) fail(r.og, "qpdf warns");
    }
    return 0;
}
