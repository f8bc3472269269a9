/*
 * Turns markup into handler events by scanning for "<" and choosing a construct parser from the
 * characters after it: start tag, end tag, comment, processing instruction, declaration or marked
 * section. Text between constructs goes out as data, with character references resolved. Each
 * construct parser returns the position just past its construct, or -1 when the construct is
 * unfinished; run then delivers text up to the next ">" (or "<") as data. Scans that many start
 * positions repeat are answered from jump tables built lazily, one per predicate, and attribute
 * chains are memoised, so every search stays linear. While cdata_ holds "script" or "style", run
 * looks only for that element's close tag and passes text through raw.
 */
#include "html_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "html_data.h"
#include "ucd.h"

namespace pagora::markupbox {

namespace {

using ucd::is_space;

// ---------------------------------------------------------------------------
// Character references

int compare_name(View name, const char *entry) {
    // Compares byte by byte. A name that is a proper prefix of the entry sorts first ("am" before
    // "amp"), and one that runs past the entry sorts after it.
    size_t i = 0;
    for (; i < name.size() && entry[i]; ++i) {
        char32_t a = name[i];
        char32_t b = static_cast<unsigned char>(entry[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    if (i < name.size()) return 1;
    return entry[i] ? -1 : 0;
}

const char32_t *find_named(View name) {
    const auto *begin = html_data::kNamedReferences;
    const auto *end = begin + generated::kNamedReferenceCount;
    // The binary search requires kNamedReferences to be sorted in the order compare_name defines.
    // lower_bound yields the first entry not below the name, and the exact check that follows
    // rejects near misses.
    const auto *it = std::lower_bound(
        begin, end, name,
        [](const html_data::NamedReference &e, View key) { return compare_name(key, e.name) > 0; });
    if (it != end && compare_name(name, it->name) == 0) return it->value;
    return nullptr;
}

bool is_hex(char32_t c) {
    return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A numeric reference's value; numbers beyond the code space only need to
// be recognised as such.
void append_numeric(String &out, View digits, int base) {
    // Clamping to 0x110000 keeps an arbitrarily long digit run from overflowing while keeping it
    // above 0x10FFFF. For example, twenty nines saturate here and come out as U+FFFD. Callers pass
    // only digits that are valid for the base.
    constexpr uint64_t kBeyond = 0x110000;
    uint64_t num = 0;
    for (char32_t c : digits) {
        uint64_t d = text::is_ascii_digit(c) ? c - '0' : (text::ascii_lower(c) - 'a' + 10);
        num = num * base + d;
        if (num > kBeyond) num = kBeyond;
    }
    // Exact numbers listed in the repair table are replaced before any range check.
    for (const auto &r : html_data::kNumericRepairs) {
        if (r.number == num) {
            out.push_back(r.replacement);
            return;
        }
    }
    if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
        out.push_back(0xFFFD);
        return;
    }
    // Numbers listed in kDroppedCodePoints produce no output; binary_search needs that table to be
    // sorted.
    if (std::binary_search(html_data::kDroppedCodePoints,
                           html_data::kDroppedCodePoints + generated::kDroppedCodePointCount,
                           static_cast<uint32_t>(num)))
        return;
    out.push_back(static_cast<char32_t>(num));
}

// A reference name runs until a blank, "<", "&", "#" or ";".
bool charref_name_char(char32_t c) {
    return !(c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
             c == ';');
}

}  // namespace

String unescape(View s) {
    // Fast path: text without "&" is returned as a copy.
    if (s.find(U'&') == View::npos) return String(s);
    String out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        char32_t c = s[i];
        // An "&" that is the last character stays literal.
        if (c != '&' || i + 1 >= n) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t p = i + 1;
        if (s[p] == '#') {
            size_t q = p + 1;
            if (q < n && text::is_ascii_digit(s[q])) {
                size_t e = q;
                while (e < n && text::is_ascii_digit(s[e])) ++e;
                append_numeric(out, s.substr(q, e - q), 10);
                // The closing ";" is optional and is consumed only when present, so "&#65x" gives
                // "A" followed by "x".
                i = (e < n && s[e] == ';') ? e + 1 : e;
                continue;
            }
            // The hex form needs at least one hex digit after the "x"; "&#x;" falls through and
            // stays as written.
            if (q + 1 < n && (s[q] == 'x' || s[q] == 'X') && is_hex(s[q + 1])) {
                size_t e = q + 1;
                while (e < n && is_hex(s[e])) ++e;
                append_numeric(out, s.substr(q + 1, e - q - 1), 16);
                i = (e < n && s[e] == ';') ? e + 1 : e;
                continue;
            }
            out.push_back(c);  // "&#" that is no reference stays as written
            ++i;
            continue;
        }
        size_t e = p;
        while (e < n && e - p < 32 && charref_name_char(s[e])) ++e;
        if (e == p) {
            out.push_back(c);
            ++i;
            continue;
        }
        // When a ";" is present it becomes part of the looked-up name, so exact matches are tried
        // with the semicolon included.
        if (e < n && s[e] == ';') ++e;
        View name = s.substr(p, e - p);
        if (const char32_t *v = find_named(name)) {
            out += v;
        } else {
            // The longest known prefix of at least two characters.
            bool found = false;
            // For a name "abcd;" that is not in the table, the prefixes "abcd", "abc" and "ab" are
            // tried in that order, and whatever follows the matched prefix is copied unchanged.
            for (size_t x = name.size() - 1; x >= 2 && x < name.size(); --x) {
                if (const char32_t *pv = find_named(name.substr(0, x))) {
                    out += pv;
                    out += name.substr(x);
                    found = true;
                    break;
                }
            }
            // With no match, the "&" and the whole name, including any ";", are restored verbatim.
            if (!found) {
                out.push_back('&');
                out += name;
            }
        }
        i = e;
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// The tokenizer

constexpr size_t npos = static_cast<size_t>(-1);

bool tag_name_char(char32_t c) {
    return !(c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ' ' || c == '/' || c == '>' ||
             c == 0);
}

class Tokenizer {
public:
    // Table entries are uint32_t and 0xFFFFFFFF is reserved as kUnknown, so every position,
    // including the sentinel n, must fit below that value.
    Tokenizer(View s, HtmlHandler &h) : s_(s), n_(s.size()), h_(h) {
        if (n_ >= 0xFFFFFFF0u) throw std::length_error("markup too long");
    }

    void run();

private:
    using Table = std::vector<uint32_t>;

    // First q >= p where pred(q) holds, n when none; built once, backwards.
    template <class Pred>
    void build(Table &t, Pred pred) {
        // Each table has n + 1 entries with n as the sentinel. Filling it backwards gives every
        // entry in O(1) from its successor.
        t.resize(n_ + 1);
        t[n_] = static_cast<uint32_t>(n_);
        for (size_t p = n_; p-- > 0;) t[p] = pred(p) ? static_cast<uint32_t>(p) : t[p + 1];
    }
    template <class Pred>
    size_t lookup(Table &t, size_t p, Pred pred) {
        // Positions at or past the end answer n without building anything.
        if (p >= n_) return n_;
        // The predicate is captured only on the first call for a table, so each table must always
        // be queried with the same predicate.
        if (t.empty()) build(t, pred);
        return t[p];
    }

    char32_t at(size_t p) const { return p < n_ ? s_[p] : 0; }
    bool starts(size_t p, std::u32string_view lit) const {
        return p + lit.size() <= n_ && s_.substr(p, lit.size()) == lit;
    }

    size_t ws_end(size_t p) {
        return lookup(ws_end_, p, [this](size_t q) { return !is_space(s_[q]); });
    }
    size_t tag_name_end(size_t p) {
        return lookup(tag_name_end_, p, [this](size_t q) { return !tag_name_char(s_[q]); });
    }
    // End of a run of [\s/].
    size_t ws_slash_end(size_t p) {
        return lookup(ws_slash_end_, p,
                      [this](size_t q) { return !(is_space(s_[q]) || s_[q] == '/'); });
    }
    // End of a run of (?:\s|/(?!>)).
    size_t gap_end(size_t p) {
        // A "/" that begins "/>" ends the gap, which keeps the tag's closing sequence visible to
        // the caller.
        return lookup(gap_end_, p, [this](size_t q) {
            char32_t c = s_[q];
            if (is_space(c)) return false;
            if (c == '/' && !(q + 1 < n_ && s_[q + 1] == '>')) return false;
            return true;
        });
    }
    size_t attr_name_end(size_t p) {
        // Callers start this scan one past the name's first character, so a name may itself begin
        // with "=".
        return lookup(attr_name_end_, p, [this](size_t q) {
            char32_t c = s_[q];
            return is_space(c) || c == '/' || c == '=' || c == '>';
        });
    }
    size_t eq_end(size_t p) {
        return lookup(eq_end_, p, [this](size_t q) { return s_[q] != '='; });
    }
    size_t next_squote(size_t p) {
        return lookup(squote_, p, [this](size_t q) { return s_[q] == '\''; });
    }
    size_t next_dquote(size_t p) {
        return lookup(dquote_, p, [this](size_t q) { return s_[q] == '"'; });
    }
    size_t bare_end(size_t p) {
        // An unquoted value ends only at ">" or a blank, so it may contain "/" and quote
        // characters.
        return lookup(bare_end_, p, [this](size_t q) { return s_[q] == '>' || is_space(s_[q]); });
    }
    size_t next_gt(size_t p) {
        return lookup(gt_, p, [this](size_t q) { return s_[q] == '>'; });
    }
    size_t find_lt(size_t p) const {
        // Plain scan: run only moves forward, so every position is visited once in total.
        for (; p < n_; ++p)
            if (s_[p] == '<') return p;
        return npos;
    }

    // --- attributes -----------------------------------------------------------

    bool attr_starts(size_t r) {
        // An attribute may start only right after a quote, "/" or blank, and only at a character
        // that is not a blank, "/" or ">". The r == 0 guard protects the read of s_[r - 1].
        if (r == 0 || r >= n_) return false;
        char32_t b = s_[r - 1];
        if (!(b == '\'' || b == '"' || b == '/' || is_space(b))) return false;
        char32_t c = s_[r];
        return !(is_space(c) || c == '/' || c == '>');
    }

    struct ValueSpan {
        size_t begin, end;
    };

    // The optional `\s*=+\s*(value)` after an attribute name, taking the
    // first alternative a backtracking matcher would settle on.
    std::optional<ValueSpan> value_at(size_t e) {
        size_t a = ws_end(e);
        if (a >= n_ || s_[a] != '=') return std::nullopt;
        // b is the end of the whole run of "=", so "a==b" still takes a value.
        size_t b = eq_end(a);
        size_t c = ws_end(b);
        if (c < n_ && (s_[c] == '\'' || s_[c] == '"')) {
            size_t close = s_[c] == '\'' ? next_squote(c + 1) : next_dquote(c + 1);
            if (close < n_) return ValueSpan{c, close + 1};
            // No closing quote: give back one blank, where an empty bare
            // value matches; else give back one "=".
            if (c > b) return ValueSpan{c - 1, c - 1};
            // With two or more "=", the value starts at the last one; "x==\"abc" with no closing
            // quote yields the value ="abc, which runs up to the next blank or ">".
            if (b - a >= 2) return ValueSpan{b - 1, bare_end(b - 1)};
            // A single "=" directly before an unclosed quote gives no value, and the attribute
            // ends at its name.
            return std::nullopt;
        }
        // The bare value may be empty when c is ">" or the end of input.
        return ValueSpan{c, bare_end(c)};
    }

    size_t attr_end(size_t r) {
        // r + 1: attr_starts has already accepted the first character of the name.
        size_t e = attr_name_end(r + 1);
        auto v = value_at(e);
        return gap_end(v ? v->end : e);
    }

    // End of the chain of attributes that starts at r (memoised: tag
    // attempts at different "<" often walk the same chain).
    size_t chain_end(size_t r) {
        // The memo is allocated on first use, one slot per position plus the sentinel.
        if (chain_.empty()) chain_.assign(n_ + 1, kUnknown);
        path_.clear();
        size_t result;
        while (true) {
            if (r <= n_ && chain_[r] != kUnknown) {
                result = chain_[r];
                break;
            }
            if (!attr_starts(r)) {
                result = r;
                break;
            }
            path_.push_back(r);
            r = attr_end(r);
        }
        // Every position walked gets the final result, so later tag attempts that join the same
        // chain anywhere finish at once and total work stays linear.
        for (size_t p : path_) chain_[p] = static_cast<uint32_t>(result);
        if (r <= n_) chain_[r] = static_cast<uint32_t>(result);
        return result;
    }

    // --- constructs -----------------------------------------------------------

    int64_t check_whole_start_tag(size_t i) {
        // i is "<" and run has already checked that i + 1 is a letter, so the name scan starts at
        // i + 2.
        size_t p = tag_name_end(i + 2);
        size_t q = ws_slash_end(p);
        size_t r = chain_end(q);
        size_t j = ws_end(r);
        // Reaching the end of input means the tag is unfinished.
        if (j >= n_) return -1;
        char32_t next = s_[j];
        if (next == '>') return static_cast<int64_t>(j + 1);
        // A "/" that is not followed by ">" counts as unfinished.
        if (next == '/') return (j + 1 < n_ && s_[j + 1] == '>') ? static_cast<int64_t>(j + 2) : -1;
        // A letter or "=" here means the attribute chain stopped early; it is reported as
        // unfinished.
        if (text::is_ascii_letter(next) || next == '=') return -1;
        // Any other character ends the tag at j. parse_starttag then finds no clean ">" before j
        // and passes the text on as data.
        return static_cast<int64_t>(j > i ? j : i + 1);
    }

    int64_t parse_starttag(size_t i) {
        int64_t endpos_l = check_whole_start_tag(i);
        if (endpos_l < 0) return endpos_l;
        size_t endpos = static_cast<size_t>(endpos_l);
        size_t name_end = tag_name_end(i + 2);
        String tag = text::lower(s_.substr(i + 1, name_end - i - 1));
        std::vector<HtmlAttribute> attrs;
        // Attributes are walked again, from the same gap rules chain_end used, to collect names
        // and values.
        size_t k = gap_end(name_end);
        while (k < endpos) {
            if (!attr_starts(k)) break;
            size_t ne = attr_name_end(k + 1);
            HtmlAttribute attr;
            attr.name = text::lower(s_.substr(k, ne - k));
            auto v = value_at(ne);
            size_t after = ne;
            if (v) {
                View value = s_.substr(v->begin, v->end - v->begin);
                // Quotes are stripped only when the first and last characters match. The size
                // check makes a value made of one quote character come out empty.
                if (!value.empty() && (value.front() == '\'' || value.front() == '"') &&
                    value.back() == value.front())
                    value = value.substr(1, value.size() >= 2 ? value.size() - 2 : 0);
                // An empty value becomes an empty string. An attribute with no "=" keeps its value
                // unset.
                attr.value = value.empty() ? String() : unescape(value);
                after = v->end;
            }
            attrs.push_back(std::move(attr));
            k = gap_end(after);
        }
        // rest is whatever lies between the last attribute and endpos, trimmed of blanks.
        View rest = k < endpos ? text::strip(s_.substr(k, endpos - k)) : View();
        bool closes = rest == U">", self_closes = rest == U"/>";
        // Unless that remainder is exactly ">" or "/>", no tag event is sent and the whole tag
        // text becomes data.
        if (!closes && !self_closes) {
            h_.data(String(s_.substr(i, endpos - i)));
            return static_cast<int64_t>(endpos);
        }
        if (self_closes) {
            h_.start_end_tag(tag, attrs);
        } else {
            h_.start_tag(tag, attrs);
            // Only a non-self-closing script or style start tag switches to raw text mode.
            if (tag == U"script" || tag == U"style") cdata_ = tag;
        }
        return static_cast<int64_t>(endpos);
    }

    // `</\s*([a-zA-Z][-.a-zA-Z0-9:_]*)\s*>` at i.
    bool end_tag_at(size_t i, View &name) {
        size_t p = ws_end(i + 2);
        if (p >= n_ || !text::is_ascii_letter(s_[p])) return false;
        size_t e = p + 1;
        while (e < n_ && (text::is_ascii_letter(s_[e]) || text::is_ascii_digit(s_[e]) ||
                          s_[e] == '-' || s_[e] == '.' || s_[e] == ':' || s_[e] == '_'))
            ++e;
        size_t q = ws_end(e);
        if (q >= n_ || s_[q] != '>') return false;
        name = s_.substr(p, e - p);
        return true;
    }

    int64_t parse_endtag(size_t i) {
        // With no ">" anywhere after this point, the end tag is unfinished.
        size_t gt = next_gt(i + 1);
        if (gt >= n_) return -1;
        size_t gtpos = gt + 1;
        View name;
        if (!end_tag_at(i, name)) {
            // In raw text mode, a malformed end tag is passed through as text.
            if (!cdata_.empty()) {
                h_.data(String(s_.substr(i, gtpos - i)));
                return static_cast<int64_t>(gtpos);
            }
            // "</" before a non-letter: "</>" is skipped without an event, and other forms are
            // skipped to the next ">".
            if (!(i + 2 < n_ && text::is_ascii_letter(s_[i + 2]))) {
                if (starts(i, U"</>")) return static_cast<int64_t>(i + 3);
                return parse_bogus_comment(i);
            }
            // Malformed but letter-started, for example "</a b>": the name runs up to a blank, "/"
            // or ">", and the rest of the tag is skipped.
            size_t ne = tag_name_end(i + 3);
            String tagname = text::lower(s_.substr(i + 2, ne - i - 2));
            size_t close = next_gt(gap_end(ne));
            h_.end_tag(tagname);
            return static_cast<int64_t>(close + 1);
        }
        String elem = text::lower(name);
        // Inside script or style, an end tag with a different name, such as "</b>", is plain text.
        if (!cdata_.empty() && elem != cdata_) {
            h_.data(String(s_.substr(i, gtpos - i)));
            return static_cast<int64_t>(gtpos);
        }
        h_.end_tag(elem);
        cdata_.clear();
        return static_cast<int64_t>(gtpos);
    }

    int64_t parse_bogus_comment(size_t i) {
        // Bogus comments, like real comments, produce no event.
        size_t pos = next_gt(i + 2);
        return pos < n_ ? static_cast<int64_t>(pos + 1) : -1;
    }

    int64_t parse_comment(size_t i) {
        // First `--\s*>` at or after i + 4.
        size_t m = lookup(comment_close_, i + 4, [this](size_t q) {
            if (!(s_[q] == '-' && q + 1 < n_ && s_[q + 1] == '-')) return false;
            size_t r = ws_end(q + 2);
            return r < n_ && s_[r] == '>';
        });
        if (m >= n_) return -1;
        return static_cast<int64_t>(ws_end(m + 2) + 1);
    }

    int64_t parse_pi(size_t i) {
        size_t gt = next_gt(i + 2);
        return gt < n_ ? static_cast<int64_t>(gt + 1) : -1;
    }

    int64_t parse_marked_section(size_t i) {
        size_t p = i + 3;
        if (p >= n_) return -1;
        if (!text::is_ascii_letter(s_[p])) return parse_bogus_comment(i);
        size_t e = p + 1;
        while (e < n_ && (text::is_ascii_letter(s_[e]) || text::is_ascii_digit(s_[e]) ||
                          s_[e] == '-' || s_[e] == '_' || s_[e] == '.'))
            ++e;
        if (ws_end(e) >= n_) return -1;  // the name may continue in more input
        String name;
        for (size_t q = p; q < e; ++q) name.push_back(text::ascii_lower(s_[q]));
        size_t end;
        if (name == U"temp" || name == U"cdata" || name == U"ignore" || name == U"include" ||
            name == U"rcdata") {
            // `]\s*]\s*>`
            size_t m = lookup(section_close_, i + 3, [this](size_t q) {
                if (s_[q] != ']') return false;
                size_t r = ws_end(q + 1);
                if (r >= n_ || s_[r] != ']') return false;
                size_t t = ws_end(r + 1);
                return t < n_ && s_[t] == '>';
            });
            if (m >= n_) return -1;
            // end lands one past the ">" of "]", optional blanks, "]", optional blanks, ">".
            end = ws_end(ws_end(m + 1) + 1) + 1;
        } else if (name == U"if" || name == U"else" || name == U"endif") {
            // `]\s*>`
            size_t m = lookup(ms_section_close_, i + 3, [this](size_t q) {
                if (s_[q] != ']') return false;
                size_t r = ws_end(q + 1);
                return r < n_ && s_[r] == '>';
            });
            if (m >= n_) return -1;
            end = ws_end(m + 1) + 1;
        } else {
            return parse_bogus_comment(i);
        }
        return static_cast<int64_t>(end);
    }

    int64_t parse_html_declaration(size_t i) {
        if (starts(i, U"<![")) return parse_marked_section(i);
        static constexpr std::u32string_view kDoctype = U"<!doctype";
        // "<!doctype" is matched case-insensitively and skipped up to the next ">" without an
        // event.
        if (i + kDoctype.size() <= n_) {
            bool doctype = true;
            for (size_t q = 0; q < kDoctype.size() && doctype; ++q)
                doctype = text::ascii_lower(s_[i + q]) == kDoctype[q];
            if (doctype) {
                size_t gt = next_gt(i + kDoctype.size());
                return gt < n_ ? static_cast<int64_t>(gt + 1) : -1;
            }
        }
        return parse_bogus_comment(i);
    }

    // `</\s*script\s*>` (or style), letters matched case-insensitively as
    // the interpreter's pattern engine matches them.
    size_t find_cdata_end(size_t i) {
        // Only a close tag naming the open raw element ends it. Other "</" sequences stay inside
        // the raw text.
        const bool script = cdata_ == U"script";
        const size_t len = script ? 6 : 5;
        for (size_t p = i; p + 1 < n_; ++p) {
            if (s_[p] != '<' || s_[p + 1] != '/') continue;
            size_t q = ws_end(p + 2);
            bool ok = q + len <= n_;
            for (size_t k = 0; ok && k < len; ++k) {
                // Each of the len letter positions has a zero-terminated set of accepted code
                // points.
                const char32_t *set = script ? html_data::kFoldScript[k] : html_data::kFoldStyle[k];
                bool any = false;
                for (; *set; ++set) any = any || *set == s_[q + k];
                ok = any;
            }
            if (!ok) continue;
            size_t r = ws_end(q + len);
            if (r < n_ && s_[r] == '>') return p;
        }
        return npos;
    }

    void data(size_t i, size_t j) {
        View raw = s_.substr(i, j - i);
        // Raw text inside script or style is delivered without resolving references.
        h_.data(cdata_.empty() ? unescape(raw) : String(raw));
    }

    // Marks chain_ entries that have not been computed yet.
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;

    View s_;
    size_t n_;
    HtmlHandler &h_;
    String cdata_;  // "script" or "style" while inside one
    // Each table is tied to the single predicate its accessor passes to lookup.
    Table ws_end_, tag_name_end_, ws_slash_end_, gap_end_, attr_name_end_, eq_end_, squote_,
        dquote_, bare_end_, gt_, comment_close_, section_close_, ms_section_close_;
    std::vector<uint32_t> chain_;
    std::vector<size_t> path_;
};

void Tokenizer::run() {
    size_t i = 0;
    while (i < n_) {
        size_t j;
        if (cdata_.empty()) {
            j = find_lt(i);
            if (j == npos) j = n_;
        } else {
            // With no close tag left, the loop stops, and the final data call delivers the rest
            // unchanged.
            j = find_cdata_end(i);
            if (j == npos) break;
        }
        if (i < j) data(i, j);
        i = j;
        if (i == n_) break;
        int64_t k;
        // A letter right after "<" is tried as a start tag before any other construct.
        if (i + 1 < n_ && text::is_ascii_letter(s_[i + 1])) {
            k = parse_starttag(i);
        } else if (starts(i, U"</")) {
            k = parse_endtag(i);
        } else if (starts(i, U"<!--")) {
            k = parse_comment(i);
        } else if (starts(i, U"<?")) {
            k = parse_pi(i);
        } else if (starts(i, U"<!")) {
            k = parse_html_declaration(i);
        } else if (i + 1 < n_) {
            h_.data(String(U"<"));
            k = static_cast<int64_t>(i + 1);
        } else {
            // A "<" that is the last character ends the loop; the final data call then delivers it
            // as text.
            break;
        }
        if (k < 0) {
            // An unfinished construct at the end of the input is text up to
            // the next ">" (or "<"), as when the parser is closed.
            size_t gt = next_gt(i + 1);
            size_t end;
            if (gt < n_) {
                end = gt + 1;
            } else {
                size_t lt = find_lt(i + 1);
                end = lt == npos ? i + 1 : lt;
            }
            data(i, end);
            k = static_cast<int64_t>(end);
        }
        i = static_cast<size_t>(k);
    }
    // Catches the trailing text left when the loop breaks.
    if (i < n_) data(i, n_);
}

}  // namespace

void tokenize_html(View html, HtmlHandler &handler) {
    // Each call builds its own tables, since they are valid for one input only.
    Tokenizer t(html, handler);
    t.run();
}

}  // namespace pagora::markupbox
