/*
 * Puts together the platform pieces for marblet_main (server supervisor, configuration from the
 * embedded assets, default host, forced process kill) and returns its result, with errors going to
 * standard error.
 */
#include <iostream>

#include "platform.h"
#include "startup.h"
#include "supervisor.h"

int main() {
    using namespace marblet;
    const ShellParts parts{
        .supervisor = [](ServerPidSlot &slot) { run_server_supervisor(slot); },
        .build_configuration = [] { return build_app_configuration(embedded_assets()); },
        .create_host = [] { return create_default_host(); },
        .kill_server = [](std::uint32_t pid) { kill_process_by_force(pid); },
    };
    return marblet_main(parts, std::cerr);
}
