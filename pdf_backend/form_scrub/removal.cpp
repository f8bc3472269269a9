#include "form_scrub/walker.h"

#include <algorithm>

namespace pagora::form_scrub {

bool Walker::drop_path(const std::optional<Rect> &box) const {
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
        if (!(right <= r[0] || left >= r[2] || top <= r[1] || bottom >= r[3])) return true;
    }
    return false;
}

bool Walker::drop_image(const Matrix &ctm) const {
    std::pair<double, double> c[] = {apply(ctm, 0, 0), apply(ctm, 0, 1), apply(ctm, 1, 0),
                                     apply(ctm, 1, 1)};
    double left = c[0].first, right = left, bottom = c[0].second, top = bottom;
    for (auto &[x, y] : c) {
        left = std::min(left, x);
        right = std::max(right, x);
        bottom = std::min(bottom, y);
        top = std::max(top, y);
    }
    for (size_t i = 0; i < options_.rects.size(); ++i) {
        if (modes_[i].second != kImageRemove) continue;
        auto &r = options_.rects[i];
        if (r[0] <= left && r[1] <= bottom && r[2] >= right && r[3] >= top) return true;
    }
    return false;
}

}  // namespace pagora::form_scrub
