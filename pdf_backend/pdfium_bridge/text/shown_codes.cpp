/*
 * Collects, for each text object the drawing order places, the character codes its content shows.
 * The objects' places are sorted and deduplicated into one request to the catalog. Each object's
 * place is then found in the reply by binary search, and the shown bytes are split into codes by
 * the object's font record.
 */
#include "pdfium_bridge/text/shown_codes.h"

#include <algorithm>

namespace pagora::bridge::text {

std::unordered_map<FPDF_PAGEOBJECT, std::vector<uint32_t>> shown_codes(
    fonts::FontCatalog &catalog, int page, const DrawingOrder &order,
    const std::vector<FPDF_PAGEOBJECT> &objects) {
    std::unordered_map<FPDF_PAGEOBJECT, std::vector<uint32_t>> out;
    std::vector<std::pair<size_t, FPDF_PAGEOBJECT>> places;
    for (FPDF_PAGEOBJECT obj : objects)
        if (int place = order.place(obj); place >= 0) places.emplace_back(place, obj);
    if (places.empty()) return out;
    // Sorting makes `wanted` ascending and lets equal places sit together, so the loop below drops
    // repeats.
    std::sort(places.begin(), places.end());
    std::vector<size_t> wanted;
    for (auto [place, obj] : places)
        if (wanted.empty() || wanted.back() != place) wanted.push_back(place);
    auto shows = catalog.page_shows(page, wanted);
    // A different object count means the content's places need not match the engine's objects, so
    // nothing is returned.
    if (!shows || shows->objects != order.size() || shows->wanted.size() != wanted.size())
        return out;
    for (auto [place, obj] : places) {
        auto at = std::lower_bound(
            shows->wanted.begin(), shows->wanted.end(), place,
            [](const std::pair<size_t, fonts::Shown> &w, size_t p) { return w.first < p; });
        // Skipped when the place was not shown or was shown without a font.
        if (at == shows->wanted.end() || at->first != place || at->second.font < 0) continue;
        const fonts::FontRecord &record = catalog.record(at->second.font);
        // A CMap named, not embedded, may mix code lengths the catalog
        // does not know.
        if (record.cid && !record.identity_encoding && record.codespace.empty()) continue;
        // The object gets an entry even when its bytes yield no code.
        std::vector<uint32_t> &codes = out[obj];
        for (auto [code, bytes] : record.codes(at->second.bytes)) codes.push_back(code);
    }
    return out;
}

}  // namespace pagora::bridge::text
