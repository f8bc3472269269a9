// Standard-14 advances: ascent, descent and the advance of every cp1252 code
// of the twelve Courier, Helvetica and Times faces (no Symbol, ZapfDingbats).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

}  // namespace pagora::base14
