/*
 * Serves the standard-face data behind the header: twelve faces whose advances come from the
 * included table, exact lookup by face name, a mapping from any font name to a MuPDF short alias,
 * and fourteen vertical bands keyed by those aliases. Every non-empty result of alias_of names one
 * of the fourteen bands, so it can be passed straight to band_of_alias.
 */
#include "base14_advances/base14_advances.h"

namespace pagora::base14 {

namespace {
const std::array<Face, 12> kFaces = {{
#include "base14_advances/base14_table.inc"
}};
}  // namespace

const std::array<Face, 12> &faces() { return kFaces; }

// Linear scan over the twelve faces; a subset-prefixed or differently cased name finds nothing.
const Face *find(std::string_view name) {
    for (auto &face : kFaces)
        if (face.name == name) return &face;
    return nullptr;
}

std::string alias_of(std::string_view name) {
    // Only the text after the first '+' is kept: "ABCDEF+Arial,BoldItalic" becomes
    // "arial,bolditalic", which has "bold", "italic" and "arial", so the result is "hebi".
    size_t plus = name.find('+');
    std::string n(plus == std::string_view::npos ? name : name.substr(plus + 1));
    // ASCII lower-casing: the family words are ASCII, and other bytes never
    // form them.
    for (char &c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto has = [&](const char *word) { return n.find(word) != std::string::npos; };
    bool bold = has("bold");
    bool italic = has("italic") || has("oblique");
    std::string family;
    // Families are tested in this order, so a name holding both "times" and "arial" becomes a
    // Times alias; Symbol and ZapfDingbats return before any style is added.
    if (has("times"))
        family = "ti";
    else if (has("arial") || has("helvetica"))
        family = "he";
    else if (has("courier"))
        family = "co";
    else if (has("symbol"))
        return "symb";
    else if (has("zapf") || has("dingbat"))
        return "zadb";
    else
        return "";
    if (bold && italic) return family + "bi";
    if (bold) return family + "bo";
    if (italic) return family + "it";
    // With no style word the family gets its roman alias: "TimesNewRoman" gives "tiro".
    if (family == "ti") return "tiro";
    if (family == "he") return "helv";
    return "cour";
}

namespace {
// MuPDF's values, which are not the AFM's: the engine reports Helvetica as
// 0.905 / -0.211 and the AFM says 0.718 / -0.207.
const std::array<Band, 14> kBands{{
    {"helv", "Helvetica", 1.075, -0.299},
    {"heit", "Helvetica-Oblique", 1.07, -0.284},
    {"hebo", "Helvetica-Bold", 1.07, -0.307},
    {"hebi", "Helvetica-BoldOblique", 1.073, -0.309},
    {"cour", "Courier", 0.932, -0.317},
    {"coit", "Courier-Oblique", 0.92, -0.317},
    {"cobo", "Courier-Bold", 1.007, -0.393},
    {"cobi", "Courier-BoldOblique", 0.997, -0.393},
    {"tiro", "Times-Roman", 1.053, -0.281},
    {"tiit", "Times-Italic", 0.951, -0.27},
    {"tibo", "Times-Bold", 1.044, -0.341},
    {"tibi", "Times-BoldItalic", 0.972, -0.324},
    {"symb", "Symbol", 1.01, -0.293},
    {"zadb", "ZapfDingbats", 0.819, -0.144},
}};
}  // namespace

const std::array<Band, 14> &bands() { return kBands; }

const Band *band_of_alias(std::string_view alias) {
    for (auto &b : kBands)
        if (b.alias == alias) return &b;
    return nullptr;
}

}  // namespace pagora::base14
