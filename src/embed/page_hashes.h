// The policy hashes of a page's inline scripts and styles, computed when the
// page is embedded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assets.h"

namespace marblet {

struct OwnedPolicyHash {
    HashKind kind;
    std::string source;  // "'sha256-...'"

    bool operator==(const OwnedPolicyHash &) const = default;
};

// "'sha256-" + Base64(SHA-256(text)) + "'".
std::string sha256_source(std::string_view text);

// One hash per inline <script> and <style> element, in document order, over
// the element's text exactly as stored. Elements that load a file (src) or
// carry their kind's nonce placeholder (they get a nonce when served) are
// skipped, as is anything inside an HTML comment.
std::vector<OwnedPolicyHash> inline_element_hashes(std::string_view html);

}  // namespace marblet
