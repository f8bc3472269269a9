#include "form_scrub/vertical_metrics.h"

#include "support/font_widths.h"

#include <cmath>

namespace pagora::form_scrub {

namespace {

std::optional<double> finite(qpdf::Object o) {
    auto v = qpdf::number_of(o);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<long long> cid_of(qpdf::Object o) {
    auto v = finite(o);
    if (!v || *v < 0 || *v > double(qpdf::CidWidths::kMaxCid)) return std::nullopt;
    return static_cast<long long>(*v);
}

}  // namespace

VerticalWidths::VerticalWidths(qpdf::Object dw2, qpdf::Object w2) {
    auto pair = qpdf::items(dw2);
    if (pair.size() == 2) {
        auto vy = finite(pair[0]), w1 = finite(pair[1]);
        if (vy && w1) {
            default_vy_ = *vy;
            default_w1_ = *w1;
        }
    }
    // "c [w1 vx vy w1 vx vy ...]" or "c1 c2 w1 vx vy"; a malformed entry is
    // skipped and the reading goes on, a trailing one cut short ends it.
    auto list = qpdf::items(w2);
    size_t i = 0;
    while (i + 1 < list.size()) {
        auto first = cid_of(list[i]);
        if (list[i + 1].isArray()) {
            auto elements = list[i + 1].getArrayAsVector();
            i += 2;
            if (!first) continue;
            Run run;
            run.first = *first;
            run.uniform = false;
            run.offset = values_.size();
            size_t triples = 0;
            for (size_t k = 0; k + 2 < elements.size(); k += 3) {
                auto a = finite(elements[k]), b = finite(elements[k + 1]),
                     c = finite(elements[k + 2]);
                if (!a || !b || !c || *first + (long long)triples > qpdf::CidWidths::kMaxCid) break;
                values_.insert(values_.end(), {*a, *b, *c});
                ++triples;
            }
            if (triples == 0) continue;
            run.last = *first + (long long)triples - 1;
            runs_.push_back(run);
            continue;
        }
        if (i + 4 >= list.size()) break;
        auto last = cid_of(list[i + 1]);
        auto a = finite(list[i + 2]), b = finite(list[i + 3]), c = finite(list[i + 4]);
        i += 5;
        if (!first || !last || *last < *first || !a || !b || !c) continue;
        Run run;
        run.first = *first;
        run.last = *last;
        run.offset = values_.size();
        values_.insert(values_.end(), {*a, *b, *c});
        runs_.push_back(run);
    }
}

VerticalMetric VerticalWidths::fallback(double w0) const {
    return {default_w1_, w0 / 2.0, default_vy_};
}

VerticalMetric VerticalWidths::metric(long long cid, double w0) const {
    // /W2 lists only the glyphs that differ from /DW2, so a scan in array
    // order is short.
    for (auto &run : runs_) {
        if (cid < run.first || cid > run.last) continue;
        size_t at = run.offset + (run.uniform ? 0 : size_t(cid - run.first) * 3);
        return {values_[at], values_[at + 1], values_[at + 2]};
    }
    return fallback(w0);
}

}  // namespace pagora::form_scrub
