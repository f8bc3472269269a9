// Declarations of the PDFium C functions this package calls, written from
// PDFium's public API reference and grouped as the engine groups its own
// headers. Only what we use is declared; grow it as needed. Types follow
// PDFium's own choices (FPDF_DWORD is `unsigned long`, 32-bit on Windows and
// 64-bit on Linux), never fixed-width stand-ins.
//
// Handles, scalar types and the records several groups share.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define PAGORA_FPDF_CALL __stdcall
#else
#define PAGORA_FPDF_CALL
#endif

extern "C" {

// ---- handle types ------------------------------------------------------------
typedef struct fpdf_document_t__ *FPDF_DOCUMENT;
typedef struct fpdf_page_t__ *FPDF_PAGE;
typedef struct fpdf_textpage_t__ *FPDF_TEXTPAGE;
typedef struct fpdf_bitmap_t__ *FPDF_BITMAP;
typedef struct fpdf_form_handle_t__ *FPDF_FORMHANDLE;
typedef struct fpdf_pageobject_t__ *FPDF_PAGEOBJECT;
typedef struct fpdf_annotation_t__ *FPDF_ANNOTATION;
typedef struct fpdf_font_t__ *FPDF_FONT;
typedef struct fpdf_clippath_t__ *FPDF_CLIPPATH;
typedef struct fpdf_pathsegment_t__ *FPDF_PATHSEGMENT;
typedef struct fpdf_pageobjectmark_t__ *FPDF_PAGEOBJECTMARK;

typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char *FPDF_BYTESTRING;
typedef const char *FPDF_STRING;
typedef const unsigned short *FPDF_WIDESTRING;

typedef struct _FS_RECTF_ {
    float left;
    float top;
    float right;
    float bottom;
} FS_RECTF;
typedef struct _FS_SIZEF_ {
    float width;
    float height;
} FS_SIZEF;
typedef struct _FS_MATRIX_ {
    float a, b, c, d, e, f;
} FS_MATRIX;

}  // extern "C"
