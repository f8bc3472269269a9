#include "pdfium_bridge/text/spaces.h"

#include "pdfium_bridge/fonts/glyph_names.h"

#include <cmath>
#include <optional>

namespace pagora::bridge::text {

Flow flow_beyond_ascii(char32_t c) {
    if (right_to_left_letter(c)) return Flow::right;
    if (c < 0xC0 || (c >= 0x300 && c < 0x370) || (c >= 0x2000 && c < 0x2C00) || c == 0xFFFD ||
        is_whitespace(c))
        return Flow::neutral;
    return Flow::left;
}

namespace {

// The characters MuPDF writes a space after: up to Armenian, the general
// punctuation, super- and subscripts and currency signs, and those of the
// Hebrew to Thaana blocks not written right to left. Not after ideographs,
// kana, symbols and arrows, ligatures, letters of later blocks or U+FFFD.
bool spaced_after(char32_t c) {
    if (c < 0x590) return true;
    if (c < 0x7C0) return !glyphs::right_to_left(c);
    return c >= 0x2000 && c <= 0x20CF;
}

// Between glyphs of a right-to-left script, drawn in either direction:
// MuPDF writes a space where the second begins 0.15 to 0.8 of its em past
// the first's advance, or ends that far before the first begins (a run
// drawn from right to left); none where the script turns (a right-to-left
// letter beside another letter or a digit), however far apart they lie.
std::optional<bool> right_to_left_space(const CharEntry &a, const CharEntry &b, Flow fa, Flow fb) {
    if (a.extent < 0 || b.size <= 0 || dot(a.dir, b.dir) <= 0.999) return std::nullopt;
    Dir n = normal(a.dir);
    double dx = b.origin.x - a.origin.x, dy = b.origin.y - a.origin.y;
    if (std::fabs(dx * n[0] + dy * n[1]) > 0.5 * b.size) return std::nullopt;
    if (fa == Flow::left || fb == Flow::left) return false;
    if (is_whitespace(a.c) || is_whitespace(b.c)) return false;
    double step = dx * a.dir[0] + dy * a.dir[1];
    double ahead = step - a.extent;
    if (ahead >= -0.8 * b.size && ahead < 0.8 * b.size) return ahead > 0.15 * b.size;
    if (b.extent < 0) return std::nullopt;
    double behind = -step - b.extent;
    if (behind > -0.15 * b.size && behind < 0.8 * b.size) return behind >= 0.15 * b.size;
    return std::nullopt;
}

// Whether MuPDF writes a space of its own between two drawn glyphs: the
// second follows the first on its baseline, more than 0.15 of its own em
// past the first's advance but less than the 0.8 em that starts a new line,
// and neither is white space; only after a character of the scripts below
// and never before one written right to left.
// nullopt where MuPDF's rule does not speak (another direction or
// baseline, or a gap that starts a new line).
std::optional<bool> mupdf_space(const CharEntry &a, const CharEntry &b) {
    const Flow fa = flow_of(a.c), fb = flow_of(b.c);
    if (fa == Flow::right || fb == Flow::right) return right_to_left_space(a, b, fa, fb);
    if (!spaced_after(a.c) || right_to_left_letter(b.c)) return false;
    if (a.extent < 0 || b.size <= 0 || dot(a.dir, b.dir) <= 0.999) return std::nullopt;
    Dir n = normal(a.dir);
    double dx = b.origin.x - a.origin.x, dy = b.origin.y - a.origin.y;
    if (std::fabs(dx * n[0] + dy * n[1]) > 0.5 * b.size) return std::nullopt;
    double gap = dx * a.dir[0] + dy * a.dir[1] - a.extent;
    if (gap >= 0.8 * b.size) return std::nullopt;
    if (is_whitespace(a.c) || is_whitespace(b.c)) return false;
    return gap > 0.15 * b.size;
}

// What MuPDF reports in place of a page's entries, as references into them:
// most pages need no change, and where one does the entries are copied
// once, into a vector of the size they take.
struct Placed {
    uint32_t from;  // the entry, or the glyph a space is made from
    // -1: the entry itself; 0: a space made at the glyph's advance; k > 0:
    // the k-th copy of a space glyph put back after it.
    int32_t made;
};

// The engine keeps one space of a run of space glyphs: where the next
// glyph lies a whole number of space advances further on, the spaces in
// between are put back (MuPDF reports every one).
void restore_spaces(const std::vector<CharEntry> &chars, std::vector<Placed> &out, size_t last,
                    const CharEntry &next) {
    if (last + 1 != out.size()) return;  // something lies between
    const CharEntry &a = chars[out[last].from];
    if (a.c != U' ' || a.generated || !(a.extent > 0) || dot(a.dir, next.dir) <= 0.999) return;
    Dir n = normal(a.dir);
    double dx = next.origin.x - a.origin.x, dy = next.origin.y - a.origin.y;
    if (std::fabs(dx * n[0] + dy * n[1]) > 0.01 * a.size) return;
    double gap = dx * a.dir[0] + dy * a.dir[1] - a.extent;
    double count = std::round(gap / a.extent);
    if (count < 1 || count > 200 || std::fabs(gap - count * a.extent) > 0.001 * a.size) return;
    for (int k = 1; k <= static_cast<int>(count); ++k) out.push_back({out[last].from, k});
}

// The k-th space put back after space glyph `a`.
CharEntry restored_space(const CharEntry &a, int k) {
    CharEntry sp = a;
    double sx = a.dir[0] * a.extent * k, sy = a.dir[1] * a.extent * k;
    sp.origin = {a.origin.x + sx, a.origin.y + sy};
    sp.box = {a.box.x0 + sx, a.box.y0 + sy, a.box.x1 + sx, a.box.y1 + sy};
    // Page space to PDF space: y turns over.
    sp.raw = {a.raw[0] + sx, a.raw[1] - sy, a.raw[2] + sx, a.raw[3] - sy};
    return sp;
}

// The space MuPDF writes at the advance of glyph `a`.
CharEntry made_space(const CharEntry &a, const Frame &frame) {
    CharEntry sp;
    sp.index = a.index;
    sp.c = U' ';
    sp.key = a.key;
    sp.size = a.size;
    sp.dir = a.dir;
    sp.up = a.up;
    sp.color = a.color;
    sp.asc = a.asc;
    sp.desc = a.desc;
    sp.box_asc = a.box_asc;
    sp.box_desc = a.box_desc;
    sp.generated = sp.synthesised = true;
    sp.origin = {a.origin.x + a.dir[0] * a.extent, a.origin.y + a.dir[1] * a.extent};
    sp.box = {sp.origin.x, sp.origin.y, sp.origin.x, sp.origin.y};
    sp.raw = {sp.origin.x + frame[0], frame[1] - sp.origin.y, sp.origin.x + frame[0],
              frame[1] - sp.origin.y};
    return sp;
}

}  // namespace

void place_spaces(std::vector<CharEntry> &chars, const Frame &frame) {
    // The engine makes up spaces by rules of its own; between two drawn
    // glyphs on one line MuPDF's rule decides instead: one space where it
    // writes one (the engine's, or a new one at the first glyph's advance),
    // none where it writes none.
    std::vector<Placed> out;
    out.reserve(chars.size() + chars.size() / 8);
    std::optional<size_t> last_drawn;
    for (size_t i = 0; i < chars.size(); ++i) {
        const CharEntry &e = chars[i];
        if (e.synthesised && is_whitespace(e.c)) {
            out.push_back({uint32_t(i), -1});
            continue;
        }
        if (last_drawn && !e.synthesised) {
            restore_spaces(chars, out, *last_drawn, e);
            const size_t first = *last_drawn + 1;
            const size_t made = out.size() - first;
            std::optional<bool> space = mupdf_space(chars[out[*last_drawn].from], e);
            if (space && *space) {
                if (made == 0)
                    out.push_back({out[*last_drawn].from, 0});
                else if (made > 1)
                    out.resize(first + 1);
            } else if (space && made) {
                out.resize(first);
            }
        }
        out.push_back({uint32_t(i), -1});
        if (!e.synthesised) last_drawn = out.size() - 1;
    }
    bool same = out.size() == chars.size();
    for (size_t k = 0; same && k < out.size(); ++k) same = out[k].made < 0 && out[k].from == k;
    if (same) return;
    auto entry = [&](const Placed &p) {
        const CharEntry &e = chars[p.from];
        if (p.made < 0) return e;
        return p.made == 0 ? made_space(e, frame) : restored_space(e, p.made);
    };
    // In place where every entry comes from at or after its new place (only
    // entries dropped: filled from the front), or every one from at or
    // before it and a made space from before it (only spaces added, where
    // the entries have room: filled from the back). Either way an entry is
    // read before its place is written over; otherwise a second vector.
    bool ahead = out.size() <= chars.size(), behind = out.size() <= chars.capacity();
    for (size_t k = 0; (ahead || behind) && k < out.size(); ++k) {
        ahead = ahead && out[k].from >= k;
        behind = behind && (out[k].made < 0 ? out[k].from <= k : out[k].from < k);
    }
    if (ahead) {
        for (size_t k = 0; k < out.size(); ++k)
            if (out[k].made >= 0 || out[k].from != k) chars[k] = entry(out[k]);
        chars.resize(out.size());
        return;
    }
    if (behind) {
        chars.resize(out.size());
        for (size_t k = out.size(); k-- > 0;)
            if (out[k].made >= 0 || out[k].from != k) chars[k] = entry(out[k]);
        return;
    }
    std::vector<CharEntry> placed;
    placed.reserve(out.size());
    for (const Placed &p : out) placed.push_back(entry(p));
    chars = std::move(placed);
}

}  // namespace pagora::bridge::text
