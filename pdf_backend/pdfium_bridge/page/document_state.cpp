/*
 * Keeps the per-page records of DocumentState in step with page-structure edits, and reads page
 * boxes from the source's page tree. plan_selection and deletion_mapping build an old-to-new
 * PageMapping, which remap_deferred and pages_moved apply; pages absent from the mapping lose
 * their records. Every mutating method first calls edited(). Box lookups go through one cached
 * qpdf view, fill their cache once per source, and answer nothing while structure_dirty is set.
 */
#include "pdfium_bridge/page/document_state.h"

#include "pdfium_bridge/page/page_model.h"

#include <algorithm>

namespace pagora::bridge {

namespace {

// With mapping {0→0, 2→1}, records at pages 0, 1 and 2 become records at 0 and 1, the latter being
// old page 2's.
template <typename T>
PageRecords<T> remap(const PageRecords<T> &old, const PageMapping &mapping) {
    PageRecords<T> out;
    for (const auto &[page, records] : old) {
        auto to = mapping.find(page);
        if (to != mapping.end()) out[to->second] = records;
    }
    return out;
}

PageSet remap(const PageSet &old, const PageMapping &mapping) {
    PageSet out;
    for (PageIndex page : old) {
        auto to = mapping.find(page);
        if (to != mapping.end()) out.insert(to->second);
    }
    return out;
}

}  // namespace

// For pages {2, 0, 2, 7} and count 4: page 7 is outside 0..3 and ignored, mapping is {0→0, 2→1},
// and doomed is [3, 1].
Selection plan_selection(const std::vector<PageIndex> &pages, PageIndex count) {
    PageSet keep(pages.begin(), pages.end());
    Selection out;
    PageIndex next = 0;
    for (PageIndex i = 0; i < count; ++i)
        if (keep.count(i)) out.mapping[i] = next++;
    // PageIndex is signed, so with count 0 this loop starts at -1 and never runs.
    for (PageIndex i = count - 1; i >= 0; --i)
        if (!keep.count(i)) out.doomed.push_back(i);
    return out;
}

// Deleting 1 of 4 gives {0→0, 2→1, 3→2}; a deleted index outside the document maps every page to
// itself.
PageMapping deletion_mapping(PageIndex deleted, PageIndex count) {
    PageMapping out;
    for (PageIndex i = 0; i < count; ++i)
        if (i != deleted) out[i] = i < deleted ? i : i - 1;
    return out;
}

// With count 5: -1 gives 4, 5 gives nothing, and -6 gives -1 after the wrap, which is nothing.
// Count 0 always gives nothing.
std::optional<PageIndex> resolve_index(PageIndex index, PageIndex count) {
    if (index < 0) index += count;
    if (index < 0 || index >= count) return std::nullopt;
    return index;
}

// inserted_runs and dirty are left to pages_moved; calling both raises edit_generation twice.
void DocumentState::remap_deferred(const PageMapping &mapping) {
    edited();
    form_rects = remap(form_rects, mapping);
    form_aggressive = remap(form_aggressive, mapping);
    stream_rects = remap(stream_rects, mapping);
    stream_backgrounds = remap(stream_backgrounds, mapping);
    rebuilt_pages = remap(rebuilt_pages, mapping);
    std::map<PageIndex, std::vector<std::string>> content;
    for (auto &[page, pieces] : own_content)
        if (auto it = mapping.find(page); it != mapping.end()) content[it->second] = pieces;
    own_content = std::move(content);
}

void DocumentState::pages_moved(const PageMapping &mapping) {
    edited();
    inserted_runs = remap(inserted_runs, mapping);
    dirty.clear();
}

// Unlike needs_finishing, this also counts dirty pages, metadata and structure edits.
// form_aggressive, rebuilt_pages, own_content and inserted_runs alone never make it true.
bool DocumentState::pending_edits() const {
    return !dirty.empty() || !form_rects.empty() || !stream_rects.empty() ||
           !stream_backgrounds.empty() || !metadata.empty() || structure_dirty;
}

bool DocumentState::needs_finishing() const {
    return !form_rects.empty() || !stream_rects.empty() || !stream_backgrounds.empty();
}

// A later duplicate keeps the first one's place: [(Title,a), (Author,b), (Title,c)] becomes
// [(Title,c), (Author,b)]. Empty entries clear the metadata and still count as an edit.
void DocumentState::set_metadata(std::vector<std::pair<std::string, std::string>> entries) {
    edited();
    metadata.clear();
    for (auto &[key, value] : entries) {
        auto same = std::find_if(metadata.begin(), metadata.end(),
                                 [&](const auto &e) { return e.first == key; });
        if (same != metadata.end())
            same->second = std::move(value);
        else
            metadata.emplace_back(std::move(key), std::move(value));
    }
}

std::optional<Box> DocumentState::inherited_media(
    PageIndex page, const std::function<std::optional<SourceText>()> &read_source) {
    if (structure_dirty) return std::nullopt;
    // A view without a document caches an empty vector, so every page answers nothing until
    // source_changed resets it.
    if (!inherited_media_) {
        std::shared_ptr<qpdf::SourceView> view = source_view(read_source);
        if (!view) return std::nullopt;  // no source: asked again next time
        auto guard = view->lock();
        qpdf::Document *document = view->document();
        inherited_media_ =
            document ? inherited_media_boxes(*document) : std::vector<std::optional<Box>>{};
    }
    if (page < 0 || static_cast<size_t>(page) >= inherited_media_->size()) return std::nullopt;
    return (*inherited_media_)[page];
}

std::optional<PageBoxes> DocumentState::tree_boxes(
    PageIndex page, PageIndex page_count,
    const std::function<std::optional<SourceText>()> &read_source) {
    // Stricter than inherited_media: any edit at all, not only a structure edit, stops the answer.
    if (structure_dirty || edit_generation != 0) return std::nullopt;
    if (!tree_boxes_) {
        std::shared_ptr<qpdf::SourceView> view = source_view(read_source);
        if (!view) return std::nullopt;  // no source: asked again next time
        auto guard = view->lock();
        qpdf::Document *document = view->document();
        tree_boxes_ =
            document ? page_tree_boxes(*document) : std::vector<std::optional<PageBoxes>>{};
    }
    // Another count means another reading of a damaged page tree: which
    // entry is which page is then unknown.
    if (static_cast<PageIndex>(tree_boxes_->size()) != page_count) return std::nullopt;
    if (page < 0 || page >= page_count) return std::nullopt;
    return (*tree_boxes_)[page];
}

std::shared_ptr<qpdf::SourceView> DocumentState::source_view(
    const std::function<std::optional<SourceText>()> &read_source) {
    // Preference order: the cached view, then the shared bytes, then read_source. read_source is
    // called only when neither of the first two exists.
    if (view_) return view_;
    if (source_bytes_) {
        view_ = qpdf::SourceView::of_bytes(source_bytes_);
        return view_;
    }
    std::optional<SourceText> source = read_source();
    if (!source) return nullptr;
    view_ = source->is_path ? qpdf::SourceView::of_file(std::move(source->data))
                            : qpdf::SourceView::of_bytes(std::move(source->data));
    return view_;
}

}  // namespace pagora::bridge
