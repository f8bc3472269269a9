// Start-up order, failure exits and the shutdown kill, with fake parts.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "startup.h"

using namespace marblet;

namespace {

// build records the first window's title and fails with "no display" when told to. run calls the
// optional hook before returning the chosen status, so a test can act while the loop runs.
// built_title is static because the host is made inside marblet_main, out of the test's reach.
class FakeHost : public Host {
public:
    FakeHost(bool build_ok, int status, std::function<void()> during_run = {})
        : build_ok_(build_ok), status_(status), during_run_(std::move(during_run)) {}
    bool build(const AppConfiguration &config, std::string &error) override {
        built_title = config.windows.empty() ? "" : config.windows[0].title;
        if (!build_ok_) error = "no display";
        return build_ok_;
    }
    int run() override {
        if (during_run_) during_run_();
        return status_;
    }
    inline static std::string built_title;

private:
    bool build_ok_;
    int status_;
    std::function<void()> during_run_;
};

// slot and supervisor_ran are atomic because tests spin on them while the supervisor runs
// concurrently. killed and lock_held_during_kill are written by kill_server.
struct Recorder {
    std::atomic<ServerPidSlot *> slot = nullptr;
    std::atomic<bool> supervisor_ran = false;
    std::vector<std::uint32_t> killed;
    bool lock_held_during_kill = false;
};

// The supervisor only records the slot. The default configuration has one window titled "T".
// kill_server logs the pid and notes whether the slot's lock was held during the kill.
ShellParts parts(
    Recorder &r, std::function<std::unique_ptr<Host>()> host,
    std::function<AppConfiguration()> config = [] {
        AppConfiguration c;
        WindowSettings window;
        window.title = "T";
        c.windows.push_back(window);
        return c;
    }) {
    return ShellParts{
        .supervisor =
            [&r](ServerPidSlot &slot) {
                r.slot = &slot;
                r.supervisor_ran = true;
            },
        .build_configuration = std::move(config),
        .create_host = std::move(host),
        .kill_server =
            [&r](std::uint32_t pid) {
                r.killed.push_back(pid);
                ServerPidSlot *slot = r.slot;
                // try_lock fails only while the lock is held, which the shutdown test expects.
                // When it succeeds, the lock is released again so nothing stays locked.
                r.lock_held_during_kill = slot && !slot->lock.try_lock();
                if (slot && !r.lock_held_during_kill) slot->lock.unlock();
            },
    };
}

// The supervisor may not have run yet when marblet_main returns. Waiting here keeps the Recorder
// alive until it has written into it.
void wait_for_supervisor(Recorder &r) {
    while (!r.supervisor_ran) std::this_thread::yield();
}

}  // namespace

// A throwing configuration builder gives status 101 and one line with the exception's text. The
// host's run hook never fires.
TEST(Startup, ConfigurationFailureExitsWith101AndOneLine) {
    Recorder r;
    bool host_built = false;
    std::ostringstream err;
    const int status = marblet_main(
        parts(
            r, [&] { return std::make_unique<FakeHost>(true, 0, [&] { host_built = true; }); },
            []() -> AppConfiguration { throw std::runtime_error("broken table"); }),
        err);
    wait_for_supervisor(r);
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(host_built);
    EXPECT_EQ(err.str(), "failed to build the generated application configuration: broken table\n");
}

// The supervisor records pid 777 under the lock, and configuration waits for it, so a server is
// known when the build fails. The failure must still kill that pid and return 101 with the host's
// error text.
TEST(Startup, ApplicationBuildFailureIsFatalAndStopsTheServerAlreadyStarted) {
    Recorder r;
    ShellParts p = parts(r, [] { return std::make_unique<FakeHost>(false, 0); });
    p.supervisor = [&r](ServerPidSlot &slot) {
        {
            std::lock_guard g(slot.lock);
            slot.pid = 777;
        }
        r.slot = &slot;
        r.supervisor_ran = true;
    };
    p.build_configuration = [&r] {
        wait_for_supervisor(r);  // the server is up before the window fails
        return AppConfiguration{};
    };
    std::ostringstream err;
    EXPECT_EQ(marblet_main(p, err), 101);
    EXPECT_EQ(err.str(), "error while running application: no display\n");
    EXPECT_EQ(r.killed, std::vector<std::uint32_t>{777});
}

// The builder measures the stack of the thread it runs on. GetCurrentThreadStackLimits is used on
// Windows, pthread_getattr_np elsewhere. It must be at least kConfigThreadStack.
TEST(Startup, ConfigurationIsBuiltOnAThreadWithAnEightMebibyteStack) {
    Recorder r;
    std::size_t stack = 0;
    std::ostringstream err;
    marblet_main(parts(
                     r, [] { return std::make_unique<FakeHost>(true, 0); },
                     [&] {
#ifdef _WIN32
                         ULONG_PTR low = 0, high = 0;
                         GetCurrentThreadStackLimits(&low, &high);
                         stack = high - low;
#else
                         pthread_attr_t attr;
                         pthread_getattr_np(pthread_self(), &attr);
                         pthread_attr_getstacksize(&attr, &stack);
                         pthread_attr_destroy(&attr);
#endif
                         return AppConfiguration{};
                     }),
                 err);
    wait_for_supervisor(r);
    EXPECT_GE(stack, kConfigThreadStack);
}

// run stores pid 4242 while the loop runs, as a supervisor would after starting a server. On
// return, marblet_main must kill it while holding the slot's lock, keep status 7 and write nothing
// to the error stream.
TEST(Shutdown, KillsTheRecordedServerUnderTheLockAndKeepsTheLoopStatus) {
    Recorder r;
    std::ostringstream err;
    const int status = marblet_main(parts(r,
                                          [&] {
                                              return std::make_unique<FakeHost>(true, 7, [&] {
                                                  wait_for_supervisor(r);
                                                  // The pid is written under the lock, as the
                                                  // supervisor does, so the shutdown read sees a
                                                  // complete value.
                                                  std::lock_guard g(r.slot.load()->lock);
                                                  r.slot.load()->pid = 4242;
                                              });
                                          }),
                                    err);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(FakeHost::built_title, "T");
    EXPECT_EQ(r.killed, std::vector<std::uint32_t>{4242});
    EXPECT_TRUE(r.lock_held_during_kill);
    EXPECT_TRUE(err.str().empty());
}

// A slot with no pid at exit means no kill call at all, and status 0 passes through.
TEST(Shutdown, EmptySlotKillsNothing) {
    Recorder r;
    std::ostringstream err;
    EXPECT_EQ(marblet_main(parts(r,
                                 [&] {
                                     return std::make_unique<FakeHost>(
                                         true, 0, [&] { wait_for_supervisor(r); });
                                 }),
                           err),
              0);
    EXPECT_TRUE(r.killed.empty());
}

// A kill_server that throws must not change the loop's status: 3 is still returned.
TEST(Shutdown, AFailingKillDoesNotChangeTheExit) {
    Recorder r;
    ShellParts p = parts(r, [&] {
        return std::make_unique<FakeHost>(true, 3, [&] {
            wait_for_supervisor(r);
            r.slot.load()->pid = 99;
        });
    });
    p.kill_server = [](std::uint32_t) { throw std::runtime_error("taskkill missing"); };
    std::ostringstream err;
    EXPECT_EQ(marblet_main(p, err), 3);
}
