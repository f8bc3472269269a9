// The byte-level page-state pre-pass.
//
// A producer may split a page's content over several streams, opening `q` in
// one piece and closing it in another, or leave a `cm` active at the end.
// When the engine later regenerates such a page, objects appended after the
// regeneration inherit the leftover state and land far from their place.
// Before the engine ever parses a source, every such page gets one content
// stream wrapped in balanced `q` ... `Q`, so that objects appended later are
// drawn in default user space. Pages already one balanced stream stay as
// they are. Pages that share resource dictionaries get their own
// (own_resources.h), so that compiling one page leaves the others' names.
#pragma once

#include "support/qpdf_content.h"

#include <cstddef>
#include <memory>
#include <list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pagora::bridge {

// What the pre-pass found of a file.
struct Prepass {
    // The rewritten file; nullptr when no page needed the rewrite or the file
    // cannot be processed (the source is then opened as it is).
    std::shared_ptr<const std::string> file;
    // By page index: whether the page's content holds a TJ array with an
    // item that is no number or string; nullptr when no page's does.
    std::shared_ptr<const std::vector<bool>> malformed_tj;
};

// Nothing of the parse is kept: readers of the source parse it again when
// they first need it, over the bytes the document holds. Never throws for
// the content of the file.
Prepass run_prepass(std::shared_ptr<const std::string> data);

// The file as qpdf reconstructs it (its recovery rebuilds a damaged cross
// reference table and trailer), pre-passed like any other source: for a file
// the engine refuses or reads no page of. Nothing when qpdf cannot open it
// or finds no page; `pages` (when given) receives qpdf's page count, or -1
// when qpdf cannot open the file or walk its page tree.
std::shared_ptr<const std::string> reconstruct(std::shared_ptr<const std::string> data,
                                               long long *pages = nullptr);

// Pre-pass answers per file state (path, modification time, size), least
// recently used first. Bounded by count and bytes: a long session opening
// many large files must not keep every rewritten copy. The entry just stored
// always stays.
class PrepassCache {
public:
    using Key = std::tuple<std::string, long long, long long>;
    // The answer: the rewritten file (shared with the documents opened from
    // it, or nullptr when the file opens as it is) and what it found.
    using Answer = Prepass;
    using Entry = std::pair<Key, Answer>;

    static constexpr size_t kEntries = 64;
    static constexpr size_t kBytes = 256u << 20;

    // A hit becomes the most recently used entry.
    const Answer *find(const Key &k);
    void store(const Key &k, Answer answer);
    const std::list<Entry> &entries() const { return entries_; }

private:
    std::list<Entry> entries_;
    size_t bytes_ = 0;
};

}  // namespace pagora::bridge
