/*
 * Reads glyph widths out of font dictionaries. walk_cid_entries splits a /W-style array into list
 * and range callbacks. The CidWidths constructor clips those into sorted runs that never overlap,
 * and width() finds a CID's run by binary search. A simple font's /Widths and /FirstChar become a
 * SimpleWidths whose width() indexes by code minus first. font_descriptor finds the descriptor on
 * the font or on its first descendant, and the GBK helpers read a simple font's /Widths by CID,
 * rounded to whole units.
 */
#include "support/font_widths.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace pagora::qpdf {

namespace {

// A CID operand: a whole number in range (a real is cut to its whole part,
// as both engines read it); nullopt otherwise.
std::optional<long long> cid_of(Object o) {
    auto v = number_of(o);
    // isfinite rejects NaN and infinities, which the range tests alone would not catch. The upper
    // bound keeps the cast defined. For example, 4.7 reads as CID 4 and -1 as nullopt.
    if (!v || !std::isfinite(*v) || *v < 0 || *v > double(CidWidths::kMaxCid)) return std::nullopt;
    return static_cast<long long>(*v);
}

}  // namespace

void walk_cid_entries(
    Object array, size_t per_cid,
    const std::function<void(long long, const std::vector<std::optional<double>> &)> &on_list,
    const std::function<void(long long, long long, const std::vector<double> &)> &on_range) {
    auto list = items(array);
    size_t i = 0;
    // Each entry needs a CID and at least one more element, so a lone trailing element ends the
    // walk.
    while (i + 1 < list.size()) {
        auto first = cid_of(list[i]);
        // A list is recognised by its second element being an array. It consumes both elements
        // even when the CID is bad, so later entries stay aligned.
        if (list[i + 1].isArray()) {
            auto elements = list[i + 1].getArrayAsVector();
            i += 2;
            if (!first) continue;
            std::vector<std::optional<double>> values;
            values.reserve(elements.size());
            for (auto &e : elements) values.push_back(number_of(e));
            on_list(*first, values);
            continue;
        }
        // A range needs first, last and per_cid numbers. With per_cid 1 at i = 0, a list of three
        // elements passes (2 < 3) but a list of two breaks.
        if (i + 1 + per_cid >= list.size()) break;
        auto last = cid_of(list[i + 1]);
        std::vector<double> values;
        bool numbers = true;
        for (size_t k = 0; k < per_cid; ++k) {
            auto v = number_of(list[i + 2 + k]);
            numbers = numbers && v.has_value();
            // The 0.0 only holds the position; `numbers` then rejects the whole range.
            values.push_back(v.value_or(0.0));
        }
        // The walk advances before the checks, so a skipped range does not shift the entries after
        // it.
        i += 2 + per_cid;
        if (!first || !last || !numbers || *last < *first) continue;
        on_range(*first, *last, values);
    }
}

CidWidths::CidWidths(Object w) {
    // Runs by first CID while reading, so that a later entry fills only the
    // CIDs no earlier one gave.
    std::map<long long, Run> taken;
    // add keeps only the CIDs no earlier run took. It first starts after any run that covers
    // run.first, then fills each gap before the next taken run and jumps past that run. With 5..9
    // taken, adding 3..12 stores 3..4 and 10..12.
    auto add = [&](Run run) {
        long long cid = run.first;
        auto next = taken.upper_bound(cid);
        if (next != taken.begin()) {
            auto before = std::prev(next);
            if (before->second.last >= cid) cid = before->second.last + 1;
        }
        while (cid <= run.last) {
            next = taken.lower_bound(cid);
            long long end = next == taken.end() ? run.last : std::min(run.last, next->first - 1);
            if (end >= cid) {
                Run piece = run;
                piece.first = cid;
                piece.last = end;
                // A list piece must still point at its own values, so starting at a later CID
                // moves the offset by cid - run.first.
                if (!run.uniform) piece.offset = run.offset + size_t(cid - run.first);
                taken.emplace(cid, piece);
            }
            if (next == taken.end()) break;
            cid = next->second.last + 1;
        }
    };
    walk_cid_entries(
        w, 1,
        [&](long long first, const std::vector<std::optional<double>> &elements) {
            // Each unbroken run of numbers is one run; a malformed element
            // leaves its CID to later entries or /DW.
            Run run;
            run.uniform = false;
            bool open = false;
            // The bound stops a long list from numbering CIDs past kMaxCid.
            for (size_t k = 0; k < elements.size() && first + (long long)k <= kMaxCid; ++k) {
                if (elements[k]) {
                    if (!open) {
                        run.first = first + (long long)k;
                        // offset is where this run's first value lands in values_.
                        run.offset = values_.size();
                        open = true;
                    }
                    values_.push_back(*elements[k]);
                    run.last = first + (long long)k;
                } else if (open) {
                    // A malformed element closes the run, and the next number opens a new run.
                    add(run);
                    open = false;
                }
            }
            if (open) add(run);
        },
        [&](long long first, long long last, const std::vector<double> &values) {
            Run run;
            run.first = first;
            run.last = last;
            // per_cid is 1 here, so values holds exactly the one width.
            run.width = values[0];
            add(run);
        });
    runs_.reserve(taken.size());
    // std::map iterates by key, so runs_ comes out sorted by first CID, which width() relies on.
    for (auto &[cid, run] : taken) runs_.push_back(run);
}

std::optional<double> CidWidths::width(long long cid) const {
    // This is the first run starting after cid. Since runs never overlap, only the run before it
    // can hold cid.
    auto after = std::upper_bound(runs_.begin(), runs_.end(), cid,
                                  [](long long c, const Run &r) { return c < r.first; });
    if (after == runs_.begin()) return std::nullopt;
    const Run &run = *std::prev(after);
    if (cid > run.last) return std::nullopt;
    return run.uniform ? run.width : values_[run.offset + size_t(cid - run.first)];
}

std::optional<double> SimpleWidths::width(long long code) const {
    // For example, first 32 with 95 widths covers codes 32..126, and code 31 gives a negative
    // index.
    long long index = code - first;
    if (index < 0 || index >= (long long)widths.size() || std::isnan(widths[size_t(index)]))
        return std::nullopt;
    return widths[size_t(index)];
}

SimpleWidths read_simple_widths(Object font) {
    SimpleWidths out;
    Object widths = get(font, "/Widths");
    if (!widths.isArray()) return out;
    // Non-numbers become NaN, so positions still match codes and width() answers nullopt for them.
    for (auto &w : widths.getArrayAsVector()) out.widths.push_back(number_of(w).value_or(NAN));
    auto first = number_of(get(font, "/FirstChar"));
    // The magnitude bound keeps the cast defined. Otherwise first stays 0.
    if (first && std::isfinite(*first) && std::fabs(*first) < 1e15)
        out.first = static_cast<long long>(*first);
    return out;
}

Object font_descriptor(Object font) {
    Object holder = font;
    // A Type0 font keeps its descriptor on its first descendant. An empty /DescendantFonts leaves
    // holder null.
    if (name_of(get(font, "/Subtype")) == "/Type0") {
        auto descendants = items(get(font, "/DescendantFonts"));
        holder = descendants.empty() ? Object::newNull() : descendants[0];
    }
    Object descriptor = get(holder, "/FontDescriptor");
    return descriptor.isDictionary() ? descriptor : Object::newNull();
}

bool gbk_font_name(const std::string &name) {
    static const char *const kNames[] = {"\xCB\xCE\xCC\xE5", "\xBA\xDA\xCC\xE5",
                                         "\xBF\xAC\xCC\xE5_GB2312", "\xB7\xC2\xCB\xCE_GB2312",
                                         "\xC1\xA5\xCA\xE9"};
    // The comparison is byte for byte against the raw name.
    for (const char *n : kNames)
        if (name == n) return true;
    return false;
}

std::optional<double> gbk_cid_width(const SimpleWidths &widths, long long cid) {
    // If the array reaches past code 255, every CID gets nothing. For example, first 0 with 257
    // entries gives 257 > 256.
    if (widths.first + static_cast<long long>(widths.widths.size()) > 256) return std::nullopt;
    auto w = widths.width(cid);
    if (!w || !std::isfinite(*w) || std::fabs(*w) >= 1e6) return std::nullopt;
    // Rounds half up, so 499.5 gives 500. Widths of 1e6 or more were refused above.
    return std::floor(*w + 0.5);
}

}  // namespace pagora::qpdf
