#include "support/content_scan.h"

#include <array>

namespace pagora::content {

namespace {

// Character classes by table: the scanners look at every byte of every
// page's content when a document opens.
enum : unsigned char { kRegular = 0, kWhite = 1, kDelim = 2 };
constexpr std::array<unsigned char, 256> kClass = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned char c : {0, 9, 10, 12, 13, 32}) table[c] = kWhite;
    for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) table[c] = kDelim;
    return table;
}();

inline bool is_white(unsigned char c) { return kClass[c] == kWhite; }
inline bool is_delim(unsigned char c) { return kClass[c] == kDelim; }
inline bool is_regular(unsigned char c) { return kClass[c] == kRegular; }

// Bytes the q/Q count must stop at while no array, dictionary or inline
// image is open: every delimiter, and the first letters of q, Q and BI.
// Numbers and all other operators leave the count as it is, and skipping
// them by one table test per byte is what makes the count quick.
constexpr std::array<bool, 256> kQStop = [] {
    std::array<bool, 256> table{};
    for (size_t c = 0; c < 256; ++c) table[c] = kClass[c] == kDelim;
    for (unsigned char c : {'q', 'Q', 'B'}) table[c] = true;
    return table;
}();

// From a token's start `i`, the start of the next token that may move the
// q/Q count: a delimiter, or a word starting with q, Q or B. A letter after
// a regular byte is inside a word, not the start of one.
size_t skip_to_q_stop(std::string_view d, size_t i) {
    const size_t n = d.size();
    for (size_t j = i;; ++j) {
        while (j < n && !kQStop[static_cast<unsigned char>(d[j])]) ++j;
        if (j == n || is_delim(static_cast<unsigned char>(d[j])) || j == i ||
            is_white(static_cast<unsigned char>(d[j - 1])))
            return j;
    }
}

// Skips a literal string starting after its '('; false when unterminated.
bool skip_string(std::string_view d, size_t &i) {
    int nesting = 1;
    while (i < d.size()) {
        char c = d[i++];
        if (c == '\\') {
            if (i < d.size()) ++i;
        } else if (c == '(') {
            ++nesting;
        } else if (c == ')') {
            if (--nesting == 0) return true;
        }
    }
    return false;
}

// Skips inline-image data after the ID operator: one white-space byte, then
// everything up to an EI that stands alone between white space (or the end).
bool skip_inline_image(std::string_view d, size_t &i) {
    if (i < d.size() && is_white(static_cast<unsigned char>(d[i]))) ++i;
    while (i + 1 < d.size()) {
        if (d[i] == 'E' && d[i + 1] == 'I' &&
            (i == 0 || is_white(static_cast<unsigned char>(d[i - 1]))) &&
            (i + 2 == d.size() || is_white(static_cast<unsigned char>(d[i + 2])) ||
             is_delim(static_cast<unsigned char>(d[i + 2])))) {
            i += 2;
            return true;
        }
        ++i;
    }
    return false;
}

}  // namespace

void Operand::release_items() {
    // Nested arrays move to a flat list before they are destroyed, so that
    // no element is destroyed while it still holds elements.
    std::vector<Operand> pending = std::move(items);
    while (!pending.empty()) {
        Operand last = std::move(pending.back());
        pending.pop_back();
        for (Operand &item : last.items)
            if (!item.items.empty()) pending.push_back(std::move(item));
        last.items.clear();
    }
}

std::optional<double> Operand::number() const {
    if (kind != Kind::Number || raw.empty()) return std::nullopt;
    // Content numbers: an optional sign, digits and at most one point.
    double value = 0, scale = 0;
    bool negative = false, digits = false;
    size_t i = 0;
    if (raw[0] == '+' || raw[0] == '-') {
        negative = raw[0] == '-';
        ++i;
    }
    for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            if (scale > 0) {
                value += (c - '0') / scale;
                scale *= 10;
            } else {
                value = value * 10 + (c - '0');
            }
        } else if (c == '.' && scale == 0) {
            scale = 10;
        } else {
            return std::nullopt;
        }
    }
    if (!digits) return std::nullopt;
    return negative ? -value : value;
}

std::string Operand::bytes() const {
    std::string out;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (kind == Kind::Name) {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '#' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 &&
                hex(raw[i + 2]) >= 0) {
                out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
                i += 2;
            } else {
                out.push_back(raw[i]);
            }
        }
    } else if (kind == Kind::HexString) {
        int high = -1;
        for (char c : raw) {
            int v = hex(c);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                out.push_back(static_cast<char>(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0) out.push_back(static_cast<char>(high * 16));
    } else if (kind == Kind::String) {
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '\r') {
                // An end of line in a string reads as one line feed.
                out.push_back('\n');
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                continue;
            }
            if (c != '\\' || i + 1 >= raw.size()) {
                out.push_back(c);
                continue;
            }
            char e = raw[++i];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case '\r':
                    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                    break;
                case '\n': break;
                default:
                    if (e >= '0' && e <= '7') {
                        int v = e - '0';
                        for (int k = 0;
                             k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7';
                             ++k)
                            v = v * 8 + (raw[++i] - '0');
                        out.push_back(static_cast<char>(v & 0xFF));
                    } else {
                        out.push_back(e);  // \\, \(, \) and unknown escapes
                    }
            }
        }
    }
    return out;
}

namespace {

// The one tokenizer behind both scanners; operands are collected only when
// asked for (the q/Q count needs none).
template <bool kOperands, class Sink>
bool scan(std::string_view d, Sink &&on_op, bool join_arrays = false, bool *odd_arrays = nullptr) {
    std::vector<Operand> operands;
    // Open arrays: the operand lists their elements go to.
    std::vector<std::vector<Operand>> arrays;
    // Element lists of arrays whose operator was reported, emptied, for the
    // next '[' to fill: a page shows an array per text object.
    std::vector<std::vector<Operand>> spare;
    auto clear_operands = [&] {
        if constexpr (kOperands) {
            for (Operand &o : operands) {
                if (o.kind != Operand::Kind::Array || spare.size() >= 16) continue;
                std::vector<Operand> items = std::move(o.items);
                items.clear();
                spare.push_back(std::move(items));
            }
        }
        operands.clear();
    };
    // '[' past kMaxArrayNesting still open, and whether the outermost open
    // array went past it (it is then dropped when it closes).
    size_t excess = 0;
    bool too_deep = false;
    int dict_nesting = 0;
    bool in_inline_dict = false;
    // Arrays open among the operands (counted in both modes), and whether
    // one held anything but numbers and strings.
    size_t open_arrays = 0;
    bool odd = false;
    auto odd_item = [&] {
        if (open_arrays > 0) odd = true;
    };
    auto close_arrays = [&] {
        open_arrays = 0;
        arrays.clear();
        excess = 0;
        too_deep = false;
    };
    auto target = [&]() -> std::vector<Operand> & {
        return arrays.empty() ? operands : arrays.back();
    };
    auto push = [&](Operand::Kind kind, std::string_view raw) {
        if constexpr (!kOperands) return;
        if (dict_nesting > 0 || in_inline_dict || excess > 0) return;
        // Built in place: no temporary to move from and destroy per token.
        Operand &o = target().emplace_back();
        o.kind = kind;
        o.raw = raw;
    };
    size_t i = 0;
    const size_t n = d.size();
    while (i < n) {
        if constexpr (!kOperands) {
            if (open_arrays == 0 && dict_nesting == 0 && !in_inline_dict) {
                i = skip_to_q_stop(d, i);
                if (i == n) break;
            }
        }
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (is_white(c)) {
            ++i;
            continue;
        }
        switch (c) {
            case '%':
                while (i < n && d[i] != '\n' && d[i] != '\r') ++i;
                continue;
            case '(': {
                size_t start = ++i;
                if (!skip_string(d, i)) return false;
                push(Operand::Kind::String, d.substr(start, i - 1 - start));
                continue;
            }
            case ')': return false;
            case '<': {
                if (i + 1 < n && d[i + 1] == '<') {
                    if (dict_nesting == 0 && !in_inline_dict) {
                        odd_item();
                        push(Operand::Kind::Other, d.substr(i, 2));
                    }
                    ++dict_nesting;
                    i += 2;
                    continue;
                }
                size_t start = ++i;
                while (i < n && d[i] != '>') ++i;
                if (i >= n) return false;
                push(Operand::Kind::HexString, d.substr(start, i - start));
                ++i;
                continue;
            }
            case '>':
                if (i + 1 < n && d[i + 1] == '>' && dict_nesting > 0) {
                    --dict_nesting;
                    i += 2;
                    continue;
                }
                return false;
            case '[':
                ++i;
                if (dict_nesting == 0 && !in_inline_dict) {
                    odd_item();
                    ++open_arrays;
                }
                if (kOperands && dict_nesting == 0 && !in_inline_dict) {
                    if (arrays.size() < kMaxArrayNesting) {
                        if (spare.empty()) {
                            arrays.emplace_back();
                        } else {
                            arrays.push_back(std::move(spare.back()));
                            spare.pop_back();
                        }
                    } else {
                        ++excess;
                        too_deep = true;
                    }
                }
                continue;
            case ']':
                ++i;
                if (dict_nesting == 0 && !in_inline_dict && open_arrays > 0) --open_arrays;
                if (dict_nesting == 0 && !in_inline_dict && excess > 0) {
                    --excess;
                } else if (dict_nesting == 0 && !in_inline_dict && !arrays.empty()) {
                    Operand a;
                    a.kind = Operand::Kind::Array;
                    a.items = std::move(arrays.back());
                    arrays.pop_back();
                    if (arrays.empty() && too_deep)
                        too_deep = false;  // malformed: dropped whole
                    else
                        target().push_back(std::move(a));
                }
                continue;
            case '{':
            case '}': ++i; continue;
            case '/': {
                size_t start = ++i;
                while (i < n && is_regular(static_cast<unsigned char>(d[i]))) ++i;
                if (dict_nesting == 0 && !in_inline_dict) odd_item();
                push(Operand::Kind::Name, d.substr(start, i - start));
                continue;
            }
            default: break;
        }
        size_t start = i;
        while (i < n && is_regular(static_cast<unsigned char>(d[i]))) ++i;
        std::string_view word = d.substr(start, i - start);
        if (dict_nesting > 0) continue;
        char first = word[0];
        if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') {
            push(Operand::Kind::Number, word);
            continue;
        }
        if (in_inline_dict) {
            if (word != "ID") continue;
            in_inline_dict = false;
            if (!skip_inline_image(d, i)) return false;
            operands.clear();
            close_arrays();
            on_op("BI", operands);
            continue;
        }
        odd_item();
        if (word == "true" || word == "false" || word == "null") {
            push(Operand::Kind::Other, word);
            continue;
        }
        if (word == "BI") {
            in_inline_dict = true;
            continue;
        }
        if (kOperands && join_arrays && !arrays.empty()) {
            push(Operand::Kind::Other, word);
            continue;
        }
        // An operator ends any array left open.
        close_arrays();
        on_op(word, operands);
        clear_operands();
    }
    // Operands that no operator follows reach the sink with an empty one.
    if (!operands.empty()) on_op(std::string_view(), operands);
    if (odd_arrays) *odd_arrays = odd;
    return dict_nesting == 0 && !in_inline_dict;
}

}  // namespace

QDepth::Move QDepth::step(std::string_view op) {
    if (op.size() != 1) return Move::none;
    if (op[0] == 'q') {
        ++net;
        return Move::save;
    }
    if (op[0] != 'Q') return Move::none;
    bool closes = open() > 0;
    if (--net < lowest) lowest = net;
    return closes ? Move::restore : Move::underflow;
}

std::optional<QDepth> scan_q_depth(std::string_view d, bool *odd_arrays) {
    QDepth depth;
    bool ok = scan<false>(
        d, [&](std::string_view op, const std::vector<Operand> &) { depth.step(op); }, false,
        odd_arrays);
    if (!ok) return std::nullopt;
    return depth;
}

bool scan_operators(std::string_view d, const OperatorSink &on_op, bool join_arrays) {
    return scan<true>(d, on_op, join_arrays);
}

}  // namespace pagora::content
