#include "navigation.h"

#include <cctype>

namespace marblet {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

NavigationChoice classify_navigation(std::string_view uri) {
    if (starts_with_nocase(uri, "marblet:") || uri == "about:blank") return NavigationChoice::stay;
    constexpr std::string_view server = "http://127.0.0.1:8765";
    if (starts_with_nocase(uri, server)) {
        const std::string_view rest = uri.substr(server.size());
        // Exactly that origin: "http://127.0.0.1:87650" or a user-info trick is not it.
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
            return NavigationChoice::download;
        }
    }
    return NavigationChoice::refuse;
}

std::filesystem::path unique_download_path(
    const std::filesystem::path &folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path &)> &exists) {
    std::string name(suggested);
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty() || name == "." || name == "..") name = "download";

    std::string stem = name, ext;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::filesystem::path candidate = folder / name;
    for (int n = 1; exists(candidate); ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    }
    return candidate;
}

}  // namespace marblet
