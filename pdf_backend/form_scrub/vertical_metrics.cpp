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
    // skipped and the reading goes on, a trailing one cut short ends it. A
    // list ends at its first triple that is not three finite numbers.
    auto finite_value = [](const std::optional<double> &v) { return v && std::isfinite(*v); };
    qpdf::walk_cid_entries(
        w2, 3,
        [&](long long first, const std::vector<std::optional<double>> &elements) {
            Run run;
            run.first = first;
            run.uniform = false;
            run.offset = values_.size();
            size_t triples = 0;
            for (size_t k = 0; k + 2 < elements.size(); k += 3) {
                if (!finite_value(elements[k]) || !finite_value(elements[k + 1]) ||
                    !finite_value(elements[k + 2]) ||
                    first + (long long)triples > qpdf::CidWidths::kMaxCid)
                    break;
                values_.insert(values_.end(), {*elements[k], *elements[k + 1], *elements[k + 2]});
                ++triples;
            }
            if (triples == 0) return;
            run.last = first + (long long)triples - 1;
            runs_.push_back(run);
        },
        [&](long long first, long long last, const std::vector<double> &values) {
            for (double v : values)
                if (!std::isfinite(v)) return;
            Run run;
            run.first = first;
            run.last = last;
            run.offset = values_.size();
            values_.insert(values_.end(), values.begin(), values.end());
            runs_.push_back(run);
        });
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
