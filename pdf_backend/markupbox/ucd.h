// Unicode character properties of one pinned Unicode version (see
// gen/gen_tables.py), in the form the layout engine's text rules use them:
// the interpreter's notion of whitespace, regular-expression word and digit
// classes, numeric types, lower-casing and East Asian Width; and the
// engine's line-breaking classes.
#pragma once

#include <cstdint>
#include <string>

#include "generated_sizes.h"

namespace pagora::markupbox::ucd {

enum Flag : uint8_t {
    kSpace = 0x01,    // bidi class WS, B or S, or category Zs
    kWord = 0x02,     // letter, character with a numeric value, or "_"
    kDecimal = 0x04,  // Numeric_Type=Decimal
    kDigit = 0x08,    // Numeric_Type Decimal or Digit
    kCased = 0x10,
    kCaseIgnorable = 0x20,
    kWide = 0x40,          // East Asian Width F or W
    kLowerSpecial = 0x80,  // lower-cases to several characters
};

enum Break : uint8_t {
    kCjk = 0x01,         // drawn from the CJK font; each one its own token
    kNoStart = 0x02,     // never starts a line
    kNoEnd = 0x04,       // never ends a line
    kBreakAfter = 0x08,  // a line may break after it inside a word
};

struct Record {
    uint8_t flags;
    uint8_t breaks;
    int8_t decimal;  // decimal digit value, -1 when none
    int32_t lower;   // delta to the simple lower-case mapping, or the index
                     // of a multi-character mapping when kLowerSpecial is set
};

namespace data {
extern const Record kRecords[generated::kRecordCount];
extern const uint16_t kStage1[generated::kStage1Size];
extern const uint8_t kStage2[generated::kStage2Size];
extern const char32_t kLowerSpecial[generated::kLowerSpecialCount][generated::kLowerSpecialWidth];
// The members of the punctuation classes, sorted.
extern const char32_t kNoStart[generated::kNoStartCount];
extern const char32_t kNoEnd[generated::kNoEndCount];
extern const char32_t kBreakAfter[generated::kBreakAfterCount];
}  // namespace data

inline const Record &record(char32_t c) {
    uint32_t cp = c <= 0x10FFFF ? static_cast<uint32_t>(c) : 0x10FFFFu;
    constexpr uint32_t shift = generated::kBlockShift;
    constexpr uint32_t mask = (1u << shift) - 1;
    uint32_t block = data::kStage1[cp >> shift];
    return data::kRecords[data::kStage2[(block << shift) | (cp & mask)]];
}

inline bool has(char32_t c, Flag f) { return (record(c).flags & f) != 0; }
inline bool has(char32_t c, Break b) { return (record(c).breaks & b) != 0; }

// The interpreter's str.isspace(), also the "\s" class of its patterns.
inline bool is_space(char32_t c) {
    if (c < 128) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return has(c, kSpace);
}
// The "\w" class: letters, characters with a numeric value, and "_".
inline bool is_word(char32_t c) {
    if (c < 128)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_';
    return has(c, kWord);
}
// The "\d" class: decimal digits of every script.
inline bool is_decimal(char32_t c) {
    if (c < 128) return c >= '0' && c <= '9';
    return has(c, kDecimal);
}
inline int decimal_value(char32_t c) {
    if (c < 128) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
    return record(c).decimal;
}
// Numeric type Decimal or Digit (str.isdigit()).
inline bool is_digit(char32_t c) {
    if (c < 128) return c >= '0' && c <= '9';
    return has(c, kDigit);
}
inline bool is_wide(char32_t c) { return has(c, kWide); }
inline bool is_cased(char32_t c) { return has(c, kCased); }
inline bool is_case_ignorable(char32_t c) { return has(c, kCaseIgnorable); }

// Appends the full lower-case mapping of c, without context (the final
// sigma rule needs the surrounding text; see text::lower).
inline void append_lower(std::u32string &out, char32_t c) {
    if (c < 128) {
        out.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
        return;
    }
    const Record &r = record(c);
    if (r.flags & kLowerSpecial) {
        for (const char32_t *p = data::kLowerSpecial[r.lower]; *p; ++p) out.push_back(*p);
        return;
    }
    out.push_back(static_cast<char32_t>(static_cast<int64_t>(c) + r.lower));
}

}  // namespace pagora::markupbox::ucd
