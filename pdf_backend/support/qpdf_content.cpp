#include "support/qpdf_content.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include <charconv>
#include <exception>

namespace pagora::qpdf {

// --- documents -------------------------------------------------------------------

void configure(QPDF &pdf) {
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(true);
}

Document::Document(std::string bytes) : Document(std::make_shared<std::string>(std::move(bytes))) {}

Document::Document(std::shared_ptr<std::string> bytes)
    : bytes_(std::move(bytes)), pdf_(std::make_unique<QPDF>()) {
    configure(*pdf_);
    try {
        // qpdf reads the buffer lazily for the document's whole life.
        pdf_->processMemoryFile("document", bytes_->data(), bytes_->size());
    } catch (const std::exception &e) {
        throw OpenError(e.what());
    }
}

Document::Document() : pdf_(std::make_unique<QPDF>()) {
    configure(*pdf_);
    pdf_->emptyPDF();
}

std::vector<Object> Document::pages() { return pdf_->getAllPages(); }

std::string Document::save() {
    QPDFWriter writer(*pdf_);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
}

// --- objects -----------------------------------------------------------------------

Object dict_of(Object o) {
    if (o.isStream()) return o.getDict();
    if (o.isDictionary()) return o;
    return Object::newNull();
}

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
    explicit WarningWatch(Object o)
        : pdf_(o.getOwningQPDF()), start_(pdf_ ? pdf_->numWarnings() : 0) {}
    explicit WarningWatch(QPDF &pdf) : pdf_(&pdf), start_(pdf.numWarnings()) {}
    bool warned() const { return pdf_ && pdf_->numWarnings() != start_; }

private:
    QPDF *pdf_;
    size_t start_;
};

}  // namespace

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

    void handleObject(QPDFObjectHandle o) override {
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
                        out_.emplace_back(std::move(op), std::move(operands_));
                        operands_.clear();
                    }
                    return;
                case State::dictionary:
                    if (op != "ID") return fail();
                    state_ = State::data;
                    return;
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
        if (state_ == State::data || state_ == State::end) return fail();
        operands_.push_back(o);
    }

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
        Object stream = scratch.newStream(std::string(bytes));
        return parse_stream(stream);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<Instructions> parse_contents(QPDF &scratch, Object contents) {
    if (contents.isStream()) return parse_stream(contents);
    if (!contents.isArray()) return std::nullopt;
    std::string joined;
    try {
        joined = contents_bytes(contents);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (joined.empty()) return Instructions{};
    return parse_bytes(scratch, joined);
}

// --- writing ------------------------------------------------------------------------------

void append_instruction(std::string &out, const Instruction &instruction) {
    if (instruction.inline_image) {
        out += "BI";
        for (auto operand : instruction.operands) {
            out.push_back(' ');
            out += operand.unparse();
        }
        // One white-space byte ends the ID keyword; the data follows as read.
        out += " ID ";
        out += instruction.image;
        out += "EI";
        return;
    }
    for (auto operand : instruction.operands) {
        out += operand.unparse();
        out.push_back(' ');
    }
    out += instruction.op;
}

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
