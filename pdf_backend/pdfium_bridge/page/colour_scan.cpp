/*
 * Scans a document's pages with qpdf for colour use and for content the engine cannot rewrite
 * faithfully. Named-colour and DeviceCMYK pages come from colour_probe. regeneration_hazard does
 * two checks: it first looks for two font resources under one base name, then walks the page's
 * parsed content. LostState follows the graphics state through q/Q and judges each painting
 * operator. The walk also checks inline images, shadings, soft masks, overprint and Type 3 fonts.
 */
#include "pdfium_bridge/page/colour_scan.h"

#include "colour_probe/colour_probe.h"
#include "support/page_tree.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pagora::bridge {

namespace {

// Strips leading slashes and a subset tag (six characters and a '+'), so "/ABCDEF+Helvetica" gives
// "Helvetica"; a name of only slashes, or an empty one, gives an empty string.
std::string base_font(qpdf::Object font) {
    std::string name = qpdf::name_of(qpdf::get(font, "/BaseFont"));
    size_t start = name.find_first_not_of('/');
    name = start == std::string::npos ? std::string() : name.substr(start);
    if (name.find('+') == 6) name = name.substr(7);
    return name;
}

// Only a boolean holding true counts; a number or any other type is false.
bool true_flag(qpdf::Object o) { return o.isBool() && o.getBoolValue(); }

// The state the engine does not write back when it regenerates a page:
// character and word spacing of the text it keeps, the miter limit of what
// it strokes, and the rendering intent of all it paints (colour-managed
// output converts with it). What the page's content sets is followed through
// q/Q, so that a value set and used nowhere, or restored before use, is no
// hazard.
class LostState {
public:
    // Whether the instruction draws with state the regeneration would lose.
    bool loses(const qpdf::Instruction &in, qpdf::Object states) {
        // Setters and q/Q only update now_ and answer false; painting operators answer whether the
        // state now in effect differs from what the regeneration writes back.
        const std::string &op = in.op;
        if (op == "q") {
            saved_.push_back(now_);
        } else if (op == "Q") {
            // An unbalanced Q with nothing saved leaves the state as it is.
            if (!saved_.empty()) {
                now_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "Tc" || op == "Tw" || op == "M" || op == "j" || op == "Tr") {
            // A missing or non-numeric operand leaves the state unchanged; Tr lands in set's final
            // branch as the text rendering mode.
            if (auto v = operand(in, 0)) set(op, *v);
        } else if (op == "ri" && !in.operands.empty()) {
            intend(qpdf::name_of(in.operands[0]));
        } else if (op == "gs" && !in.operands.empty()) {
            // Only the /ML, /LJ and /RI entries the named ExtGState actually holds change the
            // state; an empty /RI name is ignored by intend.
            qpdf::Object gs = qpdf::get(states, qpdf::name_of(in.operands[0]));
            if (auto v = qpdf::number_of(qpdf::get(gs, "/ML"))) now_.miter = *v;
            if (auto v = qpdf::number_of(qpdf::get(gs, "/LJ"))) now_.join = *v;
            intend(qpdf::name_of(qpdf::get(gs, "/RI")));
        } else if (op == "\"") {
            if (auto v = operand(in, 0)) now_.word = *v;
            if (auto v = operand(in, 1)) now_.chars = *v;
            return shows(in, 2) || other_intent();
        } else if (op == "Tj" || op == "'" || op == "TJ") {
            return shows(in, 0) || other_intent();
        } else if (op == "S" || op == "s" || op == "B" || op == "B*" || op == "b" || op == "b*") {
            return mitered() || other_intent();
        } else if (op == "f" || op == "F" || op == "f*") {
            return other_intent();
        } else if (op == "Do") {
            // A form draws under the page's state; its text and strokes alike.
            return now_.chars != 0 || now_.word != 0 || mitered() || other_intent();
        }
        return false;
    }

private:
    struct State {
        // These are the PDF initial graphics state values, so a content stream that only restates
        // them is never flagged.
        double chars = 0, word = 0, miter = 10, join = 0, mode = 0;
        std::string intent = "/RelativeColorimetric";
    };

    static std::optional<double> operand(const qpdf::Instruction &in, size_t i) {
        return i < in.operands.size() ? qpdf::number_of(in.operands[i]) : std::nullopt;
    }
    void set(const std::string &op, double v) {
        if (op == "Tc") now_.chars = v;
        else if (op == "Tw") now_.word = v;
        else if (op == "M") now_.miter = v;
        else if (op == "j") now_.join = v;
        else now_.mode = v;
    }
    // Join 0 is the miter join: `5 M` under join 0 is a hazard, while `1 j` (round) is none
    // whatever the limit.
    bool mitered() const { return now_.join == 0 && now_.miter != 10; }
    void intend(const std::string &name) {
        if (!name.empty()) now_.intent = name;
    }
    bool other_intent() const { return now_.intent != "/RelativeColorimetric"; }
    // Word spacing moves only what follows a single-byte space.
    static bool has_space(qpdf::Object o) {
        if (o.isString()) return o.getStringValue().find(' ') != std::string::npos;
        for (qpdf::Object item : qpdf::items(o))
            if (item.isString() && item.getStringValue().find(' ') != std::string::npos)
                return true;
        return false;
    }
    // Modes 1, 2, 5 and 6 are the rendering modes that stroke glyph outlines; the cast truncates,
    // so a mode of 2.7 is read as 2.
    bool shows(const qpdf::Instruction &in, size_t text) const {
        if (text >= in.operands.size()) return false;
        if (now_.chars != 0 || (now_.word != 0 && has_space(in.operands[text]))) return true;
        // Stroked glyphs keep their joins only with the miter limit.
        int mode = static_cast<int>(now_.mode);
        return (mode == 1 || mode == 2 || mode == 5 || mode == 6) && mitered();
    }

    State now_;
    std::vector<State> saved_;
};

}  // namespace

// Answers true at the first hazard found; font duplicates are checked before any content is
// parsed.
bool regeneration_hazard(qpdf::Document &doc, qpdf::Object page) {
    qpdf::Object resources = qpdf::inherited_resources(page);
    qpdf::Object fonts = qpdf::get(resources, "/Font");
    if (fonts.isDictionary()) {
        // Two font dictionaries under one base name become one font.
        std::map<std::string, std::set<std::pair<int, int>>> by_name;
        for (auto &key : fonts.getKeys()) {
            qpdf::Object font = fonts.getKey(key);
            std::string name = base_font(font);
            if (name.empty()) continue;
            // A direct font gets {-1, number of names entered so far}; that number grows once its
            // name is entered, so a second direct font under the same name gets another id and is
            // flagged. One indirect object listed under two keys gives one id, which is no hazard.
            auto id = font.isIndirect() ? qpdf::identity(font)
                                        : std::pair<int, int>{-1, int(by_name.size())};
            auto &ids = by_name[name];
            ids.insert(id);
            if (ids.size() > 1) return true;
        }
    }
    auto instructions = qpdf::parse_contents(doc.pdf(), qpdf::get(page, "/Contents"));
    // Content that does not parse is no hazard.
    if (!instructions) return false;
    qpdf::Object states = qpdf::get(resources, "/ExtGState");
    LostState lost;
    for (const qpdf::Instruction &in : *instructions) {
        // loses runs first on every instruction so that q/Q and setters are tracked even where a
        // later check returns.
        if (lost.loses(in, states)) return true;
        if (in.inline_image || in.op == "BI" || in.op == "sh") return true;
        if (in.op == "gs" && !in.operands.empty()) {
            qpdf::Object gs = qpdf::get(states, qpdf::name_of(in.operands[0]));
            if (!gs.isDictionary()) continue;
            qpdf::Object mask = gs.getKey("/SMask");
            // An absent /SMask or /None passes; any other value, such as a mask dictionary, is a
            // hazard.
            if (!mask.isNull() && !(mask.isName() && mask.getName() == "/None")) return true;
            // Either stroking (/OP) or non-stroking (/op) overprint set to true is enough.
            if (true_flag(gs.getKey("/OP")) || true_flag(gs.getKey("/op"))) return true;
        }
        if (in.op == "Tf" && !in.operands.empty()) {
            qpdf::Object font = qpdf::get(fonts, qpdf::name_of(in.operands[0]));
            if (qpdf::name_of(qpdf::get(font, "/Subtype")) == "/Type3") return true;
        }
    }
    return false;
}

// Page indices are zero-based. Only the hazard pass is wrapped in a catch; the two probe passes
// run without one.
ColourPages scan_colour_pages(qpdf::Document &doc) {
    ColourPages out;
    auto pages = doc.pages();
    for (size_t i = 0; i < pages.size(); ++i)
        if (colour_probe::paints_named_colours(pages[i]))
            out.named.insert(static_cast<long long>(i));
    for (size_t i = 0; i < pages.size(); ++i)
        if (colour_probe::paints_device_cmyk(pages[i])) out.cmyk.insert(static_cast<long long>(i));
    for (size_t i = 0; i < pages.size(); ++i) {
        bool hazard = false;
        try {
            hazard = regeneration_hazard(doc, pages[i]);
        } catch (const std::exception &) {
            hazard = false;  // unreadable content: the page answers no
        }
        if (hazard) out.hazard.insert(static_cast<long long>(i));
    }
    return out;
}

}  // namespace pagora::bridge
