// The page's assets, embedded brotli-compressed at build time, and how they
// are served: lookup, decoding and the content security policy of HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marblet {

// Markers in the page that each load replaces with a fresh nonce, written as
// the nonce attribute of the inline elements the page wants to allow.
inline constexpr std::string_view kScriptNoncePlaceholder = "__PAGORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PAGORA_STYLE_NONCE__";

enum class HashKind { script, style };

// A CSP hash source: "'sha256-<base64>'".
struct PolicyHash {
    HashKind kind;
    std::string_view source;
};

struct Asset {
    std::string_view key;                   // request path, beginning with "/"
    std::span<const unsigned char> brotli;  // the asset, compressed
    std::size_t decoded_size;
    std::span<const PolicyHash> page_hashes;  // hashes of this page's inline elements
};

struct AssetTable {
    std::span<const Asset> assets;
    std::span<const PolicyHash> global_hashes;  // apply to every HTML page

    const Asset *find(std::string_view key) const;
};

// The table compiled into the executable.
const AssetTable &embedded_assets();

// Decodes an asset into a fresh buffer; throws std::runtime_error when the
// stored stream is damaged.
std::string decode_asset(const Asset &asset);

// A content security policy as ordered directives with ordered sources.
struct ContentPolicy {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;

    // Names and sources joined by single spaces, "; " between directives.
    std::string text() const;
};

struct ServedAsset {
    std::string key;
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML only
};

// Serves a request path: lookup in the order path, path + ".html",
// path + "/index.html", "/index.html"; decoding; and for HTML the policy
// completed with fresh nonces (one per placeholder occurrence, the same
// numbers in the page and the header) and the table's hashes.
// nullopt only when the table holds no "/index.html".
std::optional<ServedAsset> serve_asset(const AssetTable &table, const ContentPolicy &policy,
                                       std::string_view request_path,
                                       const std::function<std::uint64_t()> &random);

// The content type served for an asset key.
std::string content_type_for(std::string_view key);

}  // namespace marblet
