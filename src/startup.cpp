#include "startup.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "platform.h"

namespace marblet {
namespace {

// The shutdown step. The lock is held across the kill, so the supervisor can
// neither record a new server nor release the id of this one in between.
void stop_recorded_server(ServerPidSlot &slot, const ShellParts &parts) {
    std::lock_guard guard(slot.lock);
    if (!slot.pid) return;
    try {
        parts.kill_server(*slot.pid);
    } catch (...) {
        // The outcome of the kill never changes the exit.
    }
}

}  // namespace

int marblet_main(const ShellParts &parts, std::ostream &err) {
    // The detached supervisor may touch the slot until the process ends, so
    // the slot is never destroyed.
    auto *slot = new ServerPidSlot;

    // Started before anything of the window exists, so the first probe runs
    // while the window is being set up; start-up never waits for the server.
    try {
        std::thread(parts.supervisor, std::ref(*slot)).detach();
    } catch (const std::system_error &e) {
        err << "failed to spawn thread: " << e.what() << '\n';
        return kStartupFailureStatus;
    }

    std::unique_ptr<Host> host = parts.create_host();

    std::optional<AppConfiguration> config;
    std::string failure;
    bool failed = false;
    std::string thread_error;
    const bool ran = run_on_thread_with_stack(
        "app-config", kConfigThreadStack,
        [&] {
            try {
                config = parts.build_configuration();
            } catch (const std::exception &e) {
                failed = true;
                failure = e.what();
            } catch (...) {
                failed = true;
                failure = "unknown error";
            }
        },
        thread_error);
    if (!ran) {
        err << "unable to create thread with 8MiB stack: " << thread_error << '\n';
        stop_recorded_server(*slot, parts);
        return kStartupFailureStatus;
    }
    // A shell that cannot open its window still stops the server its
    // supervisor may already have started: nothing else would.
    if (failed) {
        err << "failed to build the generated application configuration: " << failure << '\n';
        stop_recorded_server(*slot, parts);
        return kStartupFailureStatus;
    }

    std::string error;
    if (!host->build(*config, error)) {
        err << "error while running application: " << error << '\n';
        stop_recorded_server(*slot, parts);
        return kStartupFailureStatus;
    }
    const int status = host->run();
    stop_recorded_server(*slot, parts);
    return status;
}

}  // namespace marblet
