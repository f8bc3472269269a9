#include "support/xref_rebuild.h"

#include "support/plain_objects.h"
#include "support/qpdf_content.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

namespace pagora::qpdf {

namespace {

// Readers index no object past this number.
constexpr long long kMaxObject = (1LL << 23) - 1;
// Deepest nesting of arrays and dictionaries read.
constexpr int kMaxDepth = 256;
// What object streams may decode to, each and all together.
constexpr size_t kStreamCap = 64u << 20;
constexpr size_t kTotalCap = 256u << 20;
// How many later headers an object may reach past: a header's text inside
// a string is no header, but each one tried costs a pass over its bytes.
constexpr size_t kReach = 4;

// White space as the syntax has it (a form feed and NUL among it).
bool is_white(char c) { return PlainObjects::kByteClass[static_cast<unsigned char>(c)] == 2; }
bool is_regular(char c) { return PlainObjects::is_regular(c); }
bool is_digit(char c) { return PlainObjects::is_digit(c); }

// Digits only, at most `most` of them.
bool to_number(std::string_view digits, long long &out, size_t most = 10) {
    if (digits.empty() || digits.size() > most) return false;
    out = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool is_number(std::string_view t) {
    size_t k = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    size_t digits = 0, points = 0;
    for (; k < t.size(); ++k) {
        if (is_digit(t[k]))
            ++digits;
        else if (t[k] != '.' || ++points > 1)
            return false;
    }
    return digits > 0;
}

struct Token {
    enum Kind : unsigned char { End, Bad, Name, Number, String, Open, Close, Word };
    Kind kind = End;
    size_t start = 0, end = 0;
    std::string_view text;  // a name without its slash; a number or a word; "<<", "[", ...
};

// The object syntax's tokens, read up to `limit` and never past it.
struct Lexer {
    std::string_view d;
    size_t i = 0;
    size_t limit = 0;

    void skip_white() {
        while (i < limit) {
            if (is_white(d[i])) {
                ++i;
            } else if (d[i] == '%') {
                while (i < limit && d[i] != '\n' && d[i] != '\r') ++i;
            } else {
                break;
            }
        }
    }

    Token next() {
        skip_white();
        Token t;
        t.start = i;
        if (i >= limit) return t;
        char c = d[i];
        auto done = [&](Token::Kind kind, size_t to) {
            t.kind = kind;
            t.end = i = to;
            t.text = d.substr(t.start, to - t.start);
            return t;
        };
        if (c == '/') {
            size_t j = i + 1;
            while (j < limit && is_regular(d[j])) ++j;
            done(Token::Name, j);
            t.text.remove_prefix(1);
            return t;
        }
        if (c == '(') {
            int nesting = 0;
            for (size_t j = i; j < limit; ++j) {
                if (d[j] == '\\')
                    ++j;
                else if (d[j] == '(')
                    ++nesting;
                else if (d[j] == ')' && --nesting == 0)
                    return done(Token::String, j + 1);
            }
            return done(Token::Bad, limit);
        }
        if (c == '<' || c == '>') {
            if (i + 1 < limit && d[i + 1] == c)
                return done(c == '<' ? Token::Open : Token::Close, i + 2);
            if (c == '>') return done(Token::Bad, i + 1);
            // Hex digits and white space only, as qpdf reads them.
            for (size_t j = i + 1; j < limit; ++j) {
                if (d[j] == '>') return done(Token::String, j + 1);
                if (!is_white(d[j]) && !std::isxdigit(static_cast<unsigned char>(d[j])))
                    return done(Token::Bad, j);
            }
            return done(Token::Bad, limit);
        }
        if (c == '[') return done(Token::Open, i + 1);
        if (c == ']') return done(Token::Close, i + 1);
        if (!is_regular(c)) return done(Token::Bad, i + 1);
        size_t j = i;
        while (j < limit && is_regular(d[j])) ++j;
        return done(is_number(d.substr(i, j - i)) ? Token::Number : Token::Word, j);
    }

    // The keyword `w` next (white space and comments skipped), consumed.
    bool keyword(std::string_view w) {
        size_t at = i;
        Token t = next();
        if (t.kind == Token::Word && t.text == w) return true;
        i = at;
        return false;
    }
};

// A value read: its kind and bytes, a reference's target.
struct Value {
    enum Kind : unsigned char { Other, Name, Number, Ref, Dict, Array };
    Kind kind = Other;
    size_t start = 0, end = 0;
    std::string_view text;  // a name without its slash, or a number
    long long num = 0, gen = 0;
};

// A dictionary's entries (the value read last for a repeated key).
struct Entries {
    std::vector<std::pair<std::string_view, Value>> items;
    const Value *find(std::string_view key) const {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->first == key) return &it->second;
        return nullptr;
    }
    bool has_name(std::string_view key, std::string_view name) const {
        const Value *v = find(key);
        return v && v->kind == Value::Name && v->text == name;
    }
};

// One value; `entries` (when given) receives a dictionary's own entries.
bool read_value(Lexer &lx, Value &v, Entries *entries, int depth = 0) {
    if (depth > kMaxDepth) return false;
    Token t = lx.next();
    v.start = t.start;
    v.end = t.end;
    switch (t.kind) {
        case Token::Name:
            v.kind = Value::Name;
            v.text = t.text;
            return true;
        case Token::String: return true;
        case Token::Number: {
            v.kind = Value::Number;
            v.text = t.text;
            // "n g R" is one value.
            size_t after = lx.i;
            Token g = lx.next();
            if (g.kind == Token::Number && to_number(t.text, v.num) &&
                to_number(g.text, v.gen, 5) && lx.keyword("R")) {
                v.kind = Value::Ref;
                v.end = lx.i;
                return true;
            }
            lx.i = after;
            return true;
        }
        case Token::Word: return t.text == "true" || t.text == "false" || t.text == "null";
        case Token::Open: {
            const bool dict = t.text == "<<";
            v.kind = dict ? Value::Dict : Value::Array;
            for (;;) {
                size_t at = lx.i;
                Token k = lx.next();
                if (k.kind == Token::Close) {
                    if ((k.text == ">>") != dict) return false;
                    v.end = k.end;
                    return true;
                }
                Value item;
                if (dict) {
                    if (k.kind != Token::Name) return false;
                } else {
                    lx.i = at;
                }
                if (!read_value(lx, item, nullptr, depth + 1)) return false;
                if (dict && entries) entries->items.emplace_back(k.text, item);
            }
        }
        default: return false;
    }
}

// Where to look for objects: headers and trailers, by position.
struct Mark {
    size_t at = 0;       // the header's first digit, or the "trailer" keyword
    size_t body = 0;     // just past "obj" or "trailer"
    long long num = -1;  // -1 for a trailer
    long long gen = 0;
};

// Every "n g obj" and every "trailer" standing as a word, in order. Each
// byte is looked at a fixed number of times: the run of white space and
// digits read back from one "obj" ends at the word before it.
std::vector<Mark> find_marks(std::string_view d) {
    std::vector<Mark> marks;
    auto word_ends = [&](size_t end) { return end >= d.size() || !is_regular(d[end]); };
    auto word_starts = [&](size_t at) { return at == 0 || !is_regular(d[at - 1]); };
    size_t obj = d.find("obj"), trailer = d.find("trailer");
    while (obj != std::string_view::npos || trailer != std::string_view::npos) {
        if (trailer < obj) {
            if (word_starts(trailer) && word_ends(trailer + 7))
                marks.push_back({trailer, trailer + 7, -1, 0});
            trailer = d.find("trailer", trailer + 7);
            continue;
        }
        size_t p = obj;
        obj = d.find("obj", p + 3);
        if (!word_ends(p + 3)) continue;
        size_t j = p;
        auto back_white = [&] {
            size_t from = j;
            while (j > 0 && is_white(d[j - 1])) --j;
            return j < from;
        };
        auto back_digits = [&](long long &out, size_t most) {
            size_t end = j;
            while (j > 0 && end - j <= most && is_digit(d[j - 1])) --j;
            return to_number(d.substr(j, end - j), out, most);
        };
        Mark m;
        if (!back_white() || !back_digits(m.gen, 5) || !back_white() || !back_digits(m.num, 10) ||
            !word_starts(j))
            continue;
        m.at = j;
        m.body = p + 3;
        marks.push_back(m);
    }
    return marks;
}

// An object definition found: where its bytes are and what it is.
struct Def {
    long long num = 0, gen = 0;
    size_t at = 0;          // where it was defined: its header, or its object stream's
    size_t sub = 0;         // 0 in the file; 1 + its index in an object stream
    std::string_view text;  // in the file: from past "obj" to the end of its value or "endstream"
    long long stream = -1;  // in an object stream: that stream's number
    bool cut = false;       // a stream cut short: "endstream" is to be added
    bool catalog = false;
    bool packed = false;  // an object stream
    bool xref = false;    // a cross-reference stream: never written

    bool later(const Def &o) const { return at != o.at ? at > o.at : sub > o.sub; }
};

// A trailer's entries worth keeping, as written.
struct Trailer {
    size_t at = 0;
    std::string_view info, encrypt, id;
    Value info_ref, encrypt_ref;
};

// Pipes what a filter writes into a string, up to a cap.
class CappedSink : public Pipeline {
public:
    CappedSink(std::string &out, size_t cap) : Pipeline("capped", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const *data, size_t len) override {
        if (len > cap_ - out_.size()) throw std::length_error("decoded past the cap");
        out_.append(reinterpret_cast<const char *>(data), len);
    }
    void finish() override {}

private:
    std::string &out_;
    size_t cap_;
};

// The number of bytes that hold `v`, at least one.
int width(unsigned long long v) {
    int w = 1;
    while (w < 8 && (v >> (8 * w)) != 0) ++w;
    return w;
}

class Rebuild {
public:
    explicit Rebuild(std::string_view file) : d_(file) {}
    std::optional<std::string> run();

private:
    // Reads the mark at `k`, its bytes ending at the next mark (or a few
    // later, should a header's text stand inside one of its strings).
    void read_mark(const std::vector<Mark> &marks, size_t k);
    bool read_object(const Mark &m, size_t limit);
    void read_trailer(const Mark &m, size_t limit);
    void note_trailer(size_t at, const Entries &e);
    void read_packed(QPDF &pdf, const Def &stream);
    // The last definition of each object, by number; an object named as
    // held by an object stream that is not written is left out.
    std::vector<const Def *> winners() const;
    // `root`: the trailer's /Root value as written.
    std::string write(const std::vector<const Def *> &objects, const std::string &root) const;
    std::string trailer_entries(const std::vector<const Def *> &objects,
                                const std::string &root) const;

    std::string_view d_;
    std::vector<Def> defs_;
    std::optional<Trailer> trailer_;
    size_t decoded_ = 0;    // bytes object streams decoded to
    size_t skip_to_ = 0;    // marks before this lie in stream data
    size_t endstream_ = 0;  // the next "endstream" at or past a stream's data
    bool endstream_known_ = false;
};

void Rebuild::note_trailer(size_t at, const Entries &e) {
    if (trailer_ && trailer_->at > at) return;
    Trailer t;
    t.at = at;
    auto keep = [&](std::string_view key, std::string_view &text, Value *ref) {
        if (const Value *v = e.find(key)) {
            text = d_.substr(v->start, v->end - v->start);
            if (ref) *ref = *v;
        }
    };
    keep("Info", t.info, &t.info_ref);
    keep("Encrypt", t.encrypt, &t.encrypt_ref);
    if (const Value *id = e.find("ID"); id && id->kind == Value::Array) keep("ID", t.id, nullptr);
    trailer_ = t;
}

void Rebuild::read_mark(const std::vector<Mark> &marks, size_t k) {
    const Mark &m = marks[k];
    if (m.at < skip_to_) return;
    for (size_t reach = 0; reach <= kReach; ++reach) {
        size_t next = k + 1 + reach;
        size_t limit = next < marks.size() ? marks[next].at : d_.size();
        if (m.num < 0) {
            read_trailer(m, limit);
            return;
        }
        if (read_object(m, limit) || next >= marks.size()) return;
    }
}

void Rebuild::read_trailer(const Mark &m, size_t limit) {
    Lexer lx{d_, m.body, limit};
    Value v;
    Entries e;
    if (read_value(lx, v, &e) && v.kind == Value::Dict && e.find("Root")) note_trailer(m.at, e);
}

bool Rebuild::read_object(const Mark &m, size_t limit) {
    Lexer lx{d_, m.body, limit};
    Value v;
    Entries e;
    if (!read_value(lx, v, &e)) return false;
    Def def;
    def.num = m.num;
    def.gen = m.gen;
    def.at = m.at;
    size_t end = v.end;
    const bool stream = v.kind == Value::Dict && lx.keyword("stream");
    if (stream) {
        // The data ends where a sound /Length says, else at the next
        // "endstream". A stream cut short keeps what is left of it, up to
        // the next mark.
        size_t start = lx.i;
        if (d_.substr(start, 2) == "\r\n")
            start += 2;
        else if (start < d_.size() && (d_[start] == '\n' || d_[start] == '\r'))
            ++start;
        end = std::string_view::npos;
        long long length = 0;
        const Value *len = e.find("Length");
        if (len && len->kind == Value::Number && to_number(len->text, length, 12) &&
            static_cast<unsigned long long>(length) <= d_.size() - start) {
            // An end of line or so, no more: many a /Length may point at
            // one long run of white space.
            size_t j = start + static_cast<size_t>(length);
            for (size_t stop = std::min(d_.size(), j + 8); j < stop && is_white(d_[j]);) ++j;
            if (d_.substr(j, 9) == "endstream") end = j + 9;
        }
        if (end == std::string_view::npos) {
            if (!endstream_known_ || (endstream_ != std::string_view::npos && endstream_ < start)) {
                endstream_ = d_.find("endstream", start);
                endstream_known_ = true;
            }
            if (endstream_ != std::string_view::npos) {
                end = endstream_ + 9;
            } else {
                end = limit;
                def.cut = true;
            }
        }
    }
    // Marks inside the object (in a string, in stream data) are none.
    skip_to_ = end;
    if (v.kind == Value::Dict) {
        if (e.find("Root")) note_trailer(m.at, e);
        def.catalog = !stream && e.has_name("Type", "Catalog");
        def.packed = stream && e.has_name("Type", "ObjStm");
        def.xref = e.has_name("Type", "XRef");
    }
    if (m.num < 1 || m.num > kMaxObject) return true;
    def.text = d_.substr(m.body, end - m.body);
    defs_.push_back(def);
    return true;
}

// The objects object stream `stream` holds, decoded by qpdf (which also
// decrypts them), as many as can be read.
void Rebuild::read_packed(QPDF &pdf, const Def &stream) {
    std::string data;
    bool filtered = false;
    try {
        CappedSink sink(data, std::min(kStreamCap, kTotalCap - decoded_));
        QPDFObjectHandle o =
            pdf.getObject(static_cast<int>(stream.num), static_cast<int>(stream.gen));
        if (!o.isStream() || !o.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, true) ||
            !filtered)
            return;
    } catch (std::exception &) {
        return;
    }
    decoded_ += data.size();
    QPDFObjectHandle dict =
        pdf.getObject(static_cast<int>(stream.num), static_cast<int>(stream.gen)).getDict();
    QPDFObjectHandle n = dict.getKey("/N"), first_key = dict.getKey("/First");
    if (!n.isInteger() || !first_key.isInteger()) return;
    long long count = n.getIntValue(), first_at = first_key.getIntValue();
    if (first_at < 0 || static_cast<unsigned long long>(first_at) > data.size()) return;
    const size_t first = static_cast<size_t>(first_at);
    // Pairs of object number and offset past /First, as many as are there.
    Lexer head{data, 0, first};
    std::vector<std::pair<size_t, long long>> listed;  // (offset, number)
    for (long long k = 0; k < count; ++k) {
        Token num = head.next(), off = head.next();
        long long number = 0, offset = 0;
        if (num.kind != Token::Number || off.kind != Token::Number ||
            !to_number(num.text, number) || !to_number(off.text, offset, 12) ||
            static_cast<unsigned long long>(offset) >= data.size() - first)
            break;
        listed.emplace_back(first + static_cast<size_t>(offset), number);
    }
    std::vector<size_t> starts;
    for (auto &item : listed) starts.push_back(item.first);
    std::sort(starts.begin(), starts.end());
    for (size_t k = 0; k < listed.size(); ++k) {
        auto [at, number] = listed[k];
        if (number < 1 || number > kMaxObject) continue;
        auto later = std::upper_bound(starts.begin(), starts.end(), at);
        Lexer lx{data, at, later == starts.end() ? data.size() : *later};
        Value v;
        Entries e;
        if (!read_value(lx, v, &e)) continue;
        Def def;
        def.num = number;
        def.at = stream.at;
        def.sub = k + 1;
        def.stream = stream.num;
        def.catalog = v.kind == Value::Dict && e.has_name("Type", "Catalog");
        defs_.push_back(def);
    }
}

std::vector<const Def *> Rebuild::winners() const {
    std::vector<const Def *> order;
    for (const Def &def : defs_) order.push_back(&def);
    std::stable_sort(order.begin(), order.end(), [](const Def *a, const Def *b) {
        return a->num != b->num ? a->num < b->num : b->later(*a);
    });
    std::vector<const Def *> out;
    std::vector<long long> streams;  // object streams written, by number
    for (size_t k = 0; k < order.size(); ++k) {
        const Def *def = order[k];
        if (k + 1 < order.size() && order[k + 1]->num == def->num) continue;
        if (def->xref) continue;
        out.push_back(def);
        if (def->packed && def->gen == 0) streams.push_back(def->num);
    }
    std::erase_if(out, [&](const Def *def) {
        return def->stream >= 0 && !std::binary_search(streams.begin(), streams.end(), def->stream);
    });
    return out;
}

std::string Rebuild::trailer_entries(const std::vector<const Def *> &objects,
                                     const std::string &root) const {
    auto found = [&](const Value &v) {
        return std::any_of(objects.begin(), objects.end(),
                           [&](const Def *o) { return o->num == v.num && o->gen == v.gen; });
    };
    std::string out = " /Root " + root;
    if (trailer_) {
        if (trailer_->info_ref.kind == Value::Ref && found(trailer_->info_ref))
            out += " /Info " + std::string(trailer_->info);
        if (!trailer_->encrypt.empty()) out += " /Encrypt " + std::string(trailer_->encrypt);
        if (!trailer_->id.empty()) out += " /ID " + std::string(trailer_->id);
    }
    return out;
}

// The objects held in the file written out again, and a cross-reference
// section for them: a table, or a stream when object streams hold some.
std::string Rebuild::write(const std::vector<const Def *> &objects, const std::string &root) const {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    size_t version = d_.substr(0, 1024).find("%PDF-");
    if (version != std::string_view::npos && version + 8 <= d_.size() &&
        is_digit(d_[version + 5]) && d_[version + 6] == '.' && is_digit(d_[version + 7]))
        out.replace(5, 3, d_.substr(version + 5, 3));
    // (number, type, second field, third field) of each entry.
    struct Entry {
        long long num;
        int type;
        unsigned long long second, third;
    };
    std::vector<Entry> entries{{0, 0, 0, 65535}};
    bool packed = false;
    for (const Def *o : objects) {
        if (o->stream >= 0) {
            entries.push_back({o->num, 2, static_cast<unsigned long long>(o->stream), o->sub - 1});
            packed = true;
            continue;
        }
        entries.push_back({o->num, 1, out.size(), static_cast<unsigned long long>(o->gen)});
        out += std::to_string(o->num) + " " + std::to_string(o->gen) + " obj\n";
        out += o->text;
        out += o->cut ? "\nendstream\nendobj\n" : "\nendobj\n";
    }
    const size_t section = out.size();
    const long long self = objects.back()->num + 1;
    const std::string size = std::to_string(packed ? self + 1 : self);
    if (packed) entries.push_back({self, 1, section, 0});
    // Runs of consecutive numbers, as (first, count).
    std::vector<std::pair<long long, size_t>> runs;
    for (const Entry &e : entries) {
        if (!runs.empty() &&
            runs.back().first + static_cast<long long>(runs.back().second) == e.num)
            ++runs.back().second;
        else
            runs.emplace_back(e.num, 1);
    }
    if (!packed) {
        out += "xref\n";
        size_t k = 0;
        char line[32];
        for (auto [first, count] : runs) {
            out += std::to_string(first) + " " + std::to_string(count) + "\n";
            for (size_t end = k + count; k < end; ++k) {
                const Entry &e = entries[k];
                std::snprintf(line, sizeof line, "%010llu %05llu %c\r\n", e.second, e.third,
                              e.type == 0 ? 'f' : 'n');
                out += line;
            }
        }
        out += "trailer\n<< /Size " + size + trailer_entries(objects, root) + " >>\n";
    } else {
        unsigned long long most_second = 0, most_third = 0;
        for (const Entry &e : entries) {
            most_second = std::max(most_second, e.second);
            most_third = std::max(most_third, e.third);
        }
        const int w2 = width(most_second), w3 = width(most_third);
        std::string rows, index;
        for (const Entry &e : entries) {
            rows += static_cast<char>(e.type);
            for (int b = w2 - 1; b >= 0; --b)
                rows += static_cast<char>((e.second >> (8 * b)) & 0xff);
            for (int b = w3 - 1; b >= 0; --b)
                rows += static_cast<char>((e.third >> (8 * b)) & 0xff);
        }
        for (auto [first, count] : runs)
            index += std::to_string(first) + " " + std::to_string(count) + " ";
        out += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + size + " /Index [ " +
               index + "] /W [ 1 " + std::to_string(w2) + " " + std::to_string(w3) + " ] /Length " +
               std::to_string(rows.size()) + trailer_entries(objects, root) + " >>\nstream\n" +
               rows + "\nendstream\nendobj\n";
    }
    out += "startxref\n" + std::to_string(section) + "\n%%EOF\n";
    return out;
}

std::optional<std::string> Rebuild::run() {
    std::vector<Mark> marks = find_marks(d_);
    for (size_t k = 0; k < marks.size(); ++k) read_mark(marks, k);
    std::vector<const Def *> objects = winners();
    // Object streams are read through qpdf, over the file's own objects
    // under a fresh table (the catalog may be among what they hold): it
    // decodes every filter and decrypts.
    std::vector<Def> packed;
    for (const Def *o : objects)
        if (o->packed) packed.push_back(*o);
    if (!packed.empty()) {
        try {
            Document document(write(objects, "<< >>"));
            for (const Def &stream : packed) read_packed(document.pdf(), stream);
        } catch (std::exception &) {}
        objects = winners();
    }
    // The catalog: the last defined.
    const Def *catalog = nullptr;
    for (const Def *o : objects)
        if (o->catalog && (!catalog || o->later(*catalog))) catalog = o;
    if (!catalog) return std::nullopt;
    // An encryption dictionary named but lost leaves nothing readable.
    if (trailer_ && trailer_->encrypt_ref.kind == Value::Ref &&
        std::none_of(objects.begin(), objects.end(), [&](const Def *o) {
            return o->num == trailer_->encrypt_ref.num && o->gen == trailer_->encrypt_ref.gen;
        }))
        return std::nullopt;
    return write(objects, std::to_string(catalog->num) + " " + std::to_string(catalog->gen) + " R");
}

}  // namespace

std::optional<std::string> rebuild_xref(std::string_view file) {
    try {
        return Rebuild(file).run();
    } catch (std::bad_alloc &) {
        return std::nullopt;
    }
}

}  // namespace pagora::qpdf
