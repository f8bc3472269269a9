// The default window icon on Windows: the executable's own icon resource at
// the system's icon size, converted to RGBA.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "app_config.h"

namespace marblet {
namespace {

constexpr int kIconResource = 32512;

// The bitmap as 32-bit top-down rows, blue, green, red, alpha.
bool read_rows(HDC dc, HBITMAP bitmap, int width, int height, std::vector<std::uint8_t> &out) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    out.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &info, DIB_RGB_COLORS) ==
           height;
}

}  // namespace

std::optional<RgbaIcon> load_default_window_icon() {
    int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
    if (width <= 0) width = 32;
    if (height <= 0) height = 32;

    HMODULE module = GetModuleHandleW(nullptr);
    if (!module) return std::nullopt;
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               width, height, LR_DEFAULTCOLOR));
    if (!icon) return std::nullopt;

    std::optional<RgbaIcon> result;
    ICONINFO info{};
    if (GetIconInfo(icon, &info)) {
        HDC dc = GetDC(nullptr);
        std::vector<std::uint8_t> pixels, mask;
        // A monochrome icon has no colour bitmap: no icon then.
        if (info.hbmColor && read_rows(dc, info.hbmColor, width, height, pixels)) {
            bool has_alpha = false;
            for (std::size_t i = 3; i < pixels.size(); i += 4) has_alpha |= pixels[i] != 0;
            bool ok = true;
            if (!has_alpha) {
                // No alpha of its own: transparency comes from the mask.
                ok = info.hbmMask && read_rows(dc, info.hbmMask, width, height, mask);
                const std::size_t n = std::min(pixels.size(), mask.size()) / 4;
                for (std::size_t i = 0; ok && i < n; ++i)
                    pixels[4 * i + 3] = mask[4 * i] == 0 ? 255 : 0;
            }
            if (ok) {
                for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
                    std::swap(pixels[i], pixels[i + 2]);
                result = RgbaIcon{width, height, std::move(pixels)};
            }
        }
        ReleaseDC(nullptr, dc);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
    }
    DestroyIcon(icon);
    return result;
}

}  // namespace marblet
