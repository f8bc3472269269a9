// A fast scanner over decoded content-stream bytes: the q/Q depth of a page,
// and the operators with their operands for walkers that need no parse. It follows
// the content syntax closely enough to never mistake bytes inside strings,
// comments, names or inline-image data for operators.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagora::content {

// How q and Q move the graphics-state stack, one operator at a time: the
// package's one reading of q/Q depth.
struct QDepth {
    long long net = 0;     // q minus Q
    long long lowest = 0;  // lowest running depth (0 or less)

    enum class Move : unsigned char { none, save, restore, underflow };
    // Applies one operator: save for q, restore for a Q that closes an open
    // q, underflow for a Q with none open, none for any other operator.
    Move step(std::string_view op);
    // Levels open now: the q's that no later Q has closed.
    long long open() const { return net - lowest; }
};

// A walker's own state, saved at q and restored at Q as the graphics state
// is; a Q with nothing open leaves it as it is.
template <class State>
class StateStack {
public:
    // Applies `op` to `state`; true when `op` was q or Q.
    bool step(std::string_view op, State &state) {
        switch (depth_.step(op)) {
            case QDepth::Move::save: saved_.push_back(state); return true;
            case QDepth::Move::restore:
                state = std::move(saved_.back());
                saved_.pop_back();
                return true;
            case QDepth::Move::underflow: return true;
            case QDepth::Move::none: break;
        }
        return false;
    }
    const QDepth &depth() const { return depth_; }

private:
    QDepth depth_;
    std::vector<State> saved_;  // one per open level
};

// The q/Q depth of `data`, or nullopt when the bytes are not well-formed
// content (an unterminated string, hex string, dictionary or inline image, a
// stray closing delimiter). `odd_arrays` (when given) is set when an array
// among the operands holds anything but numbers and strings: an operator, a
// name, a dictionary, true, false, null or another array.
std::optional<QDepth> scan_q_depth(std::string_view data, bool *odd_arrays = nullptr);

// Deepest array nesting an operand may have; an operand nested deeper is
// malformed and dropped whole.
inline constexpr size_t kMaxArrayNesting = 64;

// One operand as the scanner reads it; views point into the scanned bytes.
struct Operand {
    enum class Kind : unsigned char { Number, Name, String, HexString, Array, Other };
    Kind kind = Kind::Other;
    std::string_view
        raw;  // a number's text; a name without its slash; a string between its delimiters
    std::vector<Operand> items;  // an array's elements

    Operand() = default;
    Operand(const Operand &) = default;
    Operand(Operand &&) noexcept = default;
    Operand &operator=(const Operand &) = default;
    Operand &operator=(Operand &&) noexcept = default;
    // Frees nested arrays without recursing once per level. Inline: most
    // operands hold no array, and the scanner destroys one per token.
    ~Operand() {
        if (!items.empty()) release_items();
    }

    bool is_string() const { return kind == Kind::String || kind == Kind::HexString; }
    // A number's value; nullopt for anything else.
    std::optional<double> number() const;
    // A string's bytes with its escapes (or hex digits) decoded; a name's
    // text with its #xx escapes decoded; empty for anything else.
    std::string bytes() const;

private:
    void release_items();
};

// Calls `on_op` with every operator and its operands, in order, skipping
// inline-image data (BI ... ID ... EI reaches `on_op` as one "BI" without
// operands); operands that no operator follows come last, with an empty
// operator. Dictionaries among the operands are read as Other; an array
// nested deeper than kMaxArrayNesting is dropped with all it holds. False when
// the bytes are not well-formed content (as for scan_q_depth); the operators
// before the damage have been reported.
//
// An operator inside an array ends the array (its items are lost) and is
// reported; with `join_arrays` it is instead kept in the array as an Other
// item and not reported, as the engine reads such an array.
using OperatorSink = std::function<void(std::string_view op, const std::vector<Operand> &operands)>;
bool scan_operators(std::string_view data, const OperatorSink &on_op, bool join_arrays = false);

}  // namespace pagora::content
