// The shell's start-up order and its shutdown step, with the parts it
// drives passed in so that the sequence can be exercised without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "app_config.h"
#include "host.h"
#include "server_slot.h"

namespace marblet {

// Exit status of a shell that could not start.
inline constexpr int kStartupFailureStatus = 101;

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ShellParts {
    std::function<void(ServerPidSlot &)> supervisor;  // runs on a detached thread
    std::function<AppConfiguration()> build_configuration;
    std::function<std::unique_ptr<Host>()> create_host;
    std::function<void(std::uint32_t)> kill_server;  // the shutdown kill
};

// Start-up, event loop and shutdown. Returns the process exit status: the
// event loop's, or kStartupFailureStatus after writing one line to `err`.
int marblet_main(const ShellParts &parts, std::ostream &err);

}  // namespace marblet
