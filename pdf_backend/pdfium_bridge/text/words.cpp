#include "pdfium_bridge/text/lines.h"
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
        // MuPDF makes no word whose box has no area (zero-width marks
        // alone): it drops the text but keeps the box for the next word.
        bool carried = false;
        auto flush = [&] {
            if (word.text.empty()) return;
            if (!(word.bbox.x0 < word.bbox.x1 && word.bbox.y0 < word.bbox.y1)) {
                word.text.clear();
                carried = true;
                return;
            }
            word.block = block_no;
            word.line = line_no++;
            out.push_back(std::move(word));
            word = Word{};
            carried = false;
        };
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            bool space = is_whitespace(e.c);
            if (!space) {
                if (clip && !touches(e.box, *clip)) continue;
                if (media && !touches(e.box, *media)) continue;
            }
            // A zero-width joiner cannot start a word.
            if (e.c == 0x200D && word.text.empty()) continue;
            // MuPDF also ends a word where Hebrew or Arabic letters meet
            // others (presentation forms count as others).
            bool turns =
                !word.text.empty() && hebrew_arabic(e.c) != hebrew_arabic(word.text.back());
            // A word ends at a space, never at a gap: where MuPDF sees a gap
            // wide enough it writes a space (or starts a new line).
            if (space || turns) {
                flush();
                if (space) continue;
            }
            // MuPDF's word box is the union of its character boxes, which
            // are measured from the baseline (the typeset box).
            Rect box = char_box(e);
            if (word.text.empty() && carried) {
                const Rect &k = word.bbox;
                word.bbox = {std::min(k.x0, box.x0), std::min(k.y0, box.y0), std::max(k.x1, box.x1),
                             std::max(k.y1, box.y1)};
            } else if (word.text.empty()) {
                word.bbox = box;
            } else {
                include(word.bbox, box);
            }
            word.text.push_back(e.c);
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
