// PDFium declarations (see types.h): page objects, their content generation, text objects and
// fonts.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- page objects ------------------------------------------------------------------
enum {
    FPDF_PAGEOBJ_UNKNOWN = 0,
    FPDF_PAGEOBJ_TEXT = 1,
    FPDF_PAGEOBJ_PATH = 2,
    FPDF_PAGEOBJ_IMAGE = 3,
    FPDF_PAGEOBJ_SHADING = 4,
    FPDF_PAGEOBJ_FORM = 5,
};
enum {
    FPDF_SEGMENT_UNKNOWN = -1,
    FPDF_SEGMENT_LINETO = 0,
    FPDF_SEGMENT_BEZIERTO = 1,
    FPDF_SEGMENT_MOVETO = 2
};
enum { FPDF_FILLMODE_NONE = 0, FPDF_FILLMODE_ALTERNATE = 1, FPDF_FILLMODE_WINDING = 2 };

FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPageObj_CreateNewRect(float x, float y, float w, float h);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_SetDrawMode(FPDF_PAGEOBJECT path, int fillmode,
                                                FPDF_BOOL stroke);
int PAGORA_FPDF_CALL FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPage_GetObject(FPDF_PAGE page, int index);
// Both insertions take ownership of the object even when they refuse it (a
// refused object is freed at once): the caller never touches it after the call.
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_InsertObject(FPDF_PAGE page, FPDF_PAGEOBJECT page_object);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_InsertObjectAtIndex(FPDF_PAGE page, FPDF_PAGEOBJECT page_object,
                                                        size_t index);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_RemoveObject(FPDF_PAGE page, FPDF_PAGEOBJECT page_object);
void PAGORA_FPDF_CALL FPDFPageObj_Destroy(FPDF_PAGEOBJECT page_object);
int PAGORA_FPDF_CALL FPDFPageObj_GetType(FPDF_PAGEOBJECT page_object);
int PAGORA_FPDF_CALL FPDFFormObj_CountObjects(FPDF_PAGEOBJECT form_object);
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFFormObj_GetObject(FPDF_PAGEOBJECT form_object,
                                                       unsigned long index);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT page_object, FS_MATRIX *matrix);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetMatrix(FPDF_PAGEOBJECT page_object,
                                                 const FS_MATRIX *matrix);
// The clip path an object is drawn under (owned by the object; null when
// it has none), its paths and their segments' points (page space).
FPDF_CLIPPATH PAGORA_FPDF_CALL FPDFPageObj_GetClipPath(FPDF_PAGEOBJECT page_object);
int PAGORA_FPDF_CALL FPDFClipPath_CountPaths(FPDF_CLIPPATH clip_path);
int PAGORA_FPDF_CALL FPDFClipPath_CountPathSegments(FPDF_CLIPPATH clip_path, int path_index);
FPDF_PATHSEGMENT PAGORA_FPDF_CALL FPDFClipPath_GetPathSegment(FPDF_CLIPPATH clip_path,
                                                              int path_index, int segment_index);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPathSegment_GetPoint(FPDF_PATHSEGMENT segment, float *x, float *y);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetBounds(FPDF_PAGEOBJECT page_object, float *left,
                                                 float *bottom, float *right, float *top);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetFillColor(FPDF_PAGEOBJECT page_object, unsigned int *R,
                                                    unsigned int *G, unsigned int *B,
                                                    unsigned int *A);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetFillColor(FPDF_PAGEOBJECT page_object, unsigned int R,
                                                    unsigned int G, unsigned int B, unsigned int A);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetStrokeColor(FPDF_PAGEOBJECT page_object, unsigned int *R,
                                                      unsigned int *G, unsigned int *B,
                                                      unsigned int *A);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetStrokeColor(FPDF_PAGEOBJECT page_object, unsigned int R,
                                                      unsigned int G, unsigned int B,
                                                      unsigned int A);

// ---- content generation --------------------------------------------------------
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_GenerateContent(FPDF_PAGE page);

// ---- text objects and fonts --------------------------------------------------------
FPDF_FONT PAGORA_FPDF_CALL FPDFTextObj_GetFont(FPDF_PAGEOBJECT text);
FPDF_BOOL PAGORA_FPDF_CALL FPDFTextObj_GetFontSize(FPDF_PAGEOBJECT text, float *size);
// FPDFTextObj_GetTextRenderMode is looked up at run time as well; -1 when the
// object has no mode, else the content stream's Tr value.
typedef int(PAGORA_FPDF_CALL *FPDFTextObj_GetTextRenderMode_fn)(FPDF_PAGEOBJECT text);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetStrokeWidth(FPDF_PAGEOBJECT page_object, float *width);
// FPDFFont_GetBaseFontName (run-time lookup, recent builds only): bytes of
// the name including the terminating NUL, 0 on error; the buffer is left
// alone when it is null or too small.
typedef size_t(PAGORA_FPDF_CALL *FPDFFont_GetBaseFontName_fn)(FPDF_FONT font, char *buffer,
                                                              size_t length);
// The decoded program (for a font the document does not embed: the program
// of the substitute the engine chose).
FPDF_BOOL PAGORA_FPDF_CALL FPDFFont_GetFontData(FPDF_FONT font, unsigned char *buffer,
                                                size_t buflen, size_t *out_buflen);
// 1 embedded, 0 not, -1 on failure.
int PAGORA_FPDF_CALL FPDFFont_GetIsEmbedded(FPDF_FONT font);
FPDF_BOOL PAGORA_FPDF_CALL FPDFFont_GetAscent(FPDF_FONT font, float font_size, float *ascent);
FPDF_BOOL PAGORA_FPDF_CALL FPDFFont_GetDescent(FPDF_FONT font, float font_size, float *descent);
// The weight the font descriptor's StemV implies; 0 without a descriptor
// (or with a StemV of 0), -1 on failure.
int PAGORA_FPDF_CALL FPDFFont_GetWeight(FPDF_FONT font);
// The advance of the glyph the font's encoding gives `glyph` (a Unicode
// value, not a glyph index), scaled to `font_size`.
FPDF_BOOL PAGORA_FPDF_CALL FPDFFont_GetGlyphWidth(FPDF_FONT font, uint32_t glyph, float font_size,
                                                  float *width);

}  // extern "C"
