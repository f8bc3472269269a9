// The default window icon on POSIX: the entry of the embedded icon file that
// fits the usual icon size, decoded to RGBA.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "app_config.h"
#include "embedded.h"

namespace marblet {
namespace {

// Both the size of the entry sought and the size the decoded picture is scaled to, so a returned
// icon is always 32 by 32.
constexpr int kIconSize = 32;

// Little-endian: bytes {0x10, 0x01} with `bytes` 2 give 0x0110, 272; `p` must have `bytes`
// readable bytes.
unsigned read_le(const unsigned char *p, int bytes) {
    unsigned v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The bytes of the icon-file entry closest to `size` (exact, else largest).
std::span<const unsigned char> pick_entry(std::span<const unsigned char> ico, int size) {
    // The header must have reserved field 0 and type 1, else no entry is returned.
    if (ico.size() < 6 || read_le(&ico[0], 2) != 0 || read_le(&ico[2], 2) != 1) return {};
    const unsigned count = read_le(&ico[4], 2);
    std::span<const unsigned char> best;
    int best_size = -1;
    for (unsigned i = 0; i < count; ++i) {
        // Each 16-byte directory entry follows the 6-byte header; a directory cut short returns
        // nothing, even if an earlier entry matched.
        const std::size_t at = 6 + 16 * std::size_t{i};
        if (at + 16 > ico.size()) return {};
        // A stored width of 0 stands for 256.
        const int width = ico[at] == 0 ? 256 : ico[at];
        const std::size_t length = read_le(&ico[at + 8], 4), offset = read_le(&ico[at + 12], 4);
        // Entries whose data lies outside the file are skipped; subtracting from the size rather
        // than adding to the offset keeps the check from overflowing.
        if (offset > ico.size() || length > ico.size() - offset) continue;
        const bool exact = width == size;
        // Once an exact match is held, only another exact one replaces it: widths 16, 48, 32 pick
        // 32; widths 16, 48 pick 48.
        if (exact || (best_size != size && width > best_size)) {
            best = ico.subspan(offset, length);
            best_size = width;
        }
    }
    return best;
}

}  // namespace

std::optional<RgbaIcon> load_default_window_icon() {
    const auto entry = pick_entry(embedded_window_icon(), kIconSize);
    // Only PNG-compressed entries are decoded; any other entry gives no icon.
    if (entry.size() < 8 || std::memcmp(entry.data(), "\x89PNG", 4) != 0) return std::nullopt;

    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    const bool written = gdk_pixbuf_loader_write(loader, entry.data(), entry.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf, so it is released with the loader rather than on its own.
    GdkPixbuf *pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<RgbaIcon> icon;
    if (pixbuf) {
        GdkPixbuf *sized =
            gdk_pixbuf_scale_simple(pixbuf, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
        // Adds an alpha channel when there is none, so every pixel is four bytes.
        GdkPixbuf *rgba = sized ? gdk_pixbuf_add_alpha(sized, FALSE, 0, 0, 0) : nullptr;
        if (rgba) {
            icon.emplace();
            icon->width = gdk_pixbuf_get_width(rgba);
            icon->height = gdk_pixbuf_get_height(rgba);
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar *pixels = gdk_pixbuf_read_pixels(rgba);
            // Copies each row without its rowstride padding, leaving width * height * 4 packed
            // bytes.
            for (int y = 0; y < icon->height; ++y) {
                icon->rgba.insert(icon->rgba.end(), pixels + y * stride,
                                  pixels + y * stride + icon->width * 4);
            }
            g_object_unref(rgba);
        }
        if (sized) g_object_unref(sized);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace marblet
