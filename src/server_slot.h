// The one record shared by the shell's threads: the process id of the local
// server that this shell started, if any.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace marblet {

struct ServerPidSlot {
    std::mutex lock;
    std::optional<std::uint32_t> pid;  // guarded by `lock`
};

}  // namespace marblet
