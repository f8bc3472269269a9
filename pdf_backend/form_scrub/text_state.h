// Text state: the font, size, spacing, scaling, leading, rise and the text and
// line matrices, as the text-state and positioning operators move them.
#pragma once

#include "form_scrub/fonts.h"
#include "form_scrub/geometry.h"

#include <memory>
#include <string>

namespace pagora::form_scrub {

struct Text {
    std::shared_ptr<const Font> font;
    double size = 0.0;
    double hscale = 1.0;
    double char_space = 0.0;
    double word_space = 0.0;
    double rise = 0.0;
    double leading = 0.0;
    Matrix matrix = kIdentity;
    Matrix line = kIdentity;
    bool in_form = false;
    // How far (text space, along the baseline) the engine's pen lags behind
    // this one: it cuts the widths MuPDF rounds. Nothing but the glyphs
    // drawn since the text matrix was last set moves it.
    double engine_lag = 0.0;

    bool operator==(const Text &) const = default;
};

void set_text_state(const std::string &op, const Instruction &instruction, Text &state);
void move_text(const std::string &op, const Instruction &instruction, Text &state);
void advance(Text &state, double shift);

}  // namespace pagora::form_scrub
