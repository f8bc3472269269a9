#include "form_scrub/walker.h"

#include <algorithm>
#include <cmath>

namespace pagora::form_scrub {

double same_place(double x, double y) {
    return std::max(0.01, 1e-5 * std::max(std::fabs(x), std::fabs(y)));
}

bool same_glyph(const GlyphPoint &p, double x, double y) {
    double near = std::max(same_place(x, y), p.reach);
    return std::fabs(p.x - x) <= near && std::fabs(p.y - y) <= near &&
           std::hypot(p.x - x, p.y - y) <= near;
}

const KeepRun *Walker::own_run(const Text &state, const Matrix &render) const {
    if (state.in_form || options_.keep_runs.empty() || !state.font) return nullptr;
    const std::string &base = state.font->basefont;
    if (base.empty()) return nullptr;
    double x = render[4], y = render[5];
    for (auto &run : options_.keep_runs) {
        if (run.basefont != base) continue;
        if (std::fabs(state.size - run.size) > 0.05) continue;
        if (std::fabs(x - run.x) <= 0.5 && std::fabs(y - run.y) <= 0.5) return &run;
    }
    return nullptr;
}

namespace {

struct ShowItem {
    bool glyph;
    std::string raw;
    double advance;
    bool keep;
};

// `scale` turns a displacement into thousandths of the text unit a "TJ"
// number counts in.
Instruction rebuild(const std::vector<ShowItem> &items, double scale) {
    bool usable = scale != 0.0 && std::isfinite(scale);
    std::vector<Object> elements;
    std::string buffer;
    double pending = 0.0;
    auto flush = [&] {
        if (pending != 0.0 && usable) elements.push_back(number(-pending * 1000.0 / scale));
        pending = 0.0;
    };
    for (auto &item : items) {
        if (item.glyph && item.keep) {
            flush();
            buffer += item.raw;
        } else {
            if (!buffer.empty()) {
                elements.push_back(Object::newString(buffer));
                buffer.clear();
            }
            pending += item.advance;
        }
    }
    if (!buffer.empty()) elements.push_back(Object::newString(buffer));
    flush();
    return Instruction("TJ", {Object::newArray(elements)});
}

}  // namespace

std::optional<Instructions> Walker::show(const Instruction &in, Text &state, const Matrix &ctm) {
    const std::string &op = in.op;
    auto &operands = in.operands;
    Instructions prefix;
    std::vector<Object> payload;
    if (op == "\"" && operands.size() == 3) {
        double word = as_float(operands[0]), chr = as_float(operands[1]);
        state.word_space = word;
        state.char_space = chr;
        state.line = concat({1, 0, 0, 1, 0, -state.leading}, state.line);
        state.matrix = state.line;
        state.engine_lag = 0.0;
        prefix.emplace_back("Tw", std::vector<Object>{number(word)});
        prefix.emplace_back("Tc", std::vector<Object>{number(chr)});
        prefix.emplace_back("T*");
        payload = {operands[2]};
    } else if (op == "'" && !operands.empty()) {
        state.line = concat({1, 0, 0, 1, 0, -state.leading}, state.line);
        state.matrix = state.line;
        state.engine_lag = 0.0;
        prefix.emplace_back("T*");
        payload = {operands[0]};
    } else if (op == "TJ" && !operands.empty()) {
        // An operand that is no array lays out nothing.
        payload = qpdf::items(operands[0]);
    } else if (!operands.empty()) {
        payload = {operands[0]};
    } else {
        return std::nullopt;
    }

    std::vector<ShowItem> items;
    size_t dropped = 0, glyphs = 0;
    double extent = 0.0;
    const KeepRun *own = nullptr;
    bool own_tested = false;
    Matrix render = kIdentity;
    const Font *font = state.font.get();
    // In a vertical font displacements run down the text space's y axis and
    // carry no horizontal scaling.
    bool vertical = font && font->vertical;
    double unit = vertical ? state.size : state.size * state.hscale;
    // Where MuPDF's pen runs ahead of the engine's (em): a font it reads by
    // GB CIDs advances by the CID's width, the engine by the bytes'.
    double drift = 0.0;
    // What the glyphs this operator drops add to the engine's lag, were it
    // left as it stands, beyond what they add rebuilt.
    double unrebuilt_lag = 0.0;
    WalkReport *report = options_.report;
    auto move = [&](double shift) {
        if (vertical)
            state.matrix = concat({1, 0, 0, 1, 0, shift}, state.matrix);
        else
            advance(state, shift);
    };
    for (auto &element : payload) {
        if (auto n = qpdf::number_of(element)) {
            double shift = -*n / 1000.0 * unit;
            move(shift);
            items.push_back({false, {}, shift, true});
            continue;
        }
        if (!element.isString()) continue;  // nothing a viewer would draw
        std::string data = element.getStringValue();
        size_t index = 0;
        while (index < data.size()) {
            long long code = 0;
            size_t step = 1;
            if (font)
                step = font->next_code(data, index, code);
            else
                code = uint8_t(data[index]);
            if (step == 0) break;
            std::string raw = data.substr(index, step);
            index += step;
            // MuPDF places and measures the glyph by its rounding of the
            // width; a rebuilt "TJ" moves by the width as written, as the
            // format means it, in place of a glyph it drops.
            Font::Advance widths{kFallbackWidth, kFallbackWidth, kFallbackWidth};
            if (font) widths = font->advance(code);
            double written = widths.written;
            double width = vertical ? written : widths.mupdf;
            double ascent = font ? font->ascent : kFallbackAscent;
            double descent = font ? font->descent : kFallbackDescent;
            // MuPDF's rule measures a glyph by MuPDF's extent of the font.
            if (font && options_.glyph_core) {
                ascent = font->band_ascent;
                descent = font->band_descent;
            }
            bool space = step == 1 && code == 32;
            double spacing = state.char_space + (space ? state.word_space : 0.0);
            double adv = (width / 1000.0 * state.size + spacing) * state.hscale;
            double written_adv = (written / 1000.0 * state.size + spacing) * state.hscale;
            Matrix text_to_page = concat(state.matrix, ctm);
            render =
                concat({state.size * state.hscale, 0, 0, state.size, 0, state.rise}, text_to_page);
            // The glyph box: from the pen in horizontal writing; in vertical
            // writing the glyph's origin lies at the pen less its position
            // vector.
            Matrix box = render;
            if (drift != 0.0) box = concat({1, 0, 0, 1, drift, 0}, render);
            if (vertical) {
                auto metric = font->vertical_metric(code, width);
                adv = written_adv = metric.w1 / 1000.0 * state.size + spacing;
                box = concat({1, 0, 0, 1, -metric.vx / 1000.0, -metric.vy / 1000.0}, render);
            }
            if (!own_tested && items.empty()) {
                own = own_run(state, render);
                own_tested = true;
            }
            auto *glyph_hits = options_.glyph_core ? hits_core : hits;
            double measured =
                options_.glyph_core && font && font->gbk ? font->measured_width(code) : width;
            drift += (measured - width) / 1000.0;
            bool ruled = glyph_hits(box, measured / 1000.0, ascent / 1000.0, descent / 1000.0,
                                    options_.rects) ||
                         // MuPDF's text extraction reports a vertical glyph as the em
                         // square hanging below its origin, so a rectangle drawn over
                         // that reading takes the glyph too.
                         (vertical && glyph_hits(box, 1.0, 0.0, -1.0, options_.rects));
            // Where the engine reads this glyph, and how far off a reading
            // may still be it.
            auto [ex, ey] = apply(text_to_page, vertical ? 0.0 : state.engine_lag, state.rise);
            // A quarter of the advance, or of the em where spacing widens it.
            double along = vertical ? std::hypot(text_to_page[2], text_to_page[3])
                                    : std::hypot(text_to_page[0], text_to_page[1]);
            double em =
                vertical ? std::hypot(render[2], render[3]) : std::hypot(render[0], render[1]);
            double reach = 0.25 * std::min(std::fabs(adv) * along, em);
            if (!std::isfinite(reach)) reach = 0.0;
            // The aggressive pass and the targets empty forms only: page-level
            // text outside the rectangles is never their business.
            bool aggressive = options_.aggressive && state.in_form;
            bool hit = ruled || aggressive || (state.in_form && targeted(ex, ey, reach));
            if (report && aggressive && !ruled) ++report->dropped_beyond;
            if (report && !hit) report->kept.push_back({ex, ey, reach});
            // The engine's pen runs by its cut of a kept glyph's width and
            // by the written width a rebuilt "TJ" puts for a dropped one.
            if (font && !vertical) {
                double unit = state.size * state.hscale / 1000.0;
                double engine = widths.engine;
                if (hit) {
                    state.engine_lag += (written - width) * unit;
                    unrebuilt_lag += (engine - written) * unit;
                } else {
                    state.engine_lag += (engine - width) * unit;
                }
            }
            items.push_back({true, std::move(raw), written_adv, !hit});
            ++glyphs;
            extent += written_adv;
            if (hit) ++dropped;
            move(adv);
        }
    }
    if (dropped == 0) return std::nullopt;
    // Left as it stands, the operator draws its dropped glyphs after all.
    auto unchanged = [&] {
        state.engine_lag += unrebuilt_lag;
        return std::nullopt;
    };
    if (own) {
        double scale = 1.0;
        if (unit != 0.0)
            scale =
                (vertical ? std::hypot(render[2], render[3]) : std::hypot(render[0], render[1])) /
                unit;
        double width = extent * scale;
        if ((long long)glyphs == own->count &&
            std::fabs(width - own->width) <= std::max(1.0, 0.02 * own->width))
            return unchanged();
    }
    Instruction rebuilt = rebuild(items, unit);
    if (rebuilt.operands[0].getArrayNItems() > 0) prefix.push_back(std::move(rebuilt));
    return prefix;
}

}  // namespace pagora::form_scrub
