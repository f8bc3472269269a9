/*
 * Reads font programs straight from their bytes, never through the engine: Type 1 clear text
 * through a small PostScript tokenizer, bare and OpenType CFF through its INDEX and Top DICT
 * structures, and TrueType through its table directory. From these it gets a program's built-in
 * encoding (code to glyph name), which of codes 0 to 255 a TrueType cmap maps and the post names
 * behind them, the hhea line metrics in em, and the program's own font name. builtin_encoding
 * chooses the reader by the program's first four bytes. Every result is built from the argument
 * bytes alone, and no state is shared between calls.
 */
#include "pdfium_bridge/fonts/font_programs.h"

#include "pdfium_bridge/fonts/font_metrics.h"
#include "pdfium_bridge/fonts/glyph_names.h"

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

namespace pagora::bridge::fonts {

namespace {

// ---- Type 1 -----------------------------------------------------------------------------

bool ps_space(char c) {
    // NUL counts as white space here, as it does in PostScript, so padding bytes split tokens
    // instead of joining them.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}
// Names and numbers end at any of these, so "/A[" reads as "/A" followed by "[".
bool ps_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

// PostScript tokens of the clear text, one at a time: names keep their
// slash, strings and comments are skipped whole.
class PsTokens {
public:
    // Only a view is kept: the text must outlive the tokenizer, and each token is a view into it.
    explicit PsTokens(std::string_view text) : t_(text) {}

    // Returns false once the text runs out. A single delimiter such as "[" or "{" comes back as a
    // one-character token; "<" is not read as the start of a hex string.
    bool next(std::string_view &token) {
        for (;;) {
            while (i_ < t_.size() && ps_space(t_[i_])) ++i_;
            if (i_ >= t_.size()) return false;
            char c = t_[i_];
            if (c == '%') {
                while (i_ < t_.size() && t_[i_] != '\n' && t_[i_] != '\r') ++i_;
                continue;
            }
            if (c == '(') {
                int depth = 0;
                for (; i_ < t_.size(); ++i_) {
                    // The backslash and the byte after it are passed over together, so an escaped
                    // parenthesis leaves the depth alone: in "(a\)b)" the string ends only at the
                    // last ")". A string that is never closed runs to the end of the text.
                    if (t_[i_] == '\\') {
                        ++i_;
                        continue;
                    }
                    if (t_[i_] == '(') ++depth;
                    // depth is 1 after the opening "(", so the ")" that brings it back to 0 ends
                    // the string, and nested pairs stay inside it.
                    if (t_[i_] == ')' && --depth == 0) {
                        ++i_;
                        break;
                    }
                }
                continue;
            }
            size_t start = i_;
            // The slash stays in the token, so callers compare against "/name", and a lone "/"
            // before a space comes back as "/".
            if (c == '/') {
                ++i_;
                while (i_ < t_.size() && !ps_space(t_[i_]) && !ps_delimiter(t_[i_])) ++i_;
            } else if (ps_delimiter(c)) {
                ++i_;
            } else {
                while (i_ < t_.size() && !ps_space(t_[i_]) && !ps_delimiter(t_[i_])) ++i_;
            }
            token = t_.substr(start, i_ - start);
            return true;
        }
    }

private:
    std::string_view t_;
    size_t i_ = 0;
};

// An integer token: decimal, or radix#digits.
std::optional<int> ps_int(std::string_view s) {
    // "8#377" reads as 255 and "16#ff" as 255; the radix is read in decimal and must lie in 2 to
    // 36. A sign is not a digit, so "-1" gives nullopt.
    int base = 10;
    size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        int b = 0;
        for (char c : s.substr(0, hash)) {
            if (c < '0' || c > '9') return std::nullopt;
            b = b * 10 + (c - '0');
            if (b > 36) return std::nullopt;
        }
        if (b < 2) return std::nullopt;
        base = b;
        s = s.substr(hash + 1);
    }
    // At most nine digits, so that even base 36 stays far inside 64 bits before the range check.
    if (s.empty() || s.size() > 9) return std::nullopt;
    // Nine digits in base 36 pass INT_MAX: added up in 64 bits, then checked.
    long long v = 0;
    for (char c : s) {
        // Letters are folded to lower case by OR-ing 0x20; any other byte becomes 99, which no
        // base accepts.
        int d = c >= '0' && c <= '9'                     ? c - '0'
                : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10
                                                         : 99;
        if (d >= base) return std::nullopt;
        v = v * base + d;
    }
    if (v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

// The clear text of a Type 1 program: the first segment of a binary (PFB)
// program, else everything before eexec.
std::string_view type1_clear_text(std::string_view p) {
    // A PFB segment header is 0x80, type 1, then a four-byte little-endian length: 80 01 10 00 00
    // 00 gives the 16 bytes that follow it, and substr shortens that to the bytes present.
    if (p.size() >= 6 && static_cast<unsigned char>(p[0]) == 0x80 && p[1] == 1) {
        uint32_t len = static_cast<unsigned char>(p[2]) | static_cast<unsigned char>(p[3]) << 8 |
                       static_cast<unsigned char>(p[4]) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(p[5])) << 24;
        return p.substr(6, len);
    }
    // With no eexec, npos makes the whole program the clear text.
    size_t end = p.find("eexec");
    return p.substr(0, end);
}

// ---- CFF ---------------------------------------------------------------------------------

class Bytes {
public:
    explicit Bytes(std::string_view d) : d_(d) {}
    size_t size() const { return d_.size(); }
    // Written as n <= size - pos so that a huge pos or n cannot wrap the sum into range.
    bool has(size_t pos, size_t n) const { return pos <= d_.size() && n <= d_.size() - pos; }
    // Reads n bytes big-endian. Nothing is bounds-checked here: callers check has() first.
    uint32_t u(size_t pos, int n) const {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d_[pos + k]);
        return v;
    }
    // The bytes at [pos, pos + n) that exist; never throws.
    std::string_view sub(size_t pos, size_t n) const {
        return pos <= d_.size() ? d_.substr(pos, n) : std::string_view();
    }

private:
    std::string_view d_;
};

// offsets are absolute, and object k spans offsets[k] to offsets[k + 1]; end is where the next
// structure in the CFF begins.
struct Index {
    std::vector<size_t> offsets;  // count + 1 absolute positions, none past the data
    size_t end = 0;
    size_t count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Reads the CFF INDEX at pos. An empty INDEX is its two count bytes alone.
std::optional<Index> read_index(const Bytes &b, size_t pos) {
    if (!b.has(pos, 2)) return std::nullopt;
    Index idx;
    uint32_t count = b.u(pos, 2);
    if (count == 0) {
        idx.end = pos + 2;
        return idx;
    }
    if (!b.has(pos + 2, 1)) return std::nullopt;
    int off_size = static_cast<int>(b.u(pos + 2, 1));
    if (off_size < 1 || off_size > 4) return std::nullopt;
    size_t offsets = pos + 3;
    if (!b.has(offsets, (size_t(count) + 1) * off_size)) return std::nullopt;
    // CFF offsets count from the byte before the data. With pos 4, count 2 and offset size 1, the
    // offsets sit at 7 to 9 and base is 9, so offset 1 maps to byte 10, the first data byte.
    size_t base = offsets + (size_t(count) + 1) * off_size - 1;
    idx.offsets.reserve(count + 1);
    uint32_t previous = 1;
    for (uint32_t k = 0; k <= count; ++k) {
        uint32_t off = b.u(offsets + size_t(k) * off_size, off_size);
        // previous starts at 1 and offsets may not decrease, so every object length computed from
        // neighbouring entries is non-negative.
        if (off < previous) return std::nullopt;
        previous = off;
        // Positions in 64 bits: an offset near 2^32 must not wrap into range.
        size_t position = base + off;
        if (position > b.size()) return std::nullopt;
        idx.offsets.push_back(position);
    }
    // The last offset marks the end of the last object, which is where the next INDEX starts.
    idx.end = idx.offsets.back();
    return idx;
}

struct CffTop {
    // 0 is the CFF default for charset and Encoding (ISOAdobe and Standard); -1 marks a
    // CharStrings offset the DICT never gave.
    long charset = 0, encoding = 0, charstrings = -1;
    bool cid = false;
};

// The operators of a Top DICT this reader needs.
std::optional<CffTop> read_top(std::string_view d) {
    CffTop top;
    bool in_range = true;
    bool ok = walk_cff_dict(d, [&](int op, const std::vector<double> &operands) {
        // 1230 is the escaped ROS operator, which only CID-keyed fonts carry.
        if (op == 1230) top.cid = true;
        if (op != 15 && op != 16 && op != 17) return;
        // An offset past 2^31 is malformed (and no double outside its range
        // converts to long).
        double value = operands.empty() ? 0 : operands.back();
        // Written as a negated range test so that NaN is also rejected.
        if (!(value >= 0 && value <= std::numeric_limits<int32_t>::max())) {
            in_range = false;
            return;
        }
        long offset = static_cast<long>(value);
        if (op == 15)
            top.charset = offset;
        else if (op == 16)
            top.encoding = offset;
        else
            top.charstrings = offset;
    });
    // An unreadable DICT and any offset out of range both make the whole Top DICT unusable.
    if (!ok || !in_range) return std::nullopt;
    return top;
}

}  // namespace

// Reads the array after the first "/Encoding" in the clear text. Codes outside 0 to 255 and
// entries whose code is not an integer are dropped, and a later entry for the same code replaces
// the earlier one. nullopt when no entry was recorded.
std::optional<CodeNames> type1_builtin_encoding(std::string_view program) {
    std::string_view text = type1_clear_text(program);
    size_t at = text.find("/Encoding");
    if (at == std::string_view::npos) return std::nullopt;
    PsTokens tokens(text.substr(at + 9));
    CodeNames names;
    std::string_view t;
    if (!tokens.next(t)) return std::nullopt;
    if (t == "StandardEncoding") {
        for (unsigned c = 0; c < 256; ++c)
            if (const char *n = glyphs::standard_encoding_name(c)) names[c] = n;
        return names;
    }
    // `dup code /name put` entries up to the def that closes the array.
    std::string_view window[3];
    int depth = 0;
    bool any = false;
    // window holds the three tokens before t, so at each put the test sees dup, code, /name. In
    // "{1 index exch /.notdef put} for dup 65 /A put readonly def" the put inside the braces is
    // passed over, 65 gets "A", and the def closes the scan.
    do {
        if (t == "{")
            ++depth;
        else if (t == "}")
            --depth;
        else if (t == "def" && depth <= 0)
            break;
        else if (t == "put" && window[0] == "dup" && window[2].size() > 1 && window[2][0] == '/') {
            auto code = ps_int(window[1]);
            if (code && *code >= 0 && *code < 256) {
                names[*code] = std::string(window[2].substr(1));
                any = true;
            }
        }
        window[0] = window[1];
        window[1] = window[2];
        window[2] = t;
    } while (tokens.next(t));
    if (!any) return std::nullopt;
    return names;
}

std::optional<CodeNames> cff_builtin_encoding(std::string_view program) {
    // An OpenType CFF is read from its "CFF " table, after which it is parsed like a bare one.
    if (program.size() >= 4 && program.substr(0, 4) == "OTTO") {
        auto table = sfnt_table(program, "CFF ");
        if (!table) return std::nullopt;
        program = *table;
    }
    Bytes b(program);
    // Byte 0 is the major version; byte 2 is the header size, and the Name INDEX starts right
    // after the header.
    if (!b.has(0, 4) || b.u(0, 1) != 1) return std::nullopt;
    auto names_index = read_index(b, b.u(2, 1));
    if (!names_index || names_index->count() == 0) return std::nullopt;
    auto tops = read_index(b, names_index->end);
    if (!tops || tops->count() == 0) return std::nullopt;
    auto strings = read_index(b, tops->end);
    if (!strings) return std::nullopt;
    // Only the first font's Top DICT is read.
    auto top = read_top(b.sub(tops->offsets[0], tops->offsets[1] - tops->offsets[0]));
    // CID-keyed fonts and fonts without CharStrings have no encoding that this reader handles.
    if (!top || top->cid || top->charstrings <= 0) return std::nullopt;
    auto charstrings = read_index(b, static_cast<size_t>(top->charstrings));
    if (!charstrings) return std::nullopt;
    const size_t glyph_count = charstrings->count();

    // SIDs the standard string table names come from it; the rest index the String INDEX at sid -
    // 391. An SID found in neither gives "".
    auto sid_name = [&](uint32_t sid) -> std::string {
        if (const char *s = glyphs::cff_standard_string(sid)) return s;
        size_t k = sid - 391;
        if (k >= strings->count()) return "";
        return std::string(
            b.sub(strings->offsets[k], strings->offsets[k + 1] - strings->offsets[k]));
    };

    // Glyph names by glyph index, from the charset.
    std::vector<std::string> glyph_names(glyph_count);
    std::vector<uint32_t> glyph_sids(glyph_count, 0);
    if (glyph_count) glyph_names[0] = ".notdef";
    // The ISOAdobe charset gives glyph g the SID g, and it covers SIDs up to 228.
    if (top->charset == 0) {
        for (size_t g = 1; g < glyph_count && g <= 228; ++g) {
            glyph_sids[g] = static_cast<uint32_t>(g);
            glyph_names[g] = sid_name(static_cast<uint32_t>(g));
        }
    } else if (top->charset == 1 || top->charset == 2) {
        for (size_t g = 1; g < glyph_count; ++g) {
            const char *n = glyphs::cff_expert_charset_name(static_cast<int>(top->charset),
                                                            static_cast<unsigned>(g));
            if (!n) break;
            glyph_names[g] = n;
        }
    } else {
        // In format 0 each glyph from 1 on has its own two-byte SID. Formats 1 and 2 list ranges
        // instead: with first 100 and left 2, three glyphs get SIDs 100, 101 and 102. Data that
        // runs short leaves later glyphs with empty names.
        size_t pos = static_cast<size_t>(top->charset);
        if (!b.has(pos, 1)) return std::nullopt;
        int format = static_cast<int>(b.u(pos, 1));
        ++pos;
        size_t g = 1;
        auto assign = [&](uint32_t sid) {
            glyph_sids[g] = sid;
            glyph_names[g] = sid_name(sid);
            ++g;
        };
        if (format == 0) {
            while (g < glyph_count && b.has(pos, 2)) {
                assign(b.u(pos, 2));
                pos += 2;
            }
        } else if (format == 1 || format == 2) {
            int left_size = format == 1 ? 1 : 2;
            while (g < glyph_count && b.has(pos, 2 + left_size)) {
                uint32_t first = b.u(pos, 2);
                uint32_t left = b.u(pos + 2, left_size);
                pos += 2 + left_size;
                for (uint32_t k = 0; k <= left && g < glyph_count; ++k) assign(first + k);
            }
        } else {
            return std::nullopt;
        }
    }

    CodeNames out;
    if (top->encoding == 0 || top->encoding == 1) {
        // Predefined encodings name their codes; a code maps to the glyph
        // that carries that name. Expert encoding is not predefined here.
        if (top->encoding == 1) return std::nullopt;
        // The set holds views into glyph_names, which outlives it. A standard code is kept only
        // when some glyph carries its name.
        std::unordered_set<std::string_view> present(glyph_names.begin(), glyph_names.end());
        for (unsigned c = 0; c < 256; ++c) {
            const char *n = glyphs::standard_encoding_name(c);
            if (n && present.count(n)) out[c] = n;
        }
        return out;
    }
    // The low seven bits give the format and the top bit flags supplements.
    size_t pos = static_cast<size_t>(top->encoding);
    if (!b.has(pos, 1)) return std::nullopt;
    int format = static_cast<int>(b.u(pos, 1));
    ++pos;
    if ((format & 0x7F) == 0) {
        if (!b.has(pos, 1)) return std::nullopt;
        uint32_t n = b.u(pos, 1);
        ++pos;
        // Format 0 gives glyph k + 1 the code k; codes beyond the glyph count are ignored.
        for (uint32_t k = 0; k < n && b.has(pos, 1); ++k, ++pos) {
            uint32_t code = b.u(pos, 1);
            if (k + 1 < glyph_count) out[code] = glyph_names[k + 1];
        }
    } else if ((format & 0x7F) == 1) {
        if (!b.has(pos, 1)) return std::nullopt;
        uint32_t ranges = b.u(pos, 1);
        ++pos;
        size_t g = 1;
        // Format 1 gives consecutive glyphs from 1 on to each range: ranges (65, 2) and then (97,
        // 0) give codes 65, 66 and 67 to glyphs 1 to 3, and code 97 to glyph 4.
        for (uint32_t r = 0; r < ranges && b.has(pos, 2); ++r, pos += 2) {
            uint32_t first = b.u(pos, 1), left = b.u(pos + 1, 1);
            for (uint32_t k = 0; k <= left && g < glyph_count; ++k, ++g)
                if (first + k < 256) out[first + k] = glyph_names[g];
        }
    } else {
        return std::nullopt;
    }
    if (format & 0x80) {
        // Supplements: more codes for glyphs named by SID.
        if (b.has(pos, 1)) {
            uint32_t n = b.u(pos, 1);
            ++pos;
            // Each supplement is three bytes, a code and an SID; the code goes to the first glyph
            // whose charset SID matches, by a linear search.
            for (uint32_t k = 0; k < n && b.has(pos, 3); ++k, pos += 3) {
                uint32_t code = b.u(pos, 1), sid = b.u(pos + 1, 2);
                for (size_t g = 1; g < glyph_count; ++g)
                    if (glyph_sids[g] == sid) {
                        out[code] = glyph_names[g];
                        break;
                    }
            }
        }
    }
    return out;
}

// The directory is numTables at byte 4 and 16-byte records from byte 12 (tag, checksum, offset,
// length). The tag must be the exact four bytes, as in "CFF ". The first matching record wins, and
// a truncated directory or a table outside the data gives nullopt.
std::optional<std::string_view> sfnt_table(std::string_view program, std::string_view tag) {
    Bytes b(program);
    if (!b.has(0, 12)) return std::nullopt;
    uint32_t tables = b.u(4, 2);
    for (uint32_t k = 0; k < tables; ++k) {
        size_t rec = 12 + size_t(k) * 16;
        if (!b.has(rec, 16)) return std::nullopt;
        if (b.sub(rec, 4) != tag) continue;
        uint32_t offset = b.u(rec + 8, 4), length = b.u(rec + 12, 4);
        if (!b.has(offset, length)) return std::nullopt;
        return b.sub(offset, length);
    }
    return std::nullopt;
}

std::optional<std::array<double, 2>> sfnt_line_metrics(std::string_view program) {
    auto head = sfnt_table(program, "head");
    auto hhea = sfnt_table(program, "hhea");
    if (!head || !hhea || head->size() < 20 || hhea->size() < 8) return std::nullopt;
    Bytes h(*head), v(*hhea);
    // unitsPerEm is at byte 18 of head, and the hhea ascender and descender are signed 16-bit
    // values at bytes 4 and 6. With 2048 units, 1854 and -434 give 0.905 and about -0.212.
    double units = h.u(18, 2);
    auto signed16 = [](uint32_t u) { return static_cast<double>(static_cast<int16_t>(u)); };
    double ascender = signed16(v.u(4, 2)), descender = signed16(v.u(6, 2));
    // Zero units, and a font whose ascender and descender are both 0, give nullopt.
    if (!(units > 0) || (ascender == 0 && descender == 0)) return std::nullopt;
    return std::array<double, 2>{ascender / units, descender / units};
}

std::string program_font_name(std::string_view program) {
    if (program.size() < 4) return "";
    std::string_view tag = program.substr(0, 4);
    Bytes b(program);
    if (tag == "OTTO" || tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "true") {
        auto table = sfnt_table(program, "name");
        if (!table || table->size() < 6) return "";
        Bytes t(*table);
        // The name table holds its record count at byte 2 and its string storage offset at byte 4,
        // followed by 12-byte records: platform, encoding, language, name ID, length and offset.
        uint32_t count = t.u(2, 2), strings = t.u(4, 2);
        for (uint32_t k = 0; k < count; ++k) {
            size_t rec = 6 + size_t(k) * 12;
            if (!t.has(rec, 12)) break;
            uint32_t platform = t.u(rec, 2), id = t.u(rec + 6, 2);
            uint32_t length = t.u(rec + 8, 2), offset = t.u(rec + 10, 2);
            // Name ID 6 is the PostScript name; the first non-empty one wins, whatever its
            // platform.
            if (id != 6 || !t.has(strings + offset, length)) continue;
            std::string_view raw = t.sub(strings + offset, length);
            std::string name;
            if (platform == 3 || platform == 0) {  // UTF-16BE, ASCII in practice
                // Only the low byte of each UTF-16BE unit is kept.
                for (size_t i = 1; i < raw.size(); i += 2) name.push_back(raw[i]);
            } else {
                name.assign(raw);
            }
            if (!name.empty()) return name;
        }
        return "";
    }
    // A CFF header, version 1.0; the name is the first entry of the Name INDEX that follows the
    // header.
    if (program[0] == 1 && program[1] == 0) {
        auto names = read_index(b, b.u(2, 1));
        if (!names || names->count() == 0) return "";
        return std::string(b.sub(names->offsets[0], names->offsets[1] - names->offsets[0]));
    }
    std::string_view text = type1_clear_text(program);
    size_t at = text.find("/FontName");
    if (at == std::string_view::npos) return "";
    PsTokens tokens(text.substr(at + 9));
    std::string_view t;
    // The token after /FontName must be a name, and its slash is dropped.
    if (!tokens.next(t) || t.size() < 2 || t[0] != '/') return "";
    return std::string(t.substr(1));
}

namespace {

// The glyph of a code in one cmap subtable (formats 0, 4, 6 and 12); 0 for
// none or a subtable that does not read.
uint32_t subtable_glyph(const Bytes &b, size_t at, uint32_t code) {
    if (!b.has(at, 2)) return 0;
    uint32_t format = b.u(at, 2);
    // Format 0 is a 256-byte glyph array starting at byte 6.
    if (format == 0) return code < 256 && b.has(at + 6 + code, 1) ? b.u(at + 6 + code, 1) : 0;
    if (format == 6) {
        if (!b.has(at, 10)) return 0;
        // Format 6 maps the dense run firstCode to firstCode + count - 1 through a two-byte array
        // at byte 10.
        uint32_t first = b.u(at + 6, 2), count = b.u(at + 8, 2);
        if (code < first || code - first >= count || !b.has(at + 10 + 2 * (code - first), 2))
            return 0;
        return b.u(at + 10 + 2 * (code - first), 2);
    }
    if (format == 12) {
        if (!b.has(at, 16)) return 0;
        uint32_t groups = b.u(at + 12, 4);
        for (uint32_t g = 0; g < groups && b.has(at + 16 + size_t(g) * 12, 12); ++g) {
            size_t rec = at + 16 + size_t(g) * 12;
            uint32_t lo = b.u(rec, 4), hi = b.u(rec + 4, 4);
            // Groups cover lo to hi from a start glyph, so a group 0x41 to 0x5A starting at glyph
            // 36 gives code 0x43 glyph 38.
            if (code >= lo && code <= hi) return b.u(rec + 8, 4) + (code - lo);
        }
        return 0;
    }
    if (format != 4 || !b.has(at, 14)) return 0;
    uint32_t segments = b.u(at + 6, 2) / 2;
    // Format 4 keeps four parallel arrays: end codes, then (after a two-byte pad) start codes,
    // deltas and range offsets.
    size_t ends = at + 14, starts = ends + 2 * size_t(segments) + 2;
    size_t deltas = starts + 2 * size_t(segments), ranges = deltas + 2 * size_t(segments);
    if (!b.has(ranges, 2 * size_t(segments))) return 0;
    for (uint32_t k = 0; k < segments; ++k) {
        // Segments are sorted by end code, so the first whose end is at least the code is the only
        // candidate; a code below its start is unmapped.
        if (code > b.u(ends + 2 * k, 2)) continue;
        uint32_t start = b.u(starts + 2 * k, 2);
        if (code < start) return 0;
        uint32_t delta = b.u(deltas + 2 * k, 2), offset = b.u(ranges + 2 * k, 2);
        // The delta is added mod 65536: code 65 with delta 65507 gives glyph 36.
        if (offset == 0) return (code + delta) & 0xFFFF;
        // A non-zero range offset counts in bytes from its own slot in the array to the glyph
        // entry for start, two bytes per code after start.
        size_t glyph_at = ranges + 2 * k + offset + 2 * size_t(code - start);
        if (!b.has(glyph_at, 2)) return 0;
        uint32_t glyph = b.u(glyph_at, 2);
        return glyph == 0 ? 0 : (glyph + delta) & 0xFFFF;
    }
    return 0;
}

// A glyph's name from the post table (formats 1 and 2); "" for none.
std::string post_name(const Bytes &post, uint32_t glyph) {
    // The caller has checked that the table holds at least four bytes. Format 1 names glyphs by
    // the 258 standard Macintosh names.
    uint32_t format = post.u(0, 4);
    if (format == 0x00010000) {
        const char *n = glyphs::mac_glyph_name(glyph);
        return n ? n : "";
    }
    if (format != 0x00020000 || !post.has(32, 2)) return "";
    // Format 2 keeps the glyph count at byte 32 and one two-byte name index per glyph from byte
    // 34.
    uint32_t count = post.u(32, 2);
    if (glyph >= count || !post.has(34 + 2 * size_t(glyph), 2)) return "";
    uint32_t index = post.u(34 + 2 * size_t(glyph), 2);
    if (index < 258) return glyphs::mac_glyph_name(index);
    // Pascal strings after the index array, the 258th name first.
    size_t at = 34 + 2 * size_t(count);
    // Counting starts at 258, so an index of 260 gives the third Pascal string.
    for (uint32_t k = 258; post.has(at, 1); ++k) {
        uint32_t length = post.u(at, 1);
        if (k == index) return std::string(post.sub(at + 1, length));
        at += 1 + length;
    }
    return "";
}

}  // namespace

std::optional<TrueTypeCodes> truetype_codes(std::string_view program, bool symbolic) {
    if (program.size() < 4) return std::nullopt;
    std::string_view tag = program.substr(0, 4);
    // Only TrueType outlines qualify; OTTO and collections give nullopt.
    if (tag != std::string_view("\x00\x01\x00\x00", 4) && tag != "true") return std::nullopt;
    auto cmap = sfnt_table(program, "cmap");
    if (!cmap) return std::nullopt;
    Bytes c(*cmap);
    if (!c.has(0, 4)) return std::nullopt;
    // The subtable MuPDF selects: the first, or the last of Macintosh Roman,
    // Windows Unicode and (for a symbolic font) Windows Symbol.
    std::optional<size_t> chosen;
    uint32_t records = c.u(2, 2);
    // Records are 8 bytes from byte 4: platform, encoding and an offset from the start of the
    // cmap. A record whose offset lies outside the table is passed over; the first usable one is
    // taken, and each later preferred record replaces the choice.
    for (uint32_t k = 0; k < records && c.has(4 + size_t(k) * 8, 8); ++k) {
        size_t rec = 4 + size_t(k) * 8;
        uint32_t platform = c.u(rec, 2), encoding = c.u(rec + 2, 2), offset = c.u(rec + 4, 4);
        if (!c.has(offset, 2)) continue;
        if (!chosen || (platform == 1 && encoding == 0) || (platform == 3 && encoding == 1) ||
            (symbolic && platform == 3 && encoding == 0))
            chosen = offset;
    }
    if (!chosen) return std::nullopt;
    TrueTypeCodes out;
    auto post = sfnt_table(program, "post");
    // Without glyph names (post format 3, as FreeType reads it) MuPDF names
    // the codes by WinAnsiEncoding.
    bool named = !post || post->size() < 4 || Bytes(*post).u(0, 4) != 0x00030000;
    if (named) out.names.emplace();
    for (uint32_t code = 0; code < 256; ++code) {
        // A symbol font maps its codes from U+F000 on.
        uint32_t glyph = subtable_glyph(c, *chosen, code);
        if (glyph == 0) glyph = subtable_glyph(c, *chosen, 0xF000 + code);
        if (glyph == 0) continue;
        out.mapped.set(code);
        // A code whose glyph has no post name gets "".
        if (named && post && post->size() >= 4) (*out.names)[code] = post_name(Bytes(*post), glyph);
    }
    return out;
}

std::optional<CodeNames> builtin_encoding(std::string_view program) {
    // The first four bytes choose the reader: OTTO and bare CFF (version 1.0) go to the CFF
    // reader, TrueType and collections give nullopt, and anything else, PFB included, is read as
    // Type 1.
    if (program.size() < 4) return std::nullopt;
    std::string_view tag = program.substr(0, 4);
    if (tag == "OTTO") return cff_builtin_encoding(program);
    if (tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "true" || tag == "ttcf")
        return std::nullopt;
    if (program[0] == 1 && program[1] == 0) return cff_builtin_encoding(program);
    return type1_builtin_encoding(program);
}

}  // namespace pagora::bridge::fonts
