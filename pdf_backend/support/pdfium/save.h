// PDFium declarations (see types.h): saving.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- saving --------------------------------------------------------------------------
typedef struct FPDF_FILEWRITE_ {
    // WriteBlock gets this struct back as self, so a wrapper struct can carry the writer's state;
    // it returns nonzero on success.
    int version;  // 1
    int (*WriteBlock)(struct FPDF_FILEWRITE_ *self, const void *data, unsigned long size);
} FPDF_FILEWRITE;

// FPDF_INCREMENTAL appends changes after the file's original bytes.
enum { FPDF_INCREMENTAL = 1, FPDF_NO_INCREMENTAL = 2, FPDF_REMOVE_SECURITY = 3 };
FPDF_BOOL PAGORA_FPDF_CALL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE *file_write,
                                           FPDF_DWORD flags);

}  // extern "C"
