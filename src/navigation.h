// What the web view does with a navigation, where downloads are saved and
// what the file chooser offers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace marblet {

// The asset origin the page is served from.
inline constexpr std::string_view kAssetScheme = "marblet";
inline constexpr std::string_view kAssetOrigin = "marblet://localhost";

enum class NavigationChoice {
    stay,      // the page itself: exactly the asset origin, marblet://localhost/
    download,  // a link to the local server: save it, keep the page
    refuse,    // anything else would replace the page: ignore it
};

NavigationChoice classify_navigation(std::string_view uri);

// The longest name, in bytes, a download is saved under: the 255 bytes that
// file systems take, less room for the suffix the web view adds to the file
// while it is being written (".wkdownload").
inline constexpr std::size_t kMaxDownloadNameBytes = 255 - 15;

// A path in `folder` for a file the server suggested calling `suggested`
// that names nothing existing yet: "name (1).ext", "name (2).ext"... so an
// earlier download is never overwritten. The suggestion is cut to its last
// path component, and its stem is shortened (at a UTF-8 character boundary)
// so that the name never exceeds kMaxDownloadNameBytes.
std::filesystem::path unique_download_path(
    const std::filesystem::path &folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path &)> &exists);

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

// The file chooser's filter for a file input's `accept` attribute: a glob
// per file extension (".pdf" matches "*.pdf" in any letter case) and the
// MIME types ("application/pdf", "image/*") as given. Empty when the input
// accepts anything.
struct AcceptFilter {
    std::string name;                   // shown in the chooser: "*.pdf *.docx"
    std::vector<std::string> patterns;  // "*.[pP][dD][fF]"
    std::vector<std::string> mime_types;
    bool empty() const { return patterns.empty() && mime_types.empty(); }
};
AcceptFilter accept_filter(std::string_view accept);

}  // namespace marblet
