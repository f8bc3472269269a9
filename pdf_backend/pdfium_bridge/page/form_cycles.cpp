#include "pdfium_bridge/page/form_cycles.h"

#include "support/content_scan.h"
#include "support/page_tree.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pagora::bridge {

namespace {

using Object = QPDFObjectHandle;

// The resources in effect where something is drawn, and who they belong to:
// an indirect dictionary is itself; a direct one is its holder's (the page
// or the form that has it).
struct Context {
    QPDFObjGen key;
    Object resources;
};

// A resource entry: its category (/XObject, drawn by `Do`; /Pattern, a
// tiling pattern painted by `scn` or `SCN`) and its name.
using Link = std::pair<std::string, std::string>;

// Anything drawn that is a stream but not an image may hold content (a form,
// a tiling pattern): a stream without /Subtype cannot close a loop unless it
// draws something itself, so taking it for a form costs nothing in a sound
// file.
bool is_form(Object o) {
    return o.isStream() && o.isIndirect() &&
           qpdf::name_of(o.getDict().getKey("/Subtype")) != "/Image";
}

// A form's own resources, or those where it is drawn when it has none.
Context context_of(Object form, Context drawn_in) {
    Object own = form.getDict().getKey("/Resources");
    if (!own.isDictionary()) return drawn_in;
    return {own.isIndirect() ? own.getObjGen() : form.getObjGen(), own};
}

Object category_of(Context c, const std::string &category) {
    Object x = c.resources.isDictionary() ? c.resources.getKey(category) : Object::newNull();
    return x.isDictionary() ? x : Object::newNull();
}

const char *const kCategories[] = {"/XObject", "/Pattern"};

// The forms `Do` draws and the patterns `scn` and `SCN` paint in content
// bytes, first use first, each once.
std::vector<Link> names_drawn(std::string_view data) {
    std::vector<Link> names;
    std::set<Link> seen;
    // Content damaged part way through still draws what comes before the
    // damage: the operators reported so far count.
    content::scan_operators(
        data, [&](std::string_view op, const std::vector<content::Operand> &operands) {
            bool draw = op == "Do";
            if ((!draw && op != "scn" && op != "SCN") || operands.empty()) return;
            const content::Operand &name = operands.back();
            if (name.kind != content::Operand::Kind::Name) return;
            Link key{draw ? "/XObject" : "/Pattern", "/" + name.bytes()};
            if (seen.insert(key).second) names.push_back(std::move(key));
        });
    return names;
}

struct Edge {
    Link name;  // the resource entry; empty for an annotation's appearance
    Object form;
};

struct Cut {
    Object form;
    Object resources;  // in effect where the cycle was found
    std::set<Link> names;
};

// One walk over every page: depth first over (form, resources in effect)
// pairs, each entered once. `decode` reads the names content really draws;
// without it every form named in the resources counts as drawn, which finds
// a superset of the loops without decoding anything.
class CycleWalk {
public:
    CycleWalk(bool decode, std::map<QPDFObjGen, std::vector<Link>> &drawn)
        : decode_(decode), drawn_(drawn) {}

    void run(const std::vector<QPDFPageObjectHelper> &pages) {
        for (const auto &helper : pages) {
            Object page = helper.getObjectHandle();
            Object resources = qpdf::inherited_resources(page);
            Context context{
                resources.isDictionary()
                    ? (resources.isIndirect() ? resources.getObjGen() : page.getObjGen())
                    : QPDFObjGen(),
                resources};
            // Pages sharing one resource dictionary reach the same forms
            // through it: the first page walks them, and every later one
            // would only look each entry up again to find it walked.
            bool walked = !decode_ && resources.isIndirect() &&
                          !pages_resources_.insert(resources.getObjGen()).second;
            for (auto &edge : page_roots(page, context, !walked)) visit(edge.form, context);
            if (over_) return;
        }
    }

    // Cycles seen: edges that reach a form already being drawn.
    std::map<QPDFObjGen, Cut> &cuts() { return cuts_; }
    bool over_budget() const { return over_; }

private:
    struct Frame {
        Object form;
        Context context;
        std::vector<Edge> edges;
        size_t next = 0;
    };

    const std::vector<Link> &drawn_by(Object stream) {
        auto found = drawn_.find(stream.getObjGen());
        if (found != drawn_.end()) return found->second;
        auto data = qpdf::stream_data(stream);
        return drawn_[stream.getObjGen()] = data ? names_drawn(*data) : std::vector<Link>{};
    }

    std::vector<Edge> edges_from(const std::vector<Link> &names, const Context &context) {
        std::vector<Edge> edges;
        for (const auto &name : names) {
            Object entries = category_of(context, name.first);
            if (entries.isNull()) continue;
            Object target = entries.getKey(name.second);
            if (is_form(target)) edges.push_back({name, target});
        }
        return edges;
    }

    std::vector<Edge> all_edges(const Context &context) {
        std::vector<Link> names;
        for (const char *category : kCategories) {
            Object entries = category_of(context, category);
            if (entries.isNull()) continue;
            for (const auto &key : entries.getKeys()) names.emplace_back(category, key);
        }
        return edges_from(names, context);
    }

    // The forms a page draws: those its content draws (when decoding) or its
    // resources name (unless `resources` is false), and its annotations'
    // appearances.
    std::vector<Edge> page_roots(Object page, const Context &context, bool resources) {
        std::vector<Edge> roots;
        if (decode_) {
            std::optional<std::vector<Link>> names;
            try {
                names = names_drawn(qpdf::contents_bytes(page.getKey("/Contents")));
            } catch (std::exception &) {}
            // Content that cannot be decoded at all: any form it names may be drawn.
            roots = names ? edges_from(*names, context) : all_edges(context);
        } else if (resources) {
            roots = all_edges(context);
        }
        // The normal appearances of the page's annotations are drawn with it.
        for (Object annot : qpdf::items(page.getKey("/Annots"))) {
            Object normal = qpdf::get(qpdf::get(annot, "/AP"), "/N");
            if (is_form(normal)) {
                roots.push_back({{}, normal});
            } else if (normal.isDictionary()) {
                for (auto &[state, stream] : normal.getDictAsMap())
                    if (is_form(stream)) roots.push_back({{}, stream});
            }
        }
        return roots;
    }

    void visit(Object root, const Context &page_context) {
        std::vector<Frame> stack;
        auto enter = [&](Object form, const Context &drawn_in) {
            Context context = context_of(form, drawn_in);
            auto key = std::make_pair(form.getObjGen(), context.key);
            if (finished_.count(key) != 0) return;
            if (finished_.size() >= kMaxFormNodes) {
                over_ = true;
                return;
            }
            finished_.insert(key);  // entered once, whatever the way in
            ++drawing_[form.getObjGen()];
            std::vector<Edge> edges =
                decode_ ? edges_from(drawn_by(form), context) : all_edges(context);
            stack.push_back({form, context, std::move(edges), 0});
        };
        enter(root, page_context);
        while (!stack.empty() && !over_) {
            Frame &top = stack.back();
            if (top.next == top.edges.size()) {
                --drawing_[top.form.getObjGen()];
                stack.pop_back();
                continue;
            }
            Edge edge = top.edges[top.next++];
            if (drawing_[edge.form.getObjGen()] > 0) {
                // The engine would draw this form inside itself: cut here.
                Cut &cut = cuts_[top.form.getObjGen()];
                if (cut.names.empty()) cut = {top.form, top.context.resources, {}};
                cut.names.insert(edge.name);
                continue;
            }
            Context at = top.context;
            enter(edge.form, at);
        }
        for (auto &frame : stack) --drawing_[frame.form.getObjGen()];
    }

    bool decode_;
    std::map<QPDFObjGen, std::vector<Link>> &drawn_;
    std::set<std::pair<QPDFObjGen, QPDFObjGen>> finished_;
    std::map<QPDFObjGen, int> drawing_;  // forms on the stack
    std::map<QPDFObjGen, Cut> cuts_;
    std::set<QPDFObjGen> pages_resources_;  // indirect page resources walked
    bool over_ = false;
};

// The form gets a direct copy of the resources it drew with, less the names
// that closed a cycle; the dictionaries it shared stay as they were.
void apply(Cut cut) {
    Object resources = cut.resources.shallowCopy();
    for (const char *category : kCategories) {
        Object entries = resources.getKey(category);
        Object kept = Object::newNull();
        for (const auto &[which, name] : cut.names) {
            if (which != category) continue;
            if (kept.isNull())
                kept = entries.isDictionary() ? entries.shallowCopy() : Object::newDictionary();
            kept.removeKey(name);
        }
        if (!kept.isNull()) resources.replaceKey(category, kept);
    }
    cut.form.getDict().replaceKey("/Resources", resources);
}

}  // namespace

std::vector<QPDFObjectHandle> cut_form_cycles(QPDF &pdf) {
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    std::map<QPDFObjGen, std::vector<Link>> drawn;
    try {
        // Resource dictionaries alone: most files link no form back to
        // itself, and then no content needs decoding.
        CycleWalk look(false, drawn);
        look.run(pages);
        if (look.cuts().empty() && !look.over_budget()) return {};
    } catch (std::exception &) {
        // An object qpdf cannot read: let the content decide.
    }
    std::map<QPDFObjGen, Object> changed;
    try {
        for (int pass = 0; pass < kMaxCyclePasses; ++pass) {
            CycleWalk walk(true, drawn);
            walk.run(pages);
            if (walk.cuts().empty()) break;
            for (auto &[form, cut] : walk.cuts()) {
                if (!cut.resources.isDictionary()) continue;
                apply(cut);
                changed.emplace(form, cut.form);
            }
        }
    } catch (std::exception &) {
        // The cuts made so far stand: the caller must write every form
        // changed in the document it hands on.
    }
    std::vector<QPDFObjectHandle> out;
    for (auto &[form, object] : changed) out.push_back(object);
    return out;
}

}  // namespace pagora::bridge
