// PDFium declarations (see types.h): pages: loading, sizes, boxes and rotation.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- pages -----------------------------------------------------------------------
FPDF_PAGE PAGORA_FPDF_CALL FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void PAGORA_FPDF_CALL FPDF_ClosePage(FPDF_PAGE page);
// The page's size (its visible box, turned by /Rotate) without loading the
// page: false when the page tree has no page object at `page_index`.
FPDF_BOOL PAGORA_FPDF_CALL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int page_index,
                                                    FS_SIZEF *size);
float PAGORA_FPDF_CALL FPDF_GetPageWidthF(FPDF_PAGE page);
float PAGORA_FPDF_CALL FPDF_GetPageHeightF(FPDF_PAGE page);

// Own-dictionary boxes only: inherited boxes are not seen by these two.
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_GetMediaBox(FPDF_PAGE page, float *left, float *bottom,
                                                float *right, float *top);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_GetCropBox(FPDF_PAGE page, float *left, float *bottom,
                                               float *right, float *top);
void PAGORA_FPDF_CALL FPDFPage_SetCropBox(FPDF_PAGE page, float left, float bottom, float right,
                                          float top);
// The effective visible box: CropBox (inherited) intersected with MediaBox.
FPDF_BOOL PAGORA_FPDF_CALL FPDF_GetPageBoundingBox(FPDF_PAGE page, FS_RECTF *rect);
// Quarter turns, 0 to 3.
int PAGORA_FPDF_CALL FPDFPage_GetRotation(FPDF_PAGE page);
void PAGORA_FPDF_CALL FPDFPage_SetRotation(FPDF_PAGE page, int rotate);

}  // extern "C"
