/*
 * Decides which painted paths and images the walk drops. Each rectangle in options_.rects is
 * tested under its own pair in modes_, line-art mode first and image mode second, and the first
 * rectangle that qualifies decides.
 */
#include "form_scrub/walker.h"

namespace pagora::form_scrub {

bool Walker::drop_path(const std::optional<Rect> &box) const {
    // A path that added no points has no box and is always kept.
    if (!box) return false;
    auto [left, bottom, right, top] = *box;
    for (size_t i = 0; i < options_.rects.size(); ++i) {
        auto &r = options_.rects[i];
        int mode = modes_[i].first;
        if (mode == kLineArtNone) continue;
        if (mode == kLineArtRemoveIfCovered) {
            if (r[0] <= left && r[1] <= bottom && r[2] >= right && r[3] >= top) return true;
            continue;
        }
        // Touching edges are not overlap: a box ending at x=10 beside a rectangle starting at x=10
        // stays.
        if (!(right <= r[0] || left >= r[2] || top <= r[1] || bottom >= r[3])) return true;
    }
    return false;
}

bool Walker::drop_image(const Matrix &ctm) const {
    auto [left, bottom, right, top] = mapped_bounds(ctm, 0, 0, 1, 1);
    for (size_t i = 0; i < options_.rects.size(); ++i) {
        if (modes_[i].second != kImageRemove) continue;
        auto &r = options_.rects[i];
        if (r[0] <= left && r[1] <= bottom && r[2] >= right && r[3] >= top) return true;
    }
    return false;
}

}  // namespace pagora::form_scrub
