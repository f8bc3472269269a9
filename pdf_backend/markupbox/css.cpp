/*
 * Parses the CSS subset the markup renderer uses and resolves it for one element. Declaration text
 * becomes a DeclMap, an insertion-ordered list of name/value pairs that gains a hash index once it
 * holds kIndexFrom entries; margin and padding are expanded into their four sides. A Stylesheet
 * strips comments, splits brace blocks into rules or @font-face entries, and files each rule by
 * the tag or first class of its last compound. declarations_for gathers candidates for the last
 * element of an ancestor chain, keeps those matching up the chain, and layers them by specificity
 * between tag and inline declarations.
 */
#include "css.h"

#include <algorithm>

#include "ucd.h"

namespace pagora::markupbox {

using text::equals_ascii;
using text::lower;
using text::strip;

// --- DeclMap ----------------------------------------------------------------

const String *DeclMap::find(View key) const {
    // Once built, the index covers every key, so the linear scan is only used below kIndexFrom
    // items.
    if (!index_.empty()) {
        auto it = index_.find(String(key));
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    for (const auto &item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

void DeclMap::set(View key, View value) {
    if (!index_.empty()) {
        // An existing key keeps its first position and only takes the new value, so updates never
        // reorder the list.
        auto [it, fresh] = index_.try_emplace(String(key), items_.size());
        if (!fresh) {
            items_[it->second].second.assign(value);
            return;
        }
        items_.emplace_back(String(key), String(value));
        return;
    }
    for (auto &item : items_) {
        if (item.first == key) {
            item.second.assign(value);
            return;
        }
    }
    items_.emplace_back(String(key), String(value));
    // The index is built in one pass the first time the list reaches kIndexFrom items; from then
    // on the branch above keeps it current. Keys are already unique here, so no emplace is lost.
    if (items_.size() >= kIndexFrom) {
        for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    }
}

void DeclMap::update(const DeclMap &other) {
    for (const auto &[k, v] : other.items_) set(k, v);
}

void DeclMap::clear() {
    items_.clear();
    // Both must be emptied together: a stale index would send find and set to positions past the
    // end of items_.
    index_.clear();
}

bool DeclMap::operator==(const DeclMap &other) const {
    // The comparison ignores order: keys are unique, so equal sizes plus every key found with an
    // equal value in the other map is enough.
    if (items_.size() != other.items_.size()) return false;
    for (const auto &[k, v] : items_) {
        const String *o = other.find(k);
        if (!o || *o != v) return false;
    }
    return true;
}

// --- character classes --------------------------------------------------------

bool is_cjk(char32_t c) { return c <= 0x10FFFF && ucd::has(c, ucd::kCjk); }

bool is_space(char32_t c) {
    // Besides the ASCII blanks, U+200B counts as space here; a vertical tab does not.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0x200B;
}

// --- values -------------------------------------------------------------------

namespace {

struct NamedColor {
    std::string_view name;
    Rgb rgb;
};
// Only these seven names are known; any other word falls through to the hex and rgb forms and
// fails there.
constexpr NamedColor kNamedColors[] = {
    {"black", {0.0, 0.0, 0.0}}, {"white", {1.0, 1.0, 1.0}}, {"red", {1.0, 0.0, 0.0}},
    {"green", {0.0, 0.5, 0.0}}, {"blue", {0.0, 0.0, 1.0}},  {"gray", {0.5, 0.5, 0.5}},
    {"grey", {0.5, 0.5, 0.5}},
};

// A character of a CSS name run: a dash or whatever ucd treats as a word character.
bool is_word_or_dash(char32_t c) { return c == '-' || ucd::is_word(c); }

// `(-?[\d.]+)\s*(<units>)?` as a whole match; the number text and unit.
bool match_number_unit(View v, std::initializer_list<std::u32string_view> units, View &number,
                       View &unit) {
    // The number is an optional minus, then any mix of dots and decimal digits, so text like
    // "1.2.3" passes this match. After optional blanks the rest must be empty or exactly one
    // listed unit: "12 px" gives "12" and "px", "12pxx" fails.
    size_t i = 0, n = v.size();
    if (i < n && v[i] == '-') ++i;
    size_t d = i;
    while (i < n && (v[i] == '.' || ucd::is_decimal(v[i]))) ++i;
    if (i == d) return false;
    number = v.substr(0, i);
    while (i < n && ucd::is_space(v[i])) ++i;
    View rest = v.substr(i);
    if (rest.empty()) {
        unit = View();
        return true;
    }
    for (auto u : units) {
        if (rest == u) {
            unit = rest;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Rgb> parse_color(View value) {
    String v = lower(strip(value));
    // Empty input and keywords that carry no color of their own give no color.
    if (v.empty()) return std::nullopt;
    for (const char *kw : {"transparent", "inherit", "initial", "unset", "none"})
        if (equals_ascii(v, kw)) return std::nullopt;
    for (const auto &named : kNamedColors)
        if (equals_ascii(v, named.name)) return named.rgb;
    if (v[0] == '#') {
        String digits = v.substr(1);
        // A three-digit form widens each digit to a pair, so #f80 becomes ff8800; any length other
        // than 3 or 6 then fails.
        if (digits.size() == 3) {
            String wide;
            for (char32_t c : digits) wide.append(2, c);
            digits = wide;
        }
        if (digits.size() != 6) return std::nullopt;
        auto n = text::to_int16(digits);
        if (!n) return std::nullopt;
        long long x = *n;
        // Channels come from the 24-bit value by shifts: ff8800 gives 255/255 = 1.0, 136/255 ≈
        // 0.533 and 0.
        return Rgb{static_cast<double>((x >> 16) & 255) / 255.0,
                   static_cast<double>((x >> 8) & 255) / 255.0,
                   static_cast<double>(x & 255) / 255.0};
    }
    // rgba?\(([^)]*)\) as a whole match
    View rest(v);
    // Both rgb( and rgba( are accepted, and the first ')' must end the text; only the first three
    // comma pieces are read, so an alpha is ignored.
    if (rest.substr(0, 3) != U"rgb") return std::nullopt;
    rest.remove_prefix(3);
    if (!rest.empty() && rest[0] == 'a') rest.remove_prefix(1);
    if (rest.empty() || rest[0] != '(') return std::nullopt;
    rest.remove_prefix(1);
    size_t close = rest.find(U')');
    if (close == View::npos || close + 1 != rest.size()) return std::nullopt;
    View inner = rest.substr(0, close);
    std::vector<View> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = inner.find(U',', start);
        pieces.push_back(
            strip(inner.substr(start, comma == View::npos ? View::npos : comma - start)));
        if (comma == View::npos) break;
        start = comma + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    double ch[3];
    for (int k = 0; k < 3; ++k) {
        View p = pieces[k];
        std::optional<double> x;
        // A trailing % reads the piece as a share of 100, otherwise of 255, and each channel is
        // clamped to [0, 1]: "50%" gives 0.5, "300" gives 1.0, "-5" gives 0.
        if (!p.empty() && p.back() == '%') {
            x = text::to_float(p.substr(0, p.size() - 1));
            if (x) *x /= 100.0;
        } else {
            x = text::to_float(p);
            if (x) *x /= 255.0;
        }
        if (!x) return std::nullopt;
        ch[k] = text::py_max(0.0, text::py_min(1.0, *x));
    }
    return Rgb{ch[0], ch[1], ch[2]};
}

std::optional<double> parse_length(View value, std::optional<double> font_size) {
    String v = lower(strip(value));
    View number, unit;
    if (!match_number_unit(v, {U"pt", U"px", U"em", U"rem", U"%"}, number, unit))
        return std::nullopt;
    double x = text::to_float_or_raise(number);
    // em and rem both scale by the given font size and % takes that share of it: "1.5em" at 12
    // gives 18, "50%" at 12 gives 6. Without a font size the bare number is returned, as it is for
    // pt, px or no unit.
    if (unit == U"em" || unit == U"rem") return font_size ? x * *font_size : x;
    if (unit == U"%") return font_size ? x / 100.0 * *font_size : x;
    return x;
}

std::vector<String> parse_families(View value) {
    std::vector<String> out;
    size_t start = 0;
    // The <= lets an empty value or a trailing comma yield one empty piece, which is then dropped.
    // Quotes are trimmed from both ends, so 'Open Sans', serif yields "open sans" and "serif".
    while (start <= value.size()) {
        size_t comma = value.find(U',', start);
        View piece = strip(value.substr(start, comma == View::npos ? View::npos : comma - start));
        while (!piece.empty() && (piece.front() == '"' || piece.front() == '\''))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == '"' || piece.back() == '\''))
            piece.remove_suffix(1);
        piece = strip(piece);
        if (!piece.empty()) out.push_back(lower(piece));
        if (comma == View::npos) break;
        start = comma + 1;
    }
    return out;
}

DeclMap parse_declarations(View text) {
    // All matches of `([-\w]+)\s*:\s*([^;]+)`. A failed match at the start
    // of a name run fails at every later start inside the run, so each run
    // is tried once.
    DeclMap parsed;
    size_t i = 0, n = text.size();
    while (i < n) {
        if (!is_word_or_dash(text[i])) {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < n && is_word_or_dash(text[e])) ++e;
        size_t p = e;
        while (p < n && ucd::is_space(text[p])) ++p;
        if (p >= n || text[p] != ':') {
            i = e;
            continue;
        }
        size_t colon = p++;
        size_t q = p;
        while (q < n && ucd::is_space(text[q])) ++q;
        // A value normally starts at its first non-blank character; "a:;" or "a:" at the end has
        // nothing the value can match, so the name is passed over.
        size_t value_start;
        if (q < n && text[q] != ';') {
            value_start = q;
        } else if (q > colon + 1) {
            value_start = q - 1;  // the last blank is the whole value
        } else {
            i = e;
            continue;
        }
        size_t value_end = value_start;
        while (value_end < n && text[value_end] != ';') ++value_end;
        // Names are lowercased, and a repeated name keeps its first position but takes its last
        // value.
        String key = lower(text.substr(i, e - i));
        parsed.set(strip(key), strip(text.substr(value_start, value_end - value_start)));
        i = value_end;
    }
    // Shorthands are expanded after every declaration is read, and their sides overwrite any set
    // separately wherever those appear: "margin-top: 5px; margin: 1px" ends with margin-top 1px.
    // The shorthand entry itself stays.
    for (const char *name : {"margin", "padding"}) {
        String key = text::u32(name);
        if (parsed.contains(key)) parsed.update(expand_box(parsed, key));
    }
    return parsed;
}

DeclMap expand_box(const DeclMap &parsed, View name) {
    DeclMap out;
    const String *value = parsed.find(name);
    if (!value) return out;
    auto parts = text::split_ws(*value);
    // One to four blank-separated values follow the order top, right, bottom, left, with missing
    // sides copied: "1px 2px 3px" sets top 1px, right and left 2px, bottom 3px. No values, or more
    // than four, leave the shorthand unexpanded.
    if (parts.empty() || parts.size() > 4) return out;
    View top = parts[0], right = parts[0], bottom = parts[0], left = parts[0];
    if (parts.size() == 2) {
        right = left = parts[1];
    } else if (parts.size() == 3) {
        right = left = parts[1];
        bottom = parts[2];
    } else if (parts.size() == 4) {
        right = parts[1];
        bottom = parts[2];
        left = parts[3];
    }
    String base(name);
    out.set(base + U"-top", top);
    out.set(base + U"-right", right);
    out.set(base + U"-bottom", bottom);
    out.set(base + U"-left", left);
    return out;
}

// --- selectors ------------------------------------------------------------------

bool Element::has_class(View c) const {
    // This binary search finds a present class only when classes is sorted ascending.
    auto it = std::lower_bound(classes.begin(), classes.end(), c,
                               [](const String &a, View b) { return View(a) < b; });
    return it != classes.end() && View(*it) == c;
}

Selector parse_selector(View selector) {
    Selector parts;
    // Combinators are dropped, so "ul > li", "ul + li" and "ul li" become the same descendant
    // chain. An id-only compound such as "#main" is left out, while "*" becomes an empty compound
    // that matches any element.
    for (View compound : text::split_ws(selector)) {
        if (compound == U">" || compound == U"+" || compound == U"~") continue;
        if (compound == U"*") {
            parts.push_back(Compound{});
            continue;
        }
        Compound c;
        if (text::is_ascii_letter(compound[0])) {
            size_t e = 1;
            while (e < compound.size() && is_word_or_dash(compound[e])) ++e;
            c.tag = lower(compound.substr(0, e));
        }
        // \.([\w-]+), all non-overlapping matches
        size_t i = 0, n = compound.size();
        while (i < n) {
            if (compound[i] == '.' && i + 1 < n && is_word_or_dash(compound[i + 1])) {
                size_t e = i + 1;
                while (e < n && is_word_or_dash(compound[e])) ++e;
                c.classes.emplace_back(compound.substr(i + 1, e - i - 1));
                i = e;
            } else {
                ++i;
            }
        }
        if (c.tag || !c.classes.empty()) parts.push_back(std::move(c));
    }
    return parts;
}

namespace {

// Non-overlapping matches of `<lead>[\w-]+`.
int count_prefixed_runs(View s, char32_t lead) {
    int count = 0;
    size_t i = 0, n = s.size();
    while (i < n) {
        if (s[i] == lead && i + 1 < n && is_word_or_dash(s[i + 1])) {
            size_t e = i + 1;
            while (e < n && is_word_or_dash(s[e])) ++e;
            ++count;
            i = e;
        } else {
            ++i;
        }
    }
    return count;
}

}  // namespace

Specificity specificity(View selector) {
    // Counts come from the raw selector text: ids are #name runs, classes are .name runs plus each
    // '[', and tags are letter runs at the start or after a blank or combinator. "div.note > p"
    // gives (0, 1, 2).
    int ids = count_prefixed_runs(selector, '#');
    int classes = count_prefixed_runs(selector, '.');
    for (char32_t c : selector)
        if (c == '[') ++classes;
    // (?:^|[\s>+~])([a-zA-Z][\w-]*)
    int tags = 0;
    size_t i = 0, n = selector.size();
    while (i < n) {
        size_t name;
        if (i == 0 && text::is_ascii_letter(selector[0])) {
            name = 0;
        } else if ((ucd::is_space(selector[i]) || selector[i] == '>' || selector[i] == '+' ||
                    selector[i] == '~') &&
                   i + 1 < n && text::is_ascii_letter(selector[i + 1])) {
            name = i + 1;
        } else {
            ++i;
            continue;
        }
        size_t e = name + 1;
        while (e < n && is_word_or_dash(selector[e])) ++e;
        ++tags;
        i = e;
    }
    return {ids, classes, tags};
}

bool matches(const Compound &compound, const Element &element) {
    // A compound with no tag takes any tag; every class it names must be on the element.
    if (compound.tag && *compound.tag != element.tag) return false;
    for (const auto &c : compound.classes)
        if (!element.has_class(c)) return false;
    return true;
}

bool selector_matches(const Selector &parts, std::span<const Element *const> chain) {
    // The chain lists ancestors first and the element last. The last compound must match the
    // element itself; earlier compounds then take the nearest matching ancestors right to left,
    // skipping the rest. Parts (div, p) against html, div, span, p: p matches, span is skipped,
    // then div matches.
    if (parts.empty() || chain.empty()) return false;
    if (!matches(parts.back(), *chain.back())) return false;
    ptrdiff_t index = static_cast<ptrdiff_t>(parts.size()) - 2;
    // k counts down from the parent to the root, and the loop stops once every compound is
    // matched.
    for (size_t k = chain.size() - 1; k-- > 0;) {
        if (index < 0) break;
        if (matches(parts[static_cast<size_t>(index)], *chain[k])) --index;
    }
    return index < 0;
}

// --- style sheet ------------------------------------------------------------------

String strip_comments(View css) {
    String out;
    out.reserve(css.size());
    size_t i = 0, n = css.size();
    while (i < n) {
        size_t open = css.find(U"/*", i);
        if (open == View::npos) break;
        size_t close = css.find(U"*/", open + 2);
        if (close == View::npos) break;  // no later "/*" can close either
        out.append(css.substr(i, open - i));
        i = close + 2;
    }
    out.append(css.substr(i));
    return out;
}

namespace {

// `url\(\s*["']?([^"')]+)`, first match; what a backtracking matcher
// captures, including the lone blank it settles for before a quote or ")".
std::optional<View> find_url(View src) {
    size_t from = 0;
    while (true) {
        size_t u = src.find(U"url(", from);
        if (u == View::npos) return std::nullopt;
        size_t p = u + 4, n = src.size();
        size_t q = p;
        while (q < n && ucd::is_space(src[q])) ++q;
        auto stop = [&](size_t k) {
            return k >= n || src[k] == '"' || src[k] == '\'' || src[k] == ')';
        };
        auto capture = [&](size_t k) {
            size_t e = k;
            while (!stop(e)) ++e;
            return src.substr(k, e - k);
        };
        if (q < n && (src[q] == '"' || src[q] == '\'')) {
            if (!stop(q + 1)) return capture(q + 1);
        } else if (!stop(q)) {
            return capture(q);
        }
        // When nothing can be captured after the blanks, a backtracking match gives back the last
        // blank and captures it alone, so "url( )" yields " ". With no blanks this url( is
        // abandoned and the search resumes one character later.
        if (q > p) return src.substr(q - 1, 1);
        from = u + 1;
    }
}

}  // namespace

Stylesheet::Stylesheet(View css) {
    String clean = strip_comments(css);
    View s(clean);
    size_t i = 0, n = s.size();
    // All matches of `([^{}]+)\{([^{}]*)\}`, each brace-free run tried once.
    while (i < n) {
        if (s[i] == '{' || s[i] == '}') {
            ++i;
            continue;
        }
        size_t b = i;
        while (b < n && s[b] != '{' && s[b] != '}') ++b;
        // A run that ends at a '}' or at the end is no selector; scanning resumes at that brace,
        // which the top of the loop skips.
        if (b >= n || s[b] != '{') {
            i = b;
            continue;
        }
        size_t c = b + 1;
        while (c < n && s[c] != '{' && s[c] != '}') ++c;
        if (c >= n || s[c] != '}') {
            i = b;  // the selector run fails; the body run is tried next
            continue;
        }
        View selector_text = s.substr(i, b - i);
        View body = s.substr(b + 1, c - b - 1);
        i = c + 1;

        // One block is parsed once and its declarations are shared by every selector in its comma
        // list.
        auto declarations = std::make_shared<const DeclMap>(parse_declarations(body));
        String normalized;
        // Blanks inside the selector collapse to single spaces before the @font-face test and the
        // comma split.
        for (View piece : text::split_ws(selector_text)) {
            if (!normalized.empty()) normalized.push_back(' ');
            normalized.append(piece);
        }
        // An @font-face block adds no rule. Its font-family, unquoted and lowercased, maps to the
        // first url() in its src, and a block lacking either is dropped.
        if (normalized.find(U"@font-face") != String::npos) {
            const String *fam = declarations->find(U"font-family");
            View family = fam ? strip(*fam) : View();
            while (!family.empty() && (family.front() == '"' || family.front() == '\''))
                family.remove_prefix(1);
            while (!family.empty() && (family.back() == '"' || family.back() == '\''))
                family.remove_suffix(1);
            const String *src = declarations->find(U"src");
            auto url = find_url(src ? View(*src) : View());
            if (!family.empty() && url) font_faces_.set(lower(family), strip(*url));
            continue;
        }
        size_t start = 0;
        View norm(normalized);
        while (true) {
            size_t comma = norm.find(U',', start);
            View piece =
                strip(norm.substr(start, comma == View::npos ? View::npos : comma - start));
            Selector parts = parse_selector(piece);
            // A piece with no tag, class or '*' adds no rule.
            if (!parts.empty()) {
                rules_.push_back(Rule{std::move(parts), specificity(piece), declarations});
                index_rule(rules_.size() - 1);
            }
            if (comma == View::npos) break;
            start = comma + 1;
        }
    }
}

void Stylesheet::index_rule(size_t i) {
    const Compound &subject = rules_[i].parts.back();
    auto idx = static_cast<uint32_t>(i);
    // Each rule is filed in one bucket only: by its subject's tag, else by its first class, else
    // as universal. Either key is one the subject requires anyway, so no matching rule is missed.
    if (subject.tag)
        by_tag_[*subject.tag].push_back(idx);
    else if (!subject.classes.empty())
        by_class_[subject.classes.front()].push_back(idx);
    else
        universal_.push_back(idx);
}

DeclMap Stylesheet::declarations_for(std::span<const Element *const> chain) const {
    const Element &element = *chain.back();
    std::vector<uint32_t> candidates(universal_);
    if (auto it = by_tag_.find(element.tag); it != by_tag_.end())
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    for (const auto &c : element.classes)
        if (auto it = by_class_.find(c); it != by_class_.end())
            candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    std::vector<uint32_t> hits;
    for (uint32_t r : candidates)
        if (selector_matches(rules_[r].parts, chain)) hits.push_back(r);
    // Rules apply in ascending specificity with source order breaking ties, so the more specific
    // and, among equals, the later rule is written last and wins.
    std::sort(hits.begin(), hits.end(), [this](uint32_t a, uint32_t b) {
        if (rules_[a].specificity != rules_[b].specificity)
            return rules_[a].specificity < rules_[b].specificity;
        return a < b;
    });
    // From weakest to strongest: the element's tag declarations, then matched rules, then its
    // inline declarations, each update overwriting earlier values of the same name.
    DeclMap result = element.tag_declarations;
    for (uint32_t r : hits) result.update(*rules_[r].declarations);
    result.update(element.inline_decls);
    return result;
}

}  // namespace pagora::markupbox
