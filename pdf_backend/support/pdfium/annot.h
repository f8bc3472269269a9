// PDFium declarations (see types.h): annotations and the form-field reads
// made through them.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

typedef unsigned short FPDF_WCHAR;

// ---- annotations -------------------------------------------------------------------
int PAGORA_FPDF_CALL FPDFPage_GetAnnotCount(FPDF_PAGE page);
FPDF_ANNOTATION PAGORA_FPDF_CALL FPDFPage_GetAnnot(FPDF_PAGE page, int index);
void PAGORA_FPDF_CALL FPDFPage_CloseAnnot(FPDF_ANNOTATION annot);
int PAGORA_FPDF_CALL FPDFAnnot_GetSubtype(FPDF_ANNOTATION annot);
FPDF_BOOL PAGORA_FPDF_CALL FPDFAnnot_GetRect(FPDF_ANNOTATION annot, FS_RECTF *rect);
// The objects of the annotation's normal appearance.
int PAGORA_FPDF_CALL FPDFAnnot_GetObjectCount(FPDF_ANNOTATION annot);
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFAnnot_GetObject(FPDF_ANNOTATION annot, int index);
// The string accessors below write UTF-16LE with a two-byte terminator and
// answer the bytes the whole string needs, also when the buffer is too small.
FPDF_DWORD PAGORA_FPDF_CALL FPDFAnnot_GetStringValue(FPDF_ANNOTATION annot, FPDF_BYTESTRING key,
                                                     FPDF_WCHAR *buffer, FPDF_DWORD buflen);

// ---- form fields, through the form-fill environment -----------------------------------
int PAGORA_FPDF_CALL FPDFAnnot_GetFormFieldType(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot);
FPDF_DWORD PAGORA_FPDF_CALL FPDFAnnot_GetFormFieldValue(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot,
                                                        FPDF_WCHAR *buffer, FPDF_DWORD buflen);
FPDF_DWORD PAGORA_FPDF_CALL FPDFAnnot_GetFormFieldAlternateName(FPDF_FORMHANDLE form,
                                                                FPDF_ANNOTATION annot,
                                                                FPDF_WCHAR *buffer,
                                                                FPDF_DWORD buflen);
FPDF_BOOL PAGORA_FPDF_CALL FPDFAnnot_IsChecked(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot);
int PAGORA_FPDF_CALL FPDFAnnot_GetOptionCount(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot);
FPDF_DWORD PAGORA_FPDF_CALL FPDFAnnot_GetOptionLabel(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot,
                                                     int index, FPDF_WCHAR *buffer,
                                                     FPDF_DWORD buflen);
FPDF_BOOL PAGORA_FPDF_CALL FPDFAnnot_GetFontSize(FPDF_FORMHANDLE form, FPDF_ANNOTATION annot,
                                                 float *value);

}  // extern "C"
