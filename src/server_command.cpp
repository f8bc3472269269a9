/*
 * Checks and splits UTF-8 text, resolves the server command, and quotes it for Windows.
 * resolve_server_command takes the MARBLET_SERVER_CMD value, already checked with is_valid_utf8,
 * and splits it with split_command_words; without that value it probes the paths from
 * sidecar_candidates. windows_command_line then turns the resulting ServerCommand into one quoted
 * line. decode_at relies on the earlier validity check and reads without bounds or form checks.
 */
#include "server_command.h"

#include <cstdint>

namespace marblet {
namespace {

// Decodes one code point of valid UTF-8 starting at `i`; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t &cp) {
    // Precondition: s holds valid UTF-8 from i on. For a lead byte, 0x7F >> len keeps its payload
    // bits, and each continuation byte adds six. Example "é" = C3 A9: len 2, cp = 0x03, then (0x03
    // << 6) | 0x29 = 0xE9.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

bool is_white_space(char32_t c) {
    // The Unicode White_Space set. NEL, no-break space and ideographic space split words just as
    // an ASCII space does.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 would only start overlong two-byte forms, and F5 to FF never start a sequence,
        // so they fall to the rejecting branch.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0)
                lo = 0xA0;  // overlong
            else if (b0 == 0xED)
                hi = 0x9F;  // UTF-16 surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0)
                lo = 0x90;  // overlong
            else if (b0 == 0xF4)
                hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected before any continuation byte is
        // read.
        if (s.size() - i < len) return false;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// Words are byte ranges of the input. Example: "  a\tb " gives ["a", "b"]. Empty or all-white
// input gives an empty vector.
std::vector<std::string> split_command_words(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t len = decode_at(s, i, cp);
        if (is_white_space(cp)) {
            if (in_word) words.emplace_back(s.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = i;
        }
        i += len;
    }
    if (in_word) words.emplace_back(s.substr(start));
    return words;
}

std::vector<std::filesystem::path> sidecar_candidates(const std::filesystem::path &dir) {
#ifdef _WIN32
    const char *exe = "marblet-sidecar.exe";
#else
    const char *exe = "marblet-sidecar";
#endif
    return {dir / "resources" / "marblet-sidecar" / exe, dir / "marblet-sidecar" / exe};
}

std::optional<ServerCommand> resolve_server_command(
    const std::optional<std::string> &variable,
    const std::optional<std::filesystem::path> &shell_dir,
    const std::function<bool(const std::filesystem::path &)> &exists) {
    if (variable) {
        auto words = split_command_words(*variable);
        // A set variable overrides the sidecar even when it is blank, so the sidecar is then never
        // tried.
        if (words.empty()) return std::nullopt;  // set but blank: start nothing
        ServerCommand cmd{std::move(words.front()), {}};
        cmd.arguments.assign(std::make_move_iterator(words.begin() + 1),
                             std::make_move_iterator(words.end()));
        return cmd;
    }
    if (!shell_dir) return std::nullopt;
    // The second place is looked at only when the first does not exist, so a
    // damaged install under "resources" is retried rather than bypassed.
    for (const auto &candidate : sidecar_candidates(*shell_dir)) {
        if (exists(candidate)) {
            const auto utf8 = candidate.u8string();
            // The sidecar always gets "--port 8765". The path's UTF-8 form is copied byte for byte
            // from char8_t into char.
            return ServerCommand{std::string(utf8.begin(), utf8.end()), {"--port", "8765"}};
        }
    }
    return std::nullopt;
}

namespace {

void append_quoted(std::string &out, const std::string &arg) {
    // Plain arguments go in unchanged. Empty ones must be quoted, or they would vanish from the
    // command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        out += arg;
        return;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they precede a quote.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
}

}  // namespace

// The program word is quoted by the same rules, and the texts are joined by single spaces.
std::string windows_command_line(const ServerCommand &command) {
    std::string line;
    append_quoted(line, command.program);
    for (const auto &arg : command.arguments) {
        line += ' ';
        append_quoted(line, arg);
    }
    return line;
}

}  // namespace marblet
