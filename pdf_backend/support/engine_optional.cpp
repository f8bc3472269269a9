#include "support/engine_optional.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pagora::pdfium::engine_optional {

namespace {

// The engine library as loaded into this process: found through a function
// every build has, so the lookup does not depend on the library's file name.
void *engine_library() {
#if defined(_WIN32)
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&FPDFText_CountChars), &module);
    return module;
#else
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&FPDFText_CountChars), &info) || !info.dli_fname)
        return nullptr;
    // Already loaded: this only hands out a handle (never released: the
    // engine stays for the process).
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
#endif
}

void *lookup(const char *name) {
    static void *library = engine_library();
    if (!library) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

}  // namespace

FPDFText_GetMatrix_fn text_get_matrix() {
    static auto fn = reinterpret_cast<FPDFText_GetMatrix_fn>(lookup("FPDFText_GetMatrix"));
    return fn;
}

FPDFTextObj_GetTextRenderMode_fn text_render_mode() {
    static auto fn =
        reinterpret_cast<FPDFTextObj_GetTextRenderMode_fn>(lookup("FPDFTextObj_GetTextRenderMode"));
    return fn;
}

FPDFFont_GetBaseFontName_fn font_base_name() {
    static auto fn =
        reinterpret_cast<FPDFFont_GetBaseFontName_fn>(lookup("FPDFFont_GetBaseFontName"));
    return fn;
}

}  // namespace pagora::pdfium::engine_optional
