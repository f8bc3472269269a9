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
// Marked content: the marks an object is drawn under, outermost first. A
// blob value gives a string's own bytes (the string accessor reads them as
// UTF-8, losing a UTF-16 string's bytes above 0x7F); lengths are in bytes.
int PAGORA_FPDF_CALL FPDFPageObj_CountMarks(FPDF_PAGEOBJECT page_object);
FPDF_PAGEOBJECTMARK PAGORA_FPDF_CALL FPDFPageObj_GetMark(FPDF_PAGEOBJECT page_object,
                                                         unsigned long index);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObjMark_GetParamBlobValue(FPDF_PAGEOBJECTMARK mark,
                                                             FPDF_BYTESTRING key,
                                                             unsigned char *buffer,
                                                             unsigned long buflen,
                                                             unsigned long *out_buflen);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT page_object, FS_MATRIX *matrix);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetMatrix(FPDF_PAGEOBJECT page_object,
                                                 const FS_MATRIX *matrix);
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

FPDF_BOOL PAGORA_FPDF_CALL FPDFFormObj_RemoveObject(FPDF_PAGEOBJECT form_object,
                                                    FPDF_PAGEOBJECT page_object);
// 0 butt, 1 round, 2 projecting square; -1 on failure. Joins alike.
int PAGORA_FPDF_CALL FPDFPageObj_GetLineCap(FPDF_PAGEOBJECT page_object);
int PAGORA_FPDF_CALL FPDFPageObj_GetLineJoin(FPDF_PAGEOBJECT page_object);
int PAGORA_FPDF_CALL FPDFPageObj_GetDashCount(FPDF_PAGEOBJECT page_object);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetDashPhase(FPDF_PAGEOBJECT page_object, float *phase);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetDashArray(FPDF_PAGEOBJECT page_object, float *dash_array,
                                                    size_t dash_count);

// Maps the object's clip path (page space) through the matrix.
void PAGORA_FPDF_CALL FPDFPageObj_TransformClipPath(FPDF_PAGEOBJECT page_object, double a, double b,
                                                    double c, double d, double e, double f);

// ---- paths -------------------------------------------------------------------------
int PAGORA_FPDF_CALL FPDFPath_CountSegments(FPDF_PAGEOBJECT path);
FPDF_PATHSEGMENT PAGORA_FPDF_CALL FPDFPath_GetPathSegment(FPDF_PAGEOBJECT path, int index);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPathSegment_GetPoint(FPDF_PATHSEGMENT segment, float *x, float *y);
int PAGORA_FPDF_CALL FPDFPathSegment_GetType(FPDF_PATHSEGMENT segment);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPathSegment_GetClose(FPDF_PATHSEGMENT segment);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_GetDrawMode(FPDF_PAGEOBJECT path, int *fillmode,
                                                FPDF_BOOL *stroke);

// ---- clip paths ---------------------------------------------------------------------
// The object's clip path (page space), owned by the object; null without one.
FPDF_CLIPPATH PAGORA_FPDF_CALL FPDFPageObj_GetClipPath(FPDF_PAGEOBJECT page_object);
int PAGORA_FPDF_CALL FPDFClipPath_CountPaths(FPDF_CLIPPATH clip_path);
int PAGORA_FPDF_CALL FPDFClipPath_CountPathSegments(FPDF_CLIPPATH clip_path, int path_index);
FPDF_PATHSEGMENT PAGORA_FPDF_CALL FPDFClipPath_GetPathSegment(FPDF_CLIPPATH clip_path,
                                                              int path_index, int segment_index);

// ---- images ------------------------------------------------------------------------
FPDF_BOOL PAGORA_FPDF_CALL FPDFImageObj_GetImagePixelSize(FPDF_PAGEOBJECT image_object,
                                                          unsigned int *width,
                                                          unsigned int *height);
int PAGORA_FPDF_CALL FPDFImageObj_GetImageFilterCount(FPDF_PAGEOBJECT image_object);
// Bytes of the name including its NUL; the buffer is left alone when short.
FPDF_DWORD PAGORA_FPDF_CALL FPDFImageObj_GetImageFilter(FPDF_PAGEOBJECT image_object, int index,
                                                        void *buffer, FPDF_DWORD buflen);
// The decoded image without its mask or placement (Gray, BGR, BGRx or
// BGRA); a new bitmap the caller destroys, or null.
FPDF_BITMAP PAGORA_FPDF_CALL FPDFImageObj_GetBitmap(FPDF_PAGEOBJECT image_object);
// The image drawn through its matrix with its mask applied (BGRA); a new
// bitmap the caller destroys, or null.
FPDF_BITMAP PAGORA_FPDF_CALL FPDFImageObj_GetRenderedBitmap(FPDF_DOCUMENT document, FPDF_PAGE page,
                                                            FPDF_PAGEOBJECT image_object);

// ---- paths and images made by page writing ------------------------------------------
// A new path object whose first subpath starts at (x, y); it belongs to no page.
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPageObj_CreateNewPath(float x, float y);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_MoveTo(FPDF_PAGEOBJECT path, float x, float y);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_LineTo(FPDF_PAGEOBJECT path, float x, float y);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_BezierTo(FPDF_PAGEOBJECT path, float x1, float y1, float x2,
                                             float y2, float x3, float y3);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_Close(FPDF_PAGEOBJECT path);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetStrokeWidth(FPDF_PAGEOBJECT page_object, float width);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetLineJoin(FPDF_PAGEOBJECT page_object, int line_join);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetLineCap(FPDF_PAGEOBJECT page_object, int line_cap);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetDashArray(FPDF_PAGEOBJECT page_object,
                                                    const float *dash_array, size_t dash_count,
                                                    float phase);
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPageObj_NewImageObj(FPDF_DOCUMENT document);
// Takes the bitmap's pixels into the image object; `pages` may be null with `count` 0.
FPDF_BOOL PAGORA_FPDF_CALL FPDFImageObj_SetBitmap(FPDF_PAGE *pages, int count,
                                                  FPDF_PAGEOBJECT image_object, FPDF_BITMAP bitmap);

// ---- text objects made by page writing ---------------------------------------------
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPageObj_CreateTextObj(FPDF_DOCUMENT document, FPDF_FONT font,
                                                           float font_size);
// Answers true even for characters the font cannot map (it writes code 0xFF
// or glyph 0): coverage is decided before the call.
FPDF_BOOL PAGORA_FPDF_CALL FPDFText_SetText(FPDF_PAGEOBJECT text_object, FPDF_WIDESTRING text);
// Sets the object's text as `count` character codes of its font, drawn as
// they are (no mapping from characters); false for no codes.
FPDF_BOOL PAGORA_FPDF_CALL FPDFText_SetCharcodes(FPDF_PAGEOBJECT text_object,
                                                 const uint32_t *charcodes, size_t count);
// `render_mode` is the engine's FPDF_TEXT_RENDERMODE, 0 fill to 7 clip.
FPDF_BOOL PAGORA_FPDF_CALL FPDFTextObj_SetTextRenderMode(FPDF_PAGEOBJECT text, int render_mode);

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

// Loads a font program (TrueType, OpenType or bare CFF; font type 2 is
// TrueType) into the document; the caller closes the handle with
// FPDFFont_Close before the document closes. Null when refused.
FPDF_FONT PAGORA_FPDF_CALL FPDFText_LoadFont(FPDF_DOCUMENT document, const uint8_t *data,
                                             uint32_t size, int font_type, FPDF_BOOL cid);
// One of the standard 14 fonts by its name ("Helvetica"); never embedded.
FPDF_FONT PAGORA_FPDF_CALL FPDFText_LoadStandardFont(FPDF_DOCUMENT document, FPDF_BYTESTRING font);
void PAGORA_FPDF_CALL FPDFFont_Close(FPDF_FONT font);

}  // extern "C"
