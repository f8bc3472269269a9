// PDFium declarations (see types.h): text pages.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- text pages ------------------------------------------------------------------
FPDF_TEXTPAGE PAGORA_FPDF_CALL FPDFText_LoadPage(FPDF_PAGE page);
void PAGORA_FPDF_CALL FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
int PAGORA_FPDF_CALL FPDFText_CountChars(FPDF_TEXTPAGE text_page);
// One UTF-16 code unit per index; 0 when the index has none.
unsigned int PAGORA_FPDF_CALL FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index);
// 1 when the engine found no Unicode mapping for the glyph, 0 when it did,
// -1 on failure.
int PAGORA_FPDF_CALL FPDFText_HasUnicodeMapError(FPDF_TEXTPAGE text_page, int index);
// 1 when the engine synthesised the character (a space, a line break).
int PAGORA_FPDF_CALL FPDFText_IsGenerated(FPDF_TEXTPAGE text_page, int index);
// The text object that draws the character; null for generated characters.
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFText_GetTextObject(FPDF_TEXTPAGE text_page, int index);
FPDF_BOOL PAGORA_FPDF_CALL FPDFText_GetFillColor(FPDF_TEXTPAGE text_page, int index,
                                                 unsigned int *R, unsigned int *G, unsigned int *B,
                                                 unsigned int *A);
// Note the order: left, right, bottom, top.
FPDF_BOOL PAGORA_FPDF_CALL FPDFText_GetCharBox(FPDF_TEXTPAGE text_page, int index, double *left,
                                               double *right, double *bottom, double *top);
// The advance-based box (font ascent/descent, glyph advance).
FPDF_BOOL PAGORA_FPDF_CALL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE text_page, int index,
                                                    FS_RECTF *rect);
FPDF_BOOL PAGORA_FPDF_CALL FPDFText_GetCharOrigin(FPDF_TEXTPAGE text_page, int index, double *x,
                                                  double *y);
// FPDFText_GetMatrix is looked up at run time (see text_engine.h): older
// builds lack it.
typedef FPDF_BOOL(PAGORA_FPDF_CALL *FPDFText_GetMatrix_fn)(FPDF_TEXTPAGE text_page, int index,
                                                           FS_MATRIX *matrix);

}  // extern "C"
