/*
 * Builds the cover prelude and rewrites pages. rewrite_page first splits off any bytes the caller
 * appended after the page's recorded own content. It then walks the rest with a Walker set up from
 * the PageRequest, installs rewritten form copies into /Resources, and sets /Contents to the cover
 * followed by the new or unchanged content. redact_streams runs rewrite_page over each requested
 * page inside edited_copy. A failed page is logged with a one-based page number and marked failed
 * in its report, and the loop goes on.
 */
#include "form_scrub/page_rewrite.h"

#include "form_scrub/balance.h"
#include "support/page_tree.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace pagora::form_scrub {

std::string cover_ops(const std::vector<Cover> &covers, const LineSink &sink) {
    // With no covers the prelude is empty, so callers prepend nothing and no debug lines are
    // printed.
    if (covers.empty()) return {};
    // Any non-empty DBG_COVER value prints one line per cover, sent to the sink when given and
    // otherwise to stdout.
    if (const char *debug = std::getenv("DBG_COVER"); debug && *debug) {
        // Rounds to one decimal and forces a ".0": 3.04 rounds to 3.0, fixed trims that to "3",
        // and the suffix makes it "3.0".
        auto one = [](double v) {
            std::string s = fixed(std::round(v * 10.0) / 10.0, 1);
            if (s.find('.') == std::string::npos) s += ".0";
            return s;
        };
        for (auto &c : covers) {
            std::string line = "[COVER] (" + one(c.x0) + ", " + one(c.y0) + ", " + one(c.x1) +
                               ", " + one(c.y1) + ", (";
            for (size_t i = 0; i < c.colour.size(); ++i) {
                char buf[64];
                // %.17g prints each colour component at full precision; a result with no point or
                // exponent gets ".0" so 1 prints as 1.0.
                std::snprintf(buf, sizeof buf, "%.17g", c.colour[i]);
                std::string s = buf;
                if (s.find_first_of(".eE") == std::string::npos) s += ".0";
                line += (i ? ", " : "") + s;
            }
            // A one-component colour closes with a trailing comma, printing (0.5,) rather than
            // (0.5).
            line += c.colour.size() == 1 ? ",))" : "))";
            if (sink)
                sink(line);
            else
                std::cout << line << std::endl;
        }
    }
    // The whole prelude sits in its own q/Q pair, so the fill colour it sets is restored before
    // the page's content runs.
    std::string out = "q\n";
    for (auto &c : covers) {
        for (size_t i = 0; i < c.colour.size(); ++i)
            out += (i ? " " : "") + number_bytes(c.colour[i]);
        out += " rg\n";
        // re takes an origin with width and height, so the corners are converted: a cover from
        // 10,20 to 110,70 writes "10 20 100 50 re f".
        out += number_bytes(c.x0) + " " + number_bytes(c.y0) + " " + number_bytes(c.x1 - c.x0) +
               " " + number_bytes(c.y1 - c.y0) + " re f\n";
    }
    out += "Q\n";
    return out;
}

bool rewrite_page(QPDF &pdf, Object page, const PageRequest &request, WalkStats *stats,
                  const LineSink &sink, WalkReport *report) {
    // Non-dictionary pages and pages without /Contents report no change.
    if (!page.isDictionary()) return false;
    Object contents = page.getKey("/Contents");
    if (contents.isNull()) return false;
    // What the caller appended after the page's own content is neither
    // walked nor changed.
    std::string appended;
    if (request.own_content) {
        std::string own_flat, own_joined;
        for (size_t i = 0; i < request.own_content->size(); ++i) {
            own_flat += (*request.own_content)[i];
            // Pieces are joined with line feeds for the stream that replaces the content; the
            // unseparated concatenation serves only the prefix test against the current bytes.
            if (i) own_joined += '\n';
            own_joined += (*request.own_content)[i];
        }
        std::string flat;
        bool readable = true;
        std::vector<Object> pieces =
            contents.isArray() ? contents.getArrayAsVector() : std::vector<Object>{contents};
        for (Object piece : pieces) {
            auto data = qpdf::stream_data(piece);
            // If any piece's data cannot be read, the split is abandoned and the whole current
            // content is walked.
            if (!data) {
                readable = false;
                break;
            }
            flat += *data;
        }
        // The split needs strictly more bytes than the own content and an exact byte prefix; own
        // "A" with current "AB" leaves appended "B" and a new own stream "A".
        if (readable && flat.size() > own_flat.size() &&
            flat.compare(0, own_flat.size(), own_flat) == 0) {
            appended = flat.substr(own_flat.size());
            contents = pdf.newStream(own_joined);
        }
    }
    // With an appended tail, /Contents becomes a two-stream array, so the caller's later drawing
    // still runs after the rewritten part.
    auto set_contents = [&](Object own) {
        if (appended.empty()) {
            page.replaceKey("/Contents", own);
            return;
        }
        page.replaceKey("/Contents", QPDFObjectHandle::newArray(
                                         std::vector<Object>{own, pdf.newStream(appended)}));
    };
    std::string cover = cover_ops(request.covers, sink);
    // Used when the walk changes nothing: the cover goes before the unchanged content bytes, and
    // without a cover the page is left untouched and reported unchanged.
    auto cover_only = [&] {
        if (cover.empty()) return false;
        set_contents(pdf.newStream(cover + content_bytes(contents)));
        return true;
    };
    // Without rectangles and outside aggressive mode nothing can be dropped, so the walk is
    // skipped entirely.
    if (request.rects.empty() && !request.aggressive) return cover_only();
    Object resources = qpdf::inherited_resources(page);
    Walker::Options options;
    options.rects = request.rects;
    options.aggressive = request.aggressive;
    options.graphics = request.graphics;
    options.images = request.images;
    options.modes = request.modes;
    options.keep_runs = request.keep_runs;
    options.limit = request.limit;
    options.glyph_core = request.glyph_core;
    options.targets = request.targets;
    options.report = report;
    // The walk starts from the identity CTM and a fresh text state on the page's inherited
    // resources.
    Walker walker(pdf, std::move(options), resources);
    auto result = walker.walk(contents, resources, kIdentity, Text{});
    // Stats are copied even when the walk changed nothing.
    if (stats) *stats = walker.stats();
    if (!result.instructions && result.rewrites.empty()) return cover_only();
    // Form copies are installed under their target names in the page's resources before the
    // content that draws them is set.
    if (!result.rewrites.empty())
        page.replaceKey("/Resources", Walker::install(resources, result.rewrites));
    if (result.instructions)
        set_contents(pdf.newStream(cover + qpdf::unparse(*result.instructions)));
    return true;
}

std::optional<std::string> redact_streams(const std::string &data, const RedactRequest &request,
                                          const LineSink &sink,
                                          std::map<long long, WalkReport> *reports) {
    // The callback returns whether any page changed; per the header, no change yields nullopt.
    return edited_copy(data, [&](qpdf::Document &document) {
        qpdf::Document *doc = &document;
        auto pages = doc->pages();
        bool changed = false;
        for (auto &[index, page_request] : request.pages) {
            // Page indices outside the document are skipped without a report entry.
            if (index < 0 || index >= (long long)pages.size()) continue;
            if (!page_request.failure.empty()) {
                if (reports) (*reports)[index].failed = true;
                emit(sink, "[pdfium] " + request.label + " 改写失败（页 " +
                               std::to_string(index + 1) + "）：" + page_request.failure);
                continue;
            }
            // A request that neither removes nor paints anything is skipped, so it gets no report
            // entry either.
            if (!page_request.aggressive && page_request.rects.empty() &&
                page_request.covers.empty())
                continue;
            WalkReport *report = reports ? &(*reports)[index] : nullptr;
            // An exception is caught per page, so one bad page does not stop the others.
            try {
                if (rewrite_page(doc->pdf(), pages[size_t(index)], page_request, nullptr, sink,
                                 report))
                    changed = true;
            } catch (const std::exception &e) {
                if (report) report->failed = true;
                emit(sink, "[pdfium] " + request.label + " 改写失败（页 " +
                               std::to_string(index + 1) + "）：" + error_repr(e));
            }
        }
        return changed;
    });
}

}  // namespace pagora::form_scrub
