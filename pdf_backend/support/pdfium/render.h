// PDFium declarations (see types.h): bitmaps and rendering.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- bitmaps and rendering -------------------------------------------------------
enum {
    // The pixel layout of a bitmap: Gray uses one byte per pixel, BGR three, and BGRx and BGRA
    // four each, with the fourth byte unused in BGRx.
    FPDFBitmap_Unknown = 0,
    FPDFBitmap_Gray = 1,
    FPDFBitmap_BGR = 2,
    FPDFBitmap_BGRx = 3,
    FPDFBitmap_BGRA = 4,
};
// FPDF_RenderPageBitmap flags
enum {
    // These are bits to OR together into the flags argument, so FPDF_ANNOT | FPDF_PRINTING gives
    // 0x801.
    FPDF_ANNOT = 0x01,
    FPDF_LCD_TEXT = 0x02,
    FPDF_NO_NATIVETEXT = 0x04,
    FPDF_GRAYSCALE = 0x08,
    FPDF_REVERSE_BYTE_ORDER = 0x10,
    FPDF_RENDER_LIMITEDIMAGECACHE = 0x200,
    FPDF_RENDER_FORCEHALFTONE = 0x400,
    FPDF_PRINTING = 0x800,
    FPDF_RENDER_NO_SMOOTHTEXT = 0x1000,
    FPDF_RENDER_NO_SMOOTHIMAGE = 0x2000,
    FPDF_RENDER_NO_SMOOTHPATH = 0x4000,
};

// A nonzero alpha gives a BGRA bitmap and zero gives a BGRx one; each bitmap is released with
// FPDFBitmap_Destroy.
FPDF_BITMAP PAGORA_FPDF_CALL FPDFBitmap_Create(int width, int height, int alpha);
// With a null first_scan the engine allocates the pixels; a caller's buffer must hold stride bytes
// for each of the height rows.
FPDF_BITMAP PAGORA_FPDF_CALL FPDFBitmap_CreateEx(int width, int height, int format,
                                                 void *first_scan, int stride);
void PAGORA_FPDF_CALL FPDFBitmap_Destroy(FPDF_BITMAP bitmap);
void *PAGORA_FPDF_CALL FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
// color is packed as 0xAARRGGBB, so opaque white is 0xFFFFFFFF.
FPDF_BOOL PAGORA_FPDF_CALL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width,
                                               int height, FPDF_DWORD color);
// rotate counts quarter turns, 0 to 3; form field appearances are painted separately by
// FPDF_FFLDraw, which takes the same geometry.
void PAGORA_FPDF_CALL FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                            int start_y, int size_x, int size_y, int rotate,
                                            int flags);

// Renders through any matrix, applied after the page's own /Rotate. A null
// clip paints nothing: pass the bitmap's rectangle at least.
void PAGORA_FPDF_CALL FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page,
                                                      const FS_MATRIX *matrix,
                                                      const FS_RECTF *clipping, int flags);
}  // extern "C"
