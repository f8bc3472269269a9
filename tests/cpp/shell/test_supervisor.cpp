// The process layer and the supervisor cycle, with real processes and sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform.h"
#include "supervisor.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marblet::ServerCommand;

namespace {

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    // Binding to port 0 (left zero by the value initialisation) lets the kernel pick a free port,
    // which getsockname then reports.
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

// The port had a listener a moment ago but has none once `l` closes, so connects to it are
// refused.
std::uint16_t closed_port() {
    Listener l;
    return l.port;  // closed when `l` goes
}

// Reads the state letter from /proc/<pid>/stat. It is searched after the last ')' because the
// command name may itself hold parentheses or spaces: in "123 (sh) Z ...", ')' plus 2 is 'Z'. '-'
// means no such process.
char process_state(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return '-';
    const auto paren = line.rfind(')');
    return paren + 2 < line.size() ? line[paren + 2] : '?';
}

// The pid in the name keeps concurrent runs apart, and removing first means leftovers from an
// earlier run cannot affect results.
fs::path temp_dir(const std::string &name) {
    auto dir =
        fs::temp_directory_path() / ("marblet-test-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// owner_all gives the owner read, write and execute, enough to run the script.
void write_script(const fs::path &path, const std::string &body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// A refused connect must return false at once, well inside the 300 ms timeout, rather than waiting
// it out.
TEST(Probe, AnswersOnlyWhenSomethingListens) {
    Listener l;
    EXPECT_TRUE(marblet::probe_local_port(l.port, 300ms));
    const auto port = closed_port();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(marblet::probe_local_port(port, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);  // a refusal does not wait
}

// "$@" prints each argument on its own line, and the "sh" word fills $0. Spaces, quotes, $HOME and
// * arriving unchanged show that the words reach the child with no shell parsing.
TEST(Process, ArgumentsArriveOneEachUnparsed) {
    const auto dir = temp_dir("args");
    const auto out = dir / "argv";
    auto child = marblet::start_hidden_process(
        {"sh",
         {"-c", "printf '%s\\n' \"$@\" > " + out.string(), "sh", "a b", "\"q\"", "$HOME", "*"}});
    ASSERT_TRUE(child);
    child->wait_for_exit();
    EXPECT_EQ(slurp(out), "a b\n\"q\"\n$HOME\n*\n");
    fs::remove_all(dir);
}

// While the handle lives, the exited child stays a zombie ('Z'), so its id cannot go to another
// process. Destroying the handle reaps it and the /proc entry disappears ('-').
TEST(Process, ExitedChildKeepsItsIdUntilReleased) {
    std::uint32_t pid;
    {
        auto child = marblet::start_hidden_process({"sh", {"-c", "exit 3"}});
        ASSERT_TRUE(child);
        pid = child->id();
        child->wait_for_exit();
        // Unreaped: the id cannot be handed to another process yet.
        EXPECT_EQ(process_state(pid), 'Z');
    }
    EXPECT_EQ(process_state(pid), '-');
}

// Each start fails: a name not found by lookup, a missing path, a directory and a file without
// execute permission. All of them yield an empty result instead of a process.
TEST(Process, StartFailuresAreReported) {
    const auto dir = temp_dir("fail");
    fs::create_directory(dir / "not-a-program");
    std::ofstream(dir / "not-executable") << "data";
    for (const auto &program :
         {std::string("marblet-no-such-program"), (dir / "missing").string(),
          (dir / "not-a-program").string(), (dir / "not-executable").string()}) {
        EXPECT_FALSE(marblet::start_hidden_process({program, {}})) << program;
    }
    fs::remove_all(dir);
}

// Lookup tries the shell's own folder, then only absolute PATH entries. Empty, "." and relative
// entries are ignored even though the current folder holds a matching script.
TEST(ProgramLookup, OwnFolderThenAbsolutePathEntriesNeverTheCurrentFolder) {
    const auto dir = temp_dir("lookup");
    const auto own = marblet::current_executable_path()->parent_path();
    const std::string name = "marblet-lookup-" + std::to_string(getpid());
    fs::create_directories(dir / "bin");
    write_script(dir / "bin" / name, "exit 0");
    write_script(dir / name, "exit 0");  // in the current folder below
    // PATH and the working folder are process-wide, so both are saved here and restored at the
    // end.
    const std::string saved_path = std::getenv("PATH");
    const auto saved_cwd = fs::current_path();
    fs::current_path(dir);

    // Only the last, absolute entry may match. The empty, "." and "bin" entries would reach dir or
    // dir/bin only through the current folder.
    setenv("PATH", (":.:bin:" + (dir / "bin").string()).c_str(), 1);
    EXPECT_EQ(marblet::find_program(name), dir / "bin" / name);
    // With no absolute entry nothing is found, and starting by the bare name fails too, so
    // starting uses the same lookup.
    setenv("PATH", ":.:bin", 1);
    EXPECT_EQ(marblet::find_program(name), std::nullopt);
    EXPECT_FALSE(marblet::start_hidden_process({name, {}}));

    // The shell's own folder wins over PATH.
    write_script(own / name, "exit 0");
    setenv("PATH", (dir / "bin").string().c_str(), 1);
    EXPECT_EQ(marblet::find_program(name), own / name);
    fs::remove(own / name);

    // A word with a directory part is taken as it is.
    EXPECT_EQ(marblet::find_program("./" + name), fs::path("./" + name));

    fs::current_path(saved_cwd);
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
}

// The force kill must end only the given process. The background sleep it started survives, which
// kill with signal 0 confirms.
TEST(Kill, EndsTheServerButNotWhatItStarted) {
    const auto dir = temp_dir("kill");
    const auto grandchild_file = dir / "grandchild";
    auto child = marblet::start_hidden_process(
        {"sh", {"-c", "sleep 60 & echo $! > " + grandchild_file.string() + "; wait"}});
    ASSERT_TRUE(child);
    // Polls up to 200 × 10 ms = 2 s for the shell to write the background job's pid.
    for (int i = 0; i < 200 && slurp(grandchild_file).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    const int grandchild = std::stoi(slurp(grandchild_file));

    marblet::kill_process_by_force(child->id());
    child->wait_for_exit();
    EXPECT_EQ(kill(grandchild, 0), 0) << "the kill reached a process the server started";
    // The grandchild is killed here because the test deliberately left it running.
    kill(grandchild, SIGKILL);
    fs::remove_all(dir);
}

// When something already answers on the port, the cycle takes it as the server: the resolver is
// never called and the slot stays empty.
TEST(Supervisor, AnsweringPortIsAcceptedAndNothingIsStarted) {
    Listener l;
    marblet::ServerPidSlot slot;
    marblet::SupervisorSettings s;
    s.port = l.port;
    int resolved = 0;
    s.resolve_command = [&] {
        ++resolved;
        return std::optional<ServerCommand>(ServerCommand{"true", {}});
    };
    marblet::supervise_once(slot, s);
    EXPECT_EQ(resolved, 0);
    EXPECT_FALSE(slot.pid);
}

// The started sleep's pid is visible while it runs. After the cycle the slot is empty and the
// process is gone, so it was reaped along with the clearing.
TEST(Supervisor, RecordsTheServerWhileItRunsAndClearsItAfter) {
    marblet::ServerPidSlot slot;
    marblet::SupervisorSettings s;
    s.port = closed_port();
    s.resolve_command = [] {
        return std::optional<ServerCommand>(ServerCommand{"sleep", {"0.4"}});
    };

    std::atomic<bool> done = false;
    std::thread cycle([&] {
        marblet::supervise_once(slot, s);
        done = true;
    });
    std::optional<std::uint32_t> seen;
    // Polls under the lock until a pid appears or the cycle ends, so a missed window fails the
    // assertion instead of hanging.
    while (!done && !seen) {
        std::lock_guard g(slot.lock);
        seen = slot.pid;
    }
    ASSERT_TRUE(seen);
    EXPECT_NE(process_state(*seen), '-');
    cycle.join();
    EXPECT_FALSE(slot.pid);
    EXPECT_EQ(process_state(*seen), '-');  // reaped once the slot was cleared
}

// Clearing the pid needs the slot's lock. While the test holds it after the kill, the pid stays
// recorded and the dead process stays unreaped, so the id cannot name another process mid-kill.
TEST(Supervisor, ClearWaitsForAKillThatHoldsTheLock) {
    marblet::ServerPidSlot slot;
    marblet::SupervisorSettings s;
    s.port = closed_port();
    s.resolve_command = [] { return std::optional<ServerCommand>(ServerCommand{"sleep", {"60"}}); };
    std::thread cycle([&] { marblet::supervise_once(slot, s); });

    std::uint32_t pid = 0;
    while (!pid) {
        std::lock_guard g(slot.lock);
        pid = slot.pid.value_or(0);
    }
    {
        // As the shutdown step does: kill under the lock. The dead server keeps
        // its id (a zombie) until the supervisor can clear the slot.
        std::lock_guard g(slot.lock);
        marblet::kill_process_by_force(pid);
        // The pause gives the killed process time to become a zombie before its state is read.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(process_state(pid), 'Z');
        EXPECT_EQ(slot.pid, pid);
    }
    cycle.join();
    EXPECT_FALSE(slot.pid);
}

// A resolver with no command, or one naming a program that cannot start (the quotes are part of
// the name), ends the cycle without recording a pid or throwing.
TEST(Supervisor, NoCommandOrFailedStartEndsTheCycleQuietly) {
    marblet::ServerPidSlot slot;
    marblet::SupervisorSettings s;
    s.port = closed_port();
    s.resolve_command = [] { return std::optional<ServerCommand>(); };
    marblet::supervise_once(slot, s);
    s.resolve_command = [] {
        return std::optional<ServerCommand>(ServerCommand{"\"/no such/server\"", {}});
    };
    marblet::supervise_once(slot, s);
    EXPECT_FALSE(slot.pid);
}
