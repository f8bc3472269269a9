#include "support/plain_objects.h"

#include "support/qpdf_content.h"

#include <qpdf/Pl_Flate.hh>

#include <algorithm>
#include <cctype>
#include <exception>

namespace pagora::qpdf {

// `o` has been read by qpdf: so has every object of the object stream
// holding it, and reading them again from the bytes would only cost.
void PlainObjects::read_by_qpdf(QPDFObjectHandle o) {
    if (!o.isIndirect()) return;
    load();
    auto entry = xref_->find(o.getObjGen());
    if (entry != xref_->end() && entry->second.getType() == 2)
        streams_.emplace(entry->second.getObjStreamNumber(), std::nullopt);
}

// qpdf hands out a copy of its table: taken once, when first needed,
// with the sections the table was read from.
void PlainObjects::load() {
    if (xref_) return;
    xref_.emplace(pdf_.getXRefTable());
    sound_ = read_sections();
}

// qpdf keeps what it read while reading its table: each cross-reference
// stream and an indirect /Length of one, under their numbers, which a
// damaged table may give to other objects. Those numbers are never read
// from the bytes; false (nothing read from the bytes at all) when the
// chain of sections cannot be followed plainly from the last startxref.
bool PlainObjects::read_sections() {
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

const PlainObjects::Entry *PlainObjects::find(const std::vector<Entry> &entries,
                                              std::string_view key) {
    for (const Entry &e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

bool PlainObjects::nested_dict(const Entry &e, std::vector<Entry> &entries) {
    if (!is_dict(e)) return false;
    d_ = e.in;
    i_ = e.start + 2;
    return dict(1, &entries);
}

// Where object `og`'s value starts, white space skipped: in the file, or in
// the object stream holding it (`in_file_` tells which).
bool PlainObjects::locate(QPDFObjGen og) {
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
    return true;
}

bool PlainObjects::object_dict(QPDFObjGen og, std::vector<Entry> &entries, bool image_only) {
    if (!locate(og) || !at("<<")) return false;
    i_ += 2;
    if (!dict(0, &entries, image_only)) return false;
    skip_white();
    return true;
}

// A dictionary object that is no stream.
bool PlainObjects::plain_dict(QPDFObjGen og, std::vector<Entry> &entries) {
    return object_dict(og, entries) && (!in_file_ || word("endobj"));
}

// After a stream's dictionary (its entries given): "stream", its data
// as long as /Length says (directly, or in an object stored plainly as
// "n g obj size endobj"), "endstream" and "endobj".
bool PlainObjects::stream_tail(const std::vector<Entry> &entries, std::string_view &data) {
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
const PlainObjects::Objects *PlainObjects::stream_objects(int number) {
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
        if (listed_entry == xref_->end() || objects.at.count(static_cast<int>(a))) return nullptr;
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
bool PlainObjects::inflate(std::string_view raw, std::string &out) {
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

// True when at least one white-space byte was skipped.
bool PlainObjects::skip_white(bool needed) {
    size_t from = i_;
    while (i_ < d_.size() && is_white(d_[i_])) ++i_;
    return !needed || i_ > from;
}

// The keyword `w`, ending where the bytes do or a delimiter or white space starts.
bool PlainObjects::word(std::string_view w) {
    if (!at(w)) return false;
    size_t end = i_ + w.size();
    if (end < d_.size() && is_regular(d_[end])) return false;
    i_ = end;
    return true;
}

bool PlainObjects::to_size(std::string_view digits, size_t &out) {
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
bool PlainObjects::header(QPDFObjGen og) {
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
    if (!number(og.getObj()) || !skip_white(true) || !number(og.getGen()) || !skip_white(true) ||
        !at("obj"))
        return false;
    i_ += 3;
    return i_ < d_.size() && (is_white(d_[i_]) || d_[i_] == '<');
}

// A name after its slash, its #xx escapes decoded (qpdf warns of any
// other '#' and of #00); only a value may be the empty name.
bool PlainObjects::name(std::string_view &out, bool may_be_empty) {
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
bool PlainObjects::value(int depth, std::string_view *direct, QPDFObjGen *ref) {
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
        return array_items(depth + 1, nullptr);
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
            if (!to_size(second, gen) || obj == 0 || obj > 0x7fffffff || gen > 65535) return false;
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

std::string_view PlainObjects::regular() {
    size_t start = i_;
    while (i_ < d_.size() && is_regular(d_[i_])) ++i_;
    return d_.substr(start, i_ - start);
}

// An optional sign, digits with at most one point, at least one digit;
// integers short enough for any reader.
bool PlainObjects::is_number(std::string_view t) {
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
bool PlainObjects::dict(int depth, std::vector<Entry> *entries, bool image_only) {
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

std::optional<bool> PlainObjects::plainly_stream(QPDFObjGen og) {
    std::vector<Entry> entries;
    if (!object_dict(og, entries)) return std::nullopt;
    // An object stream holds no streams.
    if (ends_object()) return false;
    std::string_view data;
    if (stream_tail(entries, data)) return true;
    return std::nullopt;
}

bool PlainObjects::nested_array(const Entry &e, std::vector<Entry> &items) {
    items.clear();
    if (!is_array(e)) return false;
    d_ = e.in;
    i_ = e.start + 1;
    return array_items(1, &items);
}

bool PlainObjects::array_items(int depth, std::vector<Entry> *items) {
    for (;;) {
        skip_white();
        if (i_ >= d_.size()) return false;
        if (d_[i_] == ']') {
            ++i_;
            return true;
        }
        if (!items) {
            if (!value(depth)) return false;
            continue;
        }
        Entry item;
        item.in = d_;
        item.start = i_;
        if (!value(depth, &item.direct, &item.ref)) return false;
        items->push_back(item);
    }
}

bool PlainObjects::object_array(QPDFObjGen og, std::vector<Entry> &items) {
    if (!locate(og) || !at("[")) return false;
    Entry whole;
    whole.in = d_;
    whole.start = i_;
    if (!nested_array(whole, items)) return false;
    skip_white();
    return ends_object();
}

bool PlainObjects::string_value(const Entry &e, std::string &out) {
    out.clear();
    std::string_view in = e.in.substr(e.start);
    if (in.empty()) return false;
    if (in[0] == '(') {
        int nesting = 1;
        for (size_t k = 1; k < in.size(); ++k) {
            char c = in[k];
            if (c == '\\' || c == '\r') return false;
            if (c == '(') ++nesting;
            if (c == ')' && --nesting == 0) return true;
            out += c;
        }
        return false;
    }
    if (in[0] != '<' || in.substr(0, 2) == "<<") return false;
    std::string digits;
    for (size_t k = 1; k < in.size() && in[k] != '>'; ++k)
        if (std::isxdigit(static_cast<unsigned char>(in[k]))) digits += in[k];
    if (digits.size() % 2) return false;
    for (size_t k = 0; k < digits.size(); k += 2)
        out += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
    return true;
}

}  // namespace pagora::qpdf
