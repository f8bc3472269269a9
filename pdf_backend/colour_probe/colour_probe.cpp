#include "colour_probe/colour_probe.h"

#include "support/content_scan.h"
#include "support/page_tree.h"

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>

namespace pagora::colour_probe {

namespace {

const std::set<std::string> kDeviceSpaces = {"/DeviceGray", "/DeviceRGB", "/DeviceCMYK",
                                             "/G",          "/RGB",       "/CMYK"};
const std::map<std::string, std::string> kSpaceTags = {{"/DeviceGray", "gray"}, {"/G", "gray"},
                                                       {"/DeviceRGB", "rgb"},   {"/RGB", "rgb"},
                                                       {"/DeviceCMYK", "cmyk"}, {"/CMYK", "cmyk"}};
const std::set<std::string_view> kFillPaints = {"f", "F", "f*", "B", "B*", "b", "b*"};
const std::set<std::string_view> kStrokePaints = {"S", "s", "B", "B*", "b", "b*"};

bool is_text_paint(std::string_view op) {
    return op == "Tj" || op == "TJ" || op == "'" || op == "\"";
}

bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether any of `tokens` occurs in `data` with no letter, digit or
// underscore right before or after it.
bool mentions(std::string_view data, std::initializer_list<std::string_view> tokens) {
    size_t i = 0, n = data.size();
    while (i < n) {
        if (!word_char(data[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < n && word_char(data[i])) ++i;
        std::string_view word = data.substr(start, i - start);
        for (auto t : tokens)
            if (word == t) return true;
    }
    return false;
}

class TooLarge {};

// What one page's scan shares: the decoded bytes of every stream (each is
// decoded once per page) and the budget of instructions.
struct Scan {
    size_t limit;
    ScanStats stats;
    std::map<std::pair<int, int>, std::shared_ptr<const std::string>> bytes;

    // A stream's decoded bytes, or a page's /Contents array joined as a
    // parse would join it; null when they cannot be decoded.
    std::shared_ptr<const std::string> data(Object stream) {
        auto key = qpdf::identity(stream);
        bool cacheable = key.first != 0 && stream.isStream();
        if (cacheable) {
            auto found = bytes.find(key);
            if (found != bytes.end()) return found->second;
        }
        ++stats.streams_parsed;
        std::shared_ptr<const std::string> out;
        if (stream.isStream() || stream.isArray()) {
            try {
                out = std::make_shared<const std::string>(qpdf::contents_bytes(stream));
            } catch (const std::exception &) {}
        }
        if (cacheable) bytes[key] = out;
        return out;
    }

    void spend() {
        if (++stats.instructions > limit) throw TooLarge();
    }
};

std::map<std::string, Object> space_table(Object resources) {
    std::map<std::string, Object> table;
    Object spaces = qpdf::get(resources, "/ColorSpace");
    if (!spaces.isDictionary() || !resources.isDictionary()) return table;
    for (auto &key : spaces.getKeys()) table[key] = spaces.getKey(key);
    return table;
}

Object lookup(const std::map<std::string, Object> &table, const std::string &name) {
    auto found = table.find(name);
    return found == table.end() ? Object::newNull() : found->second;
}

Object xobject(Object resources, const std::string &name) {
    if (!resources.isDictionary() || name.empty()) return Object::newNull();
    Object table = resources.getKey("/XObject");
    if (!table.isDictionary()) return Object::newNull();
    return table.getKey(name);
}

// A name operand as qpdf spells names (slash, escapes decoded); "" for any
// other operand.
std::string name_text(const content::Operand &operand) {
    return operand.kind == content::Operand::Kind::Name ? "/" + operand.bytes() : std::string();
}

// Does the resource tree declare anything a named colour can come from: a
// non-device /ColorSpace entry, or a /Pattern (patterns fill through the
// Pattern space, which needs no /ColorSpace entry).
bool declares_named_space(Object resources, std::set<std::pair<int, int>> &seen, int depth) {
    if (!resources.isDictionary() || depth > kMaxDepth) return false;
    auto id = qpdf::identity(resources);
    if (id.first != 0) {
        if (seen.count(id)) return false;
        seen.insert(id);
    }
    for (auto &[name, value] : space_table(resources))
        if (!is_device(name, value)) return true;
    Object patterns = resources.getKey("/Pattern");
    if (patterns.isDictionary() && !patterns.getKeys().empty()) return true;
    Object xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return false;
    for (auto &key : xobjects.getKeys()) {
        Object child = xobjects.getKey(key);
        if (qpdf::name_of(qpdf::get(child, "/Subtype")) != "/Form") continue;
        Object child_resources = qpdf::get(child, "/Resources");
        if (!child_resources.isNull() && declares_named_space(child_resources, seen, depth + 1))
            return true;
    }
    return false;
}

// The two questions differ only in what they track of a colour and which
// colour counts.
struct NamedColour {
    using Colour = bool;  // set through a named space
    static constexpr bool kInitial = false;
    static bool counts(Colour c) { return c; }
    static Colour space(const std::string &name, Object value) { return !is_device(name, value); }
    static Colour device(char) { return false; }
    static Colour pattern() { return true; }
    static bool mentioned(std::string_view data) { return mentions_named_colour(data); }
};

struct CmykColour {
    using Colour = std::string;  // a space_tag, or "pattern"
    static constexpr const char *kInitial = "gray";
    static bool counts(const Colour &c) { return c == "cmyk"; }
    static Colour space(const std::string &name, Object value) { return space_tag(name, value); }
    // `op` is the operator's letter: g, r (rg) or k.
    static Colour device(char op) { return op == 'g' ? "gray" : op == 'r' ? "rgb" : "cmyk"; }
    static Colour pattern() { return "pattern"; }
    static bool mentioned(std::string_view data) { return mentions_cmyk(data); }
};

template <class Kind>
struct Colours {
    typename Kind::Colour fill = Kind::kInitial, stroke = Kind::kInitial;
};

template <class Kind>
using Seen = std::set<std::tuple<int, int, typename Kind::Colour, typename Kind::Colour>>;

// The walk of one stream. `seen` holds (stream, fill, stroke) so that a form
// drawn again under another colour state is walked again, and only then.
template <class Kind>
bool paints(Scan &scan, Object stream, Object resources, Colours<Kind> colours, Seen<Kind> &seen,
            int depth) {
    auto id = qpdf::identity(stream);
    if (id.first != 0 && !seen.emplace(id.first, id.second, colours.fill, colours.stroke).second)
        return false;
    auto data = scan.data(stream);
    if (!data) return false;
    // A form that inherits a counted colour paints through it without ever
    // naming a colour itself: only the walk can tell.
    if (!Kind::counts(colours.fill) && !Kind::counts(colours.stroke) && !Kind::mentioned(*data))
        return false;
    ++scan.stats.streams_walked;
    auto table = space_table(resources);
    content::StateStack<Colours<Kind>> saved;
    bool found = false;
    bool well_formed = content::scan_operators(
        *data, [&](std::string_view op, const std::vector<content::Operand> &operands) {
            if (found || op.empty()) return;
            scan.spend();
            if (saved.step(op, colours)) return;
            if (op == "cs" || op == "CS") {
                std::string name = operands.empty() ? std::string() : name_text(operands[0]);
                (op == "cs" ? colours.fill : colours.stroke) =
                    Kind::space(name, lookup(table, name));
            } else if (op == "rg" || op == "g" || op == "k") {
                colours.fill = Kind::device(op[0]);
            } else if (op == "RG" || op == "G" || op == "K") {
                colours.stroke = Kind::device(char(op[0] - 'A' + 'a'));
            } else if (op == "scn" || op == "SCN") {
                if (!operands.empty() && operands.back().kind == content::Operand::Kind::Name)
                    (op == "scn" ? colours.fill : colours.stroke) = Kind::pattern();
            } else if (op == "Do" && !operands.empty()) {
                Object child = xobject(resources, name_text(operands[0]));
                if (qpdf::name_of(qpdf::get(child, "/Subtype")) == "/Form" && child.isStream() &&
                    depth < kMaxDepth) {
                    Object own = qpdf::get(child, "/Resources");
                    Object child_resources = own.isNull() ? resources : own;
                    found = paints(scan, child, child_resources, colours, seen, depth + 1);
                }
                return;
            }
            bool fill = Kind::counts(colours.fill), stroke = Kind::counts(colours.stroke);
            found = (fill && (kFillPaints.count(op) || is_text_paint(op))) ||
                    (stroke && kStrokePaints.count(op));
        });
    // Content that cannot be read whole answers false, as a failed parse did.
    return found && well_formed;
}

template <class Kind>
bool guarded(Object page, ScanStats *stats, size_t limit) {
    Scan scan{limit, {}, {}};
    bool answer = false;
    try {
        if (page.isDictionary()) {
            Object contents = page.getKey("/Contents");
            Object resources = qpdf::inherited_resources(page);
            std::set<std::pair<int, int>> seen_resources;
            bool possible = !std::is_same_v<Kind, NamedColour> ||
                            declares_named_space(resources, seen_resources, 0);
            Seen<Kind> seen;
            if (!contents.isNull() && possible)
                answer = paints<Kind>(scan, contents, resources, {}, seen, 0);
        }
    } catch (const TooLarge &) {
        answer = true;  // too large to tell: take the path that loses nothing
    } catch (const std::exception &) {
        answer = false;
    }
    if (stats) *stats = scan.stats;
    return answer;
}

}  // namespace

bool mentions_named_colour(std::string_view data) {
    return mentions(data, {"scn", "SCN", "Do", "cs", "CS"});
}

bool mentions_cmyk(std::string_view data) {
    return mentions(data, {"k", "K", "DeviceCMYK", "Do", "cs", "CS"});
}

bool is_device(const std::string &name, Object value) {
    if (value.isName()) return kDeviceSpaces.count(value.getName()) > 0;
    if (value.isArray() && value.getArrayNItems() > 0) return false;
    return kDeviceSpaces.count(name) > 0;
}

std::string space_tag(const std::string &name, Object value) {
    auto tag = [](const std::string &n) {
        auto found = kSpaceTags.find(n);
        return found == kSpaceTags.end() ? std::string("other") : found->second;
    };
    if (value.isName()) return tag(value.getName());
    if (value.isArray()) return "other";
    return tag(name);
}

bool paints_named_colours(Object page, ScanStats *stats, size_t limit) {
    return guarded<NamedColour>(page, stats, limit);
}

bool paints_device_cmyk(Object page, ScanStats *stats, size_t limit) {
    return guarded<CmykColour>(page, stats, limit);
}

}  // namespace pagora::colour_probe
