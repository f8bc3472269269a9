/*
 * Sorts web-view navigations into ones to keep, save or refuse, picks download paths that clash
 * with no existing file and fit a byte limit, and turns a file input's accept list into chooser
 * globs and MIME types. The functions share no state; unique_download_path relies on utf8_prefix
 * for trimming and on the caller's `exists` test for clashes.
 */
#include "navigation.h"

#include <cctype>

namespace marblet {
namespace {

// Only `s` is lowered, so `prefix` must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

NavigationChoice classify_navigation(std::string_view uri) {
    // The asset origin and nothing that merely shares its scheme.
    if (starts_with_nocase(uri, "marblet://localhost/") || uri == "about:blank")
        return NavigationChoice::stay;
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
    // Either separator cuts: "a/b\\c.txt" becomes "c.txt", and "dir/" becomes empty and so
    // "download".
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty() || name == "." || name == "..") name = "download";

    std::string stem = name, ext;
    // A dot at position 0 does not start an extension: ".bashrc" is all stem.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // An "extension" that long is part of the name: it is what gets cut.
    if (ext.size() > kMaxDownloadNameBytes / 4) {
        stem = name;
        ext.clear();
    }
    // The name is UTF-8; a path made from a plain string would read it in
    // the system's code page on Windows.
    const auto fitted = [&](const std::string &suffix) {
        // The suffix's length is taken off first, so stem plus suffix never exceeds 240 bytes and
        // only the stem is shortened.
        const std::string text = utf8_prefix(stem, kMaxDownloadNameBytes - suffix.size()) + suffix;
        return std::filesystem::path(std::u8string(text.begin(), text.end()));
    };
    std::filesystem::path candidate = folder / fitted(ext);
    // If "report.pdf" exists, "report (1).pdf" is tried, then "report (2).pdf" and so on.
    for (int n = 1; exists(candidate); ++n) {
        candidate = folder / fitted(" (" + std::to_string(n) + ")" + ext);
    }
    return candidate;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    // With "aé" (61 C3 A9) and 2 bytes, text[2] is the continuation byte A9, so the cut backs up
    // to 1 and gives "a"; reading text[end] is in range because the text is longer than max_bytes.
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    // Back up over continuation bytes (10xxxxxx) to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

AcceptFilter accept_filter(std::string_view accept) {
    AcceptFilter filter;
    std::size_t pos = 0;
    // The `<=` also handles the empty token after a trailing comma; an empty `accept` gives one
    // empty token and an empty filter.
    while (pos <= accept.size()) {
        auto comma = accept.find(',', pos);
        if (comma == std::string_view::npos) comma = accept.size();
        std::string_view token = accept.substr(pos, comma - pos);
        pos = comma + 1;
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front())))
            token.remove_prefix(1);
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
            token.remove_suffix(1);
        // ".PDF" gives the glob "*.[pP][dD][fF]" and shows "*.pdf"; a lone "." and tokens such as
        // "pdf" with neither a dot nor a slash are ignored.
        if (token.size() > 1 && token.front() == '.') {
            std::string glob = "*.";
            std::string shown = "*.";
            for (const char ch : token.substr(1)) {
                const auto c = static_cast<unsigned char>(ch);
                if (std::isalpha(c)) {
                    glob += '[';
                    glob += static_cast<char>(std::tolower(c));
                    glob += static_cast<char>(std::toupper(c));
                    glob += ']';
                } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') {
                    glob += '\\';
                    glob += ch;
                } else {
                    glob += ch;
                }
                shown += static_cast<char>(std::tolower(c));
            }
            filter.patterns.push_back(glob);
            // Shown names are joined with spaces in the order the accept list gives them.
            filter.name += (filter.name.empty() ? "" : " ") + shown;
        } else if (token.find('/') != std::string_view::npos) {
            filter.mime_types.emplace_back(token);
            filter.name += (filter.name.empty() ? "" : " ") + std::string(token);
        }
    }
    return filter;
}

}  // namespace marblet
