// The HTML families that map to the standard-14 fonts and the CJK fallback
// names. The standard fonts themselves, as page writing names them and with
// MuPDF's vertical metrics, are base14::bands().
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace pagora::bridge::fonts {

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
