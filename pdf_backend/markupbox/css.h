// CSS of the HTML box: value parsers, character classes, selectors, the
// style sheet and the cascade. Lenient throughout: unusable values become
// "none", rules and selectors that do not parse are skipped. The one error
// is a length whose number part is not a number (ValueError).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text.h"

namespace pagora::markupbox {

// An insertion-ordered map of declarations (property name to value text)
// with the update semantics of a dictionary: assigning an existing key
// replaces its value in place.
class DeclMap {
public:
    using Item = std::pair<String, String>;

    const String *find(View key) const;
    bool contains(View key) const { return find(key) != nullptr; }
    void set(View key, View value);
    void update(const DeclMap &other);
    void clear();

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    const std::vector<Item> &items() const { return items_; }

    bool operator==(const DeclMap &other) const;

private:
    static constexpr size_t kIndexFrom = 12;
    std::vector<Item> items_;
    std::unordered_map<String, size_t> index_;  // kept once the map grows
};

struct Rgb {
    double r = 0.0, g = 0.0, b = 0.0;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// --- character classes ----------------------------------------------------

// Characters that the built-in CJK font draws.
bool is_cjk(char32_t c);
// The characters that `white-space: normal` collapses.
bool is_space(char32_t c);

// --- values ---------------------------------------------------------------

std::optional<Rgb> parse_color(View value);
// Throws ValueError for a number part that is not a number ("1.2.3pt").
std::optional<double> parse_length(View value, std::optional<double> font_size = std::nullopt);
std::vector<String> parse_families(View value);
DeclMap parse_declarations(View text);
DeclMap expand_box(const DeclMap &parsed, View name);

// --- elements, selectors, cascade -------------------------------------------

struct Element {
    String tag;                   // lower case
    std::vector<String> classes;  // distinct, sorted
    DeclMap inline_decls;         // the style attribute
    DeclMap tag_declarations;     // the tag's built-in declarations
    int32_t parent = -1;          // index in the owning element list
    int32_t style = -1;           // computed style, once computed

    bool has_class(View c) const;
};

struct Compound {
    std::optional<String> tag;
    std::vector<String> classes;
    bool operator==(const Compound &o) const { return tag == o.tag && classes == o.classes; }
};
using Selector = std::vector<Compound>;
using Specificity = std::array<int, 3>;

Selector parse_selector(View selector);
Specificity specificity(View selector);
bool matches(const Compound &compound, const Element &element);
// chain: the element's ancestors and the element, root first.
bool selector_matches(const Selector &parts, std::span<const Element *const> chain);

struct Rule {
    Selector parts;
    Specificity specificity;
    std::shared_ptr<const DeclMap> declarations;  // shared by the selectors of one CSS rule
};

class Stylesheet {
public:
    Stylesheet() = default;
    explicit Stylesheet(View css);

    const std::vector<Rule> &rules() const { return rules_; }
    // Lower-cased family name to the source named by its @font-face rule.
    const DeclMap &font_faces() const { return font_faces_; }

    // Tag defaults, matching rules weakest first, then the style attribute.
    DeclMap declarations_for(std::span<const Element *const> chain) const;

private:
    void index_rule(size_t i);

    std::vector<Rule> rules_;
    DeclMap font_faces_;
    // Rules by their subject's tag, else its first class, else universal:
    // only these candidates are tested against an element's chain.
    std::unordered_map<String, std::vector<uint32_t>> by_tag_, by_class_;
    std::vector<uint32_t> universal_;
};

// CSS comments removed (the shortest /* ... */, across lines).
String strip_comments(View css);

}  // namespace pagora::markupbox
