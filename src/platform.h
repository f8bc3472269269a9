// The operating-system services the shell uses, behind one interface with a
// POSIX and a Win32 implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server_command.h"

namespace marblet {

// A process started by the shell. While this object lives the process id
// stays reserved for it: on Windows the open process handle keeps the id
// from being reused, on POSIX the child is not reaped until destruction.
// Whoever records the id elsewhere must clear that record before the object
// is destroyed; then a kill by id can never reach a recycled id.
class ChildProcess {
public:
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&) = delete;
    ChildProcess(const ChildProcess &) = delete;
    // Releases the id (reaps the child / closes the handles). A child that was
    // not waited for and still runs is left to finish on its own.
    ~ChildProcess();

    std::uint32_t id() const { return id_; }

    // Blocks without time limit until the process has exited. The exit status
    // is read and dropped; the id stays reserved until destruction.
    void wait_for_exit();

private:
    friend std::optional<ChildProcess> start_hidden_process(const ServerCommand &);
    ChildProcess() = default;

    std::uint32_t id_ = 0;
#ifdef _WIN32
    void *process_ = nullptr;
    void *thread_ = nullptr;
#else
    bool reaped_ = true;
    bool exited_ = false;
#endif
};

// Starts `command` without a window (Windows: CREATE_NO_WINDOW), inheriting
// the working directory, the environment and the standard handles. A
// program without a directory part is looked up in the shell's own folder
// and then in the absolute folders of PATH (Windows: the system and Windows
// folders between the two), never in the current folder.
// Returns nullopt when the process could not be started.
std::optional<ChildProcess> start_hidden_process(const ServerCommand &command);

// Ends the process with id `pid` by force and returns when that is done.
// Windows: runs "taskkill" "/PID" <pid> "/F" and waits for it. POSIX: sends
// SIGKILL to that process only. Failures are ignored. Processes the target
// started itself are not touched.
void kill_process_by_force(std::uint32_t pid);

// Where the program word of a command resolves to, or nullopt when no
// candidate exists.
std::optional<std::filesystem::path> find_program(const std::string &program);

// The full path of the running executable, when it can be found.
std::optional<std::filesystem::path> current_executable_path();

#ifdef _WIN32
// The web view's data folder: `identifier` inside the user's local
// application-data folder (the system's known folder for it), or nullopt when
// the system cannot name that folder.
std::optional<std::filesystem::path> web_view_data_folder(const std::string &identifier);
#endif

// The value of MARBLET_SERVER_CMD as UTF-8 when it is set and valid
// Unicode; nullopt otherwise.
std::optional<std::string> server_command_variable();

// Whether anything accepts a TCP connection on 127.0.0.1:`port` within
// `limit`. Nothing is sent; the connection is closed at once.
bool probe_local_port(std::uint16_t port, std::chrono::milliseconds limit);

// A random number from the system's cryptographic random source.
std::uint64_t secure_random_u64();

// Runs `work` on a new thread named `name` with a stack of `stack_bytes`
// and waits for it. Returns false with `error` set when the thread cannot be
// created.
bool run_on_thread_with_stack(const char *name, std::size_t stack_bytes,
                              const std::function<void()> &work, std::string &error);

}  // namespace marblet
