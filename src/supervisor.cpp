#include "supervisor.h"

#include <system_error>
#include <thread>

#include "platform.h"

namespace marblet {

SupervisorSettings default_supervisor_settings() {
    SupervisorSettings s;
    s.resolve_command = [] {
        const auto exe = current_executable_path();
        std::optional<std::filesystem::path> dir;
        if (exe && exe->has_parent_path()) dir = exe->parent_path();
        return resolve_server_command(server_command_variable(), dir,
                                      [](const std::filesystem::path &p) {
                                          std::error_code ec;
                                          return std::filesystem::exists(p, ec);
                                      });
    };
    return s;
}

void supervise_once(ServerPidSlot &slot, const SupervisorSettings &settings) {
    // Whatever answers is accepted as the server and never recorded, so a
    // server this shell did not start is never killed by it.
    if (probe_local_port(settings.port, settings.probe_limit)) return;

    const auto command = settings.resolve_command();
    if (!command) return;
    auto child = start_hidden_process(*command);
    if (!child) return;

    {
        std::lock_guard guard(slot.lock);
        slot.pid = child->id();
    }
    // No probing while the server runs: one that is slow to open its port is
    // not started twice.
    child->wait_for_exit();
    {
        // Cleared before the child is released, so the id in the slot always
        // names a process that cannot have been replaced.
        std::lock_guard guard(slot.lock);
        slot.pid.reset();
    }
}

void run_server_supervisor(ServerPidSlot &slot) {
    const SupervisorSettings settings = default_supervisor_settings();
    for (;;) {
        supervise_once(slot, settings);
        std::this_thread::sleep_for(settings.pause);
    }
}

}  // namespace marblet
