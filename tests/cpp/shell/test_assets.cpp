// Serving the embedded assets: lookup, decoding, content types and the
// content security policy of HTML.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <regex>
#include <set>

#include "app_config.h"
#include "assets.h"
#include "page_hashes.h"
#include "platform.h"

using namespace marblet;

namespace {

std::vector<unsigned char> brotli(const std::string &s) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 64);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t *>(s.data()), &size, out.data());
    out.resize(size);
    return out;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// A small table built like the generated one.
struct Table {
    Files files;
    std::vector<PolicyHash> global, page;
    std::vector<std::vector<unsigned char>> packed;
    std::vector<Asset> assets;
    AssetTable table;

    Table(const Table &) = delete;
    explicit Table(Files f, std::vector<PolicyHash> g = {}, std::vector<PolicyHash> p = {})
        : files(std::move(f)), global(std::move(g)), page(std::move(p)) {
        for (const auto &[key, content] : files) packed.push_back(brotli(content));
        for (std::size_t i = 0; i < files.size(); ++i) {
            const bool html = files[i].first.ends_with(".html");
            assets.push_back(
                {files[i].first, packed[i], files[i].second.size(),
                 html ? std::span<const PolicyHash>(page) : std::span<const PolicyHash>()});
        }
        table = AssetTable{assets, global};
    }
};

const ContentPolicy kPolicy = build_app_configuration(AssetTable{}).policy;

std::uint64_t counter_random() {
    static std::uint64_t n = 1000;
    return ++n;
}

std::vector<std::string> nonces_in(const std::string &text) {
    std::vector<std::string> out;
    const std::regex re("'nonce-([0-9]+)'");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string directive(const std::string &policy, const std::string &name) {
    std::size_t at = 0;
    while (at < policy.size()) {
        const auto end = policy.find("; ", at);
        const std::string part =
            policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.rfind(name + " ", 0) == 0) return part;
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return "";
}

}  // namespace

TEST(AssetLookup, TriesPathThenHtmlThenFolderIndexThenTheRootPage) {
    const Table t(Files{{"/index.html", "root"},
                        {"/a.html", "a"},
                        {"/b/index.html", "b"},
                        {"/c", "c exact"},
                        {"/c.html", "c html"},
                        {"/d.html", "d html"},
                        {"/d/index.html", "d folder"},
                        {"/中文.txt", "zh"}});
    const struct {
        const char *request;
        const char *served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/a", "/a.html"},
        {"/a.html", "/a.html"},
        {"/a/", "/a.html"},
        {"/b", "/b/index.html"},
        {"/b/", "/b/index.html"},
        {"/c", "/c"},
        {"/d", "/d.html"},
        {"/missing", "/index.html"},
        {"/b/missing", "/index.html"},
        {"/%61", "/a.html"},
        {"/%E4%B8%AD%E6%96%87.txt", "/中文.txt"},
        {"/%zz", "/index.html"},
        {"a", "/a.html"},
        {"//a", "/index.html"},
    };
    for (const auto &c : cases) {
        const auto served = serve_asset(t.table, kPolicy, c.request, counter_random);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.served) << c.request;
    }
    EXPECT_EQ(serve_asset(t.table, kPolicy, "/c", counter_random)->body, "c exact");
}

TEST(AssetLookup, TableWithoutRootPageAnswersNothingForUnknownPaths) {
    const Table t(Files{{"/a.js", "x"}});
    EXPECT_FALSE(serve_asset(t.table, kPolicy, "/nothing", counter_random));
    EXPECT_TRUE(serve_asset(t.table, kPolicy, "/a.js", counter_random));
}

TEST(AssetServing, ContentTypesAndPolicyOnHtmlOnly) {
    const Table t(Files{{"/index.html", "<p>"},
                        {"/qrcode.min.js", "var QRCode;"},
                        {"/qrcode.LICENSE.txt", "MIT"},
                        {"/blob.bin", "?"}});
    const struct {
        const char *key;
        const char *type;
        bool policy;
    } cases[] = {{"/index.html", "text/html", true},
                 {"/qrcode.min.js", "text/javascript", false},
                 {"/qrcode.LICENSE.txt", "text/plain", false},
                 {"/blob.bin", "application/octet-stream", false}};
    for (const auto &c : cases) {
        const auto served = serve_asset(t.table, kPolicy, c.key, counter_random);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->content_type, c.type) << c.key;
        EXPECT_EQ(served->content_security_policy.has_value(), c.policy) << c.key;
    }
    EXPECT_EQ(serve_asset(t.table, kPolicy, "/qrcode.min.js", counter_random)->body, "var QRCode;");
}

TEST(AssetServing, PageWithoutNoncesOrHashesKeepsThePolicyAsConfigured) {
    const Table t(Files{{"/index.html", "<p>nothing inline</p>"}});
    const auto served = serve_asset(t.table, kPolicy, "/", counter_random);
    EXPECT_EQ(served->content_security_policy, kPolicy.text());
    EXPECT_EQ(kPolicy.text(),
              "default-src 'self' ipc:; connect-src 'self' ipc: http://127.0.0.1:8765; "
              "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: http://127.0.0.1:8765; font-src 'self' data:");
}

TEST(AssetServing, EachLoadGetsFreshNoncesMatchingPageAndHeader) {
    const std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                             "\">a{}</style><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                             "\">b{}</style><script>x()</script>";
    const Table t(Files{{"/index.html", page}, {"/qrcode.min.js", "q"}},
                  {{HashKind::script, "'sha256-GLOBAL'"}},
                  {{HashKind::script, "'sha256-PAGE1'"}, {HashKind::script, "'sha256-PAGE2'"}});
    std::set<std::string> all;
    for (int load = 0; load < 2; ++load) {
        const auto served = serve_asset(t.table, kPolicy, "/index.html", secure_random_u64);
        const std::string &csp = *served->content_security_policy;
        EXPECT_EQ(served->body.find(kStyleNoncePlaceholder), std::string::npos);

        const auto style = directive(csp, "style-src");
        const auto header_nonces = nonces_in(style);
        ASSERT_EQ(header_nonces.size(), 2u);
        EXPECT_EQ(style, "style-src 'self' 'unsafe-inline' 'nonce-" + header_nonces[0] +
                             "' 'nonce-" + header_nonces[1] + "'");
        const std::regex attr("nonce=\"([0-9]+)\"");
        std::vector<std::string> page_nonces;
        for (std::sregex_iterator it(served->body.begin(), served->body.end(), attr), end;
             it != end; ++it) {
            page_nonces.push_back((*it)[1]);
        }
        EXPECT_EQ(page_nonces, header_nonces);
        EXPECT_NE(header_nonces[0], header_nonces[1]);
        for (const auto &n : header_nonces)
            EXPECT_TRUE(all.insert(n).second) << "nonce reused: " << n;

        // Global hashes first, then the page's; 'self' is not repeated.
        EXPECT_EQ(
            directive(csp, "script-src"),
            "script-src 'self' 'unsafe-inline' 'sha256-GLOBAL' 'sha256-PAGE1' 'sha256-PAGE2'");
        EXPECT_EQ(directive(csp, "img-src"), "img-src 'self' data: blob: http://127.0.0.1:8765");
    }
}

TEST(AssetServing, SelfIsAddedWhenTheDirectiveLacksIt) {
    ContentPolicy policy{{{"default-src", {"'none'"}}, {"script-src", {"'unsafe-inline'"}}}};
    const Table t(Files{{"/index.html", "<script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                                            "\"></script>"}},
                  {}, {{HashKind::style, "'sha256-S'"}});
    const auto csp = *serve_asset(t.table, policy, "/", counter_random)->content_security_policy;
    const auto script = directive(csp, "script-src");
    EXPECT_EQ(script.rfind("script-src 'unsafe-inline' 'self' 'nonce-", 0), 0u) << csp;
    EXPECT_EQ(directive(csp, "style-src"), "style-src 'self' 'sha256-S'");  // created
    EXPECT_EQ(directive(csp, "default-src"), "default-src 'none'");
}

TEST(AssetServing, DamagedStreamIsAnError) {
    const unsigned char junk[] = {1, 2, 3, 4};
    const Asset bad{"/index.html", junk, 10, {}};
    EXPECT_THROW(decode_asset(bad), std::runtime_error);
    Table t(Files{{"/index.html", "abc"}});
    t.assets[0].decoded_size = 2;  // length disagrees with the stream
    EXPECT_THROW(decode_asset(t.assets[0]), std::runtime_error);
}

// The table the build produced: the three assets, with hashes that match
// what is served.
TEST(EmbeddedTable, HoldsThePageTheScriptAndItsLicenceWithMatchingHashes) {
    const AssetTable &table = embedded_assets();
    ASSERT_EQ(table.assets.size(), 3u);
    for (const char *key : {"/index.html", "/qrcode.min.js", "/qrcode.LICENSE.txt"}) {
        ASSERT_TRUE(table.find(key)) << key;
    }
    const std::string script = decode_asset(*table.find("/qrcode.min.js"));
    EXPECT_NE(script.find("QRCode"), std::string::npos);
    EXPECT_NE(decode_asset(*table.find("/qrcode.LICENSE.txt")).find("MIT"), std::string::npos);
    ASSERT_EQ(table.global_hashes.size(), 1u);
    EXPECT_EQ(table.global_hashes[0].source, sha256_source(script));
    EXPECT_EQ(table.global_hashes[0].source.size(), 53u);

    const Asset &page = *table.find("/index.html");
    const std::string html = decode_asset(page);
    const auto expected = inline_element_hashes(html);
    ASSERT_EQ(page.page_hashes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(page.page_hashes[i].source, expected[i].source);
    }
    const auto served =
        serve_asset(table, build_app_configuration(table).policy, "/", secure_random_u64);
    EXPECT_EQ(served->body.find("_NONCE__"), std::string::npos);
    EXPECT_NE(served->body.find("Velmora"), std::string::npos);
}
