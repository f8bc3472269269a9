// Links the Windows build of the shell's process layer, supervisor and
// start-up into a console program, so that every Win32 call they make
// resolves. Run with "--start <program> [args]" it starts the program hidden,
// waits for it and prints its process id.
#include <cstdio>
#include <cstring>

#include "app_config.h"
#include "platform.h"
#include "startup.h"
#include "supervisor.h"

int main(int argc, char **argv) {
    using namespace marblet;
    if (argc >= 3 && std::strcmp(argv[1], "--start") == 0) {
        ServerCommand command{argv[2], {}};
        for (int i = 3; i < argc; ++i) command.arguments.push_back(argv[i]);
        auto child = start_hidden_process(command);
        if (!child) return 1;
        std::printf("%u\n", static_cast<unsigned>(child->id()));
        child->wait_for_exit();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--supervise") == 0) {
        ServerPidSlot slot;
        run_server_supervisor(slot);
    }
    if (argc == 3 && std::strcmp(argv[1], "--kill") == 0) {
        kill_process_by_force(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    const auto icon = load_default_window_icon();
    std::printf("icon %dx%d, random %llu\n", icon ? icon->width : 0, icon ? icon->height : 0,
                static_cast<unsigned long long>(secure_random_u64()));
    ShellParts parts;
    (void)parts;
    return 0;
}
