// The byte-level stages a save runs over the engine's serialisation: the
// deferred page-stream and form rewrites, q/Q balancing of rebuilt pages,
// the separation of content pieces and the document information entries.
// They read the document's records and never change them.
#pragma once

#include "form_scrub/walker.h"
#include "pdfium_bridge/page/document_state.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pagora::bridge::save {

using LineSink = std::function<void(const std::string &)>;

// By page, what a rewrite's walks reported (form_scrub::WalkReport).
using Walks = std::map<PageIndex, form_scrub::WalkReport>;
// By page, where the engine reads the characters a check found left.
using Leftovers = std::map<PageIndex, form_scrub::KeptGlyphs>;

// The characters still inside the rectangles of `pages` (pages in `skip`
// are not examined), none of them one the rewrite kept (`walks`); throws
// when it cannot judge the bytes. Supplied by the caller so that this area
// needs no engine.
using ResidualCheck = std::function<Leftovers(
    const std::string &data, const std::map<PageIndex, std::vector<RedactBox>> &pages,
    const PageSet &skip, const Walks &walks)>;

struct Stages {
    LineSink sink;
    ResidualCheck residual;  // may be empty: no form check, no retry
};

// `walks`, where given, receives what the rewrite's walks reported.
std::string rewrite_page_streams(const std::string &data, const DocumentState &state,
                                 const Stages &stages, Walks *walks = nullptr);
// The form rewrite with its check: glyphs the check still finds are taken
// out by a second pass aimed at their places; only a page whose walk failed,
// or any page when the check cannot judge the bytes, loses all its form
// glyphs, and a line names the pages where that dropped glyphs outside
// every rectangle.
std::string rewrite_forms(const std::string &data, const DocumentState &state,
                          const Stages &stages);
std::string balance_rebuilt_pages(const std::string &data, const DocumentState &state,
                                  const Stages &stages);
// The pages whose content pieces get separated at the end of the pipeline.
std::vector<long long> touched_pages(const DocumentState &state);

// The engine's form environment gives a check box without an appearance
// state one as a string, `/AS (Off)`, where only a name is allowed (other
// readers then refuse the page): the serialised document with every
// annotation's string state turned into the name it spells; `data` itself
// when there is none (or qpdf cannot read it).
std::string name_appearance_states(std::string data);

// The content pieces of pages with inserted runs ended with white space.
std::string separate_run_pages(std::string data, const DocumentState &state);

// All stages in order (the residual report of deferred page streams is the
// caller's, between balancing and termination: `after_balance`, given the
// bytes and what the page-stream rewrite's walks reported).
std::string finish(
    std::string data, const DocumentState &state, const Stages &stages,
    const std::function<void(const std::string &, const Walks &)> &after_balance = {});

// The nine information keys: metadata key and information-dictionary name.
extern const std::pair<const char *, const char *> kInfoKeys[9];

// Info entries from the held metadata: keys matched case-insensitively to
// the nine information keys, empty values skipped, later keys winning.
std::vector<std::pair<std::string, std::string>> info_entries(
    const std::vector<std::pair<std::string, std::string>> &metadata);
// The file with those entries written into its information dictionary;
// nothing when no entry qualifies. Throws qpdf::OpenError for bytes qpdf
// cannot read.
std::optional<std::string> write_info(
    const std::string &data, const std::vector<std::pair<std::string, std::string>> &metadata);

}  // namespace pagora::bridge::save
