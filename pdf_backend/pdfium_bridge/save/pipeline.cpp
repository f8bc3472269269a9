/*
 * Runs the byte-level stages a save applies to the engine's serialised document, each taking bytes
 * and returning new bytes. `finish` chains them in a fixed order: the page-stream rewrite for
 * deferred rectangles and background covers, the form rewrite with its residual check, q/Q
 * balancing of rebuilt pages, the caller's report, and finally the separation of content pieces on
 * every touched page. Every stage reads `DocumentState` and hands its input back unchanged when
 * its rewrite yields nothing. Warnings and progress lines go to `Stages::sink` when one is set.
 * The form rewrite shares one `Walks` map between its passes and the residual check, so that
 * glyphs the rewrite judged and kept are never counted as left over.
 */
#include "pdfium_bridge/save/pipeline.h"

#include "form_scrub/form_scrub.h"
#include "support/qpdf_content.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace pagora::bridge::save {

namespace fs = pagora::form_scrub;

namespace {

// The page's inserted runs become keep-runs the rewrite must leave in place; runs without a font
// name are skipped, and a page with no runs gives an empty list.
std::vector<fs::KeepRun> keep_runs(const DocumentState &state, PageIndex page) {
    std::vector<fs::KeepRun> out;
    auto it = state.inserted_runs.find(page);
    if (it == state.inserted_runs.end()) return out;
    for (const InsertedRun &r : it->second)
        if (!r.font.empty()) out.push_back({r.font, r.size, r.x, r.y, r.advance, r.chars});
    return out;
}

// Page indices are zero-based but shown one-based: {0, 4} becomes "[1, 5]".
std::string pages_text(const std::vector<PageIndex> &pages) {
    std::string out = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pages[i] + 1);
    }
    return out + "]";
}

}  // namespace

std::string rewrite_page_streams(const std::string &data, const DocumentState &state,
                                 const Stages &stages, Walks *walks) {
    // A set gives one request per page, in ascending order, even when a page has both rectangles
    // and covers.
    std::set<PageIndex> pages;
    for (auto &[page, list] : state.stream_rects) pages.insert(page);
    for (auto &[page, list] : state.stream_backgrounds) pages.insert(page);
    fs::RedactRequest request;
    request.label = "page";
    for (PageIndex page : pages) {
        fs::PageRequest r;
        // These are page-wide settings; `modes` below carries each rectangle's own line-art and
        // image setting.
        r.graphics = fs::kLineArtRemoveIfCovered;
        r.images = fs::kImageNone;
        // Glyphs go by MuPDF's redaction rule, not by the rewrite's wider
        // default one.
        r.glyph_core = true;
        // Filled in the same loop as `rects`, so modes[i] always belongs to rects[i].
        std::vector<std::pair<int, int>> modes;
        if (auto it = state.stream_rects.find(page); it != state.stream_rects.end())
            for (const StreamRedaction &s : it->second) {
                r.rects.push_back({s.x0, s.y0, s.x1, s.y1});
                modes.emplace_back(s.line_art, s.images);
            }
        r.modes = std::move(modes);
        if (auto it = state.stream_backgrounds.find(page); it != state.stream_backgrounds.end())
            for (const BackgroundCover &c : it->second)
                r.covers.push_back({c.x0, c.y0, c.x1, c.y1, {c.rgb[0], c.rgb[1], c.rgb[2]}});
        if (auto it = state.own_content.find(page); it != state.own_content.end())
            r.own_content = it->second;
        r.keep_runs = keep_runs(state, page);
        request.pages.emplace_back(page, std::move(r));
    }
    auto out = fs::redact_streams(data, request, stages.sink, walks);
    // When the rewrite returns nothing, the input bytes go on unchanged.
    return out ? std::move(*out) : data;
}

std::string rewrite_forms(const std::string &data, const DocumentState &state,
                          const Stages &stages) {
    std::map<PageIndex, std::vector<RedactBox>> pages;
    for (auto &[page, list] : state.form_rects)
        if (!list.empty() || state.form_aggressive.count(page)) pages[page] = list;
    if (pages.empty()) return data;
    // `whole`: pages whose every form glyph goes; `targets`: glyphs that go
    // wherever the rule puts them.
    auto request_for = [&](const PageSet &whole, const Leftovers &targets) {
        fs::RedactRequest request;
        request.label = "form";
        for (auto &[page, list] : pages) {
            fs::PageRequest r;
            for (const RedactBox &b : list) r.rects.push_back({b.left, b.bottom, b.right, b.top});
            r.aggressive = whole.count(page) > 0;
            // As on deferred pages: a form's glyphs of a line at an angle lie
            // inside the upright boxes of the lines beside it, and only
            // MuPDF's rule keeps those MuPDF keeps.
            r.glyph_core = true;
            r.keep_runs = keep_runs(state, page);
            if (auto it = targets.find(page); it != targets.end()) r.targets = it->second;
            request.pages.emplace_back(page, std::move(r));
        }
        return request;
    };
    PageSet whole;
    // Only aggressive pages that also have form records are cleared whole.
    for (PageIndex page : state.form_aggressive)
        if (pages.count(page)) whole.insert(page);
    // The check counts only what the rewrite's own rule says should have
    // gone: a glyph it kept is never a reason to take anything more.
    Walks walks;
    // The first pass has no targets; `walks` collects what the check needs in order to ignore kept
    // glyphs.
    auto first = fs::redact_streams(data, request_for(whole, {}), stages.sink, &walks);
    std::string rewritten = first ? *first : data;
    long long remaining = 0;
    if (stages.residual) {
        auto count = [](const Leftovers &left) {
            long long n = 0;
            for (auto &[page, places] : left) n += static_cast<long long>(places.size());
            return n;
        };
        std::optional<Leftovers> left;
        try {
            // Aggressive pages are passed as `skip`, because all their form glyphs have already
            // gone. A throw is reported and leaves `left` empty.
            left = stages.residual(rewritten, pages, state.form_aggressive, walks);
        } catch (const std::exception &e) {
            if (stages.sink)
                stages.sink(std::string("[pdfium] 无法复核 form 擦除结果：") + e.what());
        }
        Leftovers targets;
        if (!left) {
            // Nothing tells which glyphs are left: every form glyph goes.
            for (auto &[page, list] : pages) whole.insert(page);
            // This is only a nonzero marker that makes the retry below run; the real count is
            // unknown.
            remaining = 1;
        } else {
            remaining = count(*left);
            // What is left goes by its places; a page whose walk failed has
            // no places the walk could find, and loses its form glyphs.
            for (auto &[page, places] : *left) {
                if (places.empty()) continue;
                // A failed walk found no places to aim at, so the whole page is cleared instead of
                // targeted.
                if (walks[page].failed)
                    whole.insert(page);
                else
                    targets[page] = places;
            }
        }
        if (remaining) {
            Walks again;
            if (auto retry =
                    fs::redact_streams(data, request_for(whole, targets), stages.sink, &again)) {
                rewritten = std::move(*retry);
                // `walks` is replaced only when the retry succeeds, so the dropped-glyph report
                // below matches the bytes returned.
                walks = std::move(again);
                try {
                    // The second check skips no pages. If it throws, the count is zeroed and no
                    // warning line follows.
                    remaining = count(stages.residual(rewritten, pages, PageSet{}, walks));
                } catch (const std::exception &) {
                    remaining = 0;
                }
            }
        }
    }
    if (stages.sink) {
        std::vector<PageIndex> dropped;
        long long beyond = 0;
        // Characters dropped outside the rectangles are summed over all pages, and the pages are
        // listed once in the line below.
        for (auto &[page, walk] : walks)
            if (walk.dropped_beyond) {
                dropped.push_back(page);
                beyond += walk.dropped_beyond;
            }
        if (beyond)
            stages.sink("[pdfium] form 内擦除矩形外的 " + std::to_string(beyond) +
                        " 个字符也被删除（页 " + pages_text(dropped) +
                        "），这些页的 form 无法逐字擦除");
        if (remaining) {
            std::vector<PageIndex> listed;
            // The warning lists every page with form records, not only the pages where characters
            // were found.
            for (auto &[page, list] : pages) listed.push_back(page);
            stages.sink("[pdfium] 保存后仍有 " + std::to_string(remaining) +
                        " 个字符落在擦除矩形内（页 " + pages_text(listed) +
                        "），form 内的原文可能仍可提取");
        }
    }
    return rewritten;
}

std::string balance_rebuilt_pages(const std::string &data, const DocumentState &state,
                                  const Stages &stages) {
    std::vector<long long> pages(state.rebuilt_pages.begin(), state.rebuilt_pages.end());
    auto out = fs::balance_page_streams(data, pages, stages.sink);
    if (!out) return data;
    if (stages.sink)
        stages.sink("[pdfium] 已补平 " + std::to_string(pages.size()) +
                    " 页被重建丢掉的内容流 q/Q");
    return std::move(*out);
}

// Union of pages with inserted runs, form rectangles, stream rectangles or rebuilding; pages that
// have only background covers are not included.
std::vector<long long> touched_pages(const DocumentState &state) {
    std::set<long long> pages;
    for (auto &[page, list] : state.inserted_runs) pages.insert(page);
    for (auto &[page, list] : state.form_rects) pages.insert(page);
    for (auto &[page, list] : state.stream_rects) pages.insert(page);
    pages.insert(state.rebuilt_pages.begin(), state.rebuilt_pages.end());
    return {pages.begin(), pages.end()};
}

std::string finish(std::string data, const DocumentState &state, const Stages &stages,
                   const std::function<void(const std::string &, const Walks &)> &after_balance) {
    Walks walks;
    // The page-stream rewrite runs first and fills `walks`, which `after_balance` receives later.
    if (!state.stream_rects.empty() || !state.stream_backgrounds.empty())
        data = rewrite_page_streams(data, state, stages, &walks);
    if (!state.form_rects.empty()) data = rewrite_forms(data, state, stages);
    if (!state.rebuilt_pages.empty()) data = balance_rebuilt_pages(data, state, stages);
    // The caller's report sees the bytes after forms and balancing but before termination, and
    // runs only when stream rectangles exist.
    if (!state.stream_rects.empty() && after_balance) after_balance(data, walks);
    std::vector<long long> touched = touched_pages(state);
    // Termination comes last so it works on the final bytes of every touched page.
    if (!touched.empty())
        if (auto out = fs::terminate_page_streams(data, touched)) data = std::move(*out);
    return data;
}

namespace {

// Whether the bytes may hold an /AS key whose value is a string (literal,
// or hexadecimal but no dictionary), as the engine writes it.
bool may_hold_string_state(const std::string &data) {
    // A cheap scan of the raw bytes decides whether qpdf must parse the file. "/AS (Off)" and "/AS
    // <4F66>" match, "/AS /Off" and "/AS <<" do not, and a key such as "/ASCII" fails the
    // character test.
    for (size_t at = data.find("/AS"); at != std::string::npos; at = data.find("/AS", at + 3)) {
        size_t v = data.find_first_not_of(" \t\r\n\f", at + 3);
        // Only white space follows to the end of the bytes, so no later "/AS" can exist either.
        if (v == std::string::npos) return false;
        if (data[v] == '(' || (data[v] == '<' && v + 1 < data.size() && data[v + 1] != '<'))
            return true;
    }
    return false;
}

}  // namespace

std::string name_appearance_states(std::string data) {
    if (!may_hold_string_state(data)) return data;
    try {
        qpdf::Document doc(data);
        bool changed = false;
        for (qpdf::Object page : doc.pages()) {
            qpdf::Object annots = page.getKey("/Annots");
            if (!annots.isArray()) continue;
            for (qpdf::Object annot : annots.getArrayAsVector()) {
                if (!annot.isDictionary()) continue;
                qpdf::Object state = annot.getKey("/AS");
                if (!state.isString()) continue;
                std::string name = state.getStringValue();
                // An empty string spells no name, so the key is removed; "(Off)" becomes the name
                // /Off.
                if (name.empty())
                    annot.removeKey("/AS");
                else
                    annot.replaceKey("/AS", QPDFObjectHandle::newName("/" + name));
                changed = true;
            }
        }
        // The file is saved again only when some state changed. Any qpdf exception returns the
        // input bytes.
        if (changed) return doc.save();
    } catch (const std::exception &) {}
    return data;
}

std::string separate_run_pages(std::string data, const DocumentState &state) {
    std::vector<long long> pages;
    for (auto &[page, runs] : state.inserted_runs) pages.push_back(page);
    if (pages.empty()) return data;
    // When termination returns nothing, the bytes pass through unchanged.
    if (auto out = fs::terminate_page_streams(data, pages)) return std::move(*out);
    return data;
}

// Pairs of a lower-case metadata key and the information-dictionary name it is written under.
const std::pair<const char *, const char *> kInfoKeys[9] = {{"author", "/Author"},
                                                            {"producer", "/Producer"},
                                                            {"creator", "/Creator"},
                                                            {"title", "/Title"},
                                                            {"subject", "/Subject"},
                                                            {"keywords", "/Keywords"},
                                                            {"creationdate", "/CreationDate"},
                                                            {"moddate", "/ModDate"},
                                                            {"trapped", "/Trapped"}};

std::vector<std::pair<std::string, std::string>> info_entries(
    const std::vector<std::pair<std::string, std::string>> &metadata) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto &[key, value] : metadata) {
        // An empty value is skipped, so an earlier nonempty value for the same key stays in place.
        if (value.empty()) continue;
        std::string lower = key;
        // Keys are lower-cased byte by byte, so "Title" and "TITLE" both match "title".
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (auto &[k, name] : kInfoKeys) {
            if (lower != k) continue;
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const auto &e) { return e.first == name; });
            // A repeated key overwrites the value but keeps the first position: {"Title","A"},
            // {"TITLE","B"} gives a single /Title with value B.
            if (it != out.end())
                it->second = value;
            else
                out.emplace_back(name, value);
        }
    }
    return out;
}

std::optional<std::string> write_info(
    const std::string &data, const std::vector<std::pair<std::string, std::string>> &metadata) {
    auto entries = info_entries(metadata);
    if (entries.empty()) return std::nullopt;
    qpdf::Document doc(data);
    QPDF &pdf = doc.pdf();
    qpdf::Object trailer = pdf.getTrailer();
    qpdf::Object info = trailer.getKey("/Info");
    if (!info.isDictionary()) {
        // When the trailer has no dictionary /Info, a new indirect one is made; entries already in
        // an existing dictionary are kept unless overwritten.
        info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        trailer.replaceKey("/Info", info);
    }
    for (auto &[name, value] : entries)
        info.replaceKey(name, QPDFObjectHandle::newUnicodeString(value));
    return doc.save();
}

}  // namespace pagora::bridge::save
