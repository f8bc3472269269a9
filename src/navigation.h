// What the web view does with a navigation, and where downloads are saved.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace marblet {

// The asset origin the page is served from.
inline constexpr std::string_view kAssetScheme = "marblet";
inline constexpr std::string_view kAssetOrigin = "marblet://localhost";

enum class NavigationChoice {
    stay,      // the page itself (asset origin)
    download,  // a link to the local server: save it, keep the page
    refuse,    // anything else would replace the page: ignore it
};

NavigationChoice classify_navigation(std::string_view uri);

// A path in `folder` for a file the server suggested calling `suggested`
// that names nothing existing yet: "name (1).ext", "name (2).ext"... so an
// earlier download is never overwritten. The suggestion is cut to its last
// path component.
std::filesystem::path unique_download_path(
    const std::filesystem::path &folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path &)> &exists);

}  // namespace marblet
