#include "pdfium_bridge/text/lines.h"
#include "pdfium_bridge/fonts/glyph_names.h"
#include "pdfium_bridge/text/spaces.h"

#include <algorithm>

namespace pagora::bridge::text {

namespace {

bool hebrew_arabic(char32_t c) { return c >= 0x590 && c <= 0x900; }

}  // namespace

std::vector<Word> build_words(const Entries &entries, const std::vector<Line> &lines,
                              const std::optional<Rect> &clip, const std::optional<Rect> &media,
                              bool sort) {
    std::vector<Word> out;
    int block_no = 0;
    for (const Line &line : lines) {
        int line_no = 0;
        Word word;
        bool has_extent = false;
        double wlead = 0, wtrail = 0;
        auto flush = [&] {
            if (word.text.empty()) return;
            word.block = block_no;
            word.line = line_no++;
            out.push_back(std::move(word));
            word = Word{};
            has_extent = false;
        };
        // A line holding right-to-left letters reads in reading order,
        // not along the baseline: neighbours may lie apart there, and
        // MuPDF, which never splits a word at a gap, keeps them together.
        // Glyphs without Unicode that the engine read as such letters count.
        bool gaps = std::none_of(line.begin(), line.end(), [&](int i) {
            const CharEntry &e = entries.chars[i];
            // Both scripts lie above U+0590: most lines never look further.
            return (e.c >= 0x590 && flow_of(e.c) == Flow::right) ||
                   (!e.synthesised && e.code >= 0x590 && glyphs::right_to_left(e.code));
        });
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            bool space = is_whitespace(e.c);
            if (!space) {
                if (clip && !touches(e.box, *clip)) continue;
                if (media && !touches(e.box, *media)) continue;
            }
            auto [lead, trail] = project(e.box, e.dir);
            double gap = 0.0;
            if (has_extent) gap = std::max(wlead - trail, lead - wtrail);
            // MuPDF also ends a word where Hebrew or Arabic letters meet
            // others (presentation forms count as others).
            bool turns =
                !word.text.empty() && hebrew_arabic(e.c) != hebrew_arabic(word.text.back());
            if (space || turns || (gaps && !word.text.empty() && gap > 0.5 * e.size)) {
                flush();
                if (space) continue;
            }
            // MuPDF's word box is the union of its character boxes, which
            // are measured from the baseline (the typeset box).
            Rect box = char_box(e);
            if (word.text.empty()) {
                word.bbox = box;
            } else {
                include(word.bbox, box);
            }
            word.text.push_back(e.c);
            if (!has_extent) {
                wlead = lead;
                wtrail = trail;
                has_extent = true;
            } else {
                wlead = std::min(lead, wlead);
                wtrail = std::max(trail, wtrail);
            }
        }
        flush();
        ++block_no;
    }
    if (sort) {
        std::stable_sort(out.begin(), out.end(), [](const Word &a, const Word &b) {
            if (a.bbox.y0 != b.bbox.y0) return a.bbox.y0 < b.bbox.y0;
            return a.bbox.x0 < b.bbox.x0;
        });
    }
    return out;
}

}  // namespace pagora::bridge::text
