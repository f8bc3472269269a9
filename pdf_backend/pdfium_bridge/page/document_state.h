// What a document keeps per page between edits and the save: the pending
// content-stream writes, the deferred-edit records the save pipeline reads,
// the colour-page scan and the inherited page boxes. Everything is keyed by
// zero-based page index, so page-structure edits renumber it here.
#pragma once

#include "pdfium_bridge/page/colour_scan.h"
#include "pdfium_bridge/page/geometry.h"
#include "pdfium_bridge/page/page_model.h"
#include "support/qpdf_source.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pagora::bridge {

using PageIndex = long long;
using PageSet = std::set<PageIndex>;
template <typename T>
using PageRecords = std::map<PageIndex, std::vector<T>>;
// Old index -> new index of every page that stays; pages that go are absent.
using PageMapping = std::map<PageIndex, PageIndex>;

// A redaction box over text inside a Form XObject, in PDF user space.
struct RedactBox {
    double left = 0, bottom = 0, right = 0, top = 0;
    bool operator==(const RedactBox &) const = default;
};

// A page-stream redaction deferred to the save.
struct StreamRedaction {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int line_art = 0;
    int images = 0;
    bool operator==(const StreamRedaction &) const = default;
};

// A fill painted first into a deferred page's stream; colour components 0..1.
struct BackgroundCover {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::array<double, 3> rgb{};
    bool operator==(const BackgroundCover &) const = default;
};

// A text run drawn on a page, in drawing order.
struct InsertedRun {
    std::string font;  // base name
    double size = 0;
    double x = 0, y = 0;  // start of the baseline
    double advance = 0;
    long long chars = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the run's box
    bool operator==(const InsertedRun &) const = default;
};

// The colour-page scan of one state of the document's source. Guarded by
// `mutex`; the scan itself runs with the lock held.
struct ColourCache {
    std::mutex mutex;
    std::optional<PageSet> named;     // pages painting through a named colour space
    std::optional<PageSet> cmyk;      // pages painting in DeviceCMYK
    std::optional<PageSet> hazard;    // pages the engine cannot regenerate faithfully
    std::uint64_t computed_from = 0;  // source generation they describe; 0 for none

    bool valid_for(std::uint64_t generation) const {
        return named && cmyk && hazard && computed_from == generation;
    }
    void store(ColourPages pages, std::uint64_t generation) {
        named = std::move(pages.named);
        cmyk = std::move(pages.cmyk);
        hazard = std::move(pages.hazard);
        computed_from = generation;
    }
    void forget() {
        named.reset();
        cmyk.reset();
        hazard.reset();
    }
};

// The document's source as the inherited-box reader needs it: a path (as
// the file system spells it) or the bytes themselves.
struct SourceText {
    std::string data;
    bool is_path = false;
};

// Which pages go and how the rest renumber when a selection is kept.
struct Selection {
    PageMapping mapping;
    std::vector<PageIndex> doomed;  // last page first, so indices stay valid
};

// Kept pages renumber 0, 1, 2, ... in document order. Order, repetitions
// and values that are no page carry no meaning.
Selection plan_selection(const std::vector<PageIndex> &pages, PageIndex count);
// Every old index but `deleted`; later pages move down by one.
PageMapping deletion_mapping(PageIndex deleted, PageIndex count);
// An index with one negative wrap, or nothing when it is outside the document.
std::optional<PageIndex> resolve_index(PageIndex index, PageIndex count);
// `new_page` leaves cached wrappers below the new page's index alone.
inline bool dropped_by_new_page(PageIndex cached, PageIndex new_index) {
    return cached >= new_index;
}

struct DocumentState {
    PageSet dirty;  // pages with inserted objects not yet compiled
    bool structure_dirty = false;

    PageRecords<RedactBox> form_rects;
    PageSet form_aggressive;
    PageRecords<StreamRedaction> stream_rects;
    PageRecords<BackgroundCover> stream_backgrounds;
    PageSet rebuilt_pages;
    // Deferred pages: their own content as read (decoded /Contents pieces);
    // what the engine appends for added objects follows it.
    std::map<PageIndex, std::vector<std::string>> own_content;
    PageRecords<InsertedRun> inserted_runs;

    // Held for the save; insertion order kept, a repeated key replaced.
    std::vector<std::pair<std::string, std::string>> metadata;

    ColourCache colour;

    // Bumped whenever the source changes, so caches of an older source go.
    std::uint64_t source_generation = 1;

    // Raised by every change to pages, records or metadata (compiling
    // pending objects is none); 0 while the document is as opened. Renders
    // of the current state key their serialisation on it.
    std::uint64_t edit_generation = 0;
    void edited() { ++edit_generation; }

    // Renumbers the deferred-edit records (form boxes, aggressive pages,
    // stream redactions, backgrounds, rebuilt pages); entries of pages that
    // went are dropped.
    void remap_deferred(const PageMapping &mapping);
    // After pages moved: the recorded runs follow their pages and no page
    // owes a write under its old index.
    void pages_moved(const PageMapping &mapping);

    // Edits whose pages must be rewritten before the source is current.
    bool pending_edits() const;
    // Deferred records that only the save-time rewrite applies.
    bool needs_finishing() const;

    void set_metadata(std::vector<std::pair<std::string, std::string>> entries);

    void source_changed() {
        ++source_generation;
        inherited_media_.reset();
        tree_boxes_.reset();
        view_.reset();
        source_bytes_.reset();
        malformed_tj_.reset();
    }

    // The bytes the current source holds, as the engine reads them, when
    // the open has them: the view parses them in place instead of copying
    // the source. Cleared with any change of source.
    void share_source_bytes(std::shared_ptr<const std::string> bytes) {
        source_bytes_ = std::move(bytes);
    }

    // The pages (by index) whose content holds a TJ array with an item that
    // is no number or string, as the open found them; cleared with any
    // change of source.
    void set_malformed_tj(std::shared_ptr<const std::vector<bool>> pages) {
        malformed_tj_ = std::move(pages);
    }
    // Whether the open found such an array on the page; false once the page
    // structure was edited.
    bool malformed_tj(PageIndex page) const {
        return !structure_dirty && malformed_tj_ && page >= 0 &&
               static_cast<size_t>(page) < malformed_tj_->size() && (*malformed_tj_)[page];
    }

    // The one qpdf view of the current source that every reader of it
    // shares, opened on first use (over the shared bytes, else over what
    // `read_source` gives); nothing without a source (asked again next
    // time).
    std::shared_ptr<qpdf::SourceView> source_view(
        const std::function<std::optional<SourceText>()> &read_source);

    // The page's MediaBox as inherited through the source's page tree;
    // nothing while the page structure is being edited (indices no longer
    // match the source) or when the source has none. `read_source` is asked
    // once per source.
    std::optional<Box> inherited_media(
        PageIndex page, const std::function<std::optional<SourceText>()> &read_source);

    // The boxes and turn the engine will report for the page, read from the
    // source's page tree without the engine loading the page; nothing once
    // the document was edited in any way (the engine is then the one truth),
    // when the source's page tree does not count `page_count` pages, or when
    // the page's entries are not plain (see plain_page_boxes).
    std::optional<PageBoxes> tree_boxes(
        PageIndex page, PageIndex page_count,
        const std::function<std::optional<SourceText>()> &read_source);

private:
    std::optional<std::vector<std::optional<Box>>> inherited_media_;
    std::optional<std::vector<std::optional<PageBoxes>>> tree_boxes_;
    std::shared_ptr<qpdf::SourceView> view_;
    std::shared_ptr<const std::string> source_bytes_;
    std::shared_ptr<const std::vector<bool>> malformed_tj_;
};

}  // namespace pagora::bridge
