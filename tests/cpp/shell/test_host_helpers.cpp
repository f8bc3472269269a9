// Host-side helpers: where navigations go, download names, dropped files.
#include <gtest/gtest.h>

#include <set>

#include "dropped_files.h"
#include "navigation.h"

using namespace marblet;

TEST(Navigation, PageStaysServerLinksDownloadEverythingElseIsRefused) {
    const struct {
        const char *uri;
        NavigationChoice choice;
    } cases[] = {
        {"marblet://localhost/index.html", NavigationChoice::stay},
        {"marblet://localhost/", NavigationChoice::stay},
        {"about:blank", NavigationChoice::stay},
        // Only the asset origin itself: another host of the scheme is not the page.
        {"marblet://evil/index.html", NavigationChoice::refuse},
        {"marblet://localhost.evil/", NavigationChoice::refuse},
        {"marblet://localhost:1/", NavigationChoice::refuse},
        {"marblet://user@localhost/", NavigationChoice::refuse},
        {"marblet:localhost/", NavigationChoice::refuse},
        {"marblet://localhost", NavigationChoice::refuse},
        {"http://127.0.0.1:8765/api/local/download/j1/target", NavigationChoice::download},
        {"HTTP://127.0.0.1:8765/api/local/download/j1/bilingual", NavigationChoice::download},
        {"http://127.0.0.1:8765", NavigationChoice::download},
        {"http://127.0.0.1:87650/x", NavigationChoice::refuse},
        {"http://127.0.0.1:8765@evil.example/x", NavigationChoice::refuse},
        {"http://127.0.0.1:8080/", NavigationChoice::refuse},
        {"https://example.com/privacy", NavigationChoice::refuse},
        {"file:///home/user/report.pdf", NavigationChoice::refuse},  // a drop beside the zone
        {"data:text/html,hi", NavigationChoice::refuse},
        {"javascript:alert(1)", NavigationChoice::refuse},
        {"", NavigationChoice::refuse},
    };
    for (const auto &c : cases) EXPECT_EQ(classify_navigation(c.uri), c.choice) << c.uri;
}

TEST(Downloads, NeverOverwriteAndNeverLeaveTheFolder) {
    std::set<std::filesystem::path> existing = {"/dl/report.pdf", "/dl/report (1).pdf",
                                                "/dl/README", "/dl/.hidden"};
    const auto exists = [&](const std::filesystem::path &p) { return existing.count(p) > 0; };
    const struct {
        const char *suggested;
        const char *path;
    } cases[] = {
        {"new.pdf", "/dl/new.pdf"},
        {"report.pdf", "/dl/report (2).pdf"},
        {"README", "/dl/README (1)"},
        {".hidden", "/dl/.hidden (1)"},
        {"../../etc/passwd", "/dl/passwd"},
        {"a\\..\\b.pdf", "/dl/b.pdf"},
        {"", "/dl/download"},
        {"..", "/dl/download"},
        {"译文.pdf", "/dl/译文.pdf"},
    };
    for (const auto &c : cases) {
        const std::string expected = c.path;  // UTF-8, as the names are
        EXPECT_EQ(unique_download_path("/dl", c.suggested, exists),
                  std::filesystem::path(std::u8string(expected.begin(), expected.end())))
            << c.suggested;
    }
}

TEST(Downloads, OverlongNamesAreCutOnACharacterBoundary) {
    std::string chinese;
    for (int i = 0; i < 120; ++i) chinese += "译";  // 360 bytes
    std::set<std::filesystem::path> existing;
    const auto exists = [&](const std::filesystem::path &p) { return existing.count(p) > 0; };
    const std::string cases[] = {chinese + ".pdf", std::string(300, 'a') + ".docx",
                                 "x." + std::string(300, 'b'), chinese};
    for (const auto &suggested : cases) {
        existing.clear();
        for (int round = 0; round < 3; ++round) {
            const auto path = unique_download_path("/dl", suggested, exists);
            const auto utf8 = path.filename().u8string();
            const std::string name(utf8.begin(), utf8.end());
            EXPECT_LE(name.size(), kMaxDownloadNameBytes) << suggested;
            EXPECT_GT(name.size(), kMaxDownloadNameBytes - 8) << suggested;
            EXPECT_EQ(existing.count(path), 0u);
            // Whole characters only: every name starts where the suggestion does
            // and holds no broken UTF-8 sequence.
            EXPECT_EQ(suggested.rfind(name.substr(0, 60), 0), 0u) << name;
            for (std::size_t i = 0; i < name.size();) {
                const auto c = static_cast<unsigned char>(name[i]);
                const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                ASSERT_LE(i + len, name.size()) << name;
                i += len;
            }
            const auto dot = suggested.rfind('.');
            if (dot != std::string::npos && suggested.size() - dot < 10) {
                EXPECT_EQ(name.substr(name.size() - (suggested.size() - dot)),
                          suggested.substr(dot));
            }
            existing.insert(path);
        }
    }
    EXPECT_EQ(utf8_prefix("a译b", 3), "a");
    EXPECT_EQ(utf8_prefix("a译b", 4), "a译");
    EXPECT_EQ(utf8_prefix("short", 255), "short");
}

TEST(FileChooser, AcceptBecomesAFilter) {
    const auto docs = accept_filter(".pdf,.docx");
    EXPECT_EQ(docs.name, "*.pdf *.docx");
    EXPECT_EQ(docs.patterns, (std::vector<std::string>{"*.[pP][dD][fF]", "*.[dD][oO][cC][xX]"}));
    EXPECT_TRUE(docs.mime_types.empty());

    const auto glossary = accept_filter(" .txt , .CSV,.tsv,.xlsx ");
    EXPECT_EQ(glossary.name, "*.txt *.csv *.tsv *.xlsx");
    EXPECT_EQ(glossary.patterns.size(), 4u);

    const auto mixed = accept_filter("image/*,.tar.gz,application/pdf,.a[1]");
    EXPECT_EQ(mixed.mime_types, (std::vector<std::string>{"image/*", "application/pdf"}));
    EXPECT_EQ(mixed.patterns,
              (std::vector<std::string>{"*.[tT][aA][rR].[gG][zZ]", "*.[aA]\\[1\\]"}));

    for (const char *none : {"", " , ", ".", "pdf"})
        EXPECT_TRUE(accept_filter(none).empty()) << none;
}

TEST(DroppedFiles, EachFileIsServedOnceUnderAnUnguessablePath) {
    DroppedFileRegistry registry;
    std::uint64_t n = 0x0123456789abcdefULL;
    const auto random = [&] { return n++; };
    const auto a = registry.add({"/tmp/a.pdf", "a.pdf", "application/pdf", 1}, random);
    const auto b = registry.add({"/tmp/b.docx", "b.docx", "", 2}, random);
    EXPECT_EQ(a.rfind(kDroppedPathPrefix, 0), 0u);
    EXPECT_EQ(a.size(), kDroppedPathPrefix.size() + 32);  // 128 random bits
    EXPECT_NE(a, b);

    EXPECT_FALSE(registry.take("/.dropped/"));
    EXPECT_FALSE(registry.take(a + "x"));
    const auto got = registry.take(a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, "/tmp/a.pdf");
    EXPECT_FALSE(registry.take(a));  // once only
    registry.clear();
    EXPECT_FALSE(registry.take(b));
}

TEST(DroppedFiles, ScriptQuotesFileNamesAsData) {
    EXPECT_EQ(js_string("plain.pdf"), "\"plain.pdf\"");
    EXPECT_EQ(js_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(js_string("</script><b>"), "\"\\u003c/script\\u003e\\u003cb\\u003e\"");
    EXPECT_EQ(js_string("line\nbreak\u2028x\u2029"), "\"line\\u000abreak\\u2028x\\u2029\"");
    EXPECT_EQ(js_string("报告 2024.pdf"), "\"报告 2024.pdf\"");

    const DroppedFile f{"/x/evil.pdf", "\"); alert(1); (\"", "application/pdf", 1700000000123};
    const auto script = drop_event_script(120, 45.5, {{"/.dropped/00ff", &f}});
    EXPECT_NE(
        script.find(
            "[[\"/.dropped/00ff\",\"\\\"); alert(1); (\\\"\",\"application/pdf\",1700000000123]]"),
        std::string::npos)
        << script;
    EXPECT_NE(script.find("(120.0, 45.5, "), std::string::npos);
    EXPECT_EQ(script.find("/x/evil.pdf"), std::string::npos);  // the page never learns the path
}
