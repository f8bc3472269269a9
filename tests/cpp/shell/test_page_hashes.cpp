// Policy hashes of inline elements, computed when the page is embedded.
#include <gtest/gtest.h>

#include "page_hashes.h"
#include "sha256.h"

using namespace marblet;

// Each expected value is a quoted source expression: the Base64 digest after a sha256- prefix,
// inside single quotes.
TEST(Sha256, KnownDigests) {
    // Digests from the FIPS 180-2 examples, Base64-encoded.
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_EQ(sha256_source("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "'sha256-JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE='");
    // The million-byte input makes the hash run over many 64-byte blocks rather than one or two.
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha256_source(million), "'sha256-zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA='");
}

// Lengths 1 to 3 cover every remainder of a division by three: one leftover byte gives two "=",
// two give one, three give none; four bytes are one full group plus one leftover byte.
TEST(Base64, Padding) {
    const auto *b = reinterpret_cast<const std::uint8_t *>("abcd");
    EXPECT_EQ(base64(b, 1), "YQ==");
    EXPECT_EQ(base64(b, 2), "YWI=");
    EXPECT_EQ(base64(b, 3), "YWJj");
    EXPECT_EQ(base64(b, 4), "YWJjZA==");
}

// Tags match in any case, and a ">" inside a quoted attribute does not end the tag. Elements with
// src or a nonce are left out, as are commented-out ones and "<scripts>". Body text is hashed byte
// for byte, newlines included.
TEST(InlineHashes, OnePerInlineElementInDocumentOrder) {
    const std::string page =
        "<!doctype html><head>"
        "<style nonce=\"__PAGORA_STYLE_NONCE__\">body{}</style>"  // gets a nonce
        "<script>\nfirst()\n</script>"
        "<SCRIPT type=\"text/javascript\" data-x='a>b'>second()</SCRIPT>"
        "<script src=\"/qrcode.min.js\"></script>"  // loads a file
        "<!-- <script>commented()</script> -->"
        "<style>p{}</style>"  // no nonce: hashed
        "<scripts>not an element</scripts>"
        "<script nonce=\"__PAGORA_SCRIPT_NONCE__\">nonced()</script>"
        "</head><body><script>third()</script></body>";
    const auto hashes = inline_element_hashes(page);
    const std::vector<OwnedPolicyHash> expected = {
        {HashKind::script, sha256_source("\nfirst()\n")},
        {HashKind::script, sha256_source("second()")},
        {HashKind::style, sha256_source("p{}")},
        {HashKind::script, sha256_source("third()")},
    };
    EXPECT_EQ(hashes, expected);
}

// A missing closing tag, or a tag with no ">", ends the scan and keeps what was found so far; an
// open comment after a complete element keeps that element's hash.
TEST(InlineHashes, UnterminatedElementsStopTheScan) {
    EXPECT_TRUE(inline_element_hashes("<script>never closed").empty());
    EXPECT_TRUE(inline_element_hashes("<script").empty());
    EXPECT_EQ(inline_element_hashes("<script>a</script><!-- open").size(), 1u);
}
