/*
 * Reads a page's annotations and form fields through the engine and turns them into plain records.
 * Subtypes are mapped to MuPDF's numbers and names, and rectangles are moved into the page frame,
 * with x measured from frame[0] and y measured down from frame[1]. Engine strings arrive as UTF-16
 * and are decoded to UTF-8 by read_wide, which uses the engine's two-call protocol: first ask for
 * the size, then fill a buffer. Each loop opens one annotation by index, and OpenAnnot closes it
 * when that iteration ends, even if a later step throws.
 */
#include "pdfium_bridge/draw/annotations.h"

#include <algorithm>
#include <regex>

namespace pagora::bridge::draw {

namespace {

// The engine subtype number for widgets, the same as "Widget" in annot_type's table.
constexpr int kWidgetSubtype = 20;

// Closes its annotation when the step that opened it ends, also on failure.
struct OpenAnnot {
    // May be null, in which case the destructor closes nothing. Copying is deleted so each handle
    // is closed only once.
    FPDF_ANNOTATION handle;
    explicit OpenAnnot(FPDF_ANNOTATION h) : handle(h) {}
    ~OpenAnnot() {
        if (handle) FPDFPage_CloseAnnot(handle);
    }
    OpenAnnot(const OpenAnnot &) = delete;
    OpenAnnot &operator=(const OpenAnnot &) = delete;
};

// Standard UTF-8 encoding in one to four bytes. For example, U+00E9 gives 0xC0|3 = C3, then
// 0x80|0x29 = A9.
void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Gives no rectangle when the engine cannot read one. With frame (0, 792), a rect with left 72,
// bottom 700, right 172 and top 720 becomes (72, 72, 172, 92).
std::optional<std::array<double, 4>> annot_rect(FPDF_ANNOTATION annot, const Frame &frame) {
    FS_RECTF r{};
    if (!FPDFAnnot_GetRect(annot, &r)) return std::nullopt;
    // A /Rect written with its corners swapped is the same rectangle.
    double left = std::min(r.left, r.right), right = std::max(r.left, r.right);
    double bottom = std::min(r.bottom, r.top), top = std::max(r.bottom, r.top);
    return std::array<double, 4>{left - frame[0], frame[1] - top, right - frame[0],
                                 frame[1] - bottom};
}

}  // namespace

// Subtypes 1 to 26 come from the tables and 28 is Redact. Any other subtype, including 27 and 0,
// yields subtype - 1 and the name "Unknown<n>", so 0 gives (-1, "Unknown0").
std::pair<int, std::string> annot_type(int subtype) {
    static const char *const kNames[] = {
        nullptr,   "Text",        "Link",      "FreeText",       "Line",     "Square",    "Circle",
        "Polygon", "PolyLine",    "Highlight", "Underline",      "Squiggly", "StrikeOut", "Stamp",
        "Caret",   "Ink",         "Popup",     "FileAttachment", "Sound",    "Movie",     "Widget",
        "Screen",  "PrinterMark", "TrapNet",   "Watermark",      "3D",       "RichMedia"};
    static const int kNumbers[] = {0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                   14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 20};
    // Index 0 of both tables is a placeholder; only 1 to 26 index them.
    if (subtype >= 1 && subtype <= 26) return {kNumbers[subtype], kNames[subtype]};
    if (subtype == 28) return {12, "Redact"};
    return {subtype - 1, "Unknown" + std::to_string(subtype)};
}

// Any number outside 1 to 7 gives the empty string.
std::string field_type_name(int type) {
    static const char *const kNames[] = {"",         "Button",  "CheckBox", "RadioButton",
                                         "ComboBox", "ListBox", "Text",     "Signature"};
    return type >= 1 && type <= 7 ? kNames[type] : "";
}

// Lists every annotation the engine will open, in index order. When the rect cannot be read, it
// stays value-initialized.
std::vector<AnnotRecord> page_annotations(FPDF_PAGE page, const Frame &frame) {
    std::vector<AnnotRecord> out;
    int count = FPDFPage_GetAnnotCount(page);
    for (int i = 0; i < count; ++i) {
        OpenAnnot annot(FPDFPage_GetAnnot(page, i));
        if (!annot.handle) continue;
        auto [number, name] = annot_type(FPDFAnnot_GetSubtype(annot.handle));
        AnnotRecord record{number, name, {}};
        if (auto r = annot_rect(annot.handle, frame)) record.rect = *r;
        out.push_back(std::move(record));
    }
    return out;
}

// Returns as soon as the first widget is found.
bool has_widgets(FPDF_PAGE page) {
    int count = FPDFPage_GetAnnotCount(page);
    for (int i = 0; i < count; ++i) {
        OpenAnnot annot(FPDFPage_GetAnnot(page, i));
        if (annot.handle && FPDFAnnot_GetSubtype(annot.handle) == kWidgetSubtype) return true;
    }
    return false;
}

// The accessor reports a byte count that includes a two-byte terminator, so 2 or less means empty.
// With got = 8, three units are decoded. A valid surrogate pair is joined, so D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = U+1F600. A lone surrogate becomes U+FFFD.
std::string read_wide(const std::function<FPDF_DWORD(FPDF_WCHAR *, FPDF_DWORD)> &accessor) {
    FPDF_DWORD n = accessor(nullptr, 0);
    if (n <= 2) return "";
    std::vector<FPDF_WCHAR> buffer(n / 2 + 1, 0);
    FPDF_DWORD got = accessor(buffer.data(), n);
    if (got < 2) return "";
    size_t units = std::min<size_t>((got - 2) / 2, buffer.size());
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        char32_t c = buffer[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && buffer[i + 1] >= 0xDC00 &&
            buffer[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (buffer[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Returns the first match, so "/F1 12 Tf 0 g" gives "F1" and "/Helv 0 Tf" gives "Helv". If nothing
// matches, it returns the empty string.
std::string da_font(const std::string &da) {
    static const std::regex kFont(R"(/([^\s/<>\[\]()%]+)\s+[-+]?\d*\.?\d+\s+Tf)");
    std::smatch m;
    if (std::regex_search(da, m, kFont)) return m[1].str();
    return "";
}

std::vector<FieldRecord> page_fields(FPDF_PAGE page, FPDF_FORMHANDLE form, const Frame &frame) {
    std::vector<FieldRecord> out;
    int count = FPDFPage_GetAnnotCount(page);
    for (int i = 0; i < count; ++i) {
        OpenAnnot annot(FPDFPage_GetAnnot(page, i));
        FPDF_ANNOTATION h = annot.handle;
        if (!h) continue;
        int type = FPDFAnnot_GetFormFieldType(form, h);
        // Annotations that are not form fields report 0 or a negative value and are skipped.
        if (type <= 0) continue;
        FieldRecord f;
        f.type = field_type_name(type);
        if (f.type == "CheckBox" || f.type == "RadioButton") {
            f.value = read_wide([h](FPDF_WCHAR *b, FPDF_DWORD n) {
                return FPDFAnnot_GetStringValue(h, "V", b, n);
            });
            // A check box or radio button with no /V string falls back to the checked state, "Yes"
            // or "Off".
            if (f.value.empty()) f.value = FPDFAnnot_IsChecked(form, h) ? "Yes" : "Off";
        } else {
            f.value = read_wide([form, h](FPDF_WCHAR *b, FPDF_DWORD n) {
                return FPDFAnnot_GetFormFieldValue(form, h, b, n);
            });
        }
        // Here the rectangle stays optional, unlike in page_annotations.
        f.rect = annot_rect(h, frame);
        float size = 0;
        // font_size is set only when the engine reports a size.
        if (FPDFAnnot_GetFontSize(form, h, &size)) f.font_size = size;
        if (f.type == "ComboBox" || f.type == "ListBox") {
            // A negative option count runs no iterations.
            int options = FPDFAnnot_GetOptionCount(form, h);
            for (int k = 0; k < options; ++k)
                f.choices.push_back(read_wide([form, h, k](FPDF_WCHAR *b, FPDF_DWORD n) {
                    return FPDFAnnot_GetOptionLabel(form, h, k, b, n);
                }));
        }
        f.label = read_wide([form, h](FPDF_WCHAR *b, FPDF_DWORD n) {
            return FPDFAnnot_GetFormFieldAlternateName(form, h, b, n);
        });
        // The font name is parsed from the field's /DA string.
        f.font = da_font(read_wide(
            [h](FPDF_WCHAR *b, FPDF_DWORD n) { return FPDFAnnot_GetStringValue(h, "DA", b, n); }));
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace pagora::bridge::draw
