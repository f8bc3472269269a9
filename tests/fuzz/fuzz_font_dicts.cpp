// The font-dictionary readers (widths, /FirstChar, CID widths, encodings)
// and the embedded CMap reader, over qpdf objects parsed from the bytes: a
// dictionary text is read as a font; any other bytes become the CMap stream
// of a Type0 font.
#include "form_scrub/form_scrub.h"
#include "fuzz_target.h"
#include "support/font_widths.h"

#include <qpdf/QPDF.hh>

#include <string>

using namespace pagora;
using qpdf::Object;

const fuzz::SeedKind pagora_fuzz_seed_kind = fuzz::SeedKind::FontDict;

namespace {

void read_everything(Object font) {
    form_scrub::Font record = form_scrub::read_font(font);
    for (long long code : {0LL, 1LL, 65LL, 255LL, 0x8140LL, 0xFFFFLL, -1LL}) record.width(code);
    const std::string shown("\x00\x41\x81\x40\xFF\xFF\x01", 7);
    long long code = 0;
    for (size_t at = 0; at < shown.size();) {
        size_t n = record.next_code(shown, at, code);
        if (n == 0) break;
        record.width(code);
        at += n;
    }
    qpdf::read_simple_widths(font).width(65);
    qpdf::CidWidths(qpdf::get(font, "/W")).width(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.emptyPDF();
        Object parsed = Object::newNull();
        try {
            parsed = Object::parse(&pdf, text, "fuzz input");
        } catch (const std::exception &) {}
        if (parsed.isDictionary()) {
            read_everything(parsed);
        } else {
            Object cmap = pdf.newStream(text);
            Object font = Object::parse(
                &pdf,
                "<< /Type /Font /Subtype /Type0 /BaseFont /F /DescendantFonts [<< /Subtype "
                "/CIDFontType0 /DW 500 /W [1 [100 200] 10 20 300] >>] >>");
            font.replaceKey("/Encoding", cmap);
            font.replaceKey("/ToUnicode", cmap);
            read_everything(font);
        }
    } catch (const std::exception &) {
        // qpdf refuses some objects with an exception: a clear error, no fault.
    }
    return 0;
}
