/*
 * Wraps qpdf for the backend: opening and saving documents, reading typed values out of objects,
 * decoding stream data, and turning content streams into instructions and back into text. Document
 * keeps the source bytes alive beside its QPDF, and save() brackets the write with a HashNames
 * object that swaps names holding '#' for equal-length placeholders, then patches the output and
 * puts the document back. Parsing runs parse_contents or parse_bytes into parse_stream or
 * parse_piece, then into parse_one, which drives a Collector through qpdf's callback parser and
 * rejects any parse during which WarningWatch sees a new warning. unparse and append_instruction
 * write instructions back through object_text.
 */
#include "support/qpdf_content.h"

#include "support/page_tree.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <set>

namespace pagora::qpdf {

// --- names -----------------------------------------------------------------------

std::string name_text(const std::string &name) {
    // Each escaped byte becomes '#' plus two lowercase hex digits, high nibble first. For example,
    // the name "/A#" keeps its leading slash and 'A', and its '#' (0x23) becomes "#23", giving
    // "/A#23".
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Only a slash at position 0 stays bare. A slash later in the name would start a new token
        // when read back, so it is escaped like any delimiter.
        if (i == 0 && c == '/') {
            out.push_back('/');
        } else if (c < 33 || c > 126 || std::strchr("#()<>[]{}/%", c)) {
            out.push_back('#');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {

// Recursively reports whether any name, dictionary key, or nested array or dictionary value holds
// '#'. object_text uses it to pick between qpdf's own unparse and the rebuilt form.
bool holds_hash_name(Object o) {
    if (o.isName()) return o.getName().find('#') != std::string::npos;
    if (o.isArray()) {
        for (auto &item : o.getArrayAsVector())
            if (holds_hash_name(item)) return true;
    } else if (o.isDictionary()) {
        for (auto &[key, value] : o.getDictAsMap())
            if (key.find('#') != std::string::npos || holds_hash_name(value)) return true;
    }
    return false;
}

}  // namespace

std::string object_text(Object o) {
    // An indirect object is unparsed as its reference, so its contents are never rebuilt here.
    // Without any '#', qpdf's text is used unchanged.
    if (o.isIndirect() || !holds_hash_name(o)) return o.unparse();
    if (o.isName()) return name_text(o.getName());
    // The rebuilt form spaces every item, so a dictionary holding the name "/A#" under /K is
    // written as "<< /K /A#23 >>" and an array of that name as "[ /A#23 ]".
    std::string out;
    if (o.isArray()) {
        out = "[";
        for (auto &item : o.getArrayAsVector()) out += " " + object_text(item);
        return out + " ]";
    }
    out = "<<";
    for (auto &[key, value] : o.getDictAsMap())
        out += " " + name_text(key) + " " + object_text(value);
    return out + " >>";
}

// --- documents -------------------------------------------------------------------

void configure(QPDF &pdf) {
    // Warnings are suppressed so nothing reaches the terminal. WarningWatch still reads their
    // count through numWarnings to decide whether decoding or parsing failed.
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(true);
}

Document::Document(std::string bytes)
    : Document(std::make_shared<const std::string>(std::move(bytes))) {}

// bytes_ is declared before pdf_, so pdf_ is destroyed first and the buffer it reads lazily
// outlives it. Any exception from qpdf while opening becomes OpenError.
Document::Document(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes)), pdf_(std::make_unique<QPDF>()) {
    configure(*pdf_);
    try {
        // qpdf reads the buffer lazily for the document's whole life.
        pdf_->processMemoryFile("document", bytes_->data(), bytes_->size());
    } catch (const std::exception &e) {
        throw OpenError(e.what());
    }
}

// A new document has no bytes_, so save() hands HashNames a null source and always walks the
// objects.
Document::Document() : pdf_(std::make_unique<QPDF>()) {
    configure(*pdf_);
    pdf_->emptyPDF();
}

std::vector<Object> Document::pages() { return engine_pages(*pdf_); }

namespace {

// Writes the whole document into qpdf's memory buffer and copies it into a string.
std::string write_pdf(QPDF &pdf) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
}

bool has_hash(const std::string &name) { return name.find('#') != std::string::npos; }

// qpdf writes a '#' held in a name bare ("/A#" for a name read as "/A#23"),
// which every reader then takes for a broken escape. Before writing, such
// names are swapped for placeholders exactly as long as their escaped form;
// after writing, the escaped form takes each placeholder's place, so the
// offsets qpdf wrote stay right. The document is put back as it was.
class HashNames {
public:
    // With no source bytes the walk always runs. Otherwise it is skipped only when the source
    // holds neither "#23" nor "ObjStm", in which case restore and the destructor do nothing.
    HashNames(QPDF &pdf, const std::string *source) {
        // A name holding '#' was read from "#23", unless it sits in an object
        // stream; anything else never needs the walk.
        if (source && source->find("#23") == std::string::npos &&
            source->find("ObjStm") == std::string::npos)
            return;
        // Each indirect object is entered with top set, and the trailer is entered too. Nested
        // indirect references are skipped in visit because the loop reaches them itself.
        for (Object o : pdf.getAllObjects()) visit(o, true);
        Object trailer = pdf.getTrailer();
        visit(trailer, true);
        if (swaps_.empty()) return;
        // Placeholders must be new to the document.
        for (auto &[name, swap] : placeholders_) {
            // Regenerates a placeholder until it matches no key or name seen in the document and
            // does not occur in the source bytes. Because counter_ only grows, each retry differs,
            // and the loop ends once a placeholder no longer fits and comes back empty.
            while (!swap.placeholder.empty() &&
                   (seen_.count(swap.placeholder) ||
                    (source && source->find(swap.placeholder) != std::string::npos)))
                swap.placeholder = make_placeholder(swap.escaped.size());
        }
        // A key swap moves the value under the placeholder key, while a value swap replaces the
        // name at its key or index. done marks a swap as applied so the destructor undoes only
        // those.
        for (Swap &s : swaps_) {
            const std::string &ph = placeholders_.at(s.name).placeholder;
            if (ph.empty()) continue;
            if (s.is_key) {
                Object value = s.container.getKey(s.name);
                s.container.removeKey(s.name);
                s.container.replaceKey(ph, value);
            } else if (s.container.isArray()) {
                s.container.setArrayItem(s.index, Object::newName(ph));
            } else {
                s.container.replaceKey(s.key, Object::newName(ph));
            }
            s.done = true;
        }
    }

    ~HashNames() {
        // Runs when save() leaves its block, after the bytes are patched. It puts back each
        // applied swap in reverse order, so the in-memory document ends with its original names.
        for (auto it = swaps_.rbegin(); it != swaps_.rend(); ++it) {
            Swap &s = *it;
            if (!s.done) continue;
            const std::string &ph = placeholders_.at(s.name).placeholder;
            if (s.is_key) {
                Object value = s.container.getKey(ph);
                s.container.removeKey(ph);
                s.container.replaceKey(s.name, value);
            } else if (s.container.isArray()) {
                s.container.setArrayItem(s.index, Object::newName(s.name));
            } else {
                s.container.replaceKey(s.key, Object::newName(s.name));
            }
        }
    }

    // The written bytes with every placeholder token replaced.
    void restore(std::string &out) const {
        // Each placeholder is exactly as long as its escaped form, so replacing it keeps every
        // offset qpdf wrote. For example, "/A#" escapes to "/A#23" (5 bytes) and gets the
        // placeholder "/Qz0Z".
        for (auto &[name, swap] : placeholders_) {
            const std::string &ph = swap.placeholder;
            if (ph.empty()) continue;
            for (size_t at = out.find(ph); at != std::string::npos; at = out.find(ph, at + 1)) {
                size_t end = at + ph.size();
                // A match followed by a byte that is not a delimiter belongs to a longer token,
                // such as "/Qz0ZZ" when searching for "/Qz0Z", and is left alone. A match that
                // ends the output counts as a whole token.
                if (end < out.size() && !is_delimiter(out[end])) continue;
                out.replace(at, ph.size(), swap.escaped);
            }
        }
    }

private:
    // Records one name to swap. When is_key is set, the name is a key of container; otherwise it
    // is the value under key or at index.
    struct Swap {
        Object container;
        bool is_key = false;
        std::string key;  // the key whose value is the name
        int index = 0;    // the array item that is the name
        std::string name;
        bool done = false;
    };
    // There is one Placeholder per distinct name, and all swaps of that name share it, so every
    // occurrence in the output maps back to the same escaped text.
    struct Placeholder {
        std::string escaped, placeholder;
    };

    static bool is_delimiter(char c) {
        return std::strchr(" \t\r\n\f()<>[]{}/%", c) != nullptr || c == '\0';
    }

    // Records every key and name into seen_ and queues a swap for each one holding '#'. For a
    // stream only the dictionary is walked, never the data.
    void visit(Object o, bool top) {
        if (!top && o.isIndirect()) return;  // walked as an object of its own
        if (o.isStream()) {
            visit(o.getDict(), false);
        } else if (o.isDictionary()) {
            for (auto &key : o.getKeys()) {
                seen_.insert(key);
                if (has_hash(key)) add({o, true, {}, 0, key});
                Object value = o.getKey(key);
                if (value.isName()) {
                    seen_.insert(value.getName());
                    if (has_hash(value.getName())) add({o, false, key, 0, value.getName()});
                } else {
                    visit(value, false);
                }
            }
        } else if (o.isArray()) {
            int n = o.getArrayNItems();
            for (int i = 0; i < n; ++i) {
                Object item = o.getArrayItem(i);
                if (item.isName()) {
                    seen_.insert(item.getName());
                    if (has_hash(item.getName())) add({o, false, {}, i, item.getName()});
                } else {
                    visit(item, false);
                }
            }
        }
    }

    void add(Swap s) {
        // The placeholder is made once per distinct name, on its first occurrence.
        if (!placeholders_.count(s.name)) {
            std::string escaped = name_text(s.name);
            placeholders_[s.name] = {escaped, make_placeholder(escaped.size())};
        }
        swaps_.push_back(std::move(s));
    }

    // "/Qz", a counter in base 36, then 'Z' up to `size` bytes; empty when the
    // escaped name is too short to hold one.
    std::string make_placeholder(size_t size) {
        // Writes counter_ in base 36, most significant digit first. For example, counter 37 gives
        // "11" and so "/Qz11", while counter 0 gives "/Qz0", which fills an escaped size of 4 with
        // no 'Z' and is too long for 3.
        std::string digits;
        for (unsigned long long n = counter_++;; n /= 36) {
            digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
            if (n < 36) break;
        }
        std::string out = "/Qz" + digits;
        // An empty placeholder leaves that name to be written as qpdf writes it.
        if (out.size() > size) return {};
        out.resize(size, 'Z');
        return out;
    }

    std::vector<Swap> swaps_;
    // Maps each name holding '#' to its escaped form and placeholder. The map keeps one entry per
    // distinct name.
    std::map<std::string, Placeholder> placeholders_;
    // Holds every key and name in the document, so that no placeholder collides with a real name.
    std::set<std::string> seen_;
    // Only grows, so each call to make_placeholder yields new digits.
    unsigned long long counter_ = 0;
};

}  // namespace

std::string Document::save() {
    std::string out;
    {
        HashNames names(*pdf_, bytes_.get());
        out = write_pdf(*pdf_);
        names.restore(out);
    }
    return out;
}

// --- objects -----------------------------------------------------------------------

Object dict_of(Object o) {
    if (o.isStream()) return o.getDict();
    if (o.isDictionary()) return o;
    return Object::newNull();
}

// A non-dictionary, non-stream input gives the null from dict_of, with no key lookup.
Object get(Object o, const std::string &key) {
    Object d = dict_of(o);
    if (d.isNull()) return d;
    return d.getKey(key);
}

std::string name_of(Object o) { return o.isName() ? o.getName() : std::string(); }

std::optional<double> number_of(Object o) {
    if (o.isInteger()) return static_cast<double>(o.getIntValue());
    if (o.isReal()) {
        // getNumericValue converts the stored text; a text such as "1.2.3"
        // never reaches here (qpdf keeps it as an operator).
        return o.getNumericValue();
    }
    return std::nullopt;
}

std::vector<Object> items(Object o) {
    if (!o.isArray()) return {};
    return o.getArrayAsVector();
}

// For example, "12" gives an integer and "1.50" gives a real keeping that text.
// "99999999999999999999" fails from_chars as out of range and becomes the real
// "99999999999999999999.", and text that from_chars does not wholly consume is treated the same
// way.
Object number_from_text(const std::string &text) {
    if (text.find('.') == std::string::npos) {
        long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return Object::newInteger(value);
        return Object::newReal(text + ".");
    }
    return Object::newReal(text);
}

// --- stream data --------------------------------------------------------------------

namespace {

// Counts the warnings a QPDF issues during one operation.
class WarningWatch {
public:
    // A handle with no owning QPDF records no start count and never reports a warning.
    explicit WarningWatch(Object o)
        : pdf_(o.getOwningQPDF()), start_(pdf_ ? pdf_->numWarnings() : 0) {}
    explicit WarningWatch(QPDF &pdf) : pdf_(&pdf), start_(pdf.numWarnings()) {}
    bool warned() const { return pdf_ && pdf_->numWarnings() != start_; }

private:
    QPDF *pdf_;
    size_t start_;
};

}  // namespace

// Any warning raised during decoding counts as failure even when data came back, and so does an
// exception.
std::optional<std::string> stream_data(Object o) {
    if (!o.isStream()) return std::nullopt;
    try {
        WarningWatch watch(o);
        auto buffer = o.getStreamData(qpdf_dl_specialized);
        if (watch.warned()) return std::nullopt;
        return std::string(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string stream_data_or_throw(Object o) {
    if (!o.isStream()) throw ContentError("content piece is not a stream");
    auto data = stream_data(o);
    if (!data) throw ContentError("content stream data cannot be decoded");
    return std::move(*data);
}

// Stream elements are joined with one line feed only between streams, so [s1, null, s2] gives
// data1 + "\n" + data2. An element that fails to decode throws ContentError.
std::string contents_bytes(Object contents) {
    if (contents.isArray()) {
        std::string out;
        bool first = true;
        for (auto &piece : contents.getArrayAsVector()) {
            if (!piece.isStream()) continue;
            if (!first) out.push_back('\n');
            out += stream_data_or_throw(piece);
            first = false;
        }
        return out;
    }
    return stream_data_or_throw(contents);
}

// --- parsing --------------------------------------------------------------------------

namespace {

// Groups qpdf's parsed objects into instructions; an inline image (BI, its
// dictionary entries, ID, the image data, EI) becomes one instruction.
class Collector : public QPDFObjectHandle::ParserCallbacks {
public:
    explicit Collector(Instructions &out) : out_(out) {}

    // Treats the input as a small state machine: normal, then BI to dictionary (operands become
    // the image's entries), ID to data, one inline-image object to end, and EI to emit a single
    // "BI" instruction. Any other order sets failed_.
    void handleObject(QPDFObjectHandle o) override {
        // After a failure, further objects are ignored and parse_one reads failed().
        if (failed_) return;
        if (o.isOperator()) {
            std::string op = o.getOperatorValue();
            switch (state_) {
                case State::normal:
                    if (op == "BI") {
                        // Operands in front of BI belong to no operator we could
                        // write back faithfully.
                        if (!operands_.empty()) return fail();
                        state_ = State::dictionary;
                    } else if (op == "ID" || op == "EI") {
                        return fail();
                    } else {
                        // An ordinary operator takes every operand gathered since the previous
                        // operator.
                        out_.emplace_back(std::move(op), std::move(operands_));
                        operands_.clear();
                    }
                    return;
                case State::dictionary:
                    if (op != "ID") return fail();
                    state_ = State::data;
                    return;
                // In the data state an inline-image object must come next, so any operator fails.
                case State::data: return fail();
                case State::end:
                    if (op != "EI") return fail();
                    {
                        Instruction image("BI", std::move(operands_));
                        image.inline_image = true;
                        image.image = std::move(image_);
                        out_.push_back(std::move(image));
                    }
                    operands_.clear();
                    image_.clear();
                    state_ = State::normal;
                    return;
            }
        }
        if (o.isInlineImage()) {
            if (state_ != State::data) return fail();
            image_ = o.getInlineImageValue();
            state_ = State::end;
            return;
        }
        // Once the image data is reached, only EI may follow, so an operand fails.
        if (state_ == State::data || state_ == State::end) return fail();
        operands_.push_back(o);
    }

    // Operands left over stay in operands_, so dangling() can report them.
    void handleEOF() override {
        // Operands left without an operator do nothing; they are dropped.
        if (state_ != State::normal) failed_ = true;
    }

    bool failed() const { return failed_; }
    bool dangling() const { return !operands_.empty(); }

private:
    enum class State { normal, dictionary, data, end };
    void fail() { failed_ = true; }

    Instructions &out_;
    std::vector<Object> operands_;
    std::string image_;
    State state_ = State::normal;
    bool failed_ = false;
};

}  // namespace

namespace {

// With whole set (parse_piece), leftover operands also reject the stream. Otherwise they are
// dropped, and a stream can only yield a complete list or nullopt.
std::optional<Instructions> parse_one(Object stream, bool whole) {
    if (!stream.isStream()) return std::nullopt;
    Instructions out;
    try {
        WarningWatch watch(stream);
        Collector collector(out);
        stream.parseAsContents(&collector);
        if (collector.failed() || watch.warned()) return std::nullopt;
        if (whole && collector.dangling()) return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<Instructions> parse_stream(Object stream) { return parse_one(stream, false); }

std::optional<Instructions> parse_piece(Object stream) { return parse_one(stream, true); }

std::optional<Instructions> parse_bytes(QPDF &scratch, std::string_view bytes) {
    try {
        // Each call adds a new stream to scratch.
        Object stream = scratch.newStream(std::string(bytes));
        return parse_stream(stream);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<Instructions> parse_contents(QPDF &scratch, Object contents) {
    // A single stream is parsed in place without touching scratch. Any value that is neither a
    // stream nor an array is rejected.
    if (contents.isStream()) return parse_stream(contents);
    if (!contents.isArray()) return std::nullopt;
    std::string joined;
    try {
        joined = contents_bytes(contents);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // An array with no streams joins to nothing and yields an empty list without creating a
    // scratch stream.
    if (joined.empty()) return Instructions{};
    return parse_bytes(scratch, joined);
}

// --- writing ------------------------------------------------------------------------------

void append_instruction(std::string &out, const Instruction &instruction) {
    // For example, this writes "BI /W 4 /H 4 ID " followed by the data and then "EI". No space is
    // added before EI because the stored data already ends with the whitespace read before it.
    if (instruction.inline_image) {
        out += "BI";
        for (auto operand : instruction.operands) {
            out.push_back(' ');
            out += object_text(operand);
        }
        // One white-space byte ends the ID keyword; the data follows as read.
        out += " ID ";
        out += instruction.image;
        out += "EI";
        return;
    }
    // Operands come first, each followed by one space, then the operator. For example, operands 1
    // 0 0 1 0 0 with op "cm" give "1 0 0 1 0 0 cm".
    for (auto operand : instruction.operands) {
        out += object_text(operand);
        out.push_back(' ');
    }
    out += instruction.op;
}

// Instructions are separated by one line feed, with none after the last, so an empty list gives
// "".
std::string unparse(const Instructions &instructions) {
    std::string out;
    bool first = true;
    for (auto &instruction : instructions) {
        if (!first) out.push_back('\n');
        append_instruction(out, instruction);
        first = false;
    }
    return out;
}

}  // namespace pagora::qpdf
