/*
 * Looks up, decompresses and serves the embedded page assets. serve_asset normalizes a request
 * path and resolves it through AssetTable::find with fallbacks. It decodes the brotli stream with
 * decode_asset and, for HTML only, replaces nonce placeholders in the body. It then adds those
 * nonces and the table's precomputed hashes to a copy of the base ContentPolicy, which text()
 * renders as the header value. The base policy is never modified, so each request starts from the
 * same directives.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace marblet {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes are kept as they stand.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the '%'; 'a%20b' becomes 'a b', while '%zz' is
        // copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Replaces every occurrence of `placeholder` with a fresh nonce and returns
// the nonces in order of occurrence.
std::vector<std::string> fill_nonces(std::string &body, std::string_view placeholder,
                                     const std::function<std::uint64_t()> &random) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = body.find(placeholder, pos)) != std::string::npos) {
        nonces.push_back(std::to_string(random()));
        body.replace(pos, placeholder.size(), nonces.back());
        // Scanning resumes after the inserted nonce, so the digits just written are never searched
        // again.
        pos += nonces.back().size();
    }
    return nonces;
}

}  // namespace

// Linear search with an exact, case-sensitive key comparison; the first matching entry wins.
const Asset *AssetTable::find(std::string_view key) const {
    for (const auto &asset : assets) {
        if (asset.key == key) return &asset;
    }
    return nullptr;
}

// The buffer is sized from the recorded decoded size. The decoder fails if the stream needs more,
// and a shorter result fails the size check, so a body is returned only at its exact expected
// length.
std::string decode_asset(const Asset &asset) {
    std::string out(asset.decoded_size, '\0');
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                reinterpret_cast<std::uint8_t *>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) {
        throw std::runtime_error("damaged embedded asset " + std::string(asset.key));
    }
    return out;
}

// For directives default-src with 'self' and img-src with 'self' and data:, the result is
// "default-src 'self'; img-src 'self' data:". An empty directive list gives an empty string.
std::string ContentPolicy::text() const {
    std::string out;
    for (const auto &[name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto &source : sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

// Suffix match on the key as stored; any other key, such as '/logo.png', is served as
// application/octet-stream.
std::string content_type_for(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".txt")) return "text/plain";
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable &table, const ContentPolicy &policy,
                                       std::string_view request_path,
                                       const std::function<std::uint64_t()> &random) {
    // Only one trailing slash and, after percent-decoding, one leading slash are dropped. '/docs/'
    // becomes 'docs' and is tried as '/docs', '/docs.html', '/docs/index.html', then
    // '/index.html'.
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // An empty path and '/' both mean the start page.
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const Asset *asset = nullptr;
    for (const std::string &key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                   std::string("/index.html")}) {
        // Because the last candidate is the start page, any unknown path is answered with it when
        // it exists.
        if ((asset = table.find(key))) break;
    }
    if (!asset) return std::nullopt;

    ServedAsset served{std::string(asset->key), decode_asset(*asset), content_type_for(asset->key),
                       std::nullopt};
    // Non-HTML assets get no policy header.
    if (!ends_with(asset->key, ".html")) return served;

    // The completed policy is a copy made per request; the caller's base policy stays untouched.
    ContentPolicy completed = policy;
    for (const auto &[kind, directive, placeholder] :
         {std::tuple{HashKind::script, "script-src", kScriptNoncePlaceholder},
          std::tuple{HashKind::style, "style-src", kStyleNoncePlaceholder}}) {
        const auto nonces = fill_nonces(served.body, placeholder, random);
        std::vector<std::string_view> hashes;
        // Table-wide hashes come before the page's own.
        for (const auto *list : {&table.global_hashes, &asset->page_hashes}) {
            for (const auto &h : *list) {
                if (h.kind == kind) hashes.push_back(h.source);
            }
        }
        // A kind with neither nonces nor hashes leaves its directive as configured.
        if (nonces.empty() && hashes.empty()) continue;

        auto it = std::find_if(completed.directives.begin(), completed.directives.end(),
                               [&](const auto &d) { return d.first == directive; });
        // A missing directive is created. It then governs that kind in place of default-src, so
        // without the 'self' added below it would block the same-origin files that default-src
        // allowed.
        if (it == completed.directives.end()) {
            completed.directives.emplace_back(directive, std::vector<std::string>{});
            it = std::prev(completed.directives.end());
        }
        auto &sources = it->second;
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
            sources.emplace_back("'self'");
        }
        // Nonces come first, in page order, then hashes. Once a directive carries a nonce or hash,
        // CSP makes browsers ignore its 'unsafe-inline', so only the listed inline elements run.
        for (const auto &n : nonces) sources.push_back("'nonce-" + n + "'");
        for (const auto h : hashes) sources.emplace_back(h);
    }
    served.content_security_policy = completed.text();
    return served;
}

}  // namespace marblet
