// How the local server is started: the command from MARBLET_SERVER_CMD, or
// the sidecar executable installed beside the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marblet {

// A program and its arguments, each one argument of the started process.
// Texts are UTF-8.
struct ServerCommand {
    std::string program;
    std::vector<std::string> arguments;

    bool operator==(const ServerCommand &) const = default;
};

inline constexpr const char *kServerCommandVariable = "MARBLET_SERVER_CMD";

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Splits valid UTF-8 at runs of Unicode White_Space characters. Nothing
// groups words: quotes and backslashes are ordinary characters.
std::vector<std::string> split_command_words(std::string_view utf8);

// The two places the sidecar may be installed, relative to the shell's own
// folder, in order of preference.
std::vector<std::filesystem::path> sidecar_candidates(const std::filesystem::path &shell_dir);

// Works out the command for one start attempt.
// `variable` is the value of MARBLET_SERVER_CMD when it is set and valid
// Unicode (nullopt otherwise); `shell_dir` is the folder of the running
// executable (nullopt when it cannot be found); `exists` tells whether a
// path names an existing entry after links are followed.
// Returns nullopt when there is nothing to start this time.
std::optional<ServerCommand> resolve_server_command(
    const std::optional<std::string> &variable,
    const std::optional<std::filesystem::path> &shell_dir,
    const std::function<bool(const std::filesystem::path &)> &exists);

// The Windows command line that hands each of `command`'s texts to the started
// program as one argument (the quoting that CommandLineToArgvW and the C
// runtime undo).
std::string windows_command_line(const ServerCommand &command);

}  // namespace marblet
