// The page rewrite: one page's content walked under its rectangles and
// modes, with the background fills painted first and the caller's later
// drawing kept; and the whole-file rewrite over a document's bytes.
#pragma once

#include "form_scrub/walker.h"
#include "form_scrub/whole_file.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pagora::form_scrub {

// A fill painted behind a page's own content.
struct Cover {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    std::vector<double> colour;
};

// The cover prelude: q, per cover "r g b rg" and "x y w h re f", Q; each line
// ends with a line feed. Empty without covers.
std::string cover_ops(const std::vector<Cover> &covers, const LineSink &sink = {});

struct PageRequest {
    std::vector<Rect> rects;
    bool aggressive = false;
    int graphics = kLineArtNone;
    int images = kImageNone;
    std::optional<std::vector<std::pair<int, int>>> modes;
    std::vector<Cover> covers;
    std::vector<KeepRun> keep_runs;
    size_t limit = kMaxWalkedInstructions;
    bool glyph_core = false;  // see Walker::Options
    KeptGlyphs targets;       // see Walker::Options
    // The page's own content as it was read (decoded pieces). When the
    // content now starts with it, only that part is walked; what follows
    // (drawn by the caller since) is kept unchanged after it.
    std::optional<std::vector<std::string>> own_content;
    // Set when the caller could not even read this page's arguments: the page
    // is reported with this error text and keeps its content.
    std::string failure;
};

// Rewrites one page of an open document; true when the page changed. Throws
// what the walk throws (the page is then left as it was). What the walk
// tells the check goes to `report` where it is given (Walker::Options),
// also when the walk throws.
bool rewrite_page(QPDF &pdf, Object page, const PageRequest &request, WalkStats *stats = nullptr,
                  const LineSink &sink = {}, WalkReport *report = nullptr);

struct RedactRequest {
    // Pages in the order they are visited, each with its request.
    std::vector<std::pair<long long, PageRequest>> pages;
    std::string label = "form";
};

// The whole-file rewrite: nullopt when nothing changed or the file cannot be
// opened. A page that fails prints "[pdfium] {label} 改写失败（页 n）：{error}"
// and keeps its content.
// `reports`, where given, receives by page what each walk tells the check
// (the glyphs the rule keeps, Walker::Options::report; whether the walk
// failed), whether or not the file changed.
std::optional<std::string> redact_streams(const std::string &data, const RedactRequest &request,
                                          const LineSink &sink = {},
                                          std::map<long long, WalkReport> *reports = nullptr);

}  // namespace pagora::form_scrub
