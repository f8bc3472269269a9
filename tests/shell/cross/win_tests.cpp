// The Windows side of the shell run for real: starting the server hidden,
// what the child receives, the kill path, the supervisor cycle, the web
// view's data folder and the resources linked into the executable. Here it
// runs under Wine; where Wine differs from Windows for a check, the check
// says so.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "platform.h"
#include "supervisor.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marblet::ServerCommand;

namespace marblet {
// The page's assets are not linked into this program; the configuration only
// keeps the table's address.
const AssetTable &embedded_assets() {
    static const AssetTable table{};
    return table;
}
}  // namespace marblet

namespace {

std::string utf8(const fs::path &p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path temp_dir(const std::string &name) {
    const auto dir = fs::temp_directory_path() /
                     ("marblet-wintest-" + name + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// A port nothing listens on: bound once to learn a free number, then closed.
std::uint16_t closed_port() {
    Winsock ws;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

bool running(std::uint32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

}  // namespace

// The server program is found in the shell's own folder (".exe" added), gets
// each argument as the split gave it, UTF-16 from end to end, runs without a
// window, and inherits the standard handles only.
TEST(WindowsProcess, HiddenServerGetsItsArgumentsAndOnlyTheStandardHandles) {
    const auto dir = temp_dir("args");
    // An inheritable handle numbered above any the new process makes itself.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    std::vector<HANDLE> events;
    for (int i = 0; i < 300; ++i)
        events.push_back(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    const auto stray = reinterpret_cast<std::uintptr_t>(events.back());

    const std::vector<std::string> words = {
        "a b",    "say \"hi\"", "中文 参数", "C:\\dir\\",      "C:\\dir\\ x", "tail\\ space\\",
        "a\\\"b", "",           "tab\there", "Velmora阅读翻译"};
    const auto report = dir / "report.txt";
    ServerCommand command{"win_child", {"report", utf8(report), std::to_string(stray)}};
    command.arguments.insert(command.arguments.end(), words.begin(), words.end());
    auto child = marblet::start_hidden_process(command);
    ASSERT_TRUE(child);
    child->wait_for_exit();

    std::vector<std::string> expected = {
        // A console of its own and no window: what CREATE_NO_WINDOW gives. (A
        // child started without it shares the shell's console on Windows, and
        // gets none under Wine.)
        "console-window 0", "console-procs 1", "handle-open 0"};
    for (const auto &w : words) expected.push_back("arg " + w);
    std::vector<std::string> got;
    for (const auto &line : lines_of(slurp(report)))
        if (line.rfind("console-cp", 0) != 0) got.push_back(line);
    EXPECT_EQ(got, expected);
    for (HANDLE h : events) CloseHandle(h);
    fs::remove_all(dir);
}

TEST(WindowsProcess, LookupNeverUsesTheCurrentFolder) {
    const auto dir = temp_dir("lookup");
    const auto self = marblet::current_executable_path();
    ASSERT_TRUE(self);
    fs::copy_file(self->parent_path() / "win_child.exe", dir / "only-here.exe");
    const auto saved = fs::current_path();
    fs::current_path(dir);
    EXPECT_EQ(marblet::find_program("only-here"), std::nullopt);
    EXPECT_FALSE(marblet::start_hidden_process({"only-here", {}}));
    fs::current_path(saved);
    EXPECT_EQ(marblet::find_program("win_child"), self->parent_path() / "win_child.exe");
    EXPECT_FALSE(marblet::start_hidden_process({"\"C:\\no such\\server.exe\"", {}}));
    fs::remove_all(dir);
}

// taskkill /PID n /F: the server goes, a process it started stays.
TEST(WindowsKill, EndsTheServerButNotWhatItStarted) {
    const auto dir = temp_dir("kill");
    const auto file = dir / "grandchild";
    auto child = marblet::start_hidden_process({"win_child", {"parent", utf8(file)}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(within(10s, [&] { return !slurp(file).empty(); }));
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(slurp(file)));
    ASSERT_TRUE(marblet::find_program("taskkill"));

    marblet::kill_process_by_force(child->id());
    child->wait_for_exit();
    EXPECT_FALSE(running(child->id()));
    EXPECT_TRUE(running(grandchild)) << "the kill reached a process the server started";
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, grandchild)) {
        TerminateProcess(h, 1);
        CloseHandle(h);
    }
    fs::remove_all(dir);
}

// The cycle with a real server: started when the port is silent, started
// again after a kill, stopped by the shutdown step (a kill under the lock).
TEST(WindowsSupervisor, StartsRestartsAfterAKillAndStopsOnShutdown) {
    const auto port = closed_port();
    marblet::ServerPidSlot slot;
    marblet::SupervisorSettings settings;
    settings.port = port;
    settings.pause = 300ms;
    settings.resolve_command = [&] {
        return std::optional<ServerCommand>(
            ServerCommand{"win_child", {"serve", std::to_string(port)}});
    };
    std::atomic<bool> stop = false;
    std::thread cycle([&] {
        while (!stop) {
            marblet::supervise_once(slot, settings);
            if (!stop) std::this_thread::sleep_for(settings.pause);
        }
    });
    auto recorded = [&] {
        std::lock_guard g(slot.lock);
        return slot.pid.value_or(0);
    };
    auto answers = [&] { return marblet::probe_local_port(port, 200ms); };

    ASSERT_TRUE(within(20s, answers));
    const std::uint32_t first = recorded();
    ASSERT_NE(first, 0u);

    marblet::kill_process_by_force(first);
    EXPECT_TRUE(within(20s, [&] { return recorded() != first && recorded() != 0; }));
    EXPECT_TRUE(within(20s, answers));
    const std::uint32_t second = recorded();
    EXPECT_TRUE(running(second));

    stop = true;
    {
        std::lock_guard g(slot.lock);
        if (slot.pid) marblet::kill_process_by_force(*slot.pid);
    }
    cycle.join();
    EXPECT_EQ(recorded(), 0u);
    EXPECT_FALSE(running(second));
    EXPECT_FALSE(answers());
}

TEST(WindowsCommandVariable, ReadAsUtf16AndUnpairedSurrogatesCountAsUnset) {
    const wchar_t *name = L"MARBLET_SERVER_CMD";
    SetEnvironmentVariableW(name, L"python3\u3000srv.py --port 8765");
    EXPECT_EQ(marblet::server_command_variable(), "python3\u3000srv.py --port 8765");
    SetEnvironmentVariableW(name, L"python3 \xD800.py");
    EXPECT_EQ(marblet::server_command_variable(), std::nullopt);
    // Set but blank is not unset. Wine deletes a variable set to "" instead.
    SetEnvironmentVariableW(name, L"");
    if (!under_wine()) {
        EXPECT_EQ(marblet::server_command_variable(), std::string());
    }
    SetEnvironmentVariableW(name, nullptr);
    EXPECT_EQ(marblet::server_command_variable(), std::nullopt);
}

TEST(WindowsDataFolder, TheIdentifierInsideLocalApplicationData) {
    wchar_t local[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    ASSERT_GT(n, 0u);
    const auto identifier =
        marblet::build_app_configuration(marblet::embedded_assets()).identity.identifier;
    EXPECT_EQ(marblet::web_view_data_folder(identifier),
              fs::path(std::wstring(local, n)) / L"com.ostrand.pagora");
}

// The resources as linked: icon group 32512 with seven PNG images, the
// version block and the manifest.
TEST(WindowsResources, IconVersionAndManifestAreInTheExecutable) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC group =
        FindResourceExW(self, MAKEINTRESOURCEW(14) /* group icon */, MAKEINTRESOURCEW(32512),
                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_TRUE(group);
    const auto *dir = static_cast<const unsigned char *>(LockResource(LoadResource(self, group)));
    ASSERT_TRUE(dir);
    const int count = dir[4] | dir[5] << 8;
    ASSERT_EQ(count, 7);
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const unsigned char *entry = dir + 6 + 14 * i;
        sizes.push_back(entry[0] ? entry[0] : 256);
        const int id = entry[12] | entry[13] << 8;
        HRSRC image = FindResourceW(self, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3) /* icon */);
        ASSERT_TRUE(image);
        const auto *bytes =
            static_cast<const unsigned char *>(LockResource(LoadResource(self, image)));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes) + 1, 3), "PNG") << id;
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    const auto exe = marblet::current_executable_path();
    ASSERT_TRUE(exe);
    DWORD ignored = 0;
    std::vector<unsigned char> info(GetFileVersionInfoSizeW(exe->c_str(), &ignored));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(exe->c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    const std::pair<const wchar_t *, std::wstring> strings[] = {
        {L"CompanyName", L"ostrand"},  {L"FileDescription", L"Velmora\u9605\u8bfb\u7ffb\u8bd1"},
        {L"FileVersion", L"0.1.0"},    {L"ProductName", L"Velmora\u9605\u8bfb\u7ffb\u8bd1"},
        {L"ProductVersion", L"0.1.0"},
    };
    for (const auto &[key, want] : strings) {
        wchar_t *value = nullptr;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
        ASSERT_TRUE(
            VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void **>(&value), &len));
        EXPECT_EQ(std::wstring(value), want);
    }
    DWORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &len));
    EXPECT_EQ(*translation, 0x04b00000u);  // language 0x0000, code page 1200

    HRSRC manifest = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* manifest */);
    ASSERT_TRUE(manifest);
    const std::string text(static_cast<const char *>(LockResource(LoadResource(self, manifest))),
                           SizeofResource(self, manifest));
    for (const char *want : {"Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    EXPECT_EQ(text.find("dpiAware"), std::string::npos);
    EXPECT_EQ(text.find("requestedExecutionLevel"), std::string::npos);
}

// The window icon read from those resources at the system's icon size.
TEST(WindowsResources, DefaultWindowIconKeepsItsTransparency) {
    const auto icon = marblet::load_default_window_icon();
    ASSERT_TRUE(icon);
    const int size = GetSystemMetrics(SM_CXICON) > 0 ? GetSystemMetrics(SM_CXICON) : 32;
    EXPECT_EQ(icon->width, size);
    ASSERT_EQ(icon->rgba.size(), std::size_t(icon->width * icon->height * 4));
    int opaque = 0, clear = 0;
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) {
        opaque += icon->rgba[i] == 255;
        clear += icon->rgba[i] == 0;
    }
    EXPECT_GT(opaque, 0);
    EXPECT_GT(clear, 0);
}
