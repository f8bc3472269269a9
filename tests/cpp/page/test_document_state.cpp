// Renumbering of the document's per-page records by the page-structure edits.
#include "pdfium_bridge/page/document_state.h"

#include <gtest/gtest.h>

namespace pagora::bridge {
namespace {

// The box's first coordinate is its page, so a moved record still shows which page it came from.
RedactBox box(double page) { return {page, 0, page + 10, 10}; }
// The page is stored inside the run, so equal runs identify the page a run was recorded on.
InsertedRun run(long long page) { return {"Helvetica", 12, 72, 700, 30, page, 72, 697, 102, 709}; }

// One record of every kind on each of `pages`, and every page dirty.
void record_on(DocumentState &s, std::initializer_list<PageIndex> pages) {
    for (PageIndex p : pages) {
        s.form_rects[p] = {box(p)};
        s.form_aggressive.insert(p);
        s.stream_rects[p] = {{double(p), 0, 1, 1, 1, 2}};
        s.stream_backgrounds[p] = {{double(p), 0, 1, 1, {1, 0, 0}}};
        s.rebuilt_pages.insert(p);
        s.inserted_runs[p] = {run(p)};
        s.dirty.insert(p);
    }
}

// Every deferred record is where `mapping` sends it, runs included.
void expect_moved(const DocumentState &s, const PageMapping &expected) {
    // Pages left out of the mapping must lose their records, so the counts equal the mapping's
    // size.
    ASSERT_EQ(s.form_rects.size(), expected.size());
    for (auto [from, to] : expected) {
        SCOPED_TRACE("page " + std::to_string(from) + " -> " + std::to_string(to));
        ASSERT_TRUE(s.form_rects.count(to));
        EXPECT_EQ(s.form_rects.at(to), std::vector<RedactBox>{box(from)});
        // Stream rects and backgrounds also carry their origin page in x0.
        EXPECT_EQ(s.stream_rects.at(to).at(0).x0, from);
        EXPECT_EQ(s.stream_backgrounds.at(to).at(0).x0, from);
        EXPECT_EQ(s.inserted_runs.at(to), std::vector<InsertedRun>{run(from)});
        EXPECT_TRUE(s.form_aggressive.count(to));
        EXPECT_TRUE(s.rebuilt_pages.count(to));
    }
    EXPECT_EQ(s.form_aggressive.size(), expected.size());
    EXPECT_EQ(s.rebuilt_pages.size(), expected.size());
    EXPECT_EQ(s.inserted_runs.size(), expected.size());
    // Once the pages have moved, every dirty mark is cleared.
    EXPECT_TRUE(s.dirty.empty());
}

// Kept pages are renumbered in ascending old order, and unselected pages are listed highest first,
// so deleting them in that order never shifts an index still to be deleted; {2, 0, 2} over 4 pages
// keeps 0→0 and 2→1 and dooms 3 then 1.
TEST(Selection, PlansTable) {
    struct Case {
        const char *name;
        std::vector<PageIndex> pages;
        PageMapping mapping;
        std::vector<PageIndex> doomed;
    };
    const Case cases[] = {
        {"duplicates and order carry no meaning", {2, 0, 2}, {{0, 0}, {2, 1}}, {3, 1}},
        {"everything kept", {0, 1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
        {"empty selection", {}, {}, {3, 2, 1, 0}},
        {"out of range and negative match nothing", {-1, 4, 99, -4}, {}, {3, 2, 1, 0}},
        {"a negative value does not wrap", {-1, 3}, {{3, 0}}, {2, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Selection plan = plan_selection(c.pages, 4);
        EXPECT_EQ(plan.mapping, c.mapping);
        EXPECT_EQ(plan.doomed, c.doomed);
    }
}

TEST(Selection, RecordsFollowKeptPagesAndOthersGo) {
    DocumentState s;
    record_on(s, {0, 1, 2, 3});
    Selection plan = plan_selection({2, 0, 2}, 4);
    // remap_deferred moves the deferred records but leaves runs and dirty marks where they were.
    s.remap_deferred(plan.mapping);
    // Runs and dirty pages wait for the deletions.
    EXPECT_EQ(s.inserted_runs.size(), 4u);
    EXPECT_EQ(s.dirty.size(), 4u);
    // Only pages_moved then moves the runs and clears the dirty set.
    s.pages_moved(plan.mapping);
    expect_moved(s, {{0, 0}, {2, 1}});
}

TEST(Deletion, MappingAndRecords) {
    // Deleting page 0 of 3 shifts each later page down by one; deleting the last page changes no
    // index.
    EXPECT_EQ(deletion_mapping(0, 3), (PageMapping{{1, 0}, {2, 1}}));
    EXPECT_EQ(deletion_mapping(2, 3), (PageMapping{{0, 0}, {1, 1}}));
    // A one-page document has no survivors, so the mapping is empty.
    EXPECT_EQ(deletion_mapping(0, 1), PageMapping{});

    DocumentState s;
    record_on(s, {0, 1, 2, 3, 4});
    // Negative indices count from the end: -1 in 5 pages is 4.
    auto last = resolve_index(-1, 5);
    ASSERT_EQ(last, 4);
    PageMapping m = deletion_mapping(*last, 5);
    s.remap_deferred(m);
    s.pages_moved(m);
    expect_moved(s, {{0, 0}, {1, 1}, {2, 2}, {3, 3}});

    // A second deletion is mapped by the numbering left after the first one.
    PageMapping first = deletion_mapping(0, 4);
    s.remap_deferred(first);
    s.pages_moved(first);
    expect_moved(s, {{1, 0}, {2, 1}, {3, 2}});  // as numbered before this deletion
}

// Wrapping happens once: -5 of 5 is 0, while -6 and 5 fall outside, and an empty document accepts
// no index.
TEST(Deletion, ResolveIndexWrapsOnce) {
    EXPECT_EQ(resolve_index(-5, 5), 0);
    EXPECT_EQ(resolve_index(4, 5), 4);
    EXPECT_EQ(resolve_index(5, 5), std::nullopt);
    EXPECT_EQ(resolve_index(-6, 5), std::nullopt);
    EXPECT_EQ(resolve_index(0, 0), std::nullopt);
}

// An index equal to or above the new page's index is dropped; anything below it is kept.
TEST(AppendedPages, NewPageDropsOnlyCachedEntriesAtOrPastIt) {
    EXPECT_FALSE(dropped_by_new_page(2, 3));
    EXPECT_TRUE(dropped_by_new_page(3, 3));
    EXPECT_TRUE(dropped_by_new_page(7, 3));
}

// pending_edits means there is something to save; needs_finishing means a page rewrite is owed;
// backgrounds set both, metadata sets only the first, and structure_dirty sets pending_edits.
TEST(DocumentState, PendingEditsAndFinishing) {
    DocumentState s;
    EXPECT_FALSE(s.pending_edits());
    EXPECT_FALSE(s.needs_finishing());
    s.rebuilt_pages.insert(0);
    s.inserted_runs[0] = {run(0)};
    EXPECT_FALSE(s.pending_edits());  // read at save, but no rewrite of their own
    EXPECT_FALSE(s.needs_finishing());
    s.stream_backgrounds[1] = {{0, 0, 1, 1, {0, 0, 0}}};
    EXPECT_TRUE(s.pending_edits());
    EXPECT_TRUE(s.needs_finishing());
    DocumentState meta;
    meta.set_metadata({{"title", "T"}});
    EXPECT_TRUE(meta.pending_edits());
    EXPECT_FALSE(meta.needs_finishing());
    DocumentState edited;
    edited.structure_dirty = true;
    EXPECT_TRUE(edited.pending_edits());
}

// A repeated key replaces the earlier value in its first place, so title keeps first position with
// value C.
TEST(DocumentState, MetadataKeepsOrderAndReplacesRepeats) {
    DocumentState s;
    s.set_metadata({{"title", "A"}, {"author", "B"}, {"title", "C"}});
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(s.metadata, (Entries{{"title", "C"}, {"author", "B"}}));
    // An empty list clears all metadata.
    s.set_metadata({});
    EXPECT_TRUE(s.metadata.empty());
}

// The source is read at most once until source_changed, and not read at all once structure_dirty
// makes page indices disagree with it.
TEST(DocumentState, InheritedBoxesReadOncePerSource) {
    DocumentState s;
    int reads = 0;
    auto source = [&]() -> std::optional<SourceText> {
        ++reads;
        return SourceText{"not a pdf", false};
    };
    // Text that is not a PDF gives no box for any page.
    EXPECT_EQ(s.inherited_media(0, source), std::nullopt);
    EXPECT_EQ(s.inherited_media(1, source), std::nullopt);
    EXPECT_EQ(reads, 1);
    s.source_changed();
    s.inherited_media(0, source);
    EXPECT_EQ(reads, 2);
    s.structure_dirty = true;  // indices no longer match the source
    s.source_changed();
    EXPECT_EQ(s.inherited_media(0, source), std::nullopt);
    EXPECT_EQ(reads, 2);
}

// store ties the cache to one source id; any other id, or a forget, makes it invalid.
TEST(ColourCache, ValidOnlyForTheSourceItDescribes) {
    ColourCache c;
    EXPECT_FALSE(c.valid_for(1));
    c.store({{1}, {0}, {}}, 1);
    EXPECT_TRUE(c.valid_for(1));
    EXPECT_FALSE(c.valid_for(2));
    c.forget();
    EXPECT_FALSE(c.valid_for(1));
}

}  // namespace
}  // namespace pagora::bridge
