// Win32 implementation of the platform layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <process.h>
#include <shlobj.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform.h"

namespace marblet {
namespace fs = std::filesystem;

namespace {

// Uses the usual two calls: the first asks for the UTF-16 length, the second fills a string of
// that length.
std::wstring widen(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// nullopt when `wide` holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> narrow(const std::wstring &wide) {
    // An empty text is answered directly instead of going through a zero-length conversion.
    if (wide.empty()) return std::string();
    // WC_ERR_INVALID_CHARS makes the size query fail on an unpaired surrogate, so that text
    // becomes nullopt instead of holding replacement characters.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, nullptr);
    return out;
}

// The query returns the length without terminator on success, the size it needs when the buffer is
// too small, and 0 on failure. Only 1..MAX_PATH counts, and anything else gives an empty string,
// which find_program skips.
std::wstring folder_from(UINT(WINAPI *query)(LPWSTR, UINT)) {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = query(buf, MAX_PATH + 1);
    return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// Any existing entry that is not a directory counts. The attributes say nothing about whether it
// can be run.
bool is_file(const fs::path &p) {
    const DWORD attr = GetFileAttributesW(p.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Starts `program` (already resolved) with `command_line`; the handles of the
// new process and its first thread on success. The child inherits the three
// standard handles and nothing else: each is passed as an inheritable copy
// named in the start-up attribute list, so that handles the shell's libraries
// happen to make inheritable never reach the server.
bool create_process(const fs::path &program, const std::string &command_line, DWORD flags,
                    PROCESS_INFORMATION &pi) {
    std::wstring line = widen(command_line);  // CreateProcessW may write to it
    // Copies stay null for absent standard handles, and a null is then handed to the child in that
    // slot.
    HANDLE copies[3] = {nullptr, nullptr, nullptr};
    HANDLE listed[3];
    DWORD count = 0;
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        const HANDLE h = GetStdHandle(standard[i]);
        // DuplicateHandle with bInheritHandle TRUE makes an inheritable copy. Only copies that
        // succeeded are listed, so count is 0 to 3.
        if (h && h != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copies[i], 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
            listed[count++] = copies[i];
        }
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = copies[0];
    si.StartupInfo.hStdOutput = copies[1];
    si.StartupInfo.hStdError = copies[2];
    std::vector<unsigned char> attributes;
    bool ok = true;
    if (count > 0) {
        SIZE_T size = 0;
        // This size query with a null list only reports the bytes needed.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        ok = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
             UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed,
                                       count * sizeof(HANDLE), nullptr, nullptr);
        if (ok) si.lpAttributeList = list;
    }
    // bInheritHandles must be TRUE for the handle list to take effect, and it is FALSE when
    // nothing is listed. When the attribute setup failed, no process is created.
    ok = ok && CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                              count > 0 ? TRUE : FALSE, flags | EXTENDED_STARTUPINFO_PRESENT,
                              nullptr, nullptr, &si.StartupInfo, &pi) != 0;
    if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
    // The shell's copies are closed whether or not the start worked; a started child holds its
    // own.
    for (HANDLE h : copies)
        if (h) CloseHandle(h);
    return ok;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : id_(other.id_), process_(other.process_), thread_(other.thread_) {
    // Clearing the source's handles means only the new owner closes them.
    other.process_ = other.thread_ = nullptr;
}

ChildProcess::~ChildProcess() {
    // The open process handle is what keeps the id from being reused.
    if (thread_) CloseHandle(static_cast<HANDLE>(thread_));
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

void ChildProcess::wait_for_exit() {
    // An object that was moved from has no handle and returns at once.
    if (!process_) return;
    WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
    DWORD status;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &status);  // read and dropped
}

std::optional<fs::path> current_executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    while (true) {
        // On truncation GetModuleFileNameW returns the buffer size, so n equal to the size means
        // retry with a doubled buffer: 260, 520, and so on.
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        // Gives up once the buffer holds at least 32768 characters, the longest extended-length
        // path.
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<fs::path> find_program(const std::string &program) {
    const std::wstring word = widen(program);
    // A word with a separator or drive colon is used as given, without checking that it exists.
    if (word.find_first_of(L"\\/:") != std::wstring::npos) return fs::path(word);
    // ".exe" is added only when the word has no dot at all. Example: "node" is searched as
    // node.exe, while "my.server" stays as is.
    const std::wstring name = word.find(L'.') == std::wstring::npos ? word + L".exe" : word;

    std::vector<fs::path> dirs;
    if (auto exe = current_executable_path()) dirs.push_back(exe->parent_path());
    if (auto sys = folder_from(GetSystemDirectoryW); !sys.empty()) dirs.emplace_back(sys);
    if (auto win = folder_from(GetWindowsDirectoryW); !win.empty()) dirs.emplace_back(win);
    if (const wchar_t *path = _wgetenv(L"PATH")) {
        std::wstring rest(path);
        std::size_t start = 0;
        // Using <= keeps an empty final entry after a trailing ';', and that entry is then skipped
        // as empty.
        while (start <= rest.size()) {
            const std::size_t end = rest.find(L';', start);
            std::wstring entry =
                rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
            // One pair of surrounding quotes is removed from an entry.
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
                entry = entry.substr(1, entry.size() - 2);
            }
            // Relative entries would name the current folder, which is never searched.
            if (!entry.empty() && fs::path(entry).is_absolute()) dirs.emplace_back(entry);
            if (end == std::wstring::npos) break;
            start = end + 1;
        }
    }
    // The first existing file in search order wins, so the shell's own folder shadows the system
    // folders and PATH.
    for (const auto &dir : dirs) {
        const fs::path candidate = dir / name;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<ChildProcess> start_hidden_process(const ServerCommand &command) {
    const auto program = find_program(command.program);
    if (!program) return std::nullopt;
    PROCESS_INFORMATION pi{};
    // The resolved path names the image, while the command line keeps the program word as written,
    // so the child's argv[0] is that word.
    if (!create_process(*program, windows_command_line(command), CREATE_NO_WINDOW, pi)) {
        return std::nullopt;
    }
    ChildProcess child;
    child.id_ = pi.dwProcessId;
    child.process_ = pi.hProcess;
    child.thread_ = pi.hThread;
    return child;
}

void kill_process_by_force(std::uint32_t pid) {
    // taskkill goes through the same search, so the system folder is reached before any PATH
    // entry.
    const auto taskkill = find_program("taskkill");
    if (!taskkill) return;
    const ServerCommand command{"taskkill", {"/PID", std::to_string(pid), "/F"}};
    PROCESS_INFORMATION pi{};
    if (!create_process(*taskkill, windows_command_line(command), 0, pi)) return;
    // Waits without limit for taskkill to end, which is why a caller returns only after the kill
    // has been attempted.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

std::optional<fs::path> web_view_data_folder(const std::string &identifier) {
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        // The folder buffer must be freed even when the call fails.
        CoTaskMemFree(folder);
        return std::nullopt;
    }
    fs::path path(folder);
    CoTaskMemFree(folder);
    return path / widen(identifier);
}

std::optional<std::string> server_command_variable() {
    const std::wstring name = widen(kServerCommandVariable);
    // Clearing the last error first is what tells an unset variable (ERROR_ENVVAR_NOT_FOUND) apart
    // from one that is set to empty, since both give size 0.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // set, empty
    }
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    // The first call's size includes the terminator, and a successful second call returns the
    // length without it. Example: "abc" gives size 4, then n 3. A value that grew between the
    // calls gives n >= size, and the result is then nullopt.
    if (n == 0 || n >= size) return std::nullopt;
    value.resize(n);
    return narrow(value);
}

bool probe_local_port(std::uint16_t port, std::chrono::milliseconds limit) {
    static std::once_flag started;
    // Winsock is started once per process by whichever probe runs first.
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    u_long nonblocking = 1;
    // Non-blocking mode makes connect return WSAEWOULDBLOCK, so the wait below can be bounded by
    // limit.
    ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Example: limit 1500 ms gives tv {1 s, 500000 µs}.
        timeval tv{static_cast<long>(limit.count() / 1000),
                   static_cast<long>((limit.count() % 1000) * 1000)};
        // Winsock ignores the first argument. A refused connection shows in the failed set, a
        // timeout makes select return 0, and both leave ok false.
        if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
            int err = 0;
            int len = sizeof err;
            ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) == 0 &&
                 err == 0;
        }
    }
    closesocket(s);
    return ok;
}

std::uint64_t secure_random_u64() {
    std::uint64_t value = 0;
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system generator. Any
    // nonzero status ends the process.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        std::abort();  // never fall back to a guessable nonce
    }
    return value;
}

namespace {
struct ThreadJob {
    const char *name;
    const std::function<void()> *work;
};
unsigned __stdcall thread_entry(void *arg) {
    auto *job = static_cast<ThreadJob *>(arg);
    // Named where the system can (Windows 10 and later).
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    // SetThreadDescription is looked up at run time, so the program still loads where kernel32
    // lacks it. The call's result is not checked.
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (auto set = reinterpret_cast<SetDescription>(
                reinterpret_cast<void *>(GetProcAddress(kernel, "SetThreadDescription")))) {
            set(GetCurrentThread(), widen(job->name).c_str());
        }
    }
    (*job->work)();
    return 0;
}
}  // namespace

bool run_on_thread_with_stack(const char *name, std::size_t stack_bytes,
                              const std::function<void()> &work, std::string &error) {
    // job lives on this stack frame, which stays valid because the thread is waited for before
    // returning.
    ThreadJob job{name, &work};
    const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_entry,
                                       &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        // _beginthreadex returns 0 on failure. The reported text is the thread's last error code.
        error = "error " + std::to_string(GetLastError());
        return false;
    }
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
}

}  // namespace marblet
