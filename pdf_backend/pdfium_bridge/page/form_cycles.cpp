#include "pdfium_bridge/page/form_cycles.h"

#include "support/content_scan.h"
#include "support/page_tree.h"
#include "support/plain_objects.h"


#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pagora::bridge {

namespace {

using Object = QPDFObjectHandle;

// A resource entry: its category (/XObject, drawn by `Do`; /Pattern, a
// tiling pattern painted by `scn` or `SCN`) and its name.
using Link = std::pair<std::string, std::string>;

// A form as its bytes show it: whether it has resources of its own, who
// they belong to (as for a context), and the objects their /XObject and
// /Pattern entries name, in the order the walk takes them.
struct FormView {
    bool own = false;
    QPDFObjGen key;
    std::vector<std::pair<Link, QPDFObjGen>> named;
};

// The resources in effect where something is drawn, and who they belong to:
// an indirect dictionary is itself; a direct one is its holder's (the page
// or the form that has it). `view` (when given) lists their entries as the
// bytes show them, in place of `resources`.
struct Context {
    QPDFObjGen key;
    Object resources;
    const FormView *view = nullptr;
};

// Reading an object's bytes to tell an image or a plain dictionary from a
// form: a page's resources may name hundreds of images (each with an
// indirect /Length read too) where only the forms matter. A warning the
// walk would have raised could turn the update into a whole-file write, so
// anything not plainly written is left to qpdf.
class Peek : public qpdf::PlainObjects {
public:
    using PlainObjects::PlainObjects;

    bool no_form(QPDFObjGen og) {
        std::vector<Entry> entries;
        // Any /Subtype but /Image ends the reading: a form is for qpdf to read.
        if (!object_dict(og, entries, true)) return false;
        // An object stream holds no streams.
        if (ends_object()) return true;
        std::string_view data;
        return find(entries, "Subtype") && stream_tail(entries, data);
    }

    enum class Kind { no_form, form, unknown };
    // What object `og` is by its bytes: plainly no form, a form (`view`
    // then shows it), or unknown (for qpdf to read). Read once per object.
    Kind classify(QPDFObjGen og, const FormView *&view) {
        auto known = classified_.find(og);
        if (known == classified_.end()) known = classified_.emplace(og, read_kind(og)).first;
        view = known->second.first == Kind::form ? &known->second.second : nullptr;
        return known->second.first;
    }

    // What an annotation shows as its normal appearance: nothing, one
    // object (a form, or a dictionary of states, for qpdf to read), or the
    // objects of a direct dictionary of states, in key order.
    struct Appearance {
        std::optional<QPDFObjGen> one;
        std::vector<QPDFObjGen> states;
    };

    // The normal appearance of annotation `og`, read as qpdf would find it
    // through /AP and /N; nothing when that is not certain.
    std::optional<Appearance> appearance(QPDFObjGen og) {
        std::vector<Entry> entries;
        if (!plain_dict(og, entries)) return std::nullopt;
        const Entry *ap = find(entries, "AP");
        if (!ap) return Appearance{};
        std::vector<Entry> ap_entries;
        if (ap->ref.isIndirect() ? !plain_dict(ap->ref, ap_entries) : !nested_dict(*ap, ap_entries))
            return std::nullopt;
        const Entry *normal = find(ap_entries, "N");
        if (!normal) return Appearance{};
        if (normal->ref.isIndirect()) return Appearance{normal->ref, {}};
        // A direct value that is no dictionary holds no form.
        if (!is_dict(*normal)) return Appearance{};
        std::vector<Entry> states;
        if (!nested_dict(*normal, states)) return std::nullopt;
        Appearance out;
        std::sort(states.begin(), states.end(),
                  [](const Entry &a, const Entry &b) { return a.key < b.key; });
        for (const Entry &state : states)
            if (state.ref.isIndirect()) out.states.push_back(state.ref);
        return out;
    }

private:
    std::pair<Kind, FormView> read_kind(QPDFObjGen og) {
        std::pair<Kind, FormView> out{Kind::unknown, {}};
        std::vector<Entry> entries;
        if (!object_dict(og, entries)) return out;
        if (ends_object()) return {Kind::no_form, {}};
        // A /Subtype qpdf would look up is for qpdf to read.
        const Entry *subtype = find(entries, "Subtype");
        std::string_view data;
        if ((subtype && subtype->ref.isIndirect()) || !stream_tail(entries, data)) return out;
        if (subtype && is_name(*subtype) && subtype->direct == "Image") return {Kind::no_form, {}};
        FormView &view = out.second;
        std::vector<Entry> resources;
        if (const Entry *own = find(entries, "Resources")) {
            if (own->ref.isIndirect()) {
                if (!plain_dict(own->ref, resources)) return out;
                view = {true, own->ref, {}};
            } else if (is_dict(*own)) {
                if (!nested_dict(*own, resources)) return out;
                view = {true, og, {}};
            }
        }
        for (const char *category : {"XObject", "Pattern"}) {
            const Entry *entry = view.own ? find(resources, category) : nullptr;
            std::vector<Entry> named;
            if (!entry) continue;
            if (entry->ref.isIndirect() ? !plain_dict(entry->ref, named)
                                        : is_dict(*entry) && !nested_dict(*entry, named))
                return out;
            std::sort(named.begin(), named.end(),
                      [](const Entry &a, const Entry &b) { return a.key < b.key; });
            for (const Entry &e : named)
                if (e.ref.isIndirect())
                    view.named.push_back(
                        {{"/" + std::string(category), "/" + std::string(e.key)}, e.ref});
        }
        out.first = Kind::form;
        return out;
    }

    std::map<QPDFObjGen, std::pair<Kind, FormView>> classified_;
};

}  // namespace

bool plainly_no_form(QPDF &pdf, std::string_view source, QPDFObjGen og) {
    if (source.empty() || pdf.isEncrypted()) return false;
    return Peek(pdf, source).no_form(og);
}

namespace {

// Anything drawn that is a stream but not an image may hold content (a form,
// a tiling pattern): a stream without /Subtype cannot close a loop unless it
// draws something itself, so taking it for a form costs nothing in a sound
// file. `peek` (when given) tells images and dictionaries by their bytes.
bool is_form(Object o, Peek *peek = nullptr) {
    if (!o.isIndirect()) return false;
    if (peek && peek->no_form(o.getObjGen())) return false;
    return o.isStream() && qpdf::name_of(o.getDict().getKey("/Subtype")) != "/Image";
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
    const FormView *view = nullptr;  // the form as its bytes show it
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
    CycleWalk(bool decode, std::map<QPDFObjGen, std::vector<Link>> &drawn, Peek *peek)
        : decode_(decode), drawn_(drawn), peek_(peek) {}

    void run(const std::vector<Object> &pages) {
        for (const Object &page : pages) {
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
            if (peek_) peek_->read_by_qpdf(page);
            for (auto &edge : page_roots(page, context, !walked)) visit(edge, context);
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
            if (is_form(target, peek_)) edges.push_back({name, target});
        }
        return edges;
    }

    // Whether `target` is a form; in the walk over resources, its bytes may
    // tell, and show what the form names (`view`).
    bool form_edge(Object target, const FormView *&view) {
        view = nullptr;
        if (!peek_ || decode_ || !target.isIndirect()) return is_form(target, peek_);
        switch (peek_->classify(target.getObjGen(), view)) {
            case Peek::Kind::no_form: return false;
            case Peek::Kind::form: return true;
            case Peek::Kind::unknown: break;
        }
        return is_form(target);
    }

    // Every form the context's entries name, in key order. The entries are
    // read as the dictionary holds them: listing its keys would make qpdf
    // parse every object named only to leave out the null ones.
    std::vector<Edge> all_edges(const Context &context) {
        std::vector<Edge> edges;
        const FormView *view = nullptr;
        if (context.view) {
            for (auto &[name, og] : context.view->named) {
                Object target = peek_->object(og);
                if (form_edge(target, view)) edges.push_back({name, target, view});
            }
            return edges;
        }
        for (const char *category : kCategories) {
            Object entries = category_of(context, category);
            if (entries.isNull()) continue;
            for (auto &[key, target] : entries.getDictAsMap())
                if (form_edge(target, view)) edges.push_back({{category, key}, target, view});
        }
        return edges;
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
        // The normal appearances of the page's annotations are drawn with it
        // (read by qpdf: they are forms nearly always).
        Object annots = page.getKey("/Annots");
        if (peek_ && annots.isArray()) peek_->read_by_qpdf(annots);
        for (Object annot : qpdf::items(annots)) {
            std::optional<Peek::Appearance> seen;
            if (peek_ && annot.isIndirect()) seen = peek_->appearance(annot.getObjGen());
            const FormView *view = nullptr;
            if (seen && !seen->one) {
                for (QPDFObjGen state : seen->states) {
                    Object stream = peek_->object(state);
                    if (form_edge(stream, view)) roots.push_back({{}, stream, view});
                }
                continue;
            }
            Object normal =
                seen ? peek_->object(*seen->one) : qpdf::get(qpdf::get(annot, "/AP"), "/N");
            if (form_edge(normal, view)) {
                roots.push_back({{}, normal, view});
            } else if (normal.isDictionary()) {
                for (auto &[state, stream] : normal.getDictAsMap())
                    if (form_edge(stream, view)) roots.push_back({{}, stream, view});
            }
        }
        return roots;
    }

    void visit(const Edge &root, const Context &page_context) {
        std::vector<Frame> stack;
        auto enter = [&](Object form, const Context &drawn_in, const FormView *view) {
            Context context = !view       ? context_of(form, drawn_in)
                              : view->own ? Context{view->key, Object::newNull(), view}
                                          : drawn_in;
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
        enter(root.form, page_context, root.view);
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
            enter(edge.form, at, edge.view);
        }
        for (auto &frame : stack) --drawing_[frame.form.getObjGen()];
    }

    bool decode_;
    std::map<QPDFObjGen, std::vector<Link>> &drawn_;
    Peek *peek_;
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

std::vector<QPDFObjectHandle> cut_form_cycles(QPDF &pdf, std::string_view source) {
    std::vector<Object> pages = qpdf::distinct_pages(qpdf::engine_pages(pdf));
    std::map<QPDFObjGen, std::vector<Link>> drawn;
    std::optional<Peek> peek;
    if (!source.empty() && !pdf.isEncrypted()) peek.emplace(pdf, source);
    try {
        // Resource dictionaries alone: most files link no form back to
        // itself, and then no content needs decoding.
        CycleWalk look(false, drawn, peek ? &*peek : nullptr);
        look.run(pages);
        if (look.cuts().empty() && !look.over_budget()) return {};
    } catch (std::exception &) {
        // An object qpdf cannot read: let the content decide.
    }
    std::map<QPDFObjGen, Object> changed;
    try {
        for (int pass = 0; pass < kMaxCyclePasses; ++pass) {
            CycleWalk walk(true, drawn, peek ? &*peek : nullptr);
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
