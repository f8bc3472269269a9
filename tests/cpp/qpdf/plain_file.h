// Small files written plainly, for the readers of a file's bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pagora::test {

// A file of the given objects numbered from 1 (the catalog), each written
// "n 0 obj\n" + body, with its table.
inline std::string numbered_file(const std::vector<std::string> &all) {
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < all.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + all[i];
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(all.size() + 1) + "\n0000000000 65535 f\r\n";
    char line[32];
    for (size_t at : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(all.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A file of the given objects (numbered from 3, after the catalog and an
// empty page tree), each written "n 0 obj\n" + body, with its table.
inline std::string file_of(const std::vector<std::string> &bodies) {
    std::vector<std::string> all = {"<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
                                    "<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"};
    all.insert(all.end(), bodies.begin(), bodies.end());
    return numbered_file(all);
}

}  // namespace pagora::test
