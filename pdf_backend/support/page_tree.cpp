#include "support/page_tree.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <vector>

namespace pagora::qpdf {

Object inherited_attribute(Object page, const std::string &key) {
    // Indirect nodes already visited; a direct node cannot start a loop.
    std::vector<QPDFObjGen> seen;
    Object node = page;
    for (int depth = 0; depth < kMaxPageTreeDepth && node.isDictionary(); ++depth) {
        Object value = node.getKey(key);
        if (!value.isNull()) return value;
        if (node.isIndirect()) {
            if (std::find(seen.begin(), seen.end(), node.getObjGen()) != seen.end()) break;
            seen.push_back(node.getObjGen());
        }
        node = node.getKey("/Parent");
    }
    return Object::newNull();
}

Object inherited_resources(Object page) {
    Object resources = inherited_attribute(page, "/Resources");
    return resources.isDictionary() ? resources : Object::newNull();
}

namespace {

// Kids entries the walk reads at the most, counting and taking pages
// together: a tree listing nodes again and again can name far more entries
// than it has objects. Past it the tree counts as unreadable.
constexpr long long kMaxPageTreeSteps = 1LL << 22;

class TooLong : public std::exception {};

// Whether two handles name one object: by number when both are indirect.
bool same_object(Object a, Object b) {
    if (a.isIndirect() && b.isIndirect()) return a.getObjGen() == b.getObjGen();
    return a.isSameObjectAs(b);
}

// A kid as the engine reads it: a dictionary, or a stream's dictionary.
Object node_of(Object kid) {
    if (kid.isDictionary()) return kid;
    if (kid.isStream()) return kid.getDict();
    return Object::newNull();
}

class EngineWalk {
public:
    explicit EngineWalk(Object root) : root_(root) {}

    std::vector<Object> run() {
        std::vector<Object> out;
        if (!root_.hasKey("/Kids")) {
            out.push_back(root_);
            return out;
        }
        Above above;
        above.push(root_);
        long long count = own_count(root_).value_or(0);
        if (count <= 0) {
            count = count_leaves(root_, above, 0);
            if (count < 0) count = 0;
        }
        out.reserve(static_cast<size_t>(count));
        Object kids = root_.getKey("/Kids");
        if (kids.isArray()) take(root_, 0, static_cast<size_t>(count), out);
        else if (count > 0) out.push_back(root_);
        out.resize(static_cast<size_t>(count), Object::newNull());
        return out;
    }

private:
    void step() {
        if (++steps_ > kMaxPageTreeSteps) throw TooLong();
    }

    // A node's /Count when it is one the engine takes as it stands.
    static std::optional<long long> own_count(Object node) {
        Object count = node.getKey("/Count");
        long long value = 0;
        if (count.isInteger()) value = count.getIntValue();
        else if (count.isReal()) value = static_cast<long long>(count.getNumericValue());
        else return std::nullopt;
        if (value > 0 && value < kMaxPageCount) return value;
        return std::nullopt;
    }

    // The nodes above the one being counted, the root among them.
    struct Above {
        std::set<QPDFObjGen> indirect;
        std::vector<Object> direct;

        bool holds(Object node) const {
            if (node.isIndirect()) return indirect.count(node.getObjGen()) != 0;
            return std::any_of(direct.begin(), direct.end(),
                               [&](const Object &n) { return same_object(n, node); });
        }
        void push(Object node) {
            if (node.isIndirect()) indirect.insert(node.getObjGen());
            else direct.push_back(node);
        }
        void pop(Object node) {
            if (node.isIndirect()) indirect.erase(node.getObjGen());
            else direct.pop_back();
        }
    };

    // Leaves under `node`, -1 when the count reaches kMaxPageCount (the
    // engine then counts no page at all).
    long long count_leaves(Object node, Above &above, int level) {
        Object kids = node.getKey("/Kids");
        if (!kids.isArray()) return 0;
        long long count = 0;
        int n = kids.getArrayNItems();
        for (int i = 0; i < n; ++i) {
            step();
            Object kid = node_of(kids.getArrayItem(i));
            if (kid.isNull() || above.holds(kid)) continue;
            if (kid.hasKey("/Kids")) {
                long long below = 0;
                if (auto own = own_count(kid)) {
                    below = *own;
                } else if (level + 1 < kMaxPageTreeLevels) {
                    above.push(kid);
                    below = count_leaves(kid, above, level + 1);
                    above.pop(kid);
                    if (below < 0) return -1;
                }
                count += below;
            } else {
                ++count;
            }
            if (count >= kMaxPageCount) return -1;
        }
        return count;
    }

    // Takes pages under `node` in order until `out` holds `want`; false once
    // the walk has gone too deep (nothing more is taken then).
    bool take(Object node, int level, size_t want, std::vector<Object> &out) {
        if (level >= kMaxPageTreeLevels) return false;
        Object kids = node.getKey("/Kids");
        if (!kids.isArray()) return true;
        int n = kids.getArrayNItems();
        for (int i = 0; i < n && out.size() < want; ++i) {
            step();
            Object item = kids.getArrayItem(i);
            Object kid = node_of(item);
            if (kid.isNull()) {
                out.push_back(kid);
                continue;
            }
            if (same_object(kid, node)) continue;
            if (!kid.hasKey("/Kids")) {
                out.push_back(kid);
                continue;
            }
            if (!take(kid, level + 1, want, out)) return false;
        }
        return true;
    }

    Object root_;
    long long steps_ = 0;
};

}  // namespace

std::vector<Object> engine_pages(QPDF &pdf) {
    try {
        Object root = pdf.getRoot().getKey("/Pages");
        if (!root.isDictionary()) return {};
        return EngineWalk(root).run();
    } catch (const std::exception &) {
        return {};
    }
}

std::vector<Object> distinct_pages(std::vector<Object> pages) {
    std::vector<Object> out;
    std::set<QPDFObjGen> seen;
    for (Object &page : pages) {
        if (!page.isDictionary()) continue;
        if (page.isIndirect() ? !seen.insert(page.getObjGen()).second
                              : std::any_of(out.begin(), out.end(), [&](const Object &o) {
                                    return same_object(o, page);
                                }))
            continue;
        out.push_back(page);
    }
    return out;
}

}  // namespace pagora::qpdf
