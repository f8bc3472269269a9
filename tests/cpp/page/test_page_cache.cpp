// The bounded page store: recency, eviction order, pinning and the bound.
#include "pdfium_bridge/page/page_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace pagora::bridge {
namespace {

using Cache = PageCache<int, std::string>;

std::vector<int> keys(const Cache &c) {
    std::vector<int> out;
    for (const auto &e : c.entries()) out.push_back(e.first);
    return out;
}

struct Pins {
    std::set<int> pinned;
    std::vector<int> asked;
    bool operator()(int k) {
        asked.push_back(k);
        return pinned.count(k) == 1;
    }
};

Cache filled(long long bound, int n) {
    Cache c(bound);
    Pins none;
    for (int i = 0; i < n; ++i) c.store(i, "p" + std::to_string(i), none);
    return c;
}

TEST(PageCache, EvictsLeastRecentlyUsedAndAHitProtects) {
    Cache c = filled(4, 4);
    ASSERT_NE(c.get(0), nullptr);  // a hit refreshes page 0 ...
    EXPECT_TRUE(c.contains(1));    // ... membership leaves page 1 oldest
    Pins pins;
    c.store(4, "p4", pins);
    EXPECT_EQ(keys(c), (std::vector<int>{2, 3, 0, 4}));
    EXPECT_EQ(pins.asked, (std::vector<int>{1}));  // no pin test past the victim
    EXPECT_EQ(c.get(9), nullptr);
    EXPECT_EQ(c.size(), 4u);
}

TEST(PageCache, PinnedEntriesStayAndTheStoreGrowsPastTheBound) {
    Cache c = filled(3, 3);
    Pins pins{{0, 1, 2}, {}};
    c.store(3, "p3", pins);
    EXPECT_EQ(keys(c), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pins.asked, (std::vector<int>{0, 1, 2}));  // the new key is never asked
    // Pins gone: one store shrinks back to the bound, oldest first.
    Pins some{{1}, {}};
    c.store(4, "p4", some);
    EXPECT_EQ(keys(c), (std::vector<int>{1, 3, 4}));
}

TEST(PageCache, BoundOfAtLeastOneAndTheStoredEntrySurvives) {
    for (long long bound : {0LL, -5LL, 1LL}) {
        Cache c(bound);
        EXPECT_EQ(c.maxsize(), 1);
        Pins none;
        c.store(1, "a", none);
        c.store(2, "b", none);
        EXPECT_EQ(keys(c), (std::vector<int>{2}));
        Pins two{{2}, {}};
        c.store(3, "c", two);
        EXPECT_EQ(keys(c), (std::vector<int>{2, 3}));
    }
}

TEST(PageCache, StoringAnExistingKeyReplacesAndRefreshes) {
    Cache c = filled(3, 3);
    Pins pins;
    c.store(0, "new", pins);
    EXPECT_EQ(keys(c), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(*c.get(0), "new");
    EXPECT_TRUE(pins.asked.empty());  // not above the bound: nothing evicted
}

TEST(PageCache, EvictUnpinnedAsksEveryPinFirst) {
    Cache c = filled(8, 3);
    Pins pins{{1}, {}};
    EXPECT_EQ(c.evict_unpinned(pins), 2u);
    EXPECT_EQ(keys(c), (std::vector<int>{1}));
    EXPECT_EQ(pins.asked, (std::vector<int>{0, 1, 2}));
    Pins all{{1}, {}};
    EXPECT_EQ(c.evict_unpinned(all), 0u);
    Cache empty(2);
    EXPECT_EQ(empty.evict_unpinned(all), 0u);
}

TEST(PageCache, EraseIfAndClear) {
    Cache c = filled(8, 5);
    EXPECT_EQ(c.erase_if([](int k) { return k >= 3; }), 2u);
    EXPECT_EQ(keys(c), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(c.erase(7));
    EXPECT_TRUE(c.erase(1));
    c.clear();
    EXPECT_TRUE(c.empty());
}

// A pin test that throws leaves the new entry stored and earlier evictions done.
TEST(PageCache, ThrowingPinTestKeepsTheStoreConsistent) {
    Cache c = filled(2, 2);
    Pins none;
    c.store(2, "p2", none);  // 0 evicted
    c.set_maxsize(1);
    int calls = 0;
    auto flaky = [&](int) -> bool {
        if (++calls == 2) throw std::runtime_error("pin test failed");
        return false;
    };
    EXPECT_THROW(c.store(3, "p3", flaky), std::runtime_error);
    EXPECT_EQ(keys(c), (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace pagora::bridge
