// PDFium declarations (see types.h): the form-fill environment.
#pragma once

#include "support/pdfium/types.h"

extern "C" {

// ---- form-fill environment ---------------------------------------------------------
// Laid out exactly as the engine reads it: version first, then the callbacks of
// interface versions 1 and 2 in order. We install no callback, so every slot is
// an untyped null pointer of the same size as the engine's function pointers.
typedef struct FPDF_FORMFILLINFO_ {
    int version;
    // version 1
    void *Release;
    void *FFI_Invalidate;
    void *FFI_OutputSelectedRect;
    void *FFI_SetCursor;
    void *FFI_SetTimer;
    void *FFI_KillTimer;
    void *FFI_GetLocalTime;
    void *FFI_OnChange;
    void *FFI_GetPage;
    void *FFI_GetCurrentPage;
    void *FFI_GetRotation;
    void *FFI_ExecuteNamedAction;
    void *FFI_SetTextFieldFocus;
    void *FFI_DoURIAction;
    void *FFI_DoGoToAction;
    void *m_pJsPlatform;
    // version 2
    FPDF_BOOL xfa_disabled;
    void *FFI_DisplayCaret;
    void *FFI_GetCurrentPageIndex;
    void *FFI_SetCurrentPage;
    void *FFI_GotoURL;
    void *FFI_GetPageViewRect;
    void *FFI_PageEvent;
    void *FFI_PopupMenu;
    void *FFI_OpenFile;
    void *FFI_EmailTo;
    void *FFI_UploadTo;
    void *FFI_GetPlatform;
    void *FFI_GetLanguage;
    void *FFI_DownloadFromURL;
    void *FFI_PostRequestURL;
    void *FFI_PutRequestURL;
    void *FFI_OnFocusChange;
    void *FFI_DoURIActionWithKeyboardModifier;
} FPDF_FORMFILLINFO;

enum {
    FORMTYPE_NONE = 0,
    FORMTYPE_ACRO_FORM = 1,
    FORMTYPE_XFA_FULL = 2,
    FORMTYPE_XFA_FOREGROUND = 3
};
int PAGORA_FPDF_CALL FPDF_GetFormType(FPDF_DOCUMENT document);
FPDF_FORMHANDLE PAGORA_FPDF_CALL FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                 FPDF_FORMFILLINFO *form_info);
void PAGORA_FPDF_CALL FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE handle);
void PAGORA_FPDF_CALL FORM_OnAfterLoadPage(FPDF_PAGE page, FPDF_FORMHANDLE handle);
void PAGORA_FPDF_CALL FORM_OnBeforeClosePage(FPDF_PAGE page, FPDF_FORMHANDLE handle);
void PAGORA_FPDF_CALL FPDF_FFLDraw(FPDF_FORMHANDLE handle, FPDF_BITMAP bitmap, FPDF_PAGE page,
                                   int start_x, int start_y, int size_x, int size_y, int rotate,
                                   int flags);

}  // extern "C"
