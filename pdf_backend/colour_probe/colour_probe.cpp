#include "colour_probe/colour_probe.h"

#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace pagora::colour_probe {

namespace {

const std::set<std::string> kDeviceSpaces = {"/DeviceGray", "/DeviceRGB", "/DeviceCMYK", "/G", "/RGB", "/CMYK"};
const std::map<std::string, std::string> kSpaceTags = {
    {"/DeviceGray", "gray"}, {"/G", "gray"}, {"/DeviceRGB", "rgb"},
    {"/RGB", "rgb"},         {"/DeviceCMYK", "cmyk"}, {"/CMYK", "cmyk"}};
const std::set<std::string> kFillPaints = {"f", "F", "f*", "B", "B*", "b", "b*"};
const std::set<std::string> kStrokePaints = {"S", "s", "B", "B*", "b", "b*"};

bool is_text_paint(const std::string &op) { return op == "Tj" || op == "TJ" || op == "'" || op == "\""; }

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

// What one page's scan shares: the parse of every stream (each is parsed
// once per page) and the budget of instructions.
struct Scan {
    QPDF *pdf;
    size_t limit;
    ScanStats stats;
    std::map<std::pair<int, int>, std::shared_ptr<const qpdf::Instructions>> parsed;
    std::map<std::pair<int, int>, std::optional<std::string>> bytes;

    std::optional<std::string> data(Object stream) {
        auto key = qpdf::identity(stream);
        bool cacheable = key.first != 0 && stream.isStream();
        if (cacheable) {
            auto found = bytes.find(key);
            if (found != bytes.end()) return found->second;
        }
        std::optional<std::string> out;
        if (stream.isArray()) {
            std::string joined;
            bool ok = true;
            for (auto &piece : stream.getArrayAsVector()) {
                auto d = qpdf::stream_data(piece);
                if (!d) {
                    ok = false;
                    break;
                }
                joined += *d;
            }
            if (ok) out = std::move(joined);
        } else {
            out = qpdf::stream_data(stream);
        }
        if (cacheable) bytes[key] = out;
        return out;
    }

    std::shared_ptr<const qpdf::Instructions> parse(Object stream) {
        auto key = qpdf::identity(stream);
        bool cacheable = key.first != 0 && stream.isStream();
        if (cacheable) {
            auto found = parsed.find(key);
            if (found != parsed.end()) return found->second;
        }
        ++stats.streams_parsed;
        auto list = qpdf::parse_contents(*pdf, stream);
        std::shared_ptr<const qpdf::Instructions> out =
            list ? std::make_shared<const qpdf::Instructions>(std::move(*list)) : nullptr;
        if (cacheable) parsed[key] = out;
        return out;
    }

    void spend(size_t count) {
        stats.instructions += count;
        if (stats.instructions > limit) throw TooLarge();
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

Object xobject(Object resources, Object name) {
    if (!resources.isDictionary() || !name.isName()) return Object::newNull();
    Object table = resources.getKey("/XObject");
    if (!table.isDictionary()) return Object::newNull();
    return table.getKey(name.getName());
}

std::string operand_name(const std::vector<Object> &operands) {
    return operands.empty() ? std::string() : qpdf::name_of(operands[0]);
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
        if (!child_resources.isNull() && declares_named_space(child_resources, seen, depth + 1)) return true;
    }
    return false;
}

// The walk of one stream for named colours. `seen` holds (stream, fill,
// stroke) so that a form drawn again under another colour state is walked
// again, and only then.
bool paints_named(Scan &scan, Object stream, Object resources, bool fill, bool stroke,
                  std::set<std::tuple<int, int, bool, bool>> &seen, int depth) {
    auto id = qpdf::identity(stream);
    if (id.first != 0) {
        auto key = std::make_tuple(id.first, id.second, fill, stroke);
        if (seen.count(key)) return false;
        seen.insert(key);
    }
    // A form that inherits a named colour paints through it without ever
    // naming a colour itself: only the parse can tell.
    if (!fill && !stroke) {
        auto data = scan.data(stream);
        if (data && !mentions_named_colour(*data)) return false;
    }
    auto instructions = scan.parse(stream);
    if (!instructions) return false;
    ++scan.stats.streams_walked;
    scan.spend(instructions->size());
    auto table = space_table(resources);
    std::vector<std::pair<bool, bool>> saved;
    for (auto &in : *instructions) {
        if (in.inline_image) continue;
        const std::string &op = in.op;
        if (op == "q") {
            saved.emplace_back(fill, stroke);
        } else if (op == "Q") {
            if (!saved.empty()) {
                std::tie(fill, stroke) = saved.back();
                saved.pop_back();
            }
        } else if (op == "cs" || op == "CS") {
            std::string name = operand_name(in.operands);
            bool named = !is_device(name, lookup(table, name));
            (op == "cs" ? fill : stroke) = named;
        } else if (op == "rg" || op == "g" || op == "k") {
            fill = false;
        } else if (op == "RG" || op == "G" || op == "K") {
            stroke = false;
        } else if (op == "scn" || op == "SCN") {
            if (!in.operands.empty() && Object(in.operands.back()).isName()) (op == "scn" ? fill : stroke) = true;
        } else if (op == "Do" && !in.operands.empty()) {
            Object child = xobject(resources, in.operands[0]);
            if (qpdf::name_of(qpdf::get(child, "/Subtype")) == "/Form" && child.isStream() &&
                depth < kMaxDepth) {
                Object own = qpdf::get(child, "/Resources");
                Object child_resources = own.isNull() ? resources : own;
                if (paints_named(scan, child, child_resources, fill, stroke, seen, depth + 1)) return true;
            }
        }
        if (kFillPaints.count(op) && fill) return true;
        if (kStrokePaints.count(op) && stroke) return true;
        if (is_text_paint(op) && fill) return true;
    }
    return false;
}

bool paints_cmyk(Scan &scan, Object stream, Object resources, std::string fill, std::string stroke,
                 std::set<std::tuple<int, int, std::string, std::string>> &seen, int depth) {
    auto id = qpdf::identity(stream);
    if (id.first != 0) {
        auto key = std::make_tuple(id.first, id.second, fill, stroke);
        if (seen.count(key)) return false;
        seen.insert(key);
    }
    if (fill != "cmyk" && stroke != "cmyk") {
        auto data = scan.data(stream);
        if (data && !mentions_cmyk(*data)) return false;
    }
    auto instructions = scan.parse(stream);
    if (!instructions) return false;
    ++scan.stats.streams_walked;
    scan.spend(instructions->size());
    auto table = space_table(resources);
    std::vector<std::pair<std::string, std::string>> saved;
    for (auto &in : *instructions) {
        if (in.inline_image) continue;
        const std::string &op = in.op;
        if (op == "q") {
            saved.emplace_back(fill, stroke);
        } else if (op == "Q") {
            if (!saved.empty()) {
                std::tie(fill, stroke) = saved.back();
                saved.pop_back();
            }
        } else if (op == "cs" || op == "CS") {
            std::string name = operand_name(in.operands);
            (op == "cs" ? fill : stroke) = space_tag(name, lookup(table, name));
        } else if (op == "rg") {
            fill = "rgb";
        } else if (op == "g") {
            fill = "gray";
        } else if (op == "k") {
            fill = "cmyk";
        } else if (op == "RG") {
            stroke = "rgb";
        } else if (op == "G") {
            stroke = "gray";
        } else if (op == "K") {
            stroke = "cmyk";
        } else if (op == "scn" || op == "SCN") {
            if (!in.operands.empty() && Object(in.operands.back()).isName()) (op == "scn" ? fill : stroke) = "pattern";
        } else if (op == "Do" && !in.operands.empty()) {
            Object child = xobject(resources, in.operands[0]);
            if (qpdf::name_of(qpdf::get(child, "/Subtype")) == "/Form" && child.isStream() &&
                depth < kMaxDepth) {
                Object own = qpdf::get(child, "/Resources");
                Object child_resources = own.isNull() ? resources : own;
                if (paints_cmyk(scan, child, child_resources, fill, stroke, seen, depth + 1)) return true;
            }
        }
        if (kFillPaints.count(op) && fill == "cmyk") return true;
        if (kStrokePaints.count(op) && stroke == "cmyk") return true;
        if (is_text_paint(op) && fill == "cmyk") return true;
    }
    return false;
}

template <class Body>
bool guarded(Object page, ScanStats *stats, size_t limit, Body body) {
    Scan scan{page.getOwningQPDF(), limit, {}, {}, {}};
    bool answer = false;
    try {
        if (scan.pdf && page.isDictionary()) {
            Object contents = page.getKey("/Contents");
            if (!contents.isNull()) answer = body(scan, contents, resources_of(page));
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

bool mentions_named_colour(std::string_view data) { return mentions(data, {"scn", "SCN", "Do", "cs", "CS"}); }

bool mentions_cmyk(std::string_view data) { return mentions(data, {"k", "K", "DeviceCMYK", "Do", "cs", "CS"}); }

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

Object resources_of(Object node) {
    for (int depth = 0; depth < 32 && !node.isNull(); ++depth) {
        if (!node.isDictionary()) return Object::newNull();
        Object resources = node.getKey("/Resources");
        if (!resources.isNull()) return resources;
        node = node.getKey("/Parent");
    }
    return Object::newNull();
}

bool paints_named_colours(Object page, ScanStats *stats, size_t limit) {
    return guarded(page, stats, limit, [](Scan &scan, Object contents, Object resources) {
        std::set<std::pair<int, int>> seen_resources;
        if (!declares_named_space(resources, seen_resources, 0)) return false;
        std::set<std::tuple<int, int, bool, bool>> seen;
        return paints_named(scan, contents, resources, false, false, seen, 0);
    });
}

bool paints_device_cmyk(Object page, ScanStats *stats, size_t limit) {
    return guarded(page, stats, limit, [](Scan &scan, Object contents, Object resources) {
        std::set<std::tuple<int, int, std::string, std::string>> seen;
        return paints_cmyk(scan, contents, resources, "gray", "gray", seen, 0);
    });
}

}  // namespace pagora::colour_probe
