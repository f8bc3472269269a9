// Declarations of the PDFium C functions this package calls, written from
// PDFium's public API reference. Only what we use is declared; grow it as
// needed. Types follow PDFium's own choices (FPDF_DWORD is `unsigned long`,
// 32-bit on Windows and 64-bit on Linux), never fixed-width stand-ins.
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

typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char *FPDF_BYTESTRING;
typedef const char *FPDF_STRING;
typedef const unsigned short *FPDF_WIDESTRING;

// ---- library -------------------------------------------------------------------
typedef struct FPDF_LIBRARY_CONFIG_ {
    int version;                    // 2 or later
    const char **m_pUserFontPaths;  // null-terminated list, or null for defaults
    void *m_pIsolate;               // V8 only
    unsigned int m_v8EmbedderSlot;  // V8 only
    void *m_pPlatform;              // version 3: V8 platform
    int m_RendererType;             // version 4: 0 = AGG
} FPDF_LIBRARY_CONFIG;

void PAGORA_FPDF_CALL FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG *config);
void PAGORA_FPDF_CALL FPDF_DestroyLibrary();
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
    unsigned long m_FileLen;
    int (*m_GetBlock)(void *param, unsigned long position, unsigned char *buf,
                      unsigned long size);
    void *m_Param;
} FPDF_FILEACCESS;

FPDF_DOCUMENT PAGORA_FPDF_CALL FPDF_LoadMemDocument64(const void *data_buf, size_t size,
                                                      FPDF_BYTESTRING password);
FPDF_DOCUMENT PAGORA_FPDF_CALL FPDF_LoadCustomDocument(FPDF_FILEACCESS *file_access,
                                                       FPDF_BYTESTRING password);
FPDF_DOCUMENT PAGORA_FPDF_CALL FPDF_CreateNewDocument();
void PAGORA_FPDF_CALL FPDF_CloseDocument(FPDF_DOCUMENT document);
int PAGORA_FPDF_CALL FPDF_GetPageCount(FPDF_DOCUMENT document);

// ---- pages -----------------------------------------------------------------------
FPDF_PAGE PAGORA_FPDF_CALL FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void PAGORA_FPDF_CALL FPDF_ClosePage(FPDF_PAGE page);
float PAGORA_FPDF_CALL FPDF_GetPageWidthF(FPDF_PAGE page);
float PAGORA_FPDF_CALL FPDF_GetPageHeightF(FPDF_PAGE page);

typedef struct _FS_RECTF_ {
    float left;
    float top;
    float right;
    float bottom;
} FS_RECTF;
typedef struct _FS_MATRIX_ {
    float a, b, c, d, e, f;
} FS_MATRIX;

FPDF_PAGE PAGORA_FPDF_CALL FPDFPage_New(FPDF_DOCUMENT document, int page_index, double width,
                                        double height);
void PAGORA_FPDF_CALL FPDFPage_Delete(FPDF_DOCUMENT document, int page_index);
FPDF_BOOL PAGORA_FPDF_CALL FPDF_ImportPagesByIndex(FPDF_DOCUMENT dest, FPDF_DOCUMENT src,
                                                   const int *page_indices,
                                                   unsigned long length, int index);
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
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_GenerateContent(FPDF_PAGE page);

unsigned long PAGORA_FPDF_CALL FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag,
                                                void *buffer, unsigned long buflen);
unsigned long PAGORA_FPDF_CALL FPDF_GetPageLabel(FPDF_DOCUMENT document, int page_index,
                                                 void *buffer, unsigned long length);
FPDF_BOOL PAGORA_FPDF_CALL FPDF_GetFileVersion(FPDF_DOCUMENT doc, int *file_version);

// ---- page objects ------------------------------------------------------------------
enum {
    FPDF_PAGEOBJ_UNKNOWN = 0,
    FPDF_PAGEOBJ_TEXT = 1,
    FPDF_PAGEOBJ_PATH = 2,
    FPDF_PAGEOBJ_IMAGE = 3,
    FPDF_PAGEOBJ_SHADING = 4,
    FPDF_PAGEOBJ_FORM = 5,
};
enum { FPDF_SEGMENT_UNKNOWN = -1, FPDF_SEGMENT_LINETO = 0, FPDF_SEGMENT_BEZIERTO = 1,
       FPDF_SEGMENT_MOVETO = 2 };
enum { FPDF_FILLMODE_NONE = 0, FPDF_FILLMODE_ALTERNATE = 1, FPDF_FILLMODE_WINDING = 2 };

FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPageObj_CreateNewRect(float x, float y, float w, float h);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPath_SetDrawMode(FPDF_PAGEOBJECT path, int fillmode,
                                                FPDF_BOOL stroke);
int PAGORA_FPDF_CALL FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_PAGEOBJECT PAGORA_FPDF_CALL FPDFPage_GetObject(FPDF_PAGE page, int index);
// Both insertions take ownership of the object even when they refuse it (a
// refused object is freed at once): the caller never touches it after the call.
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_InsertObject(FPDF_PAGE page, FPDF_PAGEOBJECT page_object);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPage_InsertObjectAtIndex(FPDF_PAGE page,
                                                        FPDF_PAGEOBJECT page_object,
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
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetBounds(FPDF_PAGEOBJECT page_object, float *left,
                                                 float *bottom, float *right, float *top);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetFillColor(FPDF_PAGEOBJECT page_object, unsigned int *R,
                                                    unsigned int *G, unsigned int *B,
                                                    unsigned int *A);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetFillColor(FPDF_PAGEOBJECT page_object, unsigned int R,
                                                    unsigned int G, unsigned int B,
                                                    unsigned int A);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_GetStrokeColor(FPDF_PAGEOBJECT page_object,
                                                      unsigned int *R, unsigned int *G,
                                                      unsigned int *B, unsigned int *A);
FPDF_BOOL PAGORA_FPDF_CALL FPDFPageObj_SetStrokeColor(FPDF_PAGEOBJECT page_object,
                                                      unsigned int R, unsigned int G,
                                                      unsigned int B, unsigned int A);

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
                                                 unsigned int *R, unsigned int *G,
                                                 unsigned int *B, unsigned int *A);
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

// ---- bitmaps and rendering -------------------------------------------------------
enum {
    FPDFBitmap_Unknown = 0,
    FPDFBitmap_Gray = 1,
    FPDFBitmap_BGR = 2,
    FPDFBitmap_BGRx = 3,
    FPDFBitmap_BGRA = 4,
};
// FPDF_RenderPageBitmap flags
enum {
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

FPDF_BITMAP PAGORA_FPDF_CALL FPDFBitmap_Create(int width, int height, int alpha);
FPDF_BITMAP PAGORA_FPDF_CALL FPDFBitmap_CreateEx(int width, int height, int format,
                                                 void *first_scan, int stride);
void PAGORA_FPDF_CALL FPDFBitmap_Destroy(FPDF_BITMAP bitmap);
void *PAGORA_FPDF_CALL FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
int PAGORA_FPDF_CALL FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
FPDF_BOOL PAGORA_FPDF_CALL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top,
                                               int width, int height, FPDF_DWORD color);
void PAGORA_FPDF_CALL FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                            int start_y, int size_x, int size_y, int rotate,
                                            int flags);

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

enum { FORMTYPE_NONE = 0, FORMTYPE_ACRO_FORM = 1, FORMTYPE_XFA_FULL = 2,
       FORMTYPE_XFA_FOREGROUND = 3 };
int PAGORA_FPDF_CALL FPDF_GetFormType(FPDF_DOCUMENT document);
FPDF_FORMHANDLE PAGORA_FPDF_CALL FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                 FPDF_FORMFILLINFO *form_info);
void PAGORA_FPDF_CALL FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE handle);
void PAGORA_FPDF_CALL FORM_OnAfterLoadPage(FPDF_PAGE page, FPDF_FORMHANDLE handle);
void PAGORA_FPDF_CALL FORM_OnBeforeClosePage(FPDF_PAGE page, FPDF_FORMHANDLE handle);
void PAGORA_FPDF_CALL FPDF_FFLDraw(FPDF_FORMHANDLE handle, FPDF_BITMAP bitmap, FPDF_PAGE page,
                                   int start_x, int start_y, int size_x, int size_y,
                                   int rotate, int flags);

// ---- saving --------------------------------------------------------------------------
typedef struct FPDF_FILEWRITE_ {
    int version;  // 1
    int (*WriteBlock)(struct FPDF_FILEWRITE_ *self, const void *data, unsigned long size);
} FPDF_FILEWRITE;

enum { FPDF_INCREMENTAL = 1, FPDF_NO_INCREMENTAL = 2, FPDF_REMOVE_SECURITY = 3 };
FPDF_BOOL PAGORA_FPDF_CALL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE *file_write,
                                           FPDF_DWORD flags);

}  // extern "C"
