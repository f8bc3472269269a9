// Files the user dropped on the window, handed to the page once each.
//
// The web view no longer gives a page the files of an external drop, so the
// host takes the drop, registers each file under an unguessable one-time
// path on the asset origin and lets the page's drop zone receive a drop event
// carrying those files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marblet {

inline constexpr std::string_view kDroppedPathPrefix = "/.dropped/";

struct DroppedFile {
    std::filesystem::path path;
    std::string name;       // shown to the page (UTF-8)
    std::string mime_type;  // may be empty
    std::int64_t last_modified_ms = 0;
};

class DroppedFileRegistry {
public:
    // Registers `file` and returns the request path that serves it once.
    std::string add(DroppedFile file, const std::function<std::uint64_t()> &random);

    // The file registered under `request_path`, removed from the registry.
    // nullopt for anything else, including a path already served.
    std::optional<DroppedFile> take(std::string_view request_path);

    // Forgets files the page never fetched (a new drop replaces them).
    void clear();

private:
    std::mutex lock_;
    std::map<std::string, DroppedFile, std::less<>> files_;
};

// The script that delivers registered files to the element at (x, y) as a
// "drop" event whose dataTransfer holds them, in order.
struct DropItem {
    std::string url;  // a path returned by DroppedFileRegistry::add
    const DroppedFile *file;
};
std::string drop_event_script(double x, double y, const std::vector<DropItem> &items);

// `text` as a JavaScript string literal, safe inside any script.
std::string js_string(std::string_view text);

}  // namespace marblet
