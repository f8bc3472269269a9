// The standard-14 fonts as page writing names them, with MuPDF's vertical
// metrics, the HTML families that map to them and the CJK fallback names.
// Where the engine and MuPDF disagree (the engine reports Helvetica as
// 0.905 / -0.211), these carry MuPDF's values: they decide where lines break.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace pagora::bridge::fonts {

struct StandardFont {
    const char *alias;  // page writing's short name ("helv")
    const char *name;   // the standard font's base name
    double ascender, descender;
};
extern const std::array<StandardFont, 14> kStandardFonts;

// CSS family names (lower case) and the alias each is drawn with.
struct FamilyAlias {
    const char *family, *alias;
};
extern const std::array<FamilyAlias, 18> kHtmlFamilies;

// An alias's faces: regular, bold, italic, bold italic.
struct StyledFaces {
    const char *alias;
    std::array<const char *, 4> faces;
};
extern const std::array<StyledFaces, 3> kStyledFaces;

// The face of `alias` in the given style; nullptr for an alias without
// styled faces.
const char *styled_face(std::string_view alias, bool bold, bool italic);

// Names that select the CJK fallback program, and where it is looked for.
extern const std::array<const char *, 9> kCjkFontNames;
extern const std::array<const char *, 5> kCjkFontCandidates;

// The codes a standard font embedded for HTML boxes covers at first.
std::vector<int> standard_base_codes();

}  // namespace pagora::bridge::fonts
