#include "pdfium_bridge/page/file_write.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace pagora::bridge {

namespace {

// Creates `path` for writing, failing when it exists. On Windows the narrow
// name would go through the ANSI code page and miss other characters: the
// wide name is opened instead.
std::FILE *create_exclusive(const std::filesystem::path &path) {
#ifdef _WIN32
    int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE *file = _fdopen(fd, "wb");
    if (!file) _close(fd);
    return file;
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

}  // namespace

void write_file_atomically(const std::string &path, const std::string &data) {
    namespace fs = std::filesystem;
    fs::path target = fs::u8path(path);
    // A name of its own beside the target, so that two saves to one file
    // never share a temporary file; created exclusively.
    fs::path tmp;
    std::FILE *file = nullptr;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.partial", static_cast<unsigned>(random()));
        tmp = target;
        tmp += suffix;
        file = create_exclusive(tmp);
    }
    if (!file) throw std::runtime_error("PDFium backend: cannot write " + path);
    auto fail = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::runtime_error("PDFium backend: cannot write " + path);
    };
    bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    if (std::fclose(file) != 0) written = false;
    if (!written) fail();
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) fail();
}

}  // namespace pagora::bridge
