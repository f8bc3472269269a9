// The supervisor thread: keeps the local server answering on 127.0.0.1:8765.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "server_command.h"
#include "server_slot.h"

namespace marblet {

struct SupervisorSettings {
    std::uint16_t port = 8765;
    std::chrono::milliseconds probe_limit{300};
    std::chrono::milliseconds pause{2000};
    // Works out the command afresh for each start attempt.
    std::function<std::optional<ServerCommand>()> resolve_command;
};

// The settings of the shipped shell: MARBLET_SERVER_CMD or the sidecar
// beside the shell.
SupervisorSettings default_supervisor_settings();

// One cycle without its closing pause: probe; when nothing answers, resolve
// and start the server, record its id, wait for it to exit and clear the id.
void supervise_once(ServerPidSlot &slot, const SupervisorSettings &settings);

// Runs the cycle for ever with the default settings; never returns.
[[noreturn]] void run_server_supervisor(ServerPidSlot &slot);

}  // namespace marblet
