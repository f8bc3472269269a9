// pdf_backend.markupbox: the Python face of the HTML box layout engine.
//
// Records are plain dataclasses built at import; every function converts
// its arguments to the engine's C++ types, calls the engine, and converts
// the result back. Faces handed out by the caller's resolve() are interned
// by value for the engine (equal faces, one id) and handed back as the
// first object seen with that value.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "markupbox.h"
#include "support/pymodule.h"
#include "ucd.h"

namespace nb = nanobind;
namespace mb = pagora::markupbox;
using mb::String;
using mb::View;

namespace {

// --- record classes (kept for the life of the process) ------------------------

struct Records {
    // Each handle is a dataclass made by make_record at import and released from its owning
    // object, so these borrowed handles stay valid for the process; nb::borrow(R.X)(...) then
    // calls the class to build one record.
    nb::handle Face, PlacedRun, Layout, Rule, Element, Text, Break, Block, Token, Unit;
};
// Filled once by the module initializer before any function can run; every converter below reads
// these handles.
Records R;

// --- str / dict conversions ------------------------------------------------------

String to_u32(nb::handle h, const char *what) {
    // Only a real str is accepted, with no str() coercion, so a wrong type reports the argument's
    // description and its type name, e.g. "tag must be a str, not int".
    if (!PyUnicode_Check(h.ptr()))
        throw nb::type_error(
            (std::string(what) + " must be a str, not " + Py_TYPE(h.ptr())->tp_name).c_str());
    // PyUnicode_READ reads each code point whatever the string's internal width (1, 2 or 4 bytes),
    // so the result is one char32_t per code point: "é" gives a String of size 1.
    PyObject *o = h.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    String out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

// None maps to an empty String, which is how the functions below that accept None for html, css or
// a value take it.
String to_u32_or_empty(nb::handle h, const char *what) {
    if (h.is_none()) return String();
    return to_u32(h, what);
}

// A String holds 4-byte code points, so its buffer is passed as-is in the 4-byte kind; CPython
// stores the result in its narrowest kind.
nb::str from_u32(View s) {
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(),
                                            static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Keys and values become str, in the DeclMap's iteration order; every call builds a new dict,
// which is why the classes below cache theirs.
nb::dict to_dict(const mb::DeclMap &m) {
    nb::dict d;
    for (const auto &[k, v] : m) d[from_u32(k)] = from_u32(v);
    return d;
}

// Accepts None (empty map), a real dict, or any object with an items() method that yields
// key/value pairs; every key and value must be a str.
mb::DeclMap from_mapping(nb::handle h, const char *what) {
    mb::DeclMap m;
    if (h.is_none()) return m;
    // A dict is walked with PyDict_Next, using borrowed references and building no item tuples.
    if (PyDict_Check(h.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(h.ptr(), &pos, &key, &value))
            m.set(to_u32(key, what), to_u32(value, what));
        return m;
    }
    // Other mappings go through items(); each pair is taken as a tuple and indexed, so it must be
    // a two-element sequence.
    for (nb::handle item : nb::iter(h.attr("items")())) {
        nb::tuple kv = nb::borrow<nb::tuple>(item);
        m.set(to_u32(kv[0], what), to_u32(kv[1], what));
    }
    return m;
}

// A colour leaves as an (r, g, b) tuple of the engine's values, or None when the style gives no
// colour.
nb::object color_obj(const std::optional<mb::Rgb> &c) {
    if (!c) return nb::none();
    return nb::make_tuple(c->r, c->g, c->b);
}

// The reverse of color_obj: None, or any sequence of exactly three numbers, each cast to double.
std::optional<mb::Rgb> color_from(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    nb::sequence s = nb::borrow<nb::sequence>(h);
    if (nb::len(s) != 3) throw nb::value_error("a colour is None or three numbers");
    return mb::Rgb{nb::cast<double>(s[0]), nb::cast<double>(s[1]), nb::cast<double>(s[2])};
}

// The strings are gathered in a mutable set, then copied into an immutable frozenset, which the
// module exposes as a constant.
nb::object frozenset_of(std::initializer_list<const char *> items) {
    nb::set s;
    for (const char *i : items) s.add(nb::str(i));
    return nb::steal(PyFrozenSet_New(s.ptr()));
}

// One single-character str per code point in the span; repeated code points collapse in the set.
nb::object char_frozenset(std::u32string_view chars) {
    nb::set s;
    for (char32_t c : chars) s.add(from_u32(View(&c, 1)));
    return nb::steal(PyFrozenSet_New(s.ptr()));
}

// --- faces and callbacks --------------------------------------------------------------

class Faces {
public:
    // The first face added takes id 0, the engine's kBreakFace, so the break tokens it produces
    // map back to a real Face record; faces from the caller start at id 1.
    Faces() {
        nb::object empty = nb::borrow(R.Face)(nb::str(""));
        add(empty, true);
    }

    // Lookup order: object identity first (cheap, and it repeats an earlier answer), then hash and
    // == through by_value_, then a linear == scan for unhashable objects. Example: two distinct
    // Face("a") objects give the same id, and object(id) returns the first one seen.
    mb::FaceId intern(nb::handle face) {
        // A hit here skips hashing and comparison altogether; the map holds raw pointers, kept
        // valid by objects_ and keep_.
        if (auto it = by_identity_.find(face.ptr()); it != by_identity_.end()) return it->second;
        // This function returns a borrowed value or NULL. NULL with no error set means a hashable
        // face that has not been seen; NULL with an error set usually means an unhashable key.
        PyObject *found = PyDict_GetItemWithError(by_value_.ptr(), face.ptr());
        mb::FaceId id;
        // An equal face is already interned: its id is read back from the stored int. This object
        // is kept alive only so its address stays a valid identity key.
        if (found) {
            id = static_cast<mb::FaceId>(PyLong_AsUnsignedLong(found));
            keep_.push_back(nb::borrow(face));
        } else if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            // The scan starts at objects_.size() as "no match". If no stored face compares equal,
            // id stays at that value and the face is appended, which makes it the next id.
            PyErr_Clear();  // an unhashable face: compare by value
            id = static_cast<mb::FaceId>(objects_.size());
            for (size_t i = 0; i < objects_.size(); ++i) {
                int eq = PyObject_RichCompareBool(objects_[i].ptr(), face.ptr(), Py_EQ);
                // A negative result means the comparison raised; the error is already set, so it
                // is rethrown.
                if (eq < 0) throw nb::python_error();
                if (eq) {
                    id = static_cast<mb::FaceId>(i);
                    break;
                }
            }
            // Only an unmatched face is stored; a matched one just reuses the earlier object's id.
            // Either way it is kept in keep_ for its identity key.
            if (id == objects_.size()) objects_.push_back(nb::borrow(face));
            keep_.push_back(nb::borrow(face));
        } else {
            // A hashable face seen for the first time gets the next id and is recorded under both
            // value and identity.
            return add(nb::borrow(face), true);
        }
        // The identity entry makes the next call with this same object return at once.
        by_identity_.emplace(face.ptr(), id);
        return id;
    }

    // No range check: ids come only from intern or add, so they always index objects_.
    nb::handle object(mb::FaceId id) const { return objects_[id]; }

private:
    // Ids are dense and increase by one per new face, matching positions in objects_; unhashable
    // faces are not put in by_value_.
    mb::FaceId add(nb::object face, bool hashable) {
        auto id = static_cast<mb::FaceId>(objects_.size());
        // Stored as a Python int so the dict can map face objects to ids.
        if (hashable) by_value_[face] = nb::int_(id);
        by_identity_.emplace(face.ptr(), id);
        objects_.push_back(std::move(face));
        return id;
    }

    // The canonical face object of each id, handed back in tokens and runs.
    std::vector<nb::object> objects_;
    // Without these references, a face that fell out of use could be freed and its address reused
    // by another object, which would then hit a stale by_identity_ entry.
    std::vector<nb::object> keep_;  // keeps identity keys alive
    nb::dict by_value_;
    std::unordered_map<PyObject *, mb::FaceId> by_identity_;
};

// The caller's resolve and measure, with styles handed over as dicts: the
// same dict object for every use of one style.
class PyCallbacks : public mb::FontCallbacks {
public:
    // Both callables are held as borrowed handles; the caller's arguments must outlive this
    // object, which every use below does by keeping it local to one call.
    PyCallbacks(nb::handle resolve, nb::handle measure) : resolve_(resolve), measure_(measure) {}

    Faces faces;
    // Indexed by the engine's style id; a default nb::object is not valid, which marks a dict that
    // has not been built yet.
    std::vector<nb::object> style_dicts;  // by style id; empty handle = not built yet

    // Called by the engine once per character to resolve. The Python resolve gets (style dict,
    // one-character str) and returns any face object, which is interned to a FaceId.
    mb::FaceId resolve(const mb::DeclMap &style, int32_t style_id, char32_t ch) override {
        // The helper functions that only need measuring pass None for resolve; if the engine asked
        // them to resolve, this raises TypeError.
        if (!resolve_.is_valid() || resolve_.is_none())
            throw nb::type_error("resolve is not callable");
        // The dict for a style id is built once and reused, so the Python resolve sees the same
        // dict object for every character of that style and can cache by identity.
        nb::object d = style_dict(style, style_id);
        PyObject *c = PyUnicode_FromOrdinal(static_cast<int>(ch));
        if (!c) throw nb::python_error();
        nb::object chr = nb::steal(c);
        // A vectorcall with two positional arguments and no keywords avoids building an argument
        // tuple for every character.
        PyObject *args[] = {d.ptr(), chr.ptr()};
        PyObject *r = PyObject_Vectorcall(resolve_.ptr(), args, 2, nullptr);
        if (!r) throw nb::python_error();
        nb::object face = nb::steal(r);
        // Equal faces returned as different objects share one id, which lets the engine compare
        // faces by id.
        return faces.intern(face);
    }

    // The Python measure gets (face object, text, size in points) and must return a
    // float-compatible number of points.
    double measure(mb::FaceId face, View text, double size) override {
        nb::str t = from_u32(text);
        nb::float_ s(size);
        PyObject *args[] = {faces.object(face).ptr(), t.ptr(), s.ptr()};
        PyObject *r = PyObject_Vectorcall(measure_.ptr(), args, 3, nullptr);
        if (!r) throw nb::python_error();
        nb::object result = nb::steal(r);
        // PyFloat_AsDouble also accepts an int or any object with __float__; -1.0 is a real width
        // only if no error is set.
        double v = PyFloat_AsDouble(result.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }

    // Grows the cache on demand: a style id of 5 with an empty cache resizes it to 6 invalid slots
    // and then fills slot 5.
    nb::object style_dict(const mb::DeclMap &style, int32_t id) {
        auto i = static_cast<size_t>(id);
        if (i >= style_dicts.size()) style_dicts.resize(i + 1);
        if (!style_dicts[i].is_valid()) style_dicts[i] = to_dict(style);
        return style_dicts[i];
    }

private:
    nb::handle resolve_, measure_;
};

// Python style dicts given by the caller, numbered by identity.
class StyleTable {
public:
    // Styles are numbered by the identity of the Python dict: the same dict object on two items
    // gives one id, while two equal but distinct dicts give two ids.
    int32_t add(nb::handle dict, PyCallbacks *cb) {
        // A repeated dict returns its first id, and its DeclMap is not converted again.
        if (auto it = ids_.find(dict.ptr()); it != ids_.end()) return it->second;
        auto id = static_cast<int32_t>(styles.size());
        styles.push_back(from_mapping(dict, "a style value"));
        ids_.emplace(dict.ptr(), id);
        // Keeps the dict alive so its address cannot be reused by another object while this table
        // maps it.
        keep_.push_back(nb::borrow(dict));
        // With callbacks, the caller's own dict is registered under this id, so resolve() hands
        // back the very dict the caller put on the item instead of a converted copy.
        if (cb) {
            if (cb->style_dicts.size() <= static_cast<size_t>(id))
                cb->style_dicts.resize(static_cast<size_t>(id) + 1);
            cb->style_dicts[static_cast<size_t>(id)] = nb::borrow(dict);
        }
        return id;
    }
    std::vector<mb::DeclMap> styles;

private:
    // Keyed by raw PyObject pointers; keep_ holds a reference to each key.
    std::unordered_map<PyObject *, int32_t> ids_;
    std::vector<nb::object> keep_;
};

// --- token conversions ------------------------------------------------------------------

nb::object token_obj(const mb::Token &t, const Faces &faces) {
    // The face is the canonical object for its id, not necessarily the object the token was built
    // from.
    nb::object tok =
        nb::borrow(R.Token)(from_u32(t.text), faces.object(t.face), t.size, color_obj(t.color),
                            t.width, t.line_height, t.break_before, t.underline, t.strike);
    // space and forced are set only when true; otherwise the record's False defaults stand.
    if (t.space) tok.attr("space") = true;
    if (t.forced) tok.attr("forced") = true;
    return tok;
}

// Python truthiness, so 0, None and an empty container count as false, and a raising __bool__
// propagates.
bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The reverse of token_obj. All eleven attributes must be present, and the face is interned into
// the caller's Faces so its id agrees with the other tokens of the same call.
mb::Token token_from(nb::handle obj, Faces &faces) {
    mb::Token t;
    t.text = to_u32(obj.attr("text"), "a token's text");
    // Equal faces on different tokens collapse to one id, which the engine relies on when it
    // merges runs.
    t.face = faces.intern(obj.attr("face"));
    t.size = nb::cast<double>(obj.attr("size"));
    t.color = color_from(obj.attr("color"));
    t.width = nb::cast<double>(obj.attr("width"));
    t.line_height = nb::cast<double>(obj.attr("line_height"));
    t.break_before = truthy(obj.attr("break_before"));
    t.underline = truthy(obj.attr("underline"));
    t.strike = truthy(obj.attr("strike"));
    t.space = truthy(obj.attr("space"));
    t.forced = truthy(obj.attr("forced"));
    return t;
}

// Python tokens in a store; objects[i] is the Python token of store[i].
struct TokenStore {
    // store is what the engine indexes; the engine may append new one-character tokens to it while
    // it splits units.
    std::vector<mb::Token> store;
    std::vector<nb::object> objects;

    // The same Python token added twice gets two store entries. Indices count up from 0 in the
    // order tokens are added.
    uint32_t add(nb::handle obj, Faces &faces) {
        store.push_back(token_from(obj, faces));
        objects.push_back(nb::borrow(obj));
        return static_cast<uint32_t>(store.size() - 1);
    }
    // A token that came from Python returns its original object, keeping its identity. Tokens the
    // engine appended get a record built on first request and then reused.
    nb::object object(uint32_t i, const Faces &faces) {
        // Tokens appended by the engine make store longer than objects; the gap is filled with
        // invalid handles, which are then built lazily.
        if (i >= objects.size()) objects.resize(store.size());
        if (!objects[i].is_valid()) objects[i] = token_obj(store[i], faces);
        return objects[i];
    }
};

// Tokens are written as records in the unit's index order, followed by width and trailing.
nb::object unit_obj(const mb::Unit &u, TokenStore &ts, const Faces &faces) {
    nb::list toks;
    for (uint32_t i : u.tokens) toks.append(ts.object(i, faces));
    return nb::borrow(R.Unit)(toks, u.width, u.trailing);
}

// Every token of the unit is appended to the shared store, so indices from several units never
// collide.
mb::Unit unit_from(nb::handle obj, TokenStore &ts, Faces &faces) {
    mb::Unit u;
    for (nb::handle t : nb::iter(obj.attr("tokens"))) u.tokens.push_back(ts.add(t, faces));
    u.width = nb::cast<double>(obj.attr("width"));
    u.trailing = nb::cast<double>(obj.attr("trailing"));
    return u;
}

// --- elements -------------------------------------------------------------------------------

mb::Element element_from(nb::handle e) {
    // tag and classes are required; inline and tag_declarations may be None, which gives empty
    // maps.
    mb::Element el;
    el.tag = to_u32(e.attr("tag"), "an element's tag");
    for (nb::handle c : nb::iter(e.attr("classes")))
        el.classes.push_back(to_u32(c, "a class name"));
    // Sorting and removing duplicates gives one entry per class in a fixed order, whatever
    // iterable the Python side supplied.
    std::sort(el.classes.begin(), el.classes.end());
    el.classes.erase(std::unique(el.classes.begin(), el.classes.end()), el.classes.end());
    el.inline_decls = from_mapping(e.attr("inline"), "an inline declaration");
    el.tag_declarations = from_mapping(e.attr("tag_declarations"), "a tag declaration");
    return el;
}

// The element's ancestors and the element, root first.
std::vector<nb::object> chain_objects(nb::handle element) {
    // Follows .parent links until None; the set of visited pointers makes a cyclic chain raise
    // instead of looping forever.
    std::vector<nb::object> out;
    std::unordered_set<PyObject *> seen;
    nb::object e = nb::borrow(element);
    while (!e.is_none()) {
        if (!seen.insert(e.ptr()).second)
            throw nb::value_error("the element's parent links form a cycle");
        out.push_back(e);
        e = e.attr("parent");
    }
    // Collected from the element up to the root, then reversed so the root comes first, as the
    // engine's chain does.
    std::reverse(out.begin(), out.end());
    return out;
}

// ptrs point into elements; moving a CoreChain keeps them valid because a moved vector keeps its
// buffer, but they must not be used after the CoreChain is gone.
struct CoreChain {
    std::vector<mb::Element> elements;
    std::vector<const mb::Element *> ptrs;
};

// Each record in the chain is converted on its own; parent links are not read here, since order
// alone carries the ancestry.
CoreChain core_chain(const std::vector<nb::object> &objs) {
    CoreChain c;
    c.elements.reserve(objs.size());
    for (const auto &o : objs) c.elements.push_back(element_from(o));
    // The pointers are taken only after every element is in place, so no later push_back can move
    // them.
    for (const auto &e : c.elements) c.ptrs.push_back(&e);
    return c;
}

// A compound arrives as a (tag or None, classes) sequence; None leaves the tag unset, so the
// compound matches any tag.
mb::Compound compound_from(nb::handle h) {
    nb::sequence s = nb::borrow<nb::sequence>(h);
    mb::Compound c;
    nb::object tag = s[0];
    if (!tag.is_none()) c.tag = to_u32(tag, "a compound's tag");
    for (nb::handle cl : nb::iter(s[1])) c.classes.push_back(to_u32(cl, "a class name"));
    return c;
}

// The mirror of compound_from: (tag or None, tuple of classes).
nb::object compound_obj(const mb::Compound &c) {
    nb::list classes;
    for (const auto &cl : c.classes) classes.append(from_u32(cl));
    return nb::make_tuple(c.tag ? nb::object(from_u32(*c.tag)) : nb::none(), nb::tuple(classes));
}

// --- style sheet ---------------------------------------------------------------------------

struct PyStylesheet {
    // The engine parses the CSS here, once; the caches below are filled on first access.
    explicit PyStylesheet(View css) : sheet(css) {}
    mb::Stylesheet sheet;
    nb::object rules_cache, faces_cache;

    // Built once per style sheet; each rule becomes a _Rule of (parts, specificity triple,
    // declarations dict).
    nb::object rules() {
        if (!rules_cache.is_valid()) {
            nb::list out;
            std::unordered_map<const mb::DeclMap *, nb::object> shared;
            for (const auto &r : sheet.rules()) {
                nb::list parts;
                for (const auto &c : r.parts) parts.append(compound_obj(c));
                // Rules whose declarations share one DeclMap pointer get one shared dict object; a
                // fresh entry is converted once.
                auto [it, fresh] = shared.try_emplace(r.declarations.get());
                if (fresh) it->second = to_dict(*r.declarations);
                out.append(nb::borrow(R.Rule)(
                    parts, nb::make_tuple(r.specificity[0], r.specificity[1], r.specificity[2]),
                    it->second));
            }
            rules_cache = out;
        }
        return rules_cache;
    }
    nb::object font_faces() {
        if (!faces_cache.is_valid()) faces_cache = to_dict(sheet.font_faces());
        return faces_cache;
    }
};

// Checked first so that a wrong object raises TypeError with a clear message rather than a cast
// failure.
PyStylesheet &sheet_from(nb::handle h) {
    if (!nb::isinstance<PyStylesheet>(h)) throw nb::type_error("sheet must be a Stylesheet");
    return nb::cast<PyStylesheet &>(h);
}

// --- parsed documents as records -----------------------------------------------------------

// Python records of a core document, each made once.
class DocumentObjects {
public:
    // Converted on first use and cached, so every element, item and block with the same style id
    // shares one dict object.
    nb::object style(const mb::Document &doc, int32_t id) {
        auto i = static_cast<size_t>(id);
        if (styles_.size() <= i) styles_.resize(i + 1);
        if (!styles_[i].is_valid()) styles_[i] = to_dict(doc.styles[i]);
        return styles_[i];
    }

    // Each element record is made once. Its parent is made first through a recursive call, one
    // level per ancestor not yet built, so the parent field holds the same record every time.
    nb::object element(const mb::Document &doc, int32_t id) {
        auto i = static_cast<size_t>(id);
        if (elements_.size() <= i) elements_.resize(i + 1);
        if (!elements_[i].is_valid()) {
            const mb::Element &e = doc.elements[i];
            nb::set classes;
            for (const auto &c : e.classes) classes.add(from_u32(c));
            // The root has a negative parent index and gets None.
            nb::object parent = e.parent >= 0 ? element(doc, e.parent) : nb::none();
            elements_[i] =
                nb::borrow(R.Element)(from_u32(e.tag), nb::steal(PyFrozenSet_New(classes.ptr())),
                                      to_dict(e.inline_decls), parent, to_dict(e.tag_declarations));
            // Registers the record so that a record handed back by Python code can be mapped to
            // its engine index.
            by_object_.emplace(elements_[i].ptr(), id);
        }
        // The engine computes styles on demand, so the style attribute is refreshed on every
        // request: an element first made before its style existed picks it up later.
        if (doc.elements[i].style >= 0)
            elements_[i].attr("style") = style(doc, doc.elements[i].style);
        return elements_[i];
    }

    // Returns -1 for any object not made by this instance, including an equal but distinct record.
    int32_t element_index(nb::handle obj) const {
        auto it = by_object_.find(obj.ptr());
        return it == by_object_.end() ? -1 : it->second;
    }

    // A break carries only its style; a text item carries its text exactly as the engine stored
    // it.
    nb::object item(const mb::Document &doc, const mb::Item &it) {
        if (it.is_break) return nb::borrow(R.Break)(style(doc, it.style));
        return nb::borrow(R.Text)(from_u32(it.text), style(doc, it.style));
    }

    // The block's record, with any items added since it was last made.
    nb::object block(const mb::Document &doc, int32_t id) {
        // The block record and its count of mirrored items grow together, one slot per block id.
        auto i = static_cast<size_t>(id);
        if (blocks_.size() <= i) {
            blocks_.resize(i + 1);
            synced_.resize(i + 1, 0);
        }
        if (!blocks_[i].is_valid())
            blocks_[i] = nb::borrow(R.Block)(style(doc, doc.blocks[i].style), nb::list());
        const auto &items = doc.blocks[i].items;
        nb::object list = blocks_[i].attr("items");
        // Only items added since the last sync are appended to the same Python list. Example: with
        // 3 items synced and the engine now holding 5, items 3 and 4 are appended and synced_
        // becomes 5.
        for (size_t k = synced_[i]; k < items.size(); ++k) list.attr("append")(item(doc, items[k]));
        synced_[i] = items.size();
        return blocks_[i];
    }

    // Every block, in engine order; each call also brings each block's items up to date.
    nb::list blocks(const mb::Document &doc) {
        nb::list out;
        for (size_t i = 0; i < doc.blocks.size(); ++i)
            out.append(block(doc, static_cast<int32_t>(i)));
        return out;
    }

private:
    std::vector<nb::object> styles_, elements_, blocks_;
    std::vector<size_t> synced_;
    std::unordered_map<PyObject *, int32_t> by_object_;
};

// The HTML parser object, driven by tokenizer events. feed() collects the
// markup and close() tokenizes it whole, as parse_html does.
struct PyReader {
    // sheet is declared before reader, so it is initialized first and sheet_from can reach the
    // Stylesheet that reader keeps by reference; holding sheet keeps that Stylesheet alive as long
    // as the parser.
    PyReader(nb::object sheet_obj) : sheet(std::move(sheet_obj)), reader(sheet_from(sheet).sheet) {}
    nb::object sheet;
    mb::Reader reader;
    DocumentObjects objects;
    String pending;

    // Attributes come as (name, value) pairs, as html.parser gives them; a None value leaves the
    // attribute without a value.
    std::vector<mb::HtmlAttribute> attrs_from(nb::handle attrs) {
        std::vector<mb::HtmlAttribute> out;
        for (nb::handle pair : nb::iter(attrs)) {
            nb::sequence s = nb::borrow<nb::sequence>(pair);
            mb::HtmlAttribute a;
            a.name = to_u32(s[0], "an attribute name");
            nb::object v = s[1];
            if (!v.is_none()) a.value = to_u32(v, "an attribute value");
            out.push_back(std::move(a));
        }
        return out;
    }
    // Only element records made by this parser's objects can be resolved; anything else raises
    // ValueError.
    int32_t index_of(nb::handle element) const {
        int32_t i = objects.element_index(element);
        if (i < 0) throw nb::value_error("the element does not belong to this parser");
        return i;
    }
};

// Faces are turned back into the caller's first-seen face objects; colours become tuples or None.
nb::object layout_obj(const mb::Layout &lay, const Faces &faces) {
    nb::list runs;
    for (const auto &r : lay.runs)
        runs.append(nb::borrow(R.PlacedRun)(from_u32(r.text), faces.object(r.face), r.size,
                                            color_obj(r.color), r.x, r.baseline, r.underline,
                                            r.strike));
    return nb::borrow(R.Layout)(runs, lay.content_bottom, lay.fill_bottom, lay.content_width);
}

// fields is a list of (name, type[, field()]) tuples; ns supplies extra class attributes such as
// methods; frozen records compare and hash by value.
nb::object make_record(nb::module_ &m, const char *name, nb::list fields, bool frozen = false,
                       nb::dict ns = nb::dict()) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object cls = dataclasses.attr("make_dataclass")(name, fields, nb::arg("namespace") = ns,
                                                        nb::arg("frozen") = frozen);
    // Set afterwards: make_dataclass() takes module= only from 3.12 on.
    cls.attr("__module__") = "pdf_backend.markupbox";
    m.attr(name) = cls;
    return cls;
}

}  // namespace

// The record classes are created first, since the converters and Faces read them through R.
PAGORA_MODULE(markupbox, "markupbox", m) {
    // Only mb::ValueError is translated, to Python's ValueError; any other exception escapes the
    // catch and goes on to nanobind's other translators.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const mb::ValueError &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // --- records ---------------------------------------------------------------
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    // f makes a required field, fd a field with a default, and ff a field with a default factory,
    // so each record gets its own new list or dict instead of sharing one.
    nb::object field = dataclasses.attr("field");
    nb::object any = nb::module_::import_("typing").attr("Any");
    nb::object list_t = nb::borrow(reinterpret_cast<PyObject *>(&PyList_Type));
    nb::object dict_t = nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type));
    auto f = [&](const char *name) { return nb::make_tuple(name, any); };
    auto fd = [&](const char *name, nb::object dflt) {
        return nb::make_tuple(name, any, field(nb::arg("default") = dflt));
    };
    auto ff = [&](const char *name, nb::object factory) {
        return nb::make_tuple(name, any, field(nb::arg("default_factory") = factory));
    };
    auto fields = [](std::initializer_list<nb::object> items) {
        nb::list l;
        for (const auto &i : items) l.append(i);
        return l;
    };

    // Frozen, so Face records are hashable by their field values, which is what lets Faces.intern
    // find equal faces through a dict.
    R.Face =
        make_record(m, "Face",
                    fields({f("key"), fd("font", nb::none()), fd("cjk", nb::bool_(false))}), true)
            .release();
    R.PlacedRun =
        make_record(m, "PlacedRun",
                    fields({f("text"), f("face"), f("size"), f("color"), f("x"), f("baseline"),
                            fd("underline", nb::bool_(false)), fd("strike", nb::bool_(false))}))
            .release();
    // runs uses a factory so that each Layout gets its own list.
    R.Layout = make_record(m, "Layout",
                           fields({ff("runs", list_t), fd("content_bottom", nb::float_(0.0)),
                                   fd("fill_bottom", nb::float_(0.0)),
                                   fd("content_width", nb::float_(0.0))}))
                   .release();
    R.Rule = make_record(m, "_Rule", fields({f("parts"), f("specificity"), f("declarations")}))
                 .release();

    nb::dict element_ns;
    element_ns["chain"] = nb::cpp_function(
        [](nb::handle self) {
            nb::list out;
            for (auto &o : chain_objects(self)) out.append(o);
            return out;
        },
        nb::is_method(), nb::name("chain"), "The element's ancestors and the element, root first.");
    // Not frozen: DocumentObjects assigns style after creation, and chain() is added as a method
    // through the namespace.
    R.Element = make_record(m, "_Element",
                            fields({f("tag"), f("classes"), f("inline"), fd("parent", nb::none()),
                                    ff("tag_declarations", dict_t), fd("style", nb::none())}),
                            false, element_ns)
                    .release();
    R.Text = make_record(m, "_Text", fields({f("text"), f("style")})).release();
    R.Break = make_record(m, "_Break", fields({f("style")})).release();
    R.Block = make_record(m, "_Block", fields({f("style"), ff("items", list_t)})).release();
    R.Token = make_record(m, "_Token",
                          fields({f("text"), f("face"), f("size"), f("color"), f("width"),
                                  f("line_height"), f("break_before"),
                                  fd("underline", nb::bool_(false)), fd("strike", nb::bool_(false)),
                                  fd("space", nb::bool_(false)), fd("forced", nb::bool_(false))}))
                  .release();
    R.Unit =
        make_record(m, "_Unit", fields({f("tokens"), f("width"), fd("trailing", nb::float_(0.0))}))
            .release();

    // --- constants --------------------------------------------------------------------
    m.attr("ASCENT") = mb::ASCENT;
    m.attr("DESCENT") = mb::DESCENT;
    m.attr("DEFAULT_BODY_MARGIN") = mb::DEFAULT_BODY_MARGIN;
    // Fixed sets of names exported for Python code; the engine's own checks are is_inherited,
    // is_block_tag and is_void_tag.
    m.attr("INHERITED") =
        frozenset_of({"color", "font-family", "font-size", "font-style", "font-weight",
                      "line-height", "text-align", "text-indent", "white-space", "word-wrap",
                      "overflow-wrap", "text-decoration"});
    nb::dict tag_decls;
    // Each of these six tags is looked up in the engine and its declarations are copied into a new
    // dict.
    for (const char *tag : {"b", "strong", "i", "em", "u", "s"})
        tag_decls[tag] = to_dict(*mb::tag_declarations(mb::text::u32(tag)));
    m.attr("_TAG_DECLS") = tag_decls;
    m.attr("_BLOCK_TAGS") = frozenset_of({"div", "p", "h1", "h2", "h3", "h4", "h5", "h6", "li"});
    m.attr("_VOID_TAGS") = frozenset_of({"br", "hr", "img", "meta", "link", "input"});
    namespace ud = pagora::markupbox::ucd::data;
    namespace gen = pagora::markupbox::generated;
    // The engine's line-breaking character tables, each exported as a frozenset of one-character
    // strings.
    m.attr("_NO_START") = char_frozenset(std::u32string_view(ud::kNoStart, gen::kNoStartCount));
    m.attr("_NO_END") = char_frozenset(std::u32string_view(ud::kNoEnd, gen::kNoEndCount));
    m.attr("_BREAK_AFTER") =
        char_frozenset(std::u32string_view(ud::kBreakAfter, gen::kBreakAfterCount));
    nb::module_ re = nb::module_::import_("re");
    // re.S lets the comment pattern match across newlines.
    m.attr("_COMMENT") = re.attr("compile")(R"(/\*.*?\*/)", re.attr("S"));
    m.attr("_RULE") = re.attr("compile")(R"(([^{}]+)\{([^{}]*)\})");
    m.attr("_DECL") = re.attr("compile")(R"(([-\w]+)\s*:\s*([^;]+))");
    nb::dict named;
    // Colours are tuples of floats in 0..1, the same shape that color_obj produces.
    named["black"] = nb::make_tuple(0.0, 0.0, 0.0);
    named["white"] = nb::make_tuple(1.0, 1.0, 1.0);
    named["red"] = nb::make_tuple(1.0, 0.0, 0.0);
    named["green"] = nb::make_tuple(0.0, 0.5, 0.0);
    named["blue"] = nb::make_tuple(0.0, 0.0, 1.0);
    named["gray"] = nb::make_tuple(0.5, 0.5, 0.5);
    named["grey"] = nb::make_tuple(0.5, 0.5, 0.5);
    m.attr("_NAMED_COLORS") = named;

    // --- values and character classes ---------------------------------------------------
    m.def(
        "is_cjk",
        [](nb::handle ch) {
            // None and "" both give False; a string longer than one character raises instead of
            // being truncated.
            String s = to_u32_or_empty(ch, "char");
            if (s.empty()) return false;
            if (s.size() > 1) throw nb::value_error("is_cjk() expects one character");
            return mb::is_cjk(s[0]);
        },
        nb::arg("char").none());
    m.def(
        "is_space",
        [](nb::handle ch) {
            String s = to_u32(ch, "char");
            // Any length other than one gives False, but a non-str still raises TypeError.
            return s.size() == 1 && mb::is_space(s[0]);
        },
        nb::arg("char"));
    m.def(
        "parse_color",
        [](nb::handle v) { return color_obj(mb::parse_color(to_u32_or_empty(v, "value"))); },
        nb::arg("value").none());
    m.def(
        "parse_length",
        [](nb::handle v, std::optional<double> font_size) -> nb::object {
            // The optional font size is passed to the engine as is; a value that cannot be parsed
            // gives None.
            auto r = mb::parse_length(to_u32_or_empty(v, "value"), font_size);
            return r ? nb::object(nb::float_(*r)) : nb::none();
        },
        nb::arg("value").none(), nb::arg("font_size").none() = nb::none());
    m.def(
        "parse_families",
        [](nb::handle v) {
            nb::list out;
            for (const auto &fam : mb::parse_families(to_u32_or_empty(v, "value")))
                out.append(from_u32(fam));
            return nb::tuple(out);
        },
        nb::arg("value").none());
    m.def(
        "_expand_box",
        [](nb::handle parsed, nb::handle name) {
            // The declarations may be any mapping; the result is a new dict of the engine's
            // expanded properties.
            return to_dict(
                mb::expand_box(from_mapping(parsed, "a declaration"), to_u32(name, "name")));
        },
        nb::arg("parsed"), nb::arg("name"));
    m.def(
        "parse_declarations",
        [](nb::handle t) { return to_dict(mb::parse_declarations(to_u32_or_empty(t, "text"))); },
        nb::arg("text").none());

    // --- selectors and the style sheet --------------------------------------------------
    m.def(
        "_parse_selector",
        [](nb::handle selector) {
            nb::list out;
            for (const auto &c : mb::parse_selector(to_u32(selector, "selector")))
                out.append(compound_obj(c));
            return out;
        },
        nb::arg("selector"));
    m.def(
        "_specificity",
        [](nb::handle selector) {
            auto s = mb::specificity(to_u32(selector, "selector"));
            return nb::make_tuple(s[0], s[1], s[2]);
        },
        nb::arg("selector"));
    m.def(
        "_matches",
        [](nb::handle compound, nb::handle element) {
            // Both arguments are converted to engine types on every call; element must have tag,
            // classes, inline and tag_declarations attributes.
            return mb::matches(compound_from(compound), element_from(element));
        },
        nb::arg("compound"), nb::arg("element"));
    m.def(
        "_selector_matches",
        [](nb::handle parts, nb::handle chain) {
            mb::Selector sel;
            for (nb::handle c : nb::iter(parts)) sel.push_back(compound_from(c));
            std::vector<nb::object> objs;
            for (nb::handle e : nb::iter(chain)) objs.push_back(nb::borrow(e));
            CoreChain cc = core_chain(objs);
            // chain must be root first, as Element.chain() returns it; cc keeps the pointed-to
            // elements alive for the call.
            return mb::selector_matches(sel, cc.ptrs);
        },
        nb::arg("parts"), nb::arg("chain"));

    // None for css gives a sheet with no rules.
    nb::class_<PyStylesheet>(m, "Stylesheet",
                             "The rules and @font-face sources of one HTML box's CSS.")
        .def(nb::new_([](nb::handle css) { return new PyStylesheet(to_u32_or_empty(css, "css")); }),
             nb::arg("css").none())
        .def_prop_ro("rules", &PyStylesheet::rules)
        .def_prop_ro("font_faces", &PyStylesheet::font_faces)
        .def(
            "declarations_for",
            [](PyStylesheet &self, nb::handle element) {
                // Builds the chain from the element's parent links, then asks the sheet for that
                // chain's merged declarations.
                CoreChain cc = core_chain(chain_objects(element));
                return to_dict(self.sheet.declarations_for(cc.ptrs));
            },
            nb::arg("element"));

    // --- parser --------------------------------------------------------------------------
    nb::class_<PyReader>(m, "_Reader",
                         "The HTML parser object: open elements, blocks and computed styles.")
        .def(nb::init<nb::object>(), nb::arg("sheet"))
        .def_prop_ro("sheet", [](PyReader &r) { return r.sheet; })
        .def_prop_ro("root", [](PyReader &r) { return r.objects.element(r.reader.document(), 0); })
        .def_prop_ro("blocks", [](PyReader &r) { return r.objects.blocks(r.reader.document()); })
        .def_prop_ro("stack",
                     [](PyReader &r) {
                         nb::list out;
                         for (int32_t e : r.reader.stack())
                             out.append(r.objects.element(r.reader.document(), e));
                         return out;
                     })
        .def_prop_ro("current",
                     [](PyReader &r) -> nb::object {
                         if (r.reader.current() < 0) return nb::none();
                         return r.objects.block(r.reader.document(), r.reader.current());
                     })
        .def(
            "_style",
            [](PyReader &r, nb::handle element) {
                // The style is computed, or reused, in the engine first.
                int32_t st = r.reader.style(r.index_of(element));
                // Then the element record is fetched, which copies the newly computed style onto
                // its style attribute.
                r.objects.element(r.reader.document(), r.index_of(element));
                return r.objects.style(r.reader.document(), st);
            },
            nb::arg("element"))
        .def(
            "_block_for",
            [](PyReader &r, nb::handle element) {
                return r.objects.block(r.reader.document(),
                                       r.reader.block_for(r.index_of(element)));
            },
            nb::arg("element"))
        .def("_ensure_block",
             [](PyReader &r) {
                 // The engine may open a new block here; block() makes or syncs its record.
                 return r.objects.block(r.reader.document(), r.reader.ensure_block());
             })
        .def(
            "handle_starttag",
            [](PyReader &r, nb::handle tag, nb::handle attrs) {
                r.reader.start_tag(to_u32(tag, "tag"), r.attrs_from(attrs));
            },
            nb::arg("tag"), nb::arg("attrs"))
        .def(
            "handle_startendtag",
            [](PyReader &r, nb::handle tag, nb::handle attrs) {
                r.reader.start_end_tag(to_u32(tag, "tag"), r.attrs_from(attrs));
            },
            nb::arg("tag"), nb::arg("attrs"))
        .def(
            "handle_endtag",
            [](PyReader &r, nb::handle tag) { r.reader.end_tag(to_u32(tag, "tag")); },
            nb::arg("tag"))
        .def(
            "handle_data",
            [](PyReader &r, nb::handle data) { r.reader.data(to_u32(data, "data")); },
            nb::arg("data"))
        .def(
            "feed", [](PyReader &r, nb::handle data) { r.pending += to_u32(data, "data"); },
            nb::arg("data"))
        .def("close", [](PyReader &r) {
            // The whole fed text is tokenized at once, and pending is left empty so a later feed
            // starts over.
            String text = std::move(r.pending);
            r.pending.clear();
            mb::tokenize_html(text, r.reader);
        });

    m.def(
        "parse_html",
        [](nb::handle html, nb::handle css, nb::handle sheet) {
            // Without a sheet, a new one is built from css and owned by the returned Python
            // object; with a sheet, css is not read.
            nb::object sheet_obj = sheet.is_none()
                                       ? nb::cast(new PyStylesheet(to_u32_or_empty(css, "css")),
                                                  nb::rv_policy::take_ownership)
                                       : nb::borrow(sheet);
            PyStylesheet &ps = sheet_from(sheet_obj);
            mb::Document doc = mb::parse_html(to_u32_or_empty(html, "html"), ps.sheet);
            DocumentObjects objs;
            nb::object root = objs.element(doc, 0);
            // Returns (sheet, root element record, block records), all made from one
            // DocumentObjects, so shared styles are shared dicts.
            return nb::make_tuple(sheet_obj, root, objs.blocks(doc));
        },
        nb::arg("html").none(), nb::arg("css").none() = nb::none(), nb::kw_only(),
        nb::arg("sheet").none() = nb::none());

    // --- style accessors and tokens ---------------------------------------------------------
    m.def(
        "_font_size",
        [](nb::handle style) { return mb::font_size(from_mapping(style, "a style value")); },
        nb::arg("style"));
    m.def(
        "_line_height",
        [](nb::handle style, double size) {
            return mb::line_height(from_mapping(style, "a style value"), size);
        },
        nb::arg("style"), nb::arg("size"));
    m.def(
        "_number",
        [](nb::handle style, nb::handle name, double dflt, double size) {
            return mb::number(from_mapping(style, "a style value"), to_u32(name, "name"), dflt,
                              size);
        },
        nb::arg("style"), nb::arg("name"), nb::arg("default"), nb::arg("size"));
    m.def(
        "_decoration",
        [](nb::handle style) {
            auto [u, s] = mb::decoration(from_mapping(style, "a style value"));
            return nb::make_tuple(u, s);
        },
        nb::arg("style"));
    m.def(
        "_token",
        [](nb::handle text, nb::handle style, double size, nb::handle face, nb::handle measure,
           nb::handle break_before) {
            // Only measure is needed; a resolve request would raise.
            PyCallbacks cb(nb::none(), measure);
            mb::FaceId id = cb.faces.intern(face);
            mb::Token t = mb::make_token(to_u32(text, "text"), from_mapping(style, "a style value"),
                                         size, id, cb, truthy(break_before));
            nb::object obj = token_obj(t, cb.faces);
            // token_obj gives the canonical face for the id, which for a face equal to an earlier
            // one is that earlier object; the caller's own object is restored here.
            obj.attr("face") = face;
            return obj;
        },
        nb::arg("text"), nb::arg("style"), nb::arg("size"), nb::arg("face"), nb::arg("measure"),
        nb::arg("break_before"));
    m.def(
        "_tokens",
        [](nb::handle block, nb::handle resolve, nb::handle measure) {
            PyCallbacks cb(resolve, measure);
            StyleTable styles;
            mb::Block core;
            for (nb::handle item : nb::iter(block.attr("items"))) {
                mb::Item it;
                // An item is a break only if it is an instance of the module's _Break record;
                // anything else is read as text.
                it.is_break = nb::isinstance(item, R.Break);
                // Items are numbered by the identity of their style dicts, and resolve receives
                // those same dicts back.
                it.style = styles.add(item.attr("style"), &cb);
                if (!it.is_break) it.text = to_u32(item.attr("text"), "a text item");
                core.items.push_back(std::move(it));
            }
            std::vector<mb::Token> toks = mb::tokens(core, styles.styles, cb);
            nb::list out;
            for (const auto &t : toks) out.append(token_obj(t, cb.faces));
            return out;
        },
        nb::arg("block"), nb::arg("resolve"), nb::arg("measure"));
    m.def(
        "_units",
        [](nb::handle tokens) {
            Faces faces;
            TokenStore ts;
            // A fresh Faces per call interns the tokens' faces, so equal faces within this call
            // share an id.
            for (nb::handle t : nb::iter(tokens)) ts.add(t, faces);
            nb::list out;
            for (const auto &u : mb::units(ts.store)) out.append(unit_obj(u, ts, faces));
            return out;
        },
        nb::arg("tokens"));
    m.def(
        "_split_unit",
        [](nb::handle unit, double available, nb::handle measure) {
            PyCallbacks cb(nb::none(), measure);
            TokenStore ts;
            // The unit's tokens are added to ts.store, and split_unit appends its new tokens after
            // them, whose records are built lazily.
            mb::Unit u = unit_from(unit, ts, cb.faces);
            auto pieces = mb::split_unit(u, available, ts.store, cb);
            nb::list out;
            for (const auto &p : pieces) out.append(unit_obj(p, ts, cb.faces));
            return out;
        },
        nb::arg("unit"), nb::arg("available"), nb::arg("measure"));
    m.def(
        "_wrap",
        [](nb::handle units, double width, double indent, nb::handle wrap, nb::handle measure) {
            PyCallbacks cb(nb::none(), measure);
            TokenStore ts;
            std::vector<mb::Unit> core;
            for (nb::handle u : nb::iter(units)) core.push_back(unit_from(u, ts, cb.faces));
            // wrap may split over-wide units, appending tokens to ts.store; lines are lists of
            // indices into it.
            auto lines = mb::wrap(core, width, indent, truthy(wrap), ts.store, cb);
            nb::list out;
            for (const auto &line : lines) {
                nb::list l;
                // Tokens passed in come back as the same objects; new split tokens come back as
                // new records.
                for (uint32_t i : line) l.append(ts.object(i, cb.faces));
                out.append(l);
            }
            return out;
        },
        nb::arg("units"), nb::arg("width"), nb::arg("indent"), nb::arg("wrap"), nb::arg("measure"));

    // The tokenizer's events, for tests that compare them with the
    // interpreter's html.parser: ("start" | "startend", tag, attrs),
    // ("end", tag) and ("data", text).
    m.def(
        "_html_events",
        [](nb::handle html) {
            struct Recorder : mb::HtmlHandler {
                nb::list events;
                nb::list attrs(const std::vector<mb::HtmlAttribute> &a) {
                    nb::list out;
                    for (const auto &x : a)
                        out.append(
                            nb::make_tuple(from_u32(x.name),
                                           x.value ? nb::object(from_u32(*x.value)) : nb::none()));
                    return out;
                }
                void start_tag(const String &t, const std::vector<mb::HtmlAttribute> &a) override {
                    events.append(nb::make_tuple("start", from_u32(t), attrs(a)));
                }
                void start_end_tag(const String &t,
                                   const std::vector<mb::HtmlAttribute> &a) override {
                    events.append(nb::make_tuple("startend", from_u32(t), attrs(a)));
                }
                void end_tag(const String &t) override {
                    events.append(nb::make_tuple("end", from_u32(t)));
                }
                void data(const String &t) override {
                    events.append(nb::make_tuple("data", from_u32(t)));
                }
            } rec;
            // Only the event order and content are recorded; rec.events keeps the Python objects.
            mb::tokenize_html(to_u32(html, "html"), rec);
            return rec.events;
        },
        nb::arg("html"));

    // --- layout ----------------------------------------------------------------------------
    m.def(
        "_body_style",
        [](nb::handle sheet, nb::handle root) {
            // root's parent links give the chain; its elements live in cc only for this call.
            CoreChain cc = core_chain(chain_objects(root));
            return to_dict(mb::body_style(sheet_from(sheet).sheet, cc.ptrs));
        },
        nb::arg("sheet"), nb::arg("root"));
    m.def(
        "_emit",
        [](nb::handle line, double x, double baseline, nb::handle runs) {
            Faces faces;
            TokenStore ts;
            std::vector<uint32_t> core_line;
            for (nb::handle t : nb::iter(line)) core_line.push_back(ts.add(t, faces));
            std::vector<mb::PlacedRun> core_runs;
            // runs must be an actual list; it is changed in place.
            nb::list run_list = nb::borrow<nb::list>(runs);
            nb::object last;
            // The last existing run is copied into the engine's list so that emit can extend it
            // when the line's first tokens look the same.
            if (nb::len(run_list) > 0) {
                last = run_list[nb::len(run_list) - 1];
                mb::PlacedRun r;
                r.text = to_u32(last.attr("text"), "a run's text");
                r.face = faces.intern(last.attr("face"));
                r.size = nb::cast<double>(last.attr("size"));
                r.color = color_from(last.attr("color"));
                r.x = nb::cast<double>(last.attr("x"));
                r.baseline = nb::cast<double>(last.attr("baseline"));
                r.underline = truthy(last.attr("underline"));
                r.strike = truthy(last.attr("strike"));
                core_runs.push_back(std::move(r));
            }
            // Engine runs from index seeded onward are new and are appended as records; index 0,
            // if seeded, is the caller's last run.
            const size_t seeded = core_runs.size();
            const size_t seeded_len = seeded ? core_runs[0].text.size() : 0;
            mb::emit(ts.store, core_line, x, baseline, core_runs);
            // A change in text length shows that emit merged into the seeded run. Example: last
            // run "ab" and a first token "c" of the same look give "abc", length 2 to 3, and the
            // Python run's text is updated.
            if (seeded && core_runs[0].text.size() != seeded_len)
                last.attr("text") = from_u32(core_runs[0].text);
            for (size_t i = seeded; i < core_runs.size(); ++i) {
                const auto &r = core_runs[i];
                run_list.append(nb::borrow(R.PlacedRun)(from_u32(r.text), faces.object(r.face),
                                                        r.size, color_obj(r.color), r.x, r.baseline,
                                                        r.underline, r.strike));
            }
        },
        nb::arg("line"), nb::arg("x"), nb::arg("baseline"), nb::arg("runs"));
    m.def(
        "layout",
        [](nb::handle html, nb::handle css, double width, nb::handle resolve, nb::handle measure,
           nb::handle sheet) {
            // Faces are interned for this call only; the runs get back the first face object seen
            // for each value.
            PyCallbacks cb(resolve, measure);
            mb::Layout lay;
            if (sheet.is_none()) {
                // A sheet built from css lives only for this layout call; passing sheet reuses a
                // parsed sheet and ignores css.
                mb::Stylesheet own(to_u32_or_empty(css, "css"));
                lay = mb::layout(to_u32_or_empty(html, "html"), own, width, cb);
            } else {
                lay = mb::layout(to_u32_or_empty(html, "html"), sheet_from(sheet).sheet, width, cb);
            }
            return layout_obj(lay, cb.faces);
        },
        nb::arg("html").none(), nb::arg("css").none() = nb::none(), nb::kw_only(), nb::arg("width"),
        nb::arg("resolve"), nb::arg("measure"), nb::arg("sheet").none() = nb::none());
}
