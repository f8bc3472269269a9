// Splitting MARBLET_SERVER_CMD and choosing what to start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform.h"
#include "server_command.h"

using marblet::ServerCommand;
using marblet::split_command_words;
using Words = std::vector<std::string>;

// Words split at every Unicode White_Space character, not just ASCII ones. Runs of separators, and
// separators at either end, give no empty words.
TEST(CommandSplit, SeparatesAtEveryUnicodeWhiteSpace) {
    const struct {
        const char *text;
        Words words;
    } cases[] = {
        {"A B C", {"A", "B", "C"}},
        {"  A \t B\r\n\vC\f ", {"A", "B", "C"}},
        {"A\u00A0B\u3000C", {"A", "B", "C"}},  // no-break and ideographic spaces
        {"A\u0085B\u1680C", {"A", "B", "C"}},  // NEL, Ogham space mark
        {"A\u2000B\u200AC\u2028D\u2029E\u202FF\u205FG", {"A", "B", "C", "D", "E", "F", "G"}},
        {"\u3000\u3000A\u00A0\u00A0", {"A"}},
        // Zero-width space and BOM are not White_Space: they stay inside words.
        {"A\u200BB\uFEFFC", {"A\u200BB\uFEFFC"}},
        {"服务器\u3000--端口\u00A08765", {"服务器", "--端口", "8765"}},
    };
    for (const auto &c : cases) EXPECT_EQ(split_command_words(c.text), c.words) << c.text;
}

// No quoting or escaping is applied, so a program path that contains a space always splits and its
// quote marks stay inside the words.
TEST(CommandSplit, QuotesAndBackslashesAreOrdinaryCharacters) {
    EXPECT_EQ(split_command_words(R"("C:\Program Files\srv.exe" --x "a b")"),
              (Words{R"("C:\Program)", R"(Files\srv.exe")", "--x", "\"a", "b\""}));
    EXPECT_EQ(split_command_words(R"(a\ b 'c d')"), (Words{"a\\", "b", "'c", "d'"}));
}

// A value made only of separators, ASCII or not, gives an empty list.
TEST(CommandSplit, BlankValuesHaveNoWords) {
    for (const char *text : {"", " ", "\t\r\n", "\u00A0\u3000\u2029"}) {
        EXPECT_TRUE(split_command_words(text).empty()) << text;
    }
}

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
    for (const char *ok : {"", "plain", "中文", "\U0001F600", "\u00A0", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(marblet::is_valid_utf8(ok)) << ok;
    }
    for (const char *bad : {"\x80", "a\xC3", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80",
                            "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\xFF", "\xE4\xB8", "\xE4\x41\x41"}) {
        // PrintToString escapes the bytes, so a failure message shows which invalid input was
        // accepted.
        EXPECT_FALSE(marblet::is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
    }
}

#ifndef _WIN32  // Windows variables are UTF-16: tested with the Windows side
// A value that is not valid UTF-8 is reported as unset. A set but empty value stays distinct from
// unset, and that later decides between starting nothing and looking for a sidecar.
TEST(CommandVariable, InvalidUtf8CountsAsUnset) {
    ASSERT_EQ(setenv(marblet::kServerCommandVariable, "python3 \xFF.py", 1), 0);
    EXPECT_EQ(marblet::server_command_variable(), std::nullopt);
    ASSERT_EQ(setenv(marblet::kServerCommandVariable, "python3\u3000srv.py", 1), 0);
    EXPECT_EQ(marblet::server_command_variable(), "python3\u3000srv.py");
    ASSERT_EQ(setenv(marblet::kServerCommandVariable, "", 1), 0);
    EXPECT_EQ(marblet::server_command_variable(), "");  // set but blank is not unset
    // Unsetting also leaves the environment as it was for later tests in this process.
    unsetenv(marblet::kServerCommandVariable);
    EXPECT_EQ(marblet::server_command_variable(), std::nullopt);
}
#endif

namespace {

// Resolve answers the resolver's existence checks from the `existing` set, so each test decides
// which sidecar locations exist without touching the disk; `dir` is the shell's own folder.
struct Resolve {
    std::set<std::filesystem::path> existing;
    std::optional<ServerCommand> operator()(
        const std::optional<std::string> &variable,
        std::optional<std::filesystem::path> dir = "/opt/app") const {
        return marblet::resolve_server_command(
            variable, dir,
            [this](const std::filesystem::path &p) { return existing.count(p) > 0; });
    }
};

#ifdef _WIN32
const char *const kSidecar = "marblet-sidecar.exe";
#else
const char *const kSidecar = "marblet-sidecar";
#endif
// The two sidecar locations: in a marblet-sidecar folder under resources, and in one directly
// beside the shell.
const std::filesystem::path kUnderResources =
    std::filesystem::path("/opt/app") / "resources" / "marblet-sidecar" / kSidecar;
const std::filesystem::path kBeside =
    std::filesystem::path("/opt/app") / "marblet-sidecar" / kSidecar;

}  // namespace

// The variable's words are used as given: the first is the program and the rest its arguments. The
// existing sidecar is ignored.
TEST(ResolveCommand, VariableWordsAreTheWholeCommand) {
    const Resolve resolve{{kUnderResources}};
    EXPECT_EQ(resolve(" python3\tstandin/server.py  --port 9000 "),
              (ServerCommand{"python3", {"standin/server.py", "--port", "9000"}}));
    // No "--port 8765" is added to a command of the user's.
    EXPECT_EQ(resolve("srv"), (ServerCommand{"srv", {}}));
}

// A variable that is present but blank starts nothing, so existing sidecars are not used.
TEST(ResolveCommand, BlankVariableStartsNothingEvenWithASidecar) {
    const Resolve resolve{{kUnderResources, kBeside}};
    EXPECT_EQ(resolve(""), std::nullopt);
    EXPECT_EQ(resolve(" \u3000 "), std::nullopt);
}

// With the variable unset, the resources location wins over the beside one, and only sidecar
// starts get "--port 8765". With no sidecar, or no own folder (nullopt), nothing is started.
TEST(ResolveCommand, SidecarPlacesInOrder) {
    const ServerCommand under{kUnderResources.string(), {"--port", "8765"}};
    const ServerCommand beside{kBeside.string(), {"--port", "8765"}};
    EXPECT_EQ((Resolve{{kUnderResources, kBeside}}(std::nullopt)), under);
    EXPECT_EQ((Resolve{{kBeside}}(std::nullopt)), beside);
    EXPECT_EQ((Resolve{{}}(std::nullopt)), std::nullopt);
    EXPECT_EQ((Resolve{{kBeside}}(std::nullopt, std::nullopt)), std::nullopt);  // no own path
}

TEST(WindowsCommandLine, EachTextArrivesAsOneArgument) {
    const struct {
        ServerCommand command;
        const char *line;
    } cases[] = {
        {{"C:\\srv\\marblet-sidecar.exe", {"--port", "8765"}},
         R"(C:\srv\marblet-sidecar.exe --port 8765)"},
        {{"C:\\Program Files\\srv.exe", {"a b", ""}}, R"("C:\Program Files\srv.exe" "a b" "")"},
        {{"p", {"say \"hi\""}}, R"(p "say \"hi\"")"},
        {{"p", {"C:\\dir\\", "C:\\dir\\ x"}}, R"(p C:\dir\ "C:\dir\ x")"},
        {{"p", {"tail\\ space\\"}}, R"(p "tail\ space\\")"},
        {{"p", {"a\\\"b"}}, R"(p "a\\\"b")"},
        {{"p", {"tab\there"}}, "p \"tab\there\""},
        {{"p", {"中文 参数"}}, "p \"中文 参数\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(marblet::windows_command_line(c.command), c.line) << c.line;
}
