/*
 * Fixed tables for HTML text. They map CSS family names to standard-font aliases, list each
 * alias's four styled faces, and give the names and file paths of the CJK fallback and the codes a
 * standard font covers at first.
 */
#include "pdfium_bridge/fonts/standard_fonts.h"

namespace pagora::bridge::fonts {

const std::array<FamilyAlias, 18> kHtmlFamilies{{
    {"helvetica", "helv"},
    {"arial", "helv"},
    {"sans-serif", "helv"},
    {"helvetica-bold", "hebo"},
    {"helvetica-boldoblique", "hebi"},
    {"helvetica-oblique", "heit"},
    {"helvetica-italic", "heit"},
    {"times", "tiro"},
    {"times new roman", "tiro"},
    {"times-roman", "tiro"},
    {"serif", "tiro"},
    {"times-bold", "tibo"},
    {"times-italic", "tiit"},
    {"courier", "cour"},
    {"courier new", "cour"},
    {"monospace", "cour"},
    {"courier-bold", "cobo"},
    {"courier-oblique", "coit"},
}};

const std::array<StyledFaces, 3> kStyledFaces{{
    {"helv", {"helv", "hebo", "heit", "hebi"}},
    {"tiro", {"tiro", "tibo", "tiit", "tibi"}},
    {"cour", {"cour", "cobo", "coit", "cobi"}},
}};

// The index is bold + 2 * italic: "tiro" bold italic gives index 3, "tibi". A face alias such as
// "hebo" has no row and gives nullptr.
const char *styled_face(std::string_view alias, bool bold, bool italic) {
    for (const auto &row : kStyledFaces)
        if (alias == row.alias) return row.faces[(bold ? 1 : 0) + (italic ? 2 : 0)];
    return nullptr;
}

const std::array<const char *, 9> kCjkFontNames{
    "china-s", "china-ss", "china-t", "china-ts", "japan", "japan-s", "korea", "korea-s", "cjk"};

const std::array<const char *, 5> kCjkFontCandidates{
    "/usr/share/fonts/google-droid/DroidSansFallback.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallback.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "C:/Windows/Fonts/Deng.ttf",
    "C:/Windows/Fonts/simhei.ttf",
};

// 95 printable ASCII codes, 96 Latin-1 codes from 160, the 112 codes from U+2000 to U+206F and
// U+20AC: 304 codes in ascending order.
std::vector<int> standard_base_codes() {
    std::vector<int> codes;
    for (int c = 32; c <= 126; ++c) codes.push_back(c);
    for (int c = 160; c <= 255; ++c) codes.push_back(c);
    for (int c = 8192; c <= 8303; ++c) codes.push_back(c);
    codes.push_back(8364);
    return codes;
}

}  // namespace pagora::bridge::fonts
