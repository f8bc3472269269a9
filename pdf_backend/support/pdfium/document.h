// PDFium declarations (see types.h): the library, documents, their metadata and page-tree edits.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- library -------------------------------------------------------------------
typedef struct FPDF_LIBRARY_CONFIG_ {
    // Selects which later fields the engine reads: m_pPlatform from version 3 and m_RendererType
    // from version 4.
    int version;                    // 2 or later
    const char **m_pUserFontPaths;  // null-terminated list, or null for defaults
    void *m_pIsolate;               // V8 only
    unsigned int m_v8EmbedderSlot;  // V8 only
    void *m_pPlatform;              // version 3: V8 platform
    int m_RendererType;             // version 4: 0 = AGG
} FPDF_LIBRARY_CONFIG;

// Must run before any other engine call. FPDF_DestroyLibrary is its counterpart at shutdown.
void PAGORA_FPDF_CALL FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG *config);
void PAGORA_FPDF_CALL FPDF_DestroyLibrary();
// Tells why the last document load failed, as one of the codes below. It has meaning after a load
// answers null.
unsigned long PAGORA_FPDF_CALL FPDF_GetLastError();

// FPDF_GetLastError() codes
enum {
    FPDF_ERR_SUCCESS = 0,
    FPDF_ERR_UNKNOWN = 1,
    FPDF_ERR_FILE = 2,
    FPDF_ERR_FORMAT = 3,
    FPDF_ERR_PASSWORD = 4,
    FPDF_ERR_SECURITY = 5,
    FPDF_ERR_PAGE = 6,
};

// ---- documents -----------------------------------------------------------------
typedef struct {
    // Total length of the data. m_GetBlock is asked for ranges inside it and answers nonzero on
    // success; m_Param is handed back to it unchanged.
    unsigned long m_FileLen;
    int (*m_GetBlock)(void *param, unsigned long position, unsigned char *buf, unsigned long size);
    void *m_Param;
} FPDF_FILEACCESS;

// The buffer must stay valid until the document is closed.
FPDF_DOCUMENT PAGORA_FPDF_CALL FPDF_LoadMemDocument64(const void *data_buf, size_t size,
                                                      FPDF_BYTESTRING password);
// The FPDF_FILEACCESS and the data it reads must likewise outlive the document.
FPDF_DOCUMENT PAGORA_FPDF_CALL FPDF_LoadCustomDocument(FPDF_FILEACCESS *file_access,
                                                       FPDF_BYTESTRING password);
FPDF_DOCUMENT PAGORA_FPDF_CALL FPDF_CreateNewDocument();
void PAGORA_FPDF_CALL FPDF_CloseDocument(FPDF_DOCUMENT document);
int PAGORA_FPDF_CALL FPDF_GetPageCount(FPDF_DOCUMENT document);

// ---- page-tree edits and metadata --------------------------------------------
FPDF_PAGE PAGORA_FPDF_CALL FPDFPage_New(FPDF_DOCUMENT document, int page_index, double width,
                                        double height);
void PAGORA_FPDF_CALL FPDFPage_Delete(FPDF_DOCUMENT document, int page_index);
// Copies the listed pages of src into dest, inserting them before position index.
FPDF_BOOL PAGORA_FPDF_CALL FPDF_ImportPagesByIndex(FPDF_DOCUMENT dest, FPDF_DOCUMENT src,
                                                   const int *page_indices, unsigned long length,
                                                   int index);

// Writes UTF-16LE and answers the bytes the whole value needs. The buffer is written only when
// buflen is large enough, so a first call with a null buffer asks for the size.
unsigned long PAGORA_FPDF_CALL FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag,
                                                void *buffer, unsigned long buflen);
// Same convention as FPDF_GetMetaText: UTF-16LE, with the needed size answered.
unsigned long PAGORA_FPDF_CALL FPDF_GetPageLabel(FPDF_DOCUMENT document, int page_index,
                                                 void *buffer, unsigned long length);
// Gives the header version as an integer, such as 17 for PDF 1.7. False when the engine cannot
// tell.
FPDF_BOOL PAGORA_FPDF_CALL FPDF_GetFileVersion(FPDF_DOCUMENT doc, int *file_version);

}  // extern "C"
