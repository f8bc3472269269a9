#include "pdfium_bridge/page/form_cycles.h"

#include "support/content_scan.h"
#include "support/page_tree.h"

#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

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
// form. qpdf reads objects a byte at a time, some ten microseconds each, and
// a page's resources may name hundreds of images (each with an indirect
// /Length read too) where only the forms matter. The grammar accepted is a
// strict part of what qpdf reads without a warning: a warning the walk
// would have raised could turn the update into a whole-file write, so
// anything unusual is left to qpdf.
class Peek {
public:
    Peek(QPDF &pdf, std::string_view file) : pdf_(pdf), file_(file) {}

    QPDFObjectHandle object(QPDFObjGen og) { return pdf_.getObject(og); }

    // `o` has been read by qpdf: so has every object of the object stream
    // holding it, and reading them again from the bytes would only cost.
    void read_by_qpdf(QPDFObjectHandle o) {
        if (!o.isIndirect()) return;
        load();
        auto entry = xref_->find(o.getObjGen());
        if (entry != xref_->end() && entry->second.getType() == 2)
            streams_.emplace(entry->second.getObjStreamNumber(), std::nullopt);
    }

    bool no_form(QPDFObjGen og) {
        std::vector<Entry> entries;
        // Any /Subtype but /Image ends the reading: a form is for qpdf to read.
        if (!object_dict(og, entries, true)) return false;
        // An object stream holds no streams.
        if (!in_file_ || word("endobj")) return true;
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
    // qpdf hands out a copy of its table: taken once, when first needed,
    // with the sections the table was read from.
    void load() {
        if (xref_) return;
        xref_ = pdf_.getXRefTable();
        sound_ = read_sections();
    }

    // qpdf keeps what it read while reading its table: each cross-reference
    // stream and an indirect /Length of one, under their numbers, which a
    // damaged table may give to other objects. Those numbers are never read
    // from the bytes; false (nothing read from the bytes at all) when the
    // chain of sections cannot be followed plainly from the last startxref.
    bool read_sections() {
        // Where qpdf looks for it: the last 1054 bytes.
        size_t tail = file_.rfind("startxref");
        if (tail == std::string_view::npos || file_.size() - tail > 1054) return false;
        d_ = file_;
        i_ = tail + 9;
        skip_white();
        size_t offset = 0;
        if (!to_size(regular(), offset)) return false;
        std::vector<size_t> todo{offset};
        std::set<size_t> seen;
        while (!todo.empty()) {
            size_t at_offset = todo.back();
            todo.pop_back();
            if (!seen.insert(at_offset).second) continue;
            if (seen.size() > 64 || at_offset >= file_.size()) return false;
            d_ = file_;
            i_ = at_offset;
            std::vector<Entry> entries;
            if (at("xref")) {
                size_t trailer = file_.find("trailer", at_offset);
                if (trailer == std::string_view::npos) return false;
                i_ = trailer + 7;
            } else {
                size_t number = 0, generation = 0;
                if (!to_size(regular(), number) || !skip_white(true) ||
                    !to_size(regular(), generation) || !skip_white(true) || !word("obj"))
                    return false;
                unsure_.insert(static_cast<int>(std::min<size_t>(number, 0x7fffffff)));
            }
            skip_white();
            if (!at("<<")) return false;
            i_ += 2;
            if (!dict(0, &entries)) return false;
            for (const Entry &e : entries) {
                size_t next = 0;
                if (e.key == "Length" && e.ref.isIndirect()) unsure_.insert(e.ref.getObj());
                if (e.key != "Prev" && e.key != "XRefStm") continue;
                if (is_name(e) || !to_size(e.direct, next)) return false;
                todo.push_back(next);
            }
        }
        return true;
    }

    // A dictionary entry: its key (without the slash), the bytes it was read
    // from and where its value starts there, and the value when an integer,
    // a name (without the slash) or a reference.
    struct Entry {
        std::string_view key;
        std::string_view in;
        size_t start = 0;
        std::string_view direct;
        QPDFObjGen ref;
    };
    std::pair<Kind, FormView> read_kind(QPDFObjGen og) {
        std::pair<Kind, FormView> out{Kind::unknown, {}};
        std::vector<Entry> entries;
        if (!object_dict(og, entries)) return out;
        if (!in_file_ || word("endobj")) return {Kind::no_form, {}};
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

    // An object stream's objects, decoded: where each object starts.
    struct Objects {
        std::string data;
        std::map<int, size_t> at;
    };

    static const Entry *find(const std::vector<Entry> &entries, std::string_view key) {
        for (const Entry &e : entries)
            if (e.key == key) return &e;
        return nullptr;
    }
    static bool is_dict(const Entry &e) { return e.in.substr(e.start, 2) == "<<"; }
    static bool is_name(const Entry &e) { return e.in[e.start] == '/'; }
    bool nested_dict(const Entry &e, std::vector<Entry> &entries) {
        if (!is_dict(e)) return false;
        d_ = e.in;
        i_ = e.start + 2;
        return dict(1, &entries);
    }
    // The entries of dictionary object `og`, read to its end, white space
    // after it skipped: from the file, or from the object stream holding it
    // (`in_file_` tells which).
    bool object_dict(QPDFObjGen og, std::vector<Entry> &entries, bool image_only = false) {
        load();
        auto entry = xref_->find(og);
        if (entry == xref_->end()) return false;
        if (entry->second.getType() == 2) {
            if (!sound_ || unsure_.count(og.getObj())) return false;
            const Objects *objects = stream_objects(entry->second.getObjStreamNumber());
            if (!objects) return false;
            auto at = objects->at.find(og.getObj());
            if (at == objects->at.end()) return false;
            d_ = objects->data;
            i_ = at->second;
            in_file_ = false;
        } else {
            d_ = file_;
            if (!header(og)) return false;
            in_file_ = true;
        }
        skip_white();
        if (!at("<<")) return false;
        i_ += 2;
        if (!dict(0, &entries, image_only)) return false;
        skip_white();
        return true;
    }
    // A dictionary object that is no stream.
    bool plain_dict(QPDFObjGen og, std::vector<Entry> &entries) {
        return object_dict(og, entries) && (!in_file_ || word("endobj"));
    }
    // After a stream's dictionary (its entries given): "stream", its data
    // as long as /Length says (directly, or in an object stored plainly as
    // "n g obj size endobj"), "endstream" and "endobj".
    bool stream_tail(const std::vector<Entry> &entries, std::string_view &data) {
        const Entry *length = find(entries, "Length");
        if (!length || !word("stream")) return false;
        if (at("\r\n"))
            i_ += 2;
        else if (at("\n"))
            ++i_;
        else
            return false;
        size_t size = 0;
        if (!length->ref.isIndirect()) {
            if (is_name(*length) || !to_size(length->direct, size)) return false;
        } else {
            size_t start = i_;
            if (!header(length->ref) || !skip_white(true)) return false;
            size_t digits = i_;
            while (i_ < d_.size() && is_digit(d_[i_])) ++i_;
            if (!to_size(d_.substr(digits, i_ - digits), size)) return false;
            if (!skip_white(true) || !word("endobj")) return false;
            i_ = start;
        }
        if (size > d_.size() - i_) return false;
        data = d_.substr(i_, size);
        i_ += size;
        skip_white();
        if (!word("endstream")) return false;
        skip_white();
        return word("endobj");
    }
    // The objects of object stream `number`, when qpdf would read the
    // stream and every object it holds without a warning and without
    // adding to its table: qpdf reads them all on first touch of one.
    // Nothing for a stream qpdf has read already.
    const Objects *stream_objects(int number) {
        auto known = streams_.find(number);
        if (known != streams_.end()) return known->second ? &*known->second : nullptr;
        std::optional<Objects> &out = streams_[number];
        std::vector<Entry> entries;
        std::string_view raw;
        QPDFObjGen og(number, 0);
        auto entry = xref_->find(og);
        if (entry == xref_->end() || entry->second.getType() != 1 || !object_dict(og, entries) ||
            !stream_tail(entries, raw))
            return nullptr;
        const Entry *type = find(entries, "Type");
        const Entry *count = find(entries, "N");
        const Entry *first = find(entries, "First");
        const Entry *filter = find(entries, "Filter");
        size_t n = 0, from = 0;
        if (!type || !is_name(*type) || type->direct != "ObjStm" || !count || !first ||
            is_name(*count) || is_name(*first) || !to_size(count->direct, n) ||
            !to_size(first->direct, from) ||
            (filter && (!is_name(*filter) || filter->direct != "FlateDecode")))
            return nullptr;
        // Nothing else may change how the data decodes.
        for (const Entry &e : entries)
            if (e.key != "Type" && e.key != "N" && e.key != "First" && e.key != "Filter" &&
                e.key != "Length" && e.key != "Extends")
                return nullptr;
        Objects objects;
        if (filter) {
            if (!inflate(raw, objects.data)) return nullptr;
        } else {
            objects.data = raw;
        }
        // The header: n pairs of object number and offset past /First.
        d_ = objects.data;
        i_ = 0;
        if (from > d_.size()) return nullptr;
        std::vector<std::pair<int, size_t>> listed;
        for (size_t k = 0; k < n; ++k) {
            skip_white();
            size_t a = 0, b = 0;
            std::string_view num = regular();
            if (!skip_white(true)) return nullptr;
            std::string_view off = regular();
            if (!to_size(num, a) || !to_size(off, b) || a == 0 || a > 0x7fffffff ||
                b > d_.size() - from)
                return nullptr;
            // qpdf looks every listed number up in its table, adding those
            // missing.
            auto listed_entry = xref_->find(QPDFObjGen(static_cast<int>(a), 0));
            if (listed_entry == xref_->end() || objects.at.count(static_cast<int>(a)))
                return nullptr;
            objects.at[static_cast<int>(a)] = from + b;
            if (listed_entry->second.getType() == 2 &&
                listed_entry->second.getObjStreamNumber() == number) {
                // qpdf would put this object in place of the one it keeps.
                if (unsure_.count(static_cast<int>(a))) return nullptr;
                listed.emplace_back(static_cast<int>(a), from + b);
            }
        }
        if (i_ > from) return nullptr;
        for (auto &[object, at] : listed) {
            i_ = at;
            skip_white();
            if (!value(0)) return nullptr;
        }
        // Only the objects qpdf takes from this stream are found in it.
        std::map<int, size_t> kept;
        for (auto &[object, at] : listed) kept[object] = at;
        objects.at = std::move(kept);
        out = std::move(objects);
        return &*out;
    }
    // Inflates as qpdf does, through its own filter: false when that would
    // fail or warn.
    static bool inflate(std::string_view raw, std::string &out) {
        qpdf::AppendTo sink(out);
        bool warned = false;
        try {
            Pl_Flate flate("peek", &sink, Pl_Flate::a_inflate);
            flate.setWarnCallback([&](char const *, int) { warned = true; });
            flate.write(reinterpret_cast<unsigned char const *>(raw.data()), raw.size());
            flate.finish();
        } catch (std::exception &) {
            return false;
        }
        return !warned;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    static bool is_delim(char c) {
        return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos;
    }
    // As the syntax has it (qpdf ends a token at the same bytes): a byte
    // outside printable ASCII is a regular one, and fails what is compared.
    static bool is_regular(char c) {
        return !is_delim(c) && std::string_view(" \t\n\r\f\0", 6).find(c) == std::string_view::npos;
    }

    bool at(std::string_view s) const { return d_.substr(i_, s.size()) == s; }
    // True when at least one white-space byte was skipped.
    bool skip_white(bool needed = false) {
        size_t from = i_;
        while (i_ < d_.size() && is_white(d_[i_])) ++i_;
        return !needed || i_ > from;
    }
    // The keyword `w`, ending where the bytes do or a delimiter or white space starts.
    bool word(std::string_view w) {
        if (!at(w)) return false;
        size_t end = i_ + w.size();
        if (end < d_.size() && is_regular(d_[end])) return false;
        i_ = end;
        return true;
    }
    static bool to_size(std::string_view digits, size_t &out) {
        if (digits.empty() || digits.size() > 12) return false;
        out = 0;
        for (char c : digits) {
            if (!is_digit(c)) return false;
            out = out * 10 + static_cast<size_t>(c - '0');
        }
        return true;
    }
    // An object stored outside object streams whose bytes start "n g obj"
    // exactly where the cross-reference table says; reads the file.
    bool header(QPDFObjGen og) {
        if (!sound_ || unsure_.count(og.getObj())) return false;
        auto entry = xref_->find(og);
        if (entry == xref_->end() || entry->second.getType() != 1) return false;
        d_ = file_;
        long long offset = entry->second.getOffset();
        if (offset <= 0 || static_cast<unsigned long long>(offset) >= d_.size()) return false;
        i_ = static_cast<size_t>(offset);
        auto number = [&](int expected) {
            size_t value = 0;
            return to_size(regular(), value) && value == static_cast<size_t>(expected);
        };
        if (!number(og.getObj()) || !skip_white(true) || !number(og.getGen()) ||
            !skip_white(true) || !at("obj"))
            return false;
        i_ += 3;
        return i_ < d_.size() && (is_white(d_[i_]) || d_[i_] == '<');
    }
    // A name after its slash, its #xx escapes decoded (qpdf warns of any
    // other '#' and of #00); only a value may be the empty name.
    bool name(std::string_view &out, bool may_be_empty = false) {
        size_t start = i_;
        bool escaped = false;
        for (; i_ < d_.size() && is_regular(d_[i_]); ++i_) escaped = escaped || d_[i_] == '#';
        out = d_.substr(start, i_ - start);
        if (out.empty()) return may_be_empty;
        for (char c : out)
            if (c <= ' ' || c >= 127) return false;
        if (!escaped) return true;
        std::string decoded;
        for (size_t k = 0; k < out.size(); ++k) {
            if (out[k] != '#') {
                decoded += out[k];
                continue;
            }
            if (k + 2 >= out.size() || !std::isxdigit(static_cast<unsigned char>(out[k + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(out[k + 2])))
                return false;
            char c = static_cast<char>(std::stoi(std::string(out.substr(k + 1, 2)), nullptr, 16));
            if (c == 0) return false;
            decoded += c;
            k += 2;
        }
        out = names_.emplace_back(std::move(decoded));
        return true;
    }
    // One value; `direct` receives an integer's or a name's text, `ref` a
    // reference (to an object the table holds).
    bool value(int depth, std::string_view *direct = nullptr, QPDFObjGen *ref = nullptr) {
        if (depth > 32 || i_ >= d_.size()) return false;
        char c = d_[i_];
        if (c == '/') {
            ++i_;
            std::string_view n;
            if (!name(n, true)) return false;
            if (direct) *direct = n;
            return true;
        }
        if (c == '(') {
            int nesting = 1;
            for (++i_; i_ < d_.size(); ++i_) {
                if (d_[i_] == '\\') {
                    ++i_;
                } else if (d_[i_] == '(') {
                    ++nesting;
                } else if (d_[i_] == ')' && --nesting == 0) {
                    ++i_;
                    return true;
                }
            }
            return false;
        }
        if (at("<<")) {
            i_ += 2;
            return dict(depth + 1);
        }
        if (c == '<') {
            for (++i_; i_ < d_.size(); ++i_) {
                char h = d_[i_];
                if (h == '>') {
                    ++i_;
                    return true;
                }
                if (!is_white(h) && !std::isxdigit(static_cast<unsigned char>(h))) return false;
            }
            return false;
        }
        if (c == '[') {
            ++i_;
            for (;;) {
                skip_white();
                if (i_ >= d_.size()) return false;
                if (d_[i_] == ']') {
                    ++i_;
                    return true;
                }
                if (!value(depth + 1)) return false;
            }
        }
        std::string_view token = regular();
        if (token == "true" || token == "false" || token == "null") return true;
        if (!is_number(token)) return false;
        // "n g R" is one value: look past the integer for a generation and R.
        size_t after = i_;
        size_t obj = 0, gen = 0;
        if (to_size(token, obj)) {
            skip_white();
            std::string_view second = regular();
            skip_white();
            std::string_view r = regular();
            if (r == "R") {
                if (!to_size(second, gen) || obj == 0 || obj > 0x7fffffff || gen > 65535)
                    return false;
                QPDFObjGen og(static_cast<int>(obj), static_cast<int>(gen));
                if (xref_->find(og) == xref_->end()) return false;
                if (ref) *ref = og;
                return true;
            }
        }
        i_ = after;
        if (direct) *direct = token;
        return true;
    }
    std::string_view regular() {
        size_t start = i_;
        while (i_ < d_.size() && is_regular(d_[i_])) ++i_;
        return d_.substr(start, i_ - start);
    }
    // An optional sign, digits with at most one point, at least one digit;
    // integers short enough for any reader.
    static bool is_number(std::string_view t) {
        size_t k = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        size_t digits = 0, points = 0;
        for (; k < t.size(); ++k) {
            if (is_digit(t[k]))
                ++digits;
            else if (t[k] == '.' && ++points == 1)
                continue;
            else
                return false;
        }
        return digits > 0 && digits <= 15;
    }
    // A dictionary after its "<<": name keys, each once, with a value each.
    // `entries` (when given) receives them; with `image_only`, a /Subtype
    // that is not the name /Image ends the reading.
    bool dict(int depth, std::vector<Entry> *entries = nullptr, bool image_only = false) {
        std::vector<Entry> own;
        std::vector<Entry> &out = entries ? *entries : own;
        out.clear();
        for (;;) {
            skip_white();
            if (at(">>")) {
                i_ += 2;
                return true;
            }
            if (!at("/")) return false;
            ++i_;
            Entry e;
            e.in = d_;
            if (!name(e.key) || find(out, e.key)) return false;
            skip_white();
            e.start = i_;
            if (!value(depth, &e.direct, &e.ref)) return false;
            if (image_only && e.key == "Subtype" && (d_[e.start] != '/' || e.direct != "Image"))
                return false;
            out.push_back(e);
        }
    }

    QPDF &pdf_;
    std::string_view file_;
    std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> xref_;
    std::map<int, std::optional<Objects>> streams_;
    std::map<QPDFObjGen, std::pair<Kind, FormView>> classified_;
    bool sound_ = false;             // the sections were read plainly
    std::set<int> unsure_;           // numbers qpdf may hold for other objects
    std::deque<std::string> names_;  // names as decoded from their escapes
    // The bytes being read (the file's or an object stream's) and where.
    std::string_view d_;
    size_t i_ = 0;
    bool in_file_ = true;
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
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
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
