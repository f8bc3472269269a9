// POSIX implementation of the platform layer.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char **environ;

namespace marblet {
namespace fs = std::filesystem;

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : id_(other.id_), reaped_(other.reaped_), exited_(other.exited_) {
    other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
    if (reaped_) return;
    int status;
    const int flags = exited_ ? 0 : WNOHANG;
    while (waitpid(static_cast<pid_t>(id_), &status, flags) < 0 && errno == EINTR) {}
}

void ChildProcess::wait_for_exit() {
    // WNOWAIT leaves the child a zombie, so its id cannot be handed to another
    // process while the shell may still kill by that id.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;  // a failed wait counts as an exit
    }
    exited_ = true;
}

std::optional<fs::path> current_executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<fs::path> find_program(const std::string &program) {
    if (program.find('/') != std::string::npos) return fs::path(program);
    std::vector<fs::path> dirs;
    if (auto exe = current_executable_path()) dirs.push_back(exe->parent_path());
    if (const char *path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // Empty and relative entries name the current folder, which is never
            // searched: a file dropped there must not become the server.
            if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto &dir : dirs) {
        const fs::path candidate = dir / program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<ChildProcess> start_hidden_process(const ServerCommand &command) {
    const auto program = find_program(command.program);
    if (!program) return std::nullopt;

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command.program.c_str()));
    for (const auto &arg : command.arguments) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The server gets the standard handles and nothing else of the shell's
    // (display connection, web view sockets).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // Start the server with clean signal state whatever the GUI toolkit set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;

    ChildProcess child;
    child.id_ = static_cast<std::uint32_t>(pid);
    child.reaped_ = false;
    return child;
}

void kill_process_by_force(std::uint32_t pid) {
    // The id is still reserved by the unreaped child (see ChildProcess), so it
    // names the server. Only that process is signalled, not its group.
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<std::string> server_command_variable() {
    const char *value = std::getenv(kServerCommandVariable);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool probe_local_port(std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            const int n = poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    close(fd);
    return ok;
}

std::uint64_t secure_random_u64() {
    std::uint64_t value = 0;
    auto *out = reinterpret_cast<unsigned char *>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = getrandom(out + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no cryptographic source: never fall back to a guessable nonce
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

namespace {
struct ThreadJob {
    const char *name;
    const std::function<void()> *work;
};
void *thread_entry(void *arg) {
    auto *job = static_cast<ThreadJob *>(arg);
    pthread_setname_np(pthread_self(), job->name);
    (*job->work)();
    return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(const char *name, std::size_t stack_bytes,
                              const std::function<void()> &work, std::string &error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    ThreadJob job{name, &work};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, thread_entry, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        error = std::strerror(rc);
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace marblet
