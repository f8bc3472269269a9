/*
 * Lists a page's objects depth first in painting order, each form object followed by its contents,
 * every object carrying its matrix combined with those of the forms around it.
 */
#include "pdfium_bridge/draw/walk.h"

namespace pagora::bridge::draw {

Mat object_matrix(FPDF_PAGEOBJECT object) {
    FS_MATRIX fm{};
    if (!FPDFPageObj_GetMatrix(object, &fm)) return kIdentity;
    return {fm.a, fm.b, fm.c, fm.d, fm.e, fm.f};
}

namespace {

void visit(std::vector<PlacedObject> &out, FPDF_PAGEOBJECT object, FPDF_PAGEOBJECT container,
           const Mat &outer, int depth) {
    // A null object gets no entry, so positions in the result need not match engine indices.
    if (!object) return;
    PlacedObject placed{object, container, FPDFPageObj_GetType(object),
                        compose(object_matrix(object), outer)};
    out.push_back(placed);
    if (placed.type != FPDF_PAGEOBJ_FORM || depth >= kMaxFormDepth) return;
    int n = FPDFFormObj_CountObjects(object);
    for (int i = 0; i < n; ++i)
        visit(out, FPDFFormObj_GetObject(object, static_cast<unsigned long>(i)), object,
              placed.matrix, depth + 1);
}

}  // namespace

std::vector<PlacedObject> walk_page(FPDF_PAGE page) {
    std::vector<PlacedObject> out;
    int n = FPDFPage_CountObjects(page);
    // Page-level objects start at depth 0, with the identity as outer matrix and no container.
    for (int i = 0; i < n; ++i) visit(out, FPDFPage_GetObject(page, i), nullptr, kIdentity, 0);
    return out;
}

}  // namespace pagora::bridge::draw
