#include "pdfium_bridge/page/file_write.h"

#include <filesystem>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

namespace pagora::bridge {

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
        file = std::fopen(tmp.string().c_str(), "wbx");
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
