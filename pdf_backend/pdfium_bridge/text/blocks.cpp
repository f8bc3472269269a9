#include "pdfium_bridge/text/lines.h"

#include <algorithm>
#include <cmath>

namespace pagora::bridge::text {

bool continues_block(const std::optional<PrevLine> &previous, const Point &origin, double size,
                     const Dir &dir, std::optional<double> block_left,
                     std::optional<double> block_right) {
    if (!previous) return false;
    if (dot(dir, previous->dir) <= 0.999) return false;
    double dx = origin.x - previous->origin.x;
    double dy = origin.y - previous->origin.y;
    double step = size > 0 ? std::fabs(dy * dir[0] - dx * dir[1]) / size : 0.0;
    if (step > 1.5) return false;
    if (!block_left || !block_right) return true;
    double start = origin.x * dir[0] + origin.y * dir[1];
    double previous_start = previous->origin.x * dir[0] + previous->origin.y * dir[1];
    double width = *block_right - *block_left;
    // A table row: back at the block's left edge after a line that began at
    // least halfway across.
    if (std::fabs(start - *block_left) <= 0.5 && width > 0 &&
        previous_start - *block_left >= 0.5 * width)
        return false;
    return true;
}

Span make_span(const Entries &entries, const std::vector<int> &group) {
    Span span;
    span.chars.reserve(group.size());
    span.lead = group.front();
    bool lead_found = false;
    bool color_found = false;
    bool first_box = true;
    for (int i : group) {
        const CharEntry &e = entries.chars[i];
        Rect box = char_box(e);
        span.chars.push_back({i, e.origin, box});
        if (first_box) {
            span.bbox = box;
            first_box = false;
        } else {
            include(span.bbox, box);
        }
        if (!lead_found && !(e.generated && is_whitespace(e.c))) {
            span.lead = i;
            lead_found = true;
        }
        if (!color_found && e.color != 0) {
            span.color = e.color;
            color_found = true;
        }
    }
    span.origin = span.chars.front().origin;
    return span;
}

namespace {

bool generated_space(const CharEntry &e) { return e.generated && is_whitespace(e.c); }

// Cuts a visible line into spans where the run key changes; generated
// spaces before a change open the next span.
std::vector<Span> cut_spans(const Entries &entries, const std::vector<int> &visible) {
    std::vector<Span> spans;
    std::vector<int> run;
    for (int i : visible) {
        if (!run.empty() && entries.chars[run.back()].key != entries.chars[i].key) {
            std::vector<int> trailing;
            size_t cut = run.size();
            while (cut > 0 && generated_space(entries.chars[run[cut - 1]])) --cut;
            trailing.assign(run.begin() + cut, run.end());
            run.resize(cut);
            if (!run.empty()) spans.push_back(make_span(entries, run));
            run = std::move(trailing);
        }
        run.push_back(i);
    }
    if (!run.empty()) spans.push_back(make_span(entries, run));
    return spans;
}

// The characters of a line a record shows: those inside the clip and the
// media box, without the engine's spaces before the first of them or after
// the last. The engine makes up a space for every gap it bridges, also one
// where MuPDF ends the line (a wide gap along the baseline, or the one
// after a space object it left off); MuPDF writes its own spaces only
// between two glyphs of one line, so none ends a line.
class VisibleChars {
public:
    VisibleChars(const Entries &entries, const std::optional<Rect> &clip,
                 const std::optional<Rect> &media)
        : chars_(entries.chars), clip_(clip), media_(media) {}

    void of(const Line &line, std::vector<int> &visible) const {
        visible.clear();
        for (int i : line)
            if (kept(i)) visible.push_back(i);
        size_t first = 0;
        while (first < visible.size() && generated_space(chars_[visible[first]])) ++first;
        visible.erase(visible.begin(), visible.begin() + first);
        while (!visible.empty() && generated_space(chars_[visible.back()])) visible.pop_back();
    }

private:
    bool kept(int i) const {
        const Rect &box = chars_[i].box;
        return (!clip_ || touches(box, *clip_)) && (!media_ || touches(box, *media_));
    }

    const std::vector<CharEntry> &chars_;
    const std::optional<Rect> &clip_, &media_;
};

}  // namespace

std::u32string plain_text(const Entries &entries, const std::vector<Line> &lines,
                          const std::optional<Rect> &clip, const std::optional<Rect> &media) {
    VisibleChars visible_of(entries, clip, media);
    std::u32string out;
    out.reserve(entries.chars.size() + lines.size());
    std::vector<int> visible;
    for (const Line &line : lines) {
        visible_of.of(line, visible);
        if (visible.empty()) continue;
        for (int i : visible) out.push_back(entries.chars[i].c);
        out.push_back(U'\n');
    }
    return out;
}

TextDict build_text_dict(const Entries &entries, const std::vector<Line> &lines,
                         const std::optional<Rect> &clip, const std::optional<Rect> &media,
                         bool sort, bool spans_wanted) {
    const auto &chars = entries.chars;
    VisibleChars visible_of(entries, clip, media);

    TextDict out;
    TextBlock *block = nullptr;
    std::optional<PrevLine> previous;
    std::optional<double> left, right;
    std::vector<int> visible;
    for (const Line &line : lines) {
        visible_of.of(line, visible);
        std::vector<Span> spans;
        Rect bbox;
        if (spans_wanted) {
            spans = cut_spans(entries, visible);
            if (spans.empty()) continue;
            bbox = spans.front().bbox;
            for (size_t s = 1; s < spans.size(); ++s) include(bbox, spans[s].bbox);
        } else {
            // The spans' boxes are their characters' boxes: the same union.
            if (visible.empty()) continue;
            bbox = char_box(chars[visible.front()]);
            for (size_t v = 1; v < visible.size(); ++v) include(bbox, char_box(chars[visible[v]]));
        }
        // A line's text starts at its first glyph that is not white space
        // (tabs and spaces set before it do not move it to the left edge).
        int lead = -1;
        for (int i : visible)
            if (!is_whitespace(chars[i].c)) {
                lead = i;
                break;
            }
        // A line of white space alone (tabs the page sets on a line of
        // their own) is no table row: it stays in the block on the line
        // distance alone and leaves the block's edges as they were.
        bool blank = lead < 0;
        if (blank) lead = visible.front();
        const CharEntry &head = chars[lead];
        Point origin = head.origin;
        const Dir &dir = head.dir;
        double start = origin.x * dir[0] + origin.y * dir[1];
        double end = project(bbox, dir)[1];

        bool continues =
            blank ? continues_block(previous, origin, head.size, dir, std::nullopt, std::nullopt)
                  : continues_block(previous, origin, head.size, dir, left, right);
        if (!continues) {
            TextBlock fresh;
            fresh.number = static_cast<int>(out.blocks.size());
            fresh.bbox = bbox;
            out.blocks.push_back(std::move(fresh));
            block = &out.blocks.back();
            left = start;
            right = end;
        } else {
            include(block->bbox, bbox);
        }
        if (!blank || !continues) {
            left = std::min(*left, start);
            right = std::max(*right, end);
        }
        previous = PrevLine{origin, dir};
        if (spans_wanted)
            block->lines.push_back({bbox, line_direction(entries, line), std::move(spans), {}});
        else
            block->lines.push_back({bbox, {}, {}, visible});
    }

    if (sort) {
        auto by_position = [](const Rect &a, const Rect &b) {
            if (a.y0 != b.y0) return a.y0 < b.y0;
            return a.x0 < b.x0;
        };
        std::stable_sort(
            out.blocks.begin(), out.blocks.end(),
            [&](const TextBlock &a, const TextBlock &b) { return by_position(a.bbox, b.bbox); });
        for (size_t n = 0; n < out.blocks.size(); ++n) {
            out.blocks[n].number = static_cast<int>(n);
            std::stable_sort(
                out.blocks[n].lines.begin(), out.blocks[n].lines.end(),
                [&](const TextLine &a, const TextLine &b) { return by_position(a.bbox, b.bbox); });
        }
    }
    return out;
}

}  // namespace pagora::bridge::text
