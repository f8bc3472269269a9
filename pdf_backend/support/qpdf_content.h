// qpdf documents and content-stream instructions.
//
// Every document is opened with warnings suppressed and recovery on, so qpdf
// never writes to the terminal. qpdf reports many problems as warnings and
// returns null where a binding would raise; the functions here check types
// before every accessor and treat a warning raised while decoding or parsing
// content as "cannot be parsed".
//
// Content bytes written back hold one instruction per line: the operands in
// qpdf's unparsed form separated by single spaces, then the operator; inline
// images as BI, the dictionary entries, ID, the raw data byte for byte, EI.
#pragma once

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::qpdf {

using Object = QPDFObjectHandle;

// The bytes given could not be opened as a PDF.
class OpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Content that cannot be read or parsed, raised by the throwing variants.
class ContentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A qpdf document opened from bytes it keeps alive for its whole life.
class Document {
public:
    // Throws OpenError (not a PDF, damaged beyond repair, needs a password).
    explicit Document(std::string bytes);
    // The same over bytes the caller goes on using too (shared, not copied).
    explicit Document(std::shared_ptr<const std::string> bytes);
    // A new, empty document (tests and scratch work).
    Document();
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    QPDF &pdf() noexcept { return *pdf_; }
    // The bytes the document was read from; empty for a new document.
    std::string_view bytes() const noexcept {
        return bytes_ ? std::string_view(*bytes_) : std::string_view();
    }
    // The page dictionaries in the engine's page order (engine_pages: null
    // where the engine finds no page dictionary).
    std::vector<Object> pages();
    // The whole document written with qpdf's default settings.
    std::string save();

private:
    std::shared_ptr<const std::string> bytes_;
    std::unique_ptr<QPDF> pdf_;
};

// Configures a QPDF the way every document of the system is configured.
void configure(QPDF &pdf);

// --- names and objects as written ----------------------------------------------------

// A name's bytes as written in a file: every byte outside the regular
// characters, '#' included, as #xx. qpdf's own writer leaves '#' bare.
std::string name_text(const std::string &name);
// An object as written in content: qpdf's unparsed form, except that names
// holding '#' are written by name_text.
std::string object_text(Object o);

// --- objects ------------------------------------------------------------------

inline bool is_stream(Object o) { return o.isStream(); }
// A dictionary object proper: a stream is not one.
inline bool is_dict(Object o) { return o.isDictionary(); }
inline bool is_array(Object o) { return o.isArray(); }
inline bool is_name(Object o) { return o.isName(); }
inline bool is_number(Object o) { return o.isInteger() || o.isReal(); }

// The dictionary of a stream, or the dictionary itself; null otherwise.
Object dict_of(Object o);
// Entry `key` of a dictionary or a stream's dictionary; null when absent or
// when `o` is neither. Indirect references are resolved.
Object get(Object o, const std::string &key);
// The name's text with its slash, or "" when `o` is no name.
std::string name_of(Object o);
// The number's value, or nullopt when `o` is no number.
std::optional<double> number_of(Object o);
// The array's elements; empty when `o` is no array.
std::vector<Object> items(Object o);
// (object number, generation); (0, 0) for a direct object.
inline std::pair<int, int> identity(Object o) {
    auto og = o.getObjGen();
    return {og.getObj(), og.getGen()};
}

// A number object written exactly as `text` (fixed-point, no exponent): an
// integer when the text has no point and fits in 64 bits, else a real built
// from the text (a point is appended to a whole number too large for 64 bits
// so that the written text parses as a real again).
Object number_from_text(const std::string &text);

// --- stream data ----------------------------------------------------------------

// A pipeline appending all it is given to a string the caller owns (and may
// reuse from stream to stream).
class AppendTo : public Pipeline {
public:
    explicit AppendTo(std::string &out) : Pipeline("append", nullptr), out_(out) {}
    void write(unsigned char const *data, size_t len) override {
        out_.append(reinterpret_cast<const char *>(data), len);
    }
    void finish() override {}

private:
    std::string &out_;
};

// The stream's data with its filters decoded (specialized level); nullopt when
// `o` is no stream or the data cannot be decoded.
std::optional<std::string> stream_data(Object o);
// As stream_data, but throws ContentError.
std::string stream_data_or_throw(Object o);

// --- instructions ---------------------------------------------------------------

struct Instruction {
    std::vector<Object> operands;  // for an inline image: its dictionary entries
    std::string op;                // operator text; "BI" for an inline image
    bool inline_image = false;
    std::string image;  // raw inline-image data (whitespace before EI included)

    Instruction() = default;
    Instruction(std::string op_, std::vector<Object> operands_ = {})
        : operands(std::move(operands_)), op(std::move(op_)) {}
};
using Instructions = std::vector<Instruction>;

// Parses one content stream. nullopt when the data cannot be decoded, qpdf
// rejects the content or warns while parsing it, or an inline image is cut.
std::optional<Instructions> parse_stream(Object stream);
// As parse_stream, for one stream of a /Contents array read on its own:
// also nullopt when operands are left at its end (their operator may open
// the next stream).
std::optional<Instructions> parse_piece(Object stream);
// Parses a page's /Contents: one stream, or an array whose stream elements
// are decoded and joined with one line feed (other elements are skipped); an
// array without streams gives an empty list. `scratch` receives the joined
// bytes as a new, unreferenced stream, so it never reaches a saved file.
std::optional<Instructions> parse_contents(QPDF &scratch, Object contents);
// Parses content bytes (through a new stream of `scratch`).
std::optional<Instructions> parse_bytes(QPDF &scratch, std::string_view bytes);

// The decoded bytes of a /Contents value as one run: a stream's data, or the
// stream elements of an array joined with one line feed. Throws ContentError.
std::string contents_bytes(Object contents);

// Writes instructions in the form described at the top of this file.
std::string unparse(const Instructions &instructions);
void append_instruction(std::string &out, const Instruction &instruction);

}  // namespace pagora::qpdf
