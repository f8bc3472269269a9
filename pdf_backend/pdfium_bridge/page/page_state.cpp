/*
 * Carries out the page operations declared alongside: compiling inserted objects into the content
 * stream, inserting overlay or background objects, and working out page geometry. insert_object
 * and generate_content share PageState: an insertion sets dirty and drops the cached text page,
 * and a successful compile clears dirty and objects_rewritten. The geometry helpers turn the
 * MediaBox, CropBox and /Rotate into MuPDF's rect, cropbox and matrices, and set_cropbox undoes
 * mupdf_cropbox.
 */
#include "pdfium_bridge/page/page_state.h"
#include "support/pdfium/page.h"
#include "support/pdfium/edit.h"

#include "pdfium_bridge/page/page_model.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace pagora::bridge {

namespace {

// A box is empty when right is not past left or top is not above bottom, e.g. {0, 0, 0, 792}.
bool empty_box(const Box &b) { return b[2] <= b[0] || b[3] <= b[1]; }

}  // namespace

// Writes each top-level object's own fill and stroke colour back unchanged; a colour the getter
// cannot read is left alone.
void restate_colours(FPDF_PAGE page) {
    int count = FPDFPage_CountObjects(page);
    for (int i = 0; i < count; ++i) {
        FPDF_PAGEOBJECT obj = FPDFPage_GetObject(page, i);
        if (!obj) continue;
        unsigned r, g, b, a;
        if (FPDFPageObj_GetFillColor(obj, &r, &g, &b, &a))
            FPDFPageObj_SetFillColor(obj, r, g, b, a);
        if (FPDFPageObj_GetStrokeColor(obj, &r, &g, &b, &a))
            FPDFPageObj_SetStrokeColor(obj, r, g, b, a);
    }
}

bool generate_content(FPDF_PAGE page, PageState &state) {
    // Nothing pending: no compile, and the caller learns nothing changed.
    if (!state.dirty) return false;
    // Re-stating colours marks every object changed and makes the engine
    // regenerate every stream (losing shadings, inline images and named
    // colours); only a compile that rewrites existing objects needs it.
    if (state.cmyk_colours.value_or(false) && state.objects_rewritten) restate_colours(page);
    if (!FPDFPage_GenerateContent(page))
        throw std::runtime_error("PDFium backend: FPDFPage_GenerateContent() failed on page " +
                                 std::to_string(state.number + 1) +
                                 "; the page was modified but cannot be compiled into a "
                                 "content stream.");
    // The flags and cached text page are cleared only after a successful compile; on a throw the
    // page stays dirty.
    state.dirty = false;
    state.objects_rewritten = false;
    state.text_page.reset();
    return true;
}

void insert_object(FPDF_PAGE page, PageState &state, FPDF_PAGEOBJECT object, Placement where) {
    if (where == Placement::Overlay) {
        if (!FPDFPage_InsertObject(page, object))
            throw std::runtime_error("PDFium backend: FPDFPage_InsertObject() failed.");
    } else {
        // A negative count is no index: the engine refuses it as one past the end.
        size_t index = state.background_count < 0 ? static_cast<size_t>(-1)
                                                  : static_cast<size_t>(state.background_count);
        if (!FPDFPage_InsertObjectAtIndex(page, object, index))
            throw std::runtime_error(
                "PDFium backend: FPDFPage_InsertObjectAtIndex() failed while placing a "
                "background object.");
        // Counted only once the engine has accepted the object.
        ++state.background_count;
    }
    state.dirty = true;
    state.objects_inserted = true;
    state.text_page.reset();
}

// Falls back in order: the page's own box, a non-empty inherited one, the page's bounding box,
// then a 612 by 792 point page.
Box media_raw(FPDF_PAGE page, const InheritedBox &inherited) {
    if (auto own = own_media_box(page)) return *own;
    if (auto box = inherited(); box && !empty_box(*box)) return *box;
    if (auto bb = bounding_box(page)) return *bb;
    return {0, 0, 612, 792};
}

Box crop_raw(FPDF_PAGE page, const InheritedBox &inherited) {
    auto bb = bounding_box(page);
    // An absent or empty bounding box falls back to the MediaBox.
    if (!bb || empty_box(*bb)) return media_raw(page, inherited);
    return *bb;
}

int rotation_of(FPDF_PAGE page) {
    int quarter = FPDFPage_GetRotation(page);
    // Any quarter count is folded into 0 to 3 first, so -1 gives 270 and 5 gives 90.
    return ((quarter % 4 + 4) % 4) * 90;
}

Mat rotation_matrix_of(const Box &crop, int rotation) {
    double w = crop[2] - crop[0], h = crop[3] - crop[1];
    switch (rotation) {
        case 90: return {0, 1, -1, 0, h, 0};
        case 180: return {-1, 0, 0, -1, w, h};
        case 270: return {0, -1, 1, 0, 0, w};
        default: return kIdentity;
    }
}

Mat invert(const Mat &m) {
    double det = m[0] * m[3] - m[1] * m[2];
    // A singular matrix gives all zeros instead of dividing by zero.
    if (det == 0) return {0, 0, 0, 0, 0, 0};
    double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
    // The translation is the negated offset carried through the inverted linear part.
    return {a, b, c, d, -m[4] * a - m[5] * c, -m[4] * b - m[5] * d};
}

Box page_rect(const Box &crop, int rotation) {
    double w = crop[2] - crop[0], h = crop[3] - crop[1];
    // A 612 by 792 crop at 90 or 270 gives {0, 0, 792, 612}.
    if (rotation == 90 || rotation == 270) std::swap(w, h);
    return {0.0, 0.0, w, h};
}

Box mupdf_cropbox(const Box &media, const Box &crop) {
    // With a MediaBox top of 792, the crop {0, 0, 612, 700} becomes {0, 92, 612, 792}.
    return {crop[0], media[3] - crop[3], crop[2], media[3] - crop[1]};
}

Mat transformation_matrix(const Box &crop, int rotation) {
    if (rotation == 0) return {1, 0, 0, -1, -crop[0], crop[3]};
    // Unrotated, x is shifted by the crop's left edge and y is flipped about its top; otherwise
    // there is no x shift and y is flipped about the crop height.
    return {1, 0, 0, -1, 0, crop[3] - crop[1]};
}

void set_rotation(FPDF_PAGE page, long long degrees) {
    // -90 folds to 270, giving quarter 3; a degree count that is not a multiple of 90 is
    // truncated, so 100 gives 1.
    int quarter = static_cast<int>((((degrees % 360) + 360) % 360) / 90);
    FPDFPage_SetRotation(page, quarter);
}

void set_cropbox(FPDF_PAGE page, const Box &media, const Box &rect) {
    double x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    // MuPDF's y runs down from the MediaBox top; the check then requires a non-empty rect inside
    // the MediaBox.
    double bottom = media[3] - y1, top = media[3] - y0;
    if (!(media[0] <= x0 && x0 < x1 && x1 <= media[2] && media[1] <= bottom && bottom < top &&
          top <= media[3]))
        throw std::invalid_argument("CropBox not in MediaBox");
    FPDFPage_SetCropBox(page, float(x0), float(bottom), float(x1), float(top));
}

}  // namespace pagora::bridge
