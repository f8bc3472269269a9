// The bounded store of page wrappers a document keeps: least recently used
// first, with pinned entries (pages that still owe a content-stream write)
// never evicted. When only pinned entries are left the store grows past its
// bound rather than drop an edit.
//
// A few dozen entries at most, so lookups are linear scans: keys need only an
// equality, which may be a host comparison that throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <utility>
#include <vector>

namespace pagora::bridge {

template <typename Key, typename Value, typename Eq = std::equal_to<Key>>
class PageCache {
public:
    using Entry = std::pair<Key, Value>;

    explicit PageCache(long long maxsize = 1, Eq eq = Eq()) : eq_(std::move(eq)) {
        set_maxsize(maxsize);
    }

    long long maxsize() const { return maxsize_; }
    // A bound below one is one: the entry just stored always stays.
    void set_maxsize(long long n) { maxsize_ = std::max<long long>(1, n); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Least recently used first.
    const std::list<Entry> &entries() const { return entries_; }

    // A hit becomes the most recently used entry; a miss stores nothing.
    Value *get(const Key &key) {
        auto it = find(key);
        if (it == entries_.end()) return nullptr;
        entries_.splice(entries_.end(), entries_, it);
        return &entries_.back().second;
    }

    // Membership leaves the order alone.
    bool contains(const Key &key) const { return find(key) != entries_.end(); }

    // Stores `value` as the most recently used entry, then evicts the least
    // recently used unpinned entries while above the bound. `pinned(key)` is
    // asked in recency order, and for no key after the one chosen; the key
    // just stored is never asked and never evicted.
    template <typename Pinned>
    void store(Key key, Value value, Pinned &&pinned) {
        erase(key);
        entries_.emplace_back(std::move(key), std::move(value));
        const Key &stored = entries_.back().first;
        while (static_cast<long long>(entries_.size()) > maxsize_) {
            auto victim = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (eq_(it->first, stored)) continue;
                if (!pinned(it->first)) {
                    victim = it;
                    break;
                }
            }
            if (victim == entries_.end()) break;
            drop(victim);
        }
    }

    bool erase(const Key &key) {
        auto it = find(key);
        if (it == entries_.end()) return false;
        drop(it);
        return true;
    }

    template <typename Pred>
    std::size_t erase_if(Pred &&pred) {
        std::vector<typename std::list<Entry>::iterator> doomed;
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (pred(it->first)) doomed.push_back(it);
        std::list<Entry> gone;
        for (auto it : doomed) gone.splice(gone.end(), entries_, it);
        return doomed.size();
    }

    // Drops every unpinned entry; every pin test runs before anything goes.
    template <typename Pinned>
    std::size_t evict_unpinned(Pinned &&pinned) {
        std::vector<bool> keep;
        keep.reserve(entries_.size());
        for (const auto &e : entries_) keep.push_back(pinned(e.first));
        std::size_t i = 0;
        return erase_if([&](const Key &) { return !keep[i++]; });
    }

    void clear() {
        // Values may run arbitrary code when they go: let them go after the
        // store is consistent again.
        std::list<Entry> gone;
        gone.swap(entries_);
    }

private:
    using Iter = typename std::list<Entry>::iterator;
    using ConstIter = typename std::list<Entry>::const_iterator;

    Iter find(const Key &key) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry &e) { return eq_(e.first, key); });
    }
    ConstIter find(const Key &key) const {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry &e) { return eq_(e.first, key); });
    }
    void drop(Iter it) {
        std::list<Entry> gone;
        gone.splice(gone.end(), entries_, it);
    }

    std::list<Entry> entries_;
    long long maxsize_ = 1;
    Eq eq_;
};

}  // namespace pagora::bridge
