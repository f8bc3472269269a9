/*
 * Gives, for a CMap name, the code-space ranges that tell how many bytes each character code
 * takes. Names starting with "Uni" are chosen by the encoding word they contain; all other names
 * drop a trailing -H or -V and are looked up in a table of named families. Each range list is
 * built once, in a function-local static, and copied to the caller; a name that matches nothing
 * gives nullopt.
 */
#include "form_scrub/cmaps.h"

#include <map>

namespace pagora::form_scrub::cmaps {

namespace {

// A range written as two hex texts of equal length: "8140", "FEFE".
CodeRange range(const char *low, const char *high) {
    // Example: range("8140", "FEFE") sets size 2, low {0x81, 0x40} and high {0xFE, 0xFE}.
    CodeRange r;
    std::string lo = low, hi = high;
    // The size comes from the low text alone, so both texts must have the same even length.
    r.size = int(lo.size() / 2);
    for (int i = 0; i < r.size; ++i) {
        r.low[i] = uint8_t(std::stoi(lo.substr(2 * i, 2), nullptr, 16));
        r.high[i] = uint8_t(std::stoi(hi.substr(2 * i, 2), nullptr, 16));
    }
    return r;
}

using Ranges = std::vector<CodeRange>;

const Ranges &ucs2() {
    static const Ranges r = {range("0000", "FFFF")};
    return r;
}
const Ranges &utf16() {
    // The middle range spans four bytes while the other two span two, so this list mixes code
    // lengths.
    static const Ranges r = {range("0000", "D7FF"), range("D800DC00", "DBFFDFFF"),
                             range("E000", "FFFF")};
    return r;
}
const Ranges &utf8() {
    static const Ranges r = {range("00", "7F"), range("C080", "DFBF"), range("E08080", "EFBFBF"),
                             range("F0808080", "F7BFBFBF")};
    return r;
}
const Ranges &utf32() {
    static const Ranges r = {range("00000000", "0010FFFF")};
    return r;
}

const std::map<std::string, Ranges> &families() {
    // The lambda runs once, on the first call, and fills the table that every later lookup reads.
    static const std::map<std::string, Ranges> table = [] {
        std::map<std::string, Ranges> t;
        Ranges iso2022 = {range("2121", "7E7E")};
        Ranges euc = {range("00", "80"), range("A1A1", "FEFE")};
        Ranges gbk = {range("00", "80"), range("8140", "FEFE")};
        Ranges rksj = {range("00", "80"), range("8140", "9FFC"), range("A0", "DF"),
                       range("E040", "FCFC")};
        Ranges big5 = {range("00", "80"), range("A140", "FEFE")};
        // Adobe-GB1
        t["GB-EUC"] = euc;
        t["GBT-EUC"] = euc;
        t["GBpc-EUC"] = {range("00", "80"), range("A1A1", "FDFE")};
        t["GBK-EUC"] = gbk;
        t["GBKp-EUC"] = gbk;
        t["GBK2K"] = {range("00", "80"), range("8140", "FE7E"), range("8180", "FEFE"),
                      range("81308130", "FE39FE39")};
        t["GB"] = iso2022;
        t["GBT"] = iso2022;
        // Adobe-CNS1
        t["B5pc"] = big5;
        t["ETen-B5"] = big5;
        t["ETenms-B5"] = big5;
        t["HKscs-B5"] = gbk;
        t["HKdla-B5"] = big5;
        t["HKdlb-B5"] = big5;
        t["HKgccs-B5"] = gbk;
        t["HKm314-B5"] = big5;
        t["HKm471-B5"] = big5;
        t["CNS-EUC"] = {range("00", "80"), range("A1A1", "FEFE"), range("8EA1A1A1", "8EB0FEFE")};
        t["CNS1"] = iso2022;
        t["CNS2"] = iso2022;
        // Adobe-Japan1
        for (const char *n :
             {"83pv-RKSJ", "90ms-RKSJ", "90msp-RKSJ", "90pv-RKSJ", "Add-RKSJ", "Ext-RKSJ"})
            t[n] = rksj;
        t["EUC"] = {range("00", "80"), range("8EA0", "8EDF"), range("A1A1", "FEFE")};
        // The empty name is the family that the bare names "H" and "V" reduce to.
        for (const char *n : {"", "Add", "Ext", "NWP", "Hojo", "Hankaku", "Hiragana", "Katakana",
                              "Roman", "WP-Symbol"})
            t[n] = iso2022;
        // Adobe-Korea1
        t["KSC-EUC"] = euc;
        t["KSCms-UHC"] = {range("00", "80"), range("8141", "FEFE")};
        t["KSCms-UHC-HW"] = {range("00", "80"), range("8141", "FEFE")};
        t["KSCpc-EUC"] = {range("00", "80"), range("A141", "FEFE")};
        t["KSC"] = iso2022;
        t["KSC-Johab"] = {range("00", "80"), range("8441", "D3FE"), range("D841", "DEFF"),
                          range("E031", "F9FE")};
        return t;
    }();
    return table;
}

}  // namespace

std::optional<std::vector<CodeRange>> code_space(const std::string &name) {
    // rfind at position 0 checks only whether the name starts with "Uni".
    if (name.rfind("Uni", 0) == 0) {
        // The words are tested in this order, so a name holding both UCS2 and UTF16 gets the UCS2
        // ranges.
        if (name.find("UCS2") != std::string::npos) return ucs2();
        if (name.find("UTF16") != std::string::npos) return utf16();
        if (name.find("UTF8") != std::string::npos) return utf8();
        if (name.find("UTF32") != std::string::npos) return utf32();
        // A "Uni" name holding none of the four words ends here and never reaches the family
        // table.
        return std::nullopt;
    }
    // The writing direction does not change how codes split.
    std::string family = name;
    // Example: "GBK-EUC-H" becomes "GBK-EUC", and "H" becomes "", which finds the iso2022 ranges;
    // because of the length test, "-H" alone stays "-H" and finds nothing.
    if (family == "H" || family == "V")
        family.clear();
    else if (family.size() > 2 && (family.ends_with("-H") || family.ends_with("-V")))
        family.resize(family.size() - 2);
    auto found = families().find(family);
    if (found == families().end()) return std::nullopt;
    return found->second;
}

}  // namespace pagora::form_scrub::cmaps
