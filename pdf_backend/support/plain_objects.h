// Objects read straight from a file's bytes where they are plainly written,
// so that qpdf need not parse them.
//
// qpdf reads objects a byte at a time, some ten microseconds each; readers
// that want a few keys of many small objects (an image's /Subtype, a font's
// descriptor) pay mostly for that. The grammar accepted is a strict part of
// what qpdf reads without a warning: names with valid #xx escapes, numbers,
// strings, hex strings, arrays, dictionaries and references to objects
// qpdf's table holds; no duplicate keys, no comments, no odd bytes. Anything
// else reads as "not plain", and the caller asks qpdf, so an answer read
// here is always the one qpdf would give.
//
// Offsets come from qpdf's own cross-reference table. Never for an encrypted
// file (its strings and object streams are encrypted): the caller checks.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagora::qpdf {

class PlainObjects {
public:
    // `file` is the whole file `pdf` was read from; it must outlive this.
    PlainObjects(QPDF &pdf, std::string_view file) : pdf_(pdf), file_(file) {}
    virtual ~PlainObjects() = default;
    PlainObjects(const PlainObjects &) = delete;
    PlainObjects &operator=(const PlainObjects &) = delete;

    QPDF &pdf() { return pdf_; }
    // qpdf's handle of `og`: parsed only when first used.
    QPDFObjectHandle object(QPDFObjGen og) { return pdf_.getObject(og); }

    // `o` has been read by qpdf: so has every object of the object stream
    // holding it, and reading them again from the bytes would only cost.
    void read_by_qpdf(QPDFObjectHandle o);

    // A dictionary entry: its key (without the slash), the bytes it was read
    // from and where its value starts there, and the value when an integer,
    // a real, a name (without the slash) or a reference.
    struct Entry {
        std::string_view key;
        std::string_view in;
        size_t start = 0;
        std::string_view direct;
        QPDFObjGen ref;
    };
    static const Entry *find(const std::vector<Entry> &entries, std::string_view key);
    static bool is_dict(const Entry &e) { return e.in.substr(e.start, 2) == "<<"; }
    static bool is_name(const Entry &e) { return e.in[e.start] == '/'; }
    static bool is_array(const Entry &e) { return e.in[e.start] == '['; }

    // The entries of a direct dictionary value.
    bool nested_dict(const Entry &e, std::vector<Entry> &entries);
    // The entries of dictionary object `og`, read to its end, white space
    // after it skipped: from the file, or from the object stream holding it
    // (in_file() tells which). With `image_only`, a /Subtype that is not the
    // name /Image ends the reading.
    bool object_dict(QPDFObjGen og, std::vector<Entry> &entries, bool image_only = false);
    // Whether the last object_dict read from the file (not an object stream).
    bool in_file() const { return in_file_; }
    // After object_dict: whether the object ends there (no stream follows).
    bool ends_object() { return !in_file_ || word("endobj"); }
    // A dictionary object that is no stream.
    bool plain_dict(QPDFObjGen og, std::vector<Entry> &entries);
    // After a stream's dictionary (its entries given): "stream", its data
    // as long as /Length says (directly, or in an object stored plainly as
    // "n g obj size endobj"), "endstream" and "endobj".
    bool stream_tail(const std::vector<Entry> &entries, std::string_view &data);
    // Whether object `og` is plainly a stream (true) or plainly a dictionary
    // or other object that is none (false); nullopt when not certain.
    std::optional<bool> plainly_stream(QPDFObjGen og);

    // The items of a direct array value, each an Entry with no key; false
    // when the array is not plainly written.
    bool nested_array(const Entry &e, std::vector<Entry> &items);
    // The items of array object `og`, read as nested_array reads them.
    bool object_array(QPDFObjGen og, std::vector<Entry> &items);

    // A string value's bytes: only a literal string whose bytes are its
    // value (no escapes, no line end qpdf would rewrite), or a hex string
    // of whole bytes; false for anything else.
    static bool string_value(const Entry &e, std::string &out);

    static bool to_size(std::string_view digits, size_t &out);

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // The white space the reading skips (a form feed or NUL is none).
    static bool is_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    // A byte's class, looked up once per byte read: 1 a delimiter, 2 white
    // space or another byte that ends a token.
    static constexpr std::array<unsigned char, 256> kByteClass = [] {
        std::array<unsigned char, 256> out{};
        for (char c : std::string_view("()<>[]{}/%")) out[static_cast<unsigned char>(c)] = 1;
        for (char c : std::string_view(" \t\n\r\f\0", 6)) out[static_cast<unsigned char>(c)] = 2;
        return out;
    }();
    static bool is_delim(char c) { return kByteClass[static_cast<unsigned char>(c)] == 1; }
    // As the syntax has it (qpdf ends a token at the same bytes): a byte
    // outside printable ASCII is a regular one, and fails what is compared.
    static bool is_regular(char c) { return kByteClass[static_cast<unsigned char>(c)] == 0; }

private:
    // An object stream's objects, decoded: where each object starts.
    struct Objects {
        std::string data;
        std::map<int, size_t> at;
    };

    void load();
    bool read_sections();
    bool locate(QPDFObjGen og);
    const Objects *stream_objects(int number);
    static bool inflate(std::string_view raw, std::string &out);

    static bool is_number(std::string_view t);

    bool at(std::string_view s) const { return d_.substr(i_, s.size()) == s; }
    bool skip_white(bool needed = false);
    bool word(std::string_view w);
    bool header(QPDFObjGen og);
    bool name(std::string_view &out, bool may_be_empty = false);
    bool value(int depth, std::string_view *direct = nullptr, QPDFObjGen *ref = nullptr);
    std::string_view regular();
    bool dict(int depth, std::vector<Entry> *entries = nullptr, bool image_only = false);
    // The items of the array whose "[" was just read, each read at `depth`;
    // `items` (when given) receives them.
    bool array_items(int depth, std::vector<Entry> *items);

    QPDF &pdf_;
    std::string_view file_;
    // qpdf's table in one sorted block: a copy as a map would leave a node
    // per object allocated for the document's life.
    class Table {
    public:
        using Item = std::pair<QPDFObjGen, QPDFXRefEntry>;
        using Iterator = std::vector<Item>::const_iterator;
        explicit Table(const std::map<QPDFObjGen, QPDFXRefEntry> &table)
            : items_(table.begin(), table.end()) {}
        Iterator find(QPDFObjGen og) const {
            auto at =
                std::lower_bound(items_.begin(), items_.end(), og,
                                 [](const Item &item, QPDFObjGen key) { return item.first < key; });
            return at != items_.end() && at->first == og ? at : items_.end();
        }
        Iterator end() const { return items_.end(); }

    private:
        std::vector<Item> items_;
    };
    std::optional<Table> xref_;
    std::map<int, std::optional<Objects>> streams_;
    bool sound_ = false;             // the sections were read plainly
    std::set<int> unsure_;           // numbers qpdf may hold for other objects
    std::deque<std::string> names_;  // names as decoded from their escapes
    // The bytes being read (the file's or an object stream's) and where.
    std::string_view d_;
    size_t i_ = 0;
    bool in_file_ = true;
};

}  // namespace pagora::qpdf
