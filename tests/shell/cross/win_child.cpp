// A small Windows program that the Windows tests start as a server.
//   win_child report <file> <handle> [args...]
//     writes what it received: whether it has a console window, whether the
//     handle value <handle> (decimal) is open in this process, and each
//     argument as Windows split its command line, one per line in UTF-8.
//   win_child serve <port>
//     answers TCP connections on 127.0.0.1:<port> until it is killed.
//   win_child parent <file>
//     starts "win_child serve 0" and writes that child's process id to <file>,
//     then waits for ever.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t *text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int report(int argc, wchar_t **argv) {
    FILE *out = _wfopen(argv[2], L"wb");
    if (!out) return 2;
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[3], nullptr, 10));
    DWORD flags = 0;
    const bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    DWORD procs[8];
    std::fprintf(out, "console-window %d\nconsole-cp %u\nconsole-procs %lu\nhandle-open %d\n",
                 GetConsoleWindow() != nullptr, GetConsoleCP(),
                 static_cast<unsigned long>(GetConsoleProcessList(procs, 8)), open ? 1 : 0);
    for (int i = 4; i < argc; ++i) std::fprintf(out, "arg %s\n", utf8(argv[i]).c_str());
    std::fclose(out);
    return 0;
}

int serve(const wchar_t *port_text) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(std::wcstoul(port_text, nullptr, 10)));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0) return 4;
    for (;;) {
        SOCKET c = accept(s, nullptr, nullptr);
        if (c != INVALID_SOCKET) closesocket(c);
    }
}

int parent(const wchar_t *file) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" serve 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 5;
    FILE *out = _wfopen(file, L"wb");
    if (!out) return 2;
    std::fprintf(out, "%lu", static_cast<unsigned long>(pi.dwProcessId));
    std::fclose(out);
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 1;
    const std::wstring mode = argv[1];
    if (mode == L"report" && argc >= 4) return report(argc, argv);
    if (mode == L"serve") return serve(argv[2]);
    if (mode == L"parent") return parent(argv[2]);
    return 1;
}
