/*
 * Keeps dropped files under random one-time request paths and builds the script that hands them to
 * the page. add and take share the mutex-guarded map, so registration and serving on different
 * threads see a consistent registry. take erases an entry when it finds it, so each path serves at
 * most once. js_string escapes text for embedding in the generated script, and drop_event_script
 * uses it for every string it splices in.
 */
#include "dropped_files.h"

#include <cstdio>

namespace marblet {

std::string DroppedFileRegistry::add(DroppedFile file,
                                     const std::function<std::uint64_t()> &random) {
    // Two 64-bit random values printed as 32 hex digits, plus the terminator, fill the 33-byte
    // buffer.
    char token[33];
    std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    std::string path = std::string(kDroppedPathPrefix) + token;
    // Only the map access is locked; the random token is made before taking the lock.
    std::lock_guard guard(lock_);
    files_.emplace(path, std::move(file));
    return path;
}

std::optional<DroppedFile> DroppedFileRegistry::take(std::string_view request_path) {
    std::lock_guard guard(lock_);
    // Heterogeneous lookup through std::less<> finds the key from the string_view without building
    // a string.
    const auto it = files_.find(request_path);
    if (it == files_.end()) return std::nullopt;
    DroppedFile file = std::move(it->second);
    files_.erase(it);
    return file;
}

void DroppedFileRegistry::clear() {
    std::lock_guard guard(lock_);
    files_.clear();
}

std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line inside older JavaScript string literals.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the two continuation bytes already consumed.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Each item becomes [url, name, type, modified], with the strings escaped and the time as an
// integer; the coordinates are printed with one decimal. The generated function fetches every URL
// in order and builds File objects. It then dispatches a bubbling, cancelable drop event at the
// element under the point, or at the body when none is there.
std::string drop_event_script(double x, double y, const std::vector<DropItem> &items) {
    std::string list = "[";
    for (const auto &item : items) {
        // A comma goes before every entry but the first, since after the first entry the list
        // holds more than '['.
        if (list.size() > 1) list += ",";
        list += "[" + js_string(item.url) + "," + js_string(item.file->name) + "," +
                js_string(item.file->mime_type) + "," +
                std::to_string(item.file->last_modified_ms) + "]";
    }
    list += "]";
    char point[64];
    std::snprintf(point, sizeof point, "%.1f, %.1f", x, y);
    return "(async function (x, y, list) {\n"
           "  const target = document.elementFromPoint(x, y) || document.body;\n"
           "  const data = new DataTransfer();\n"
           "  for (const [url, name, type, modified] of list) {\n"
           "    const blob = await (await fetch(url)).blob();\n"
           "    data.items.add(new File([blob], name, { type: type, lastModified: modified }));\n"
           "  }\n"
           "  target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, composed: true,\n"
           "    clientX: x, clientY: y, dataTransfer: data }));\n"
           "})(" +
           std::string(point) + ", " + list + ");\n";
}

}  // namespace marblet
