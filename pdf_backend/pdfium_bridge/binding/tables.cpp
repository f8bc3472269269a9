// The module's lookup tables for text, page writing, drawings and saving.
// Each moves to the binding file of its area when that area's code lands.
#include "pdfium_bridge/binding/binding.h"
#include "pdfium_bridge/save/pipeline.h"
#include "support/pdfium/edit.h"

namespace pagora::bridge {

namespace {

// Builds a Python frozenset of ints from the arguments, so duplicates collapse; frozen(9, 10, 11,
// 12, 13) gives a five-element set that Python code can test membership against.
template <typename... T>
nb::object frozen(T... values) {
    nb::set s;
    (s.add(nb::int_(values)), ...);
    return nb::frozenset(s);
}

}  // namespace

void bind_text_tables(nb::module_ &m) {
    // Page-object kind codes as plain ints. The drawing tables below assign _PAGEOBJ_PATH again
    // from the engine's constant, so the binding that runs later decides its value.
    m.attr("_PAGEOBJ_TEXT") = 1;
    m.attr("_PAGEOBJ_PATH") = 2;
    m.attr("_PAGEOBJ_IMAGE") = 3;
    m.attr("_PAGEOBJ_FORM") = 5;
    m.attr("_HYPHEN_PLACEHOLDERS") = frozen(2, 65534, 65535);
    // The ASCII control codes 9 through 13, tab through carriage return.
    m.attr("_KEEP_CONTROL") = frozen(9, 10, 11, 12, 13);
}

void bind_writing_tables(nb::module_ &m) {
    // Per rotation: the step to the next line and the alignment shift, as
    // unit vectors, and the rotation itself.
    nb::dict line, align, rot;
    // The same vectors as kLineSteps in text_write.cpp: at 0 the next line lies one unit along +y,
    // and at 90 it lies along +x.
    line[nb::int_(0)] = nb::make_tuple(0.0, 1.0);
    line[nb::int_(90)] = nb::make_tuple(1.0, 0.0);
    line[nb::int_(180)] = nb::make_tuple(0.0, -1.0);
    line[nb::int_(270)] = nb::make_tuple(-1.0, 0.0);
    // The writing direction per rotation, the same as kWriting in text_write.cpp; at 0, text
    // advances along +x.
    align[nb::int_(0)] = nb::make_tuple(1.0, 0.0);
    align[nb::int_(90)] = nb::make_tuple(0.0, -1.0);
    align[nb::int_(180)] = nb::make_tuple(-1.0, 0.0);
    align[nb::int_(270)] = nb::make_tuple(0.0, 1.0);
    // Each tuple is (cos, sin, -sin, cos) of the angle; for 90 that is (0, 1, -1, 0).
    rot[nb::int_(0)] = nb::make_tuple(1.0, 0.0, 0.0, 1.0);
    rot[nb::int_(90)] = nb::make_tuple(0.0, 1.0, -1.0, 0.0);
    rot[nb::int_(180)] = nb::make_tuple(-1.0, 0.0, 0.0, -1.0);
    rot[nb::int_(270)] = nb::make_tuple(0.0, -1.0, 1.0, 0.0);
    m.attr("_LINE_OFFSETS") = line;
    m.attr("_ALIGN_OFFSETS") = align;
    m.attr("_ROTATION_MATRIX") = rot;
    m.attr("_MIN_LINE_FACTOR") = 1.2;
}

void bind_drawing_tables(nb::module_ &m) {
    // The engine constants are cast to int so Python receives plain integers.
    m.attr("_SEGMENT_LINETO") = int(FPDF_SEGMENT_LINETO);
    m.attr("_SEGMENT_BEZIERTO") = int(FPDF_SEGMENT_BEZIERTO);
    m.attr("_SEGMENT_MOVETO") = int(FPDF_SEGMENT_MOVETO);
    m.attr("_PAGEOBJ_PATH") = int(FPDF_PAGEOBJ_PATH);
    m.attr("_FILLMODE_NONE") = int(FPDF_FILLMODE_NONE);
    m.attr("_FILLMODE_ALTERNATE") = int(FPDF_FILLMODE_ALTERNATE);
    m.attr("_PATH_EPSILON") = 0.001;

    // Engine annotation subtypes to MuPDF's numbers and names.
    static const struct {
        // engine is the engine's subtype number and mupdf is MuPDF's number for the same type.
        // They mostly differ by one but not always: 20 Widget maps to 21, 26 RichMedia to 20, and
        // 28 Redact to 12. There is no row for 27.
        int engine, mupdf;
        const char *name;
    } kAnnots[] = {{1, 0, "Text"},
                   {2, 1, "Link"},
                   {3, 2, "FreeText"},
                   {4, 3, "Line"},
                   {5, 4, "Square"},
                   {6, 5, "Circle"},
                   {7, 6, "Polygon"},
                   {8, 7, "PolyLine"},
                   {9, 8, "Highlight"},
                   {10, 9, "Underline"},
                   {11, 10, "Squiggly"},
                   {12, 11, "StrikeOut"},
                   {13, 13, "Stamp"},
                   {14, 14, "Caret"},
                   {15, 15, "Ink"},
                   {16, 16, "Popup"},
                   {17, 17, "FileAttachment"},
                   {18, 18, "Sound"},
                   {19, 19, "Movie"},
                   {20, 21, "Widget"},
                   {21, 22, "Screen"},
                   {22, 23, "PrinterMark"},
                   {23, 24, "TrapNet"},
                   {24, 25, "Watermark"},
                   {25, 26, "3D"},
                   {26, 20, "RichMedia"},
                   {28, 12, "Redact"}};
    // Keyed by engine subtype, with (MuPDF number, name) as the value. A subtype with no row is
    // simply absent, so a Python lookup of it raises KeyError. annot_type in annotations.cpp holds
    // the same mapping.
    nb::dict annots;
    for (auto &a : kAnnots) annots[nb::int_(a.engine)] = nb::make_tuple(a.mupdf, a.name);
    m.attr("_ANNOT_TYPES") = annots;

    nb::dict fields;
    const char *names[] = {"Button",  "CheckBox", "RadioButton", "ComboBox",
                           "ListBox", "Text",     "Signature"};
    // Field types 1 through 7 map to names, matching field_type_name in annotations.cpp; other
    // numbers have no key.
    for (int i = 0; i < 7; ++i) fields[nb::int_(i + 1)] = names[i];
    m.attr("_FIELD_TYPES") = fields;

    // The same pattern as da_font's std::regex. Group 1 is the font resource name that comes
    // before a size and Tf, so "/F1 12 Tf 0 g" gives "F1".
    m.attr("_DA_FONT") = nb::module_::import_("re").attr("compile")(
        "/([^\\s/<>\\[\\]()%]+)\\s+[-+]?\\d*\\.?\\d+\\s+Tf");
}

void bind_save_tables(nb::module_ &m) {
    nb::dict keys;
    // Copies every (key, name) pair of save::kInfoKeys into a Python dict.
    for (auto &[key, name] : save::kInfoKeys) keys[key] = name;
    m.attr("_INFO_KEYS") = keys;
}

}  // namespace pagora::bridge
