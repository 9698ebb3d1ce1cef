// The process-wide tile store: one budget over every cache, least recent first across caches,
// pinned blocks, write-back on eviction for another cache, identical results at any budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexcache.h"
#include "pipes/kextilep.h"

namespace {

KEXTileStore& Store()
{
    return KEXTileStore::Instance();
}

// Fixes the budget for one test and gives the store back to its default after it.
class BudgetGuard {
public:
    explicit BudgetGuard(size_t bytes) { Store().SetBudget(bytes); }
    ~BudgetGuard() { Store().SetBudget(0); }
};

constexpr size_t kTile = 1000;

// A cache of `tiles` tiles in a row whose handler records events and fills each tile with a
// mark of the cache and the tile, so that a tile that came from the wrong place shows.
class MarkedCache : public KEXTileCache {
public:
    MarkedCache(int mark, int32_t tiles, int32_t max_tiles)
        : KEXTileCache(tiles * 10, 10, 10, 10, kTile, max_tiles)
        , mark_(mark)
    {
    }
    int TileEvent(int event, KEXTile& t) override
    {
        events.push_back(std::to_string(event) + ":" + std::to_string(t.index));
        if (event == KEX_TILE_CREATE || event == KEX_TILE_LOAD) {
            t.position = t.index;
            std::memset(t.data, Mark(t.index), kTile);
        }
        return 1;
    }
    uint8_t Mark(int64_t index) const { return uint8_t(mark_ * 16 + index); }
    std::vector<std::string> events;

private:
    int mark_;
};

TEST(TileStore, ManyCachesStayWithinTheBudget)
{
    BudgetGuard budget(10 * kTile);
    // 40 caches of 4 tiles, each allowed all 4: 160 tiles wanted, room for 10.
    std::vector<std::unique_ptr<MarkedCache>> caches;
    for (int i = 0; i < 40; ++i)
        caches.push_back(std::make_unique<MarkedCache>(i % 8, 4, 4));
    for (int round = 0; round < 2; ++round) {
        for (auto& c : caches) {
            for (int32_t t = 0; t < 4; ++t) {
                const uint8_t* d = c->GetTileForRead(t, 0);
                ASSERT_EQ(d[0], c->Mark(t));
                ASSERT_EQ(d[kTile - 1], c->Mark(t));
                ASSERT_LE(Store().Used(), Store().Budget());
                ASSERT_TRUE(c->CheckLinkedNext());
                ASSERT_TRUE(c->CheckLinkedPrev());
            }
        }
    }
    int32_t loaded = 0;
    for (auto& c : caches)
        loaded += c->LoadedCount();
    EXPECT_LE(loaded, 10);
    EXPECT_GT(Store().Evictions(), 0);
    caches.clear();
    // Every cache dropped its tiles; at most the few spare blocks are left.
    EXPECT_LE(Store().Used(), 4 * kTile);
    EXPECT_EQ(Store().BlockCount(), 0u);
}

TEST(TileStore, TheLeastRecentTileOfAnyCacheGoesFirst)
{
    BudgetGuard budget(3 * kTile);
    MarkedCache a(1, 1, 1), b(2, 1, 1), c(3, 1, 1), d(4, 1, 1);
    a.GetTileForRead(0, 0);
    b.GetTileForRead(0, 0);
    c.GetTileForRead(0, 0);
    a.GetTileForRead(0, 0); // a is the most recent again
    d.GetTileForRead(0, 0); // room for d: b goes
    EXPECT_NE(a.Record(0, 0)->data, nullptr);
    EXPECT_EQ(b.Record(0, 0)->data, nullptr);
    EXPECT_NE(c.Record(0, 0)->data, nullptr);
    EXPECT_EQ(b.events, (std::vector<std::string> { "2:0", "3:0" }));
    EXPECT_EQ(b.LoadedCount(), 0);
    b.GetTileForRead(0, 0); // back from its handler; now c is the least recent
    EXPECT_EQ(b.events.back(), "0:0");
    EXPECT_EQ(c.Record(0, 0)->data, nullptr);
    EXPECT_NE(d.Record(0, 0)->data, nullptr);
}

TEST(TileStore, APinnedTileSurvivesAndGoesOnceUnpinned)
{
    BudgetGuard budget(2 * kTile);
    MarkedCache a(1, 1, 1), b(2, 8, 8);
    a.GetTileForRead(0, 0);
    KEXTileBlock* pin = a.PinTile(0, 0);
    ASSERT_NE(pin, nullptr);
    for (int32_t t = 0; t < 8; ++t)
        ASSERT_EQ(b.GetTileForRead(t, 0)[0], b.Mark(t));
    ASSERT_NE(a.Record(0, 0)->data, nullptr);
    EXPECT_EQ(a.Record(0, 0)->data[0], a.Mark(0));
    EXPECT_EQ(b.LoadedCount(), 1); // b made do with the one block left
    // The cache's own eviction passes over a pinned tile too.
    EXPECT_EQ(a.PinTile(5, 0), nullptr); // no such tile in memory: nothing pinned
    a.UnpinTile(pin);
    b.GetTileForRead(0, 0);
    b.GetTileForRead(1, 0);
    EXPECT_EQ(a.Record(0, 0)->data, nullptr);
}

TEST(TileStore, ADirtyTileIsWrittenBackWhenAnotherCacheNeedsTheRoom)
{
    BudgetGuard budget(kTile);
    MarkedCache a(1, 2, 2), b(2, 2, 2);
    a.GetTileForWrite(0, 0)[3] = 0x77;
    b.GetTileForRead(0, 0);
    EXPECT_EQ(a.events, (std::vector<std::string> { "2:0", "1:0", "3:0" }));
    EXPECT_FALSE(a.Record(0, 0)->dirty);
}

TEST(TileStore, LoweringTheBudgetEvictsAtOnce)
{
    BudgetGuard budget(8 * kTile);
    MarkedCache a(1, 8, 8);
    for (int32_t t = 0; t < 8; ++t)
        a.GetTileForRead(t, 0);
    EXPECT_EQ(a.LoadedCount(), 8);
    Store().SetBudget(3 * kTile);
    EXPECT_EQ(a.LoadedCount(), 3);
    EXPECT_LE(Store().Used(), 3 * kTile);
    // The most recent three stayed.
    EXPECT_NE(a.Record(7, 0)->data, nullptr);
    EXPECT_NE(a.Record(5, 0)->data, nullptr);
    EXPECT_EQ(a.Record(4, 0)->data, nullptr);
}

// A disk-tiled pipe written with a pattern and read back must give the same rows whatever the
// budget: every tile of the pipe in memory, or one tile for all pipes.
std::vector<uint8_t> WriteAndReadBack(KEXPixelType type, int32_t w, int32_t h, int pipes)
{
    std::vector<std::unique_ptr<KEXDiskTiledPipe>> ps;
    for (int i = 0; i < pipes; ++i) {
        ps.push_back(std::make_unique<KEXDiskTiledPipe>(type, w, h));
        ps.back()->Allocate();
    }
    KEXScanLine line(type, w);
    const size_t bytes = line.Size();
    // Rows written to every pipe in turn, so that the pipes compete for the budget.
    for (int32_t y = 0; y < h; ++y) {
        for (int i = 0; i < pipes; ++i) {
            for (size_t k = 0; k < bytes; ++k)
                line.Data()[k] = uint8_t(k * 7 + size_t(y) * 13 + size_t(i) * 29);
            ps[size_t(i)]->Write(line, 0, y);
        }
    }
    std::vector<uint8_t> out;
    for (int32_t y = h; y-- > 0;) {
        for (int i = 0; i < pipes; ++i) {
            // Parts of rows across tile borders too.
            const int32_t x = (y % 3) * 100;
            KEXScanLine part(type, w - x);
            ps[size_t(i)]->Read(part, x, y);
            out.insert(out.end(), part.Data(), part.Data() + part.Size());
        }
    }
    return out;
}

TEST(TileStore, ResultsAreTheSameWithOneTileAndWithRoomForAll)
{
    struct Case {
        KEXPixelType type;
        int32_t w, h;
    };
    const Case cases[] = {
        { 0x30009, 700, 500 }, // grey
        { 0x40019, 650, 490 }, // RGB
        { 0x40019 | PixelPlanarField(true), 650, 490 }, // planar RGB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> roomy, tight;
        {
            BudgetGuard budget(size_t(1) << 30);
            roomy = WriteAndReadBack(c.type, c.w, c.h, 3);
        }
        {
            BudgetGuard budget(1); // below one tile: one block at a time
            tight = WriteAndReadBack(c.type, c.w, c.h, 3);
            EXPECT_GT(Store().Evictions(), 0);
        }
        EXPECT_EQ(roomy, tight);
    }
}

TEST(TileStore, ThreadsReadingAndWritingTheirPipesUnderATightBudget)
{
    BudgetGuard budget(6 * 320 * 240);
    constexpr int kThreads = 6;
    KEXDiskTiledPipe shared(0x30009, 900, 600);
    shared.Allocate();
    {
        KEXScanLine line(0x30009, 900);
        for (int32_t y = 0; y < 600; ++y) {
            for (int32_t x = 0; x < 900; ++x)
                line.Data()[x] = uint8_t(x ^ y);
            shared.Write(line, 0, y);
        }
    }
    // The pipes are made and destroyed on this thread: the registry of temporary files that
    // their cache files join and leave is not guarded for threads.
    std::vector<std::unique_ptr<KEXDiskTiledPipe>> owns;
    for (int t = 0; t < kThreads; ++t) {
        owns.push_back(std::make_unique<KEXDiskTiledPipe>(0x30009, 700, 500));
        owns.back()->Allocate();
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                KEXDiskTiledPipe& own = *owns[size_t(t)];
                KEXScanLine line(0x30009, 700);
                for (int32_t y = 0; y < 500; ++y) {
                    for (int32_t x = 0; x < 700; ++x)
                        line.Data()[x] = uint8_t(x + y * 3 + t);
                    own.Write(line, 0, y);
                }
                KEXScanLine sl(0x30009, 900);
                for (int32_t y = 499; y >= 0; --y) {
                    own.Read(line, 0, y);
                    for (int32_t x = 0; x < 700; ++x)
                        failures[size_t(t)] += line.Data()[x] != uint8_t(x + y * 3 + t);
                    shared.Read(sl, 0, (y * 7 + t) % 600);
                    const int32_t sy = (y * 7 + t) % 600;
                    for (int32_t x = 0; x < 900; ++x)
                        failures[size_t(t)] += sl.Data()[x] != uint8_t(x ^ sy);
                }
            } catch (const KEXError& e) {
                ADD_FAILURE() << e.Message();
                failures[size_t(t)] += 1;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
    EXPECT_LE(Store().Used(), Store().Budget());
}

TEST(TileStore, BudgetFromEnvironmentSettingAndDefault)
{
    struct Case {
        const char* text;
        size_t bytes;
    };
    const Case cases[] = {
        { "1048576", 1048576 },
        { "64K", 64 * 1024 },
        { "300m", 300u << 20 },
        { "2G", size_t(2) << 30 },
        { "", 0 },
        { "lots", 0 },
        { "12Q", 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseTileBudget(c.text), c.bytes) << c.text;

    const char* old = std::getenv("KEX_TILE_CACHE");
    const std::string saved = old ? old : "";
    unsetenv("KEX_TILE_CACHE");
    const size_t automatic = Store().DefaultBudget();
    EXPECT_GE(automatic, size_t(64) << 20);
    EXPECT_LE(automatic, size_t(2048) << 20);
    Store().ApplyBudgetSetting(100);
    EXPECT_EQ(Store().Budget(), size_t(100) << 20);
    setenv("KEX_TILE_CACHE", "5M", 1); // the environment wins over the setting
    EXPECT_EQ(Store().Budget(), size_t(5) << 20);
    {
        BudgetGuard fixed(12345); // and a fixed budget over both
        EXPECT_EQ(Store().Budget(), 12345u);
    }
    unsetenv("KEX_TILE_CACHE");
    Store().ApplyBudgetSetting(0); // 0: automatic again
    EXPECT_EQ(Store().Budget(), automatic);
    if (old)
        setenv("KEX_TILE_CACHE", saved.c_str(), 1);
}

} // namespace
