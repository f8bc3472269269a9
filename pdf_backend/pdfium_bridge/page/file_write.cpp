#include "pdfium_bridge/page/file_write.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace pagora::bridge {

void write_file_atomically(const std::string &path, const std::string &data) {
    namespace fs = std::filesystem;
    fs::path target = fs::u8path(path);
    fs::path tmp = target;
    tmp += ".partial";
    auto fail = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::runtime_error("PDFium backend: cannot write " + path);
    };
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) fail();
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            out.close();
            fail();
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) fail();
}

}  // namespace pagora::bridge
