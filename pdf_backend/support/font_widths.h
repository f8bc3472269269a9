// Glyph widths as a font dictionary gives them: a composite font's /W array
// and a simple font's /Widths from /FirstChar, and the descriptor that holds
// the rest of a font's metrics. One reading for the package, so the rewrite
// and text extraction measure a glyph alike.
#pragma once

#include "support/qpdf_content.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pagora::qpdf {

// The walk of a /W-style array whose entries give each CID `per_cid`
// numbers: "c [n1 n2 ... n1 n2 ...]" (CIDs c, c+1, ...) and
// "c1 c2 n1 n2 ..." (every CID from c1 to c2). A list's elements go to
// `on_list` with its first CID (nullopt for an element that is no number);
// a range's numbers to `on_range`. An entry whose CID is no whole number in
// [0, CidWidths::kMaxCid] is skipped, as is a range whose end lies before
// its start or whose numbers are not all numbers; a trailing entry cut short
// ends the walk.
void walk_cid_entries(
    Object array, size_t per_cid,
    const std::function<void(long long first, const std::vector<std::optional<double>> &)> &on_list,
    const std::function<void(long long first, long long last, const std::vector<double> &)>
        &on_range);

// Widths by CID from a /W array, in glyph-space units.
//
// Entries are "c [w1 w2 ...]" (CIDs c, c+1, ...) and "c1 c2 w" (every CID from
// c1 to c2). Where entries overlap the first one wins. A malformed entry is
// skipped and the reading goes on: a CID that is no whole number in
// [0, kMaxCid], a range whose end lies before its start or whose width is no
// number, and a trailing entry cut short. An array element that is no number
// gives its CID no width. Ranges are never expanded, so a range over billions
// of CIDs costs what a short one does.
class CidWidths {
public:
    static constexpr long long kMaxCid = 0xFFFFFFFFLL;

    CidWidths() = default;
    explicit CidWidths(Object w);

    // The width /W gives `cid`, or nullopt (the font's /DW then applies).
    std::optional<double> width(long long cid) const;
    bool empty() const { return runs_.empty(); }
    // Every entry in CID order: a range of one width as (first, last,
    // width), the CIDs of a list one by one.
    template <typename F>
    void for_each(F &&visit) const {
        for (const Run &run : runs_) {
            if (run.uniform) {
                visit(run.first, run.last, run.width);
                continue;
            }
            for (long long cid = run.first; cid <= run.last; ++cid)
                visit(cid, cid, values_[run.offset + size_t(cid - run.first)]);
        }
    }

private:
    // CIDs first..last, each with `width` or, when `uniform` is false, with
    // values_[offset + (cid - first)]. Runs are sorted and never overlap.
    struct Run {
        long long first = 0, last = 0;
        bool uniform = true;
        double width = 0.0;
        size_t offset = 0;
    };

    std::vector<Run> runs_;
    std::vector<double> values_;
};

// A simple font's /Widths: the width of code first + i, NaN for an element
// that is no number. /FirstChar defaults to 0; no /Widths array reads as none.
struct SimpleWidths {
    long long first = 0;
    std::vector<double> widths;

    // The width of `code`; nullopt outside the array or for a malformed element.
    std::optional<double> width(long long code) const;
};
SimpleWidths read_simple_widths(Object font);

// The font's /FontDescriptor dictionary; a composite (Type0) font's is its
// first descendant's, as the engine reads it. Null when there is none.
Object font_descriptor(Object font);

// Whether a font's /BaseFont (no slash) is one of the GBK-encoded names
// (SimSun, SimHei, KaiTi_GB2312, FangSong_GB2312, LiSu) that make MuPDF
// read a simple font over WinAnsiEncoding by GB CIDs: its strings split
// into GBK-EUC codes, /Widths looked up by CID.
bool gbk_font_name(const std::string &base_font);

// The GBK codes MuPDF gives a CID up to 255 (the punctuation of rows A1 and
// A2, the only CIDs a /Widths array of 256 entries can reach), in runs of
// (first code, first CID, count), in code order.
struct GbkRun {
    uint16_t code;
    uint8_t cid, count;
};
inline constexpr GbkRun kGbkRuns[] = {
    {0xA1A1, 96, 94}, {0xA2B1, 190, 50}, {0xA2E5, 240, 10}, {0xA2F1, 250, 6}};
// MuPDF's width of a GB CID in such a font, in whole thousandths: /Widths
// read by CID. Nothing where it gives none, also for every CID when the
// array runs past code 255.
std::optional<double> gbk_cid_width(const SimpleWidths &widths, long long cid);

}  // namespace pagora::qpdf
