/*
 * Applies text-state and text-positioning operators to a Text record in stream order; advance is
 * the pen step that the show code uses along the baseline.
 */
#include "form_scrub/text_state.h"

namespace pagora::form_scrub {

void set_text_state(const std::string &op, const Instruction &in, Text &state) {
    // A missing or non-numeric operand counts as 0.
    double value = in.operands.empty() ? 0.0 : as_float(in.operands[0]);
    // Tz is a percentage (Tz 50 gives hscale 0.5); any operator not named here sets rise, so
    // callers pass only Ts besides these four.
    if (op == "Tc")
        state.char_space = value;
    else if (op == "Tw")
        state.word_space = value;
    else if (op == "Tz")
        state.hscale = value / 100.0;
    else if (op == "TL")
        state.leading = value;
    else
        state.rise = value;
}

void move_text(const std::string &op, const Instruction &in, Text &state) {
    auto &o = in.operands;
    if (op == "T*") {
        state.line = concat({1, 0, 0, 1, 0, -state.leading}, state.line);
    } else if (op == "Tm" && o.size() == 6) {
        state.line = {as_float(o[0]), as_float(o[1]), as_float(o[2]),
                      as_float(o[3]), as_float(o[4]), as_float(o[5])};
    } else if ((op == "Td" || op == "TD") && o.size() == 2) {
        double tx = as_float(o[0]), ty = as_float(o[1]);
        // TD also sets leading to -ty: "0 -14 TD" makes leading 14, so a later T* moves down 14.
        if (op == "TD") state.leading = -ty;
        state.line = concat({1, 0, 0, 1, tx, ty}, state.line);
    }
    // Every call, even one with malformed operands, puts the text matrix back at the line start
    // and clears the engine lag.
    state.matrix = state.line;
    state.engine_lag = 0.0;
}

void advance(Text &state, double shift) {
    // The shift is pre-multiplied, so it runs along the text space's own x axis, whatever its
    // rotation.
    state.matrix = concat({1, 0, 0, 1, shift, 0}, state.matrix);
}

}  // namespace pagora::form_scrub
