// Standard-14 advances: ascent, descent and the advance of every cp1252 code
// of the twelve Courier, Helvetica and Times faces (no Symbol, ZapfDingbats);
// the face MuPDF substitutes for a font name, and its vertical extent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pagora::base14 {

struct Face {
    std::string_view name;              // "Helvetica", without slash or subset prefix
    int ascent;                         // thousandths of an em
    int descent;                        // negative
    std::array<int16_t, 224> advances;  // codes 32..255; -1: no advance

    // The advance of `code`, or nullopt for a code the table does not hold
    // (below 32 or above 255). DEL and the five codes cp1252 leaves undefined
    // measure the bullet that viewers draw there.
    std::optional<int> advance(long long code) const {
        if (code < 32 || code > 255) return std::nullopt;
        int16_t w = advances[size_t(code - 32)];
        if (w < 0) return std::nullopt;
        return w;
    }
};

// The twelve faces in table order.
const std::array<Face, 12> &faces();

// Exact, case-sensitive lookup; nullptr for any other name.
const Face *find(std::string_view name);

// The standard face MuPDF substitutes for a font named `name` that is not
// embedded, by its short name ("helv", "tibo", "symb", ...), or "" when the
// name maps to none. A subset tag is dropped; the family and style words are
// found anywhere in the name, in any case ("Arial,Bold" is "hebo").
std::string alias_of(std::string_view name);

// A standard face with the vertical extent of the program MuPDF draws it
// with, in em: MuPDF measures a font without a descriptor by it, in its text
// and when it decides which glyphs a redaction takes.
struct Band {
    std::string_view alias;  // "helv"
    std::string_view name;   // "Helvetica"
    double ascender, descender;
};
const std::array<Band, 14> &bands();
// The band of a short name; nullptr for any other.
const Band *band_of_alias(std::string_view alias);

}  // namespace pagora::base14
