// The handle table owns what it holds: an object lives until its handle is removed (or, shared,
// until its last keeper lets go), and a handle never finds an object being destroyed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/handles.h"

namespace {

using kexplat::HandleTable;

// Records its destruction and whether its own handle still found it at that moment.
struct Tracked {
    Tracked(std::vector<int>* g, int i)
        : gone(g)
        , id(i)
    {
    }
    Tracked(const Tracked&) = delete;
    std::vector<int>* gone;
    int id;
    std::function<bool()> still_found;
    ~Tracked()
    {
        gone->push_back(id);
        if (still_found && still_found())
            gone->push_back(-id);
    }
};

TEST(HandleTable, RemoveDestroysAfterTheHandleIsGone)
{
    std::vector<int> gone;
    HandleTable<Tracked> table(0x10);
    uint32_t a = table.Add(std::make_unique<Tracked>(&gone, 1));
    uint32_t b = table.Add(std::make_unique<Tracked>(&gone, 2));
    EXPECT_EQ(a, 0x10u);
    EXPECT_EQ(b, 0x11u);
    table.Find(a)->still_found = [&] { return table.Find(a) != nullptr; };
    EXPECT_TRUE(table.Remove(a));
    EXPECT_EQ(gone, std::vector<int> { 1 }); // destroyed at once, its handle already stale
    EXPECT_FALSE(table.Remove(a));
    EXPECT_EQ(table.Find(a), nullptr);
    EXPECT_EQ(table.Find(b)->id, 2);
    // Ids are never reused while the table lives, and an empty holder gets no handle.
    EXPECT_EQ(table.Add(nullptr), 0u);
    EXPECT_EQ(table.Add(std::make_unique<Tracked>(&gone, 3)), 0x12u);
    EXPECT_EQ(table.Size(), 2u);
}

TEST(HandleTable, TakeHandsTheObjectBackAndTheTableReleasesTheRestWhenItGoes)
{
    std::vector<int> gone;
    std::unique_ptr<Tracked> taken;
    {
        HandleTable<Tracked> table;
        uint32_t a = table.Add(std::make_unique<Tracked>(&gone, 1));
        table.Add(std::make_unique<Tracked>(&gone, 2));
        taken = table.Take(a);
        EXPECT_EQ(table.Take(a), nullptr);
        EXPECT_EQ(table.Find(a), nullptr);
        EXPECT_TRUE(gone.empty());
    }
    EXPECT_EQ(gone, std::vector<int> { 2 });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, 1);
    taken.reset();
    EXPECT_EQ(gone, (std::vector<int> { 2, 1 }));
}

TEST(HandleTable, ASharedEntryLivesUntilItsLastKeeperLetsGo)
{
    std::vector<int> gone;
    HandleTable<Tracked, std::shared_ptr<Tracked>> table;
    uint32_t a = table.Add(std::make_shared<Tracked>(&gone, 1));
    std::shared_ptr<Tracked> keep = table.Keep(a);
    ASSERT_TRUE(keep);
    EXPECT_TRUE(table.Remove(a));
    EXPECT_TRUE(gone.empty()); // still kept by the caller
    EXPECT_EQ(table.Find(a), nullptr);
    EXPECT_EQ(table.Keep(a), nullptr);
    keep.reset();
    EXPECT_EQ(gone, std::vector<int> { 1 });
}

} // namespace
