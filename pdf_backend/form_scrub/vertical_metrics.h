// Vertical metrics of a composite font in writing mode 1: how far each glyph
// moves the pen down the text space's y axis (w1) and where the glyph's own
// origin sits relative to the pen (the position vector vx, vy). Read from the
// descendant font's /DW2 and /W2, in glyph-space units (thousandths of an em).
#pragma once

#include "support/qpdf_content.h"

#include <optional>
#include <vector>

namespace pagora::form_scrub {

struct VerticalMetric {
    double w1 = -1000.0;  // vertical displacement
    double vx = 0.0;      // position vector: the glyph origin lies at pen - (vx, vy)
    double vy = 880.0;
};

class VerticalWidths {
public:
    VerticalWidths() = default;
    // `dw2` is the descendant font's /DW2, `w2` its /W2; either may be null.
    VerticalWidths(qpdf::Object dw2, qpdf::Object w2);

    // The metrics of `cid`; `w0` is its horizontal width, whose half is the
    // default vx. A CID /W2 does not list takes /DW2.
    VerticalMetric metric(long long cid, double w0) const;
    // /DW2 alone (for codes whose CID is not known).
    VerticalMetric fallback(double w0) const;

private:
    // CIDs first..last: one triple for all of them, or triples from
    // values_[offset] on, one per CID. Entries in array order; where they
    // overlap the first wins.
    struct Run {
        long long first = 0, last = 0;
        bool uniform = true;
        size_t offset = 0;
    };

    double default_vy_ = 880.0;
    double default_w1_ = -1000.0;
    std::vector<Run> runs_;
    std::vector<double> values_;  // w1, vx, vy per triple
};

}  // namespace pagora::form_scrub
