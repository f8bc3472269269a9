/*
 * Scans a page's HTML at build time for inline script and style elements and returns a CSP hash
 * source for each one's text. The scanner is a small hand-written tokenizer. It skips comments and
 * matches tag names case-insensitively through find_nocase. It finds the end of the opening tag
 * with tag_end, so a quoted '>' does not end it, and checks attributes with has_attribute.
 * sha256_source formats each digest as the policy expects.
 */
#include "page_hashes.h"

#include <cctype>

#include "sha256.h"

namespace marblet {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The needle must already be lowercase, since only the haystack is folded; returns npos when no
// match starts at or after from.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// End of a start tag beginning at `at` (the index just past its '>'), with
// quoted attribute values skipped; npos when unterminated.
std::size_t tag_end(std::string_view html, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            // Inside quotes only the matching quote ends the value, so <script data-x="a>b"> ends
            // after its last '>'.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Matches the name case-insensitively, but only when whitespace comes before it and, after
// optional spaces, '=' follows. So 'data-src=' does not count, being preceded by '-', and neither
// does a bare src with no value.
bool has_attribute(std::string_view tag, std::string_view name) {
    for (std::size_t at = find_nocase(tag, name, 0); at != std::string_view::npos;
         at = find_nocase(tag, name, at + 1)) {
        const bool starts = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
        std::size_t i = at + name.size();
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (starts && i < tag.size() && tag[i] == '=') return true;
    }
    return false;
}

}  // namespace

// Hashes the exact bytes given, so any change in whitespace yields a different source.
std::string sha256_source(std::string_view text) {
    const auto digest = sha256(text);
    return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

std::vector<OwnedPolicyHash> inline_element_hashes(std::string_view html) {
    std::vector<OwnedPolicyHash> hashes;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // Comments are skipped whole, so elements inside them are neither hashed nor scanned; an
        // unterminated comment ends the scan.
        if (html.substr(i, 4) == "<!--") {
            const auto end = html.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        HashKind kind;
        std::string_view name;
        // find_nocase returning exactly i means the tag name starts at this '<'.
        if (find_nocase(html, "<script", i) == i) {
            kind = HashKind::script;
            name = "script";
        } else if (find_nocase(html, "<style", i) == i) {
            kind = HashKind::style;
            name = "style";
        } else {
            ++i;
            continue;
        }
        const std::size_t after_name = i + 1 + name.size();
        // A page that ends right after the name stops the scan.
        if (after_name >= html.size()) break;
        const char next = html[after_name];
        if (!(std::isspace(static_cast<unsigned char>(next)) || next == '>' || next == '/')) {
            i = after_name;  // <scripts>, <styled>: another element
            continue;
        }
        // Searched from just after the name; an unterminated tag stops the scan and keeps the
        // hashes found so far.
        const std::size_t open_end = tag_end(html, after_name);
        if (open_end == std::string_view::npos) break;
        const std::string_view tag = html.substr(i, open_end - i);
        const std::string close = "</" + std::string(name);
        // The close is matched case-insensitively on '</script' or '</style' alone. The hashed
        // text is everything between the opening tag's '>' and that match.
        const std::size_t close_at = find_nocase(html, close, open_end);
        if (close_at == std::string_view::npos) break;

        const std::string_view placeholder =
            kind == HashKind::script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder;
        // Only scripts are checked for src; a style element is skipped only for its placeholder.
        const bool external = kind == HashKind::script && has_attribute(tag, "src");
        // The placeholder is looked for in the opening tag only, where it stands as the nonce
        // attribute.
        if (!external && tag.find(placeholder) == std::string_view::npos) {
            hashes.push_back({kind, sha256_source(html.substr(open_end, close_at - open_end))});
        }
        // Scanning continues just past the closing tag's name.
        i = close_at + close.size();
    }
    return hashes;
}

}  // namespace marblet
