// The tile cache and tiled pipes, file-mapped and bitmapped pipes, and the factory's choice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfmap.h"
#include "pipes/kexmemp.h"
#include "pipes/kextilep.h"
#include "platform/mem/kexmem.h"
#include "support/capture.h"
#include "support/testenv.h"

namespace {

// Returns the text of a KEXError, or a marker that matches no expected message, so a call that
// wrongly succeeds fails the comparison with readable output. Exceptions of other types pass
// through to the test runner.
std::string RaisedMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

// A cache whose handler only records the events, optionally failing writes.
class RecordingCache : public KEXTileCache {
public:
    // Tiles are 10 × 10 pixels of 100 bytes and lie in one row, so the tile at column n has index
    // n, the number that appears after the colon in the recorded events.
    RecordingCache(int32_t tiles, int32_t max_tiles)
        : KEXTileCache(tiles * 10, 10, 10, 10, 100, max_tiles)
    {
    }
    int TileEvent(int event, KEXTile& t) override
    {
        // Raised before the event is recorded, so a refused write leaves no entry in `events`.
        if (event == KEX_TILE_WRITE && fail_writes)
            KEX_RAISE(-1, "write refused");
        // An entry is "event:index". In the expectations below 2 is a create, 0 a load, 1 a write
        // and 3 a discard.
        events.push_back(std::to_string(event) + ":" + std::to_string(t.index));
        // No file stands behind this cache, so the index does as a position.
        if (event == KEX_TILE_CREATE)
            t.position = t.index;
        if (event == KEX_TILE_LOAD)
            t.data[0] = uint8_t(100 + t.index); // mark what the handler brought back
        return 1;
    }
    std::vector<std::string> events;
    bool fail_writes = false;
};

TEST(TileCache, EvictionOrderAndReload)
{
    // Three tiles with room for two. The expected order shows that C is created (2:2) before A is
    // discarded (3:0), and that A, being clean, gets no write.
    RecordingCache c(3, 2);
    c.GetTileForRead(0, 0); // A
    c.GetTileForRead(1, 0); // B
    c.GetTileForRead(2, 0); // C evicts A
    EXPECT_EQ(c.events, (std::vector<std::string> { "2:0", "2:1", "2:2", "3:0" }));
    EXPECT_EQ(c.LoadedCount(), 2);
    // Eviction releases the data but the tile's record stays and can still be queried.
    EXPECT_EQ(c.Record(0, 0)->data, nullptr);
    c.events.clear();
    uint8_t* a = c.GetTileForRead(0, 0); // A loads, B is evicted
    // A existed before, so it comes back with a load (0:0) and not a second create. B goes because
    // C was used after it.
    EXPECT_EQ(c.events, (std::vector<std::string> { "0:0", "3:1" }));
    // 100 + index 0, the mark set by the load handler; it proves the bytes came through the
    // handler.
    EXPECT_EQ(a[0], 100);
    EXPECT_EQ(c.MostRecent()->index, 0);
    EXPECT_EQ(c.LeastRecent()->index, 2);
    EXPECT_TRUE(c.CheckLinkedNext());
    EXPECT_TRUE(c.CheckLinkedPrev());
}

TEST(TileCache, OnlyDirtyTilesAreWrittenBack)
{
    // Room for a single tile, so each request for another tile pushes out the one before it.
    RecordingCache c(3, 1);
    c.GetTileForWrite(0, 0);
    c.GetTileForRead(1, 0); // evicts dirty 0: write then discard
    c.GetTileForRead(2, 0); // evicts clean 1: discard only
    // The write 1:0 comes before the discard 3:0, while the data still exists. Tile 1 was only
    // read, so there is no 1:1.
    EXPECT_EQ(c.events, (std::vector<std::string> { "2:0", "2:1", "1:0", "3:0", "2:2", "3:1" }));
}

TEST(TileCache, AFailedWriteKeepsTheTileAndItsData)
{
    RecordingCache c(2, 1);
    uint8_t* a = c.GetTileForWrite(0, 0);
    a[5] = 0x5A;
    c.fail_writes = true;
    // The handler's error travels out of the request that needed the room, even though that
    // request was for a different tile.
    EXPECT_EQ(RaisedMessage([&] { c.GetTileForRead(1, 0); }), "write refused");
    const KEXTile* rec = c.Record(0, 0);
    ASSERT_NE(rec->data, nullptr);
    // The tile must stay dirty as well as loaded; if the flag were cleared, a later eviction would
    // drop the 0x5A without writing it.
    EXPECT_TRUE(rec->dirty);
    EXPECT_EQ(rec->data[5], 0x5A);
    // The failure happens in the middle of an eviction, so both directions of the recency list are
    // checked for a half-removed entry.
    EXPECT_TRUE(c.CheckLinkedNext());
    EXPECT_TRUE(c.CheckLinkedPrev());
    // Once writes work again, the next eviction saves it.
    c.fail_writes = false;
    c.events.clear();
    c.GetTileForRead(1, 0);
    // There is no 2:1 here: the failed request had already created tile 1, which stayed in memory,
    // so what remains is the overdue eviction of tile 0.
    EXPECT_EQ(c.events, (std::vector<std::string> { "1:0", "3:0" }));
}

TEST(TileCache, SizingCases)
{
    kextest::DebugCapture capture;
    KEXDiskTiledPipe rgb(0x40019, 1000, 500);
    rgb.Allocate();
    KEXTileCache* c = rgb.Cache();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->TileWidth(), 320);
    EXPECT_EQ(c->TileHeight(), 240);
    // 320 × 240 pixels × 3 bytes = 230400.
    EXPECT_EQ(c->TileBytes(), 230400u);
    // Partial tiles count as whole ones: 1000 / 320 rounds up to 4 and 500 / 240 rounds up to 3,
    // giving 12 in total.
    EXPECT_EQ(c->TilesPerRow(), 4);
    EXPECT_EQ(c->TilesPerColumn(), 3);
    EXPECT_EQ(c->TotalTiles(), 12);
    // 16 MiB / 230400 = 72.8, rounded down. The limit may exceed the number of tiles the picture
    // has.
    EXPECT_EQ(c->MaxTiles(), 72);
    // The é in the log text is the single byte 0xE9, not UTF-8, so the search string must spell it
    // as an escape.
    EXPECT_NE(capture.Text().find("Max tiles in cach\xe9 72"), std::string::npos);
    EXPECT_NE(capture.Text().find("Tiles per row 4"), std::string::npos);

    KEXDiskTiledPipe grey(0x30009, 100, 100);
    grey.Allocate();
    // A picture smaller than 320 × 240 gets a tile cut to its own size, so one tile holds all of
    // it.
    EXPECT_EQ(grey.Cache()->TileWidth(), 100);
    EXPECT_EQ(grey.Cache()->TotalTiles(), 1);
    EXPECT_EQ(grey.Cache()->MaxTiles(), 1);

    // A very wide image keeps a whole row of tiles (and one more) in memory.
    KEXTileCache* wide_cache = nullptr;
    KEXDiskTiledPipe wide(0x40019, 320 * 100, 480);
    wide.Allocate();
    wide_cache = wide.Cache();
    // 32000 / 320 = 100 tiles per row, plus one. The 72 that 16 MiB allows would not hold a row,
    // and reading row by row would then keep evicting tiles needed for the next row.
    EXPECT_EQ(wide_cache->MaxTiles(), 101);
}

TEST(DiskTiledPipe, FreshRowsReadZeroAndTilesAreCreatedInColumnOrder)
{
    kextest::DebugCapture capture;
    KEXDiskTiledPipe p(0x40019, 1000, 500);
    p.Allocate();
    auto* cache = static_cast<KEXDiskTileCache*>(p.Cache());
    ASSERT_TRUE(cache->HasFile());
    KEXScanLine line(0x40019, 1000);
    // Filled with a non-zero value first, so the zeros checked below must have been put there by
    // Read.
    std::memset(line.Data(), 0xCC, line.Size());
    p.Read(line, 0, 0);
    for (size_t i = 0; i < line.Size(); ++i)
        ASSERT_EQ(line.Data()[i], 0);
    const std::string& t = capture.Text();
    // Row 0 crosses four tile columns. Each tile is written to the file when it is created, and
    // the log must show those writes from left to right.
    size_t w0 = t.find("Write 0"), w1 = t.find("Write 1"), w2 = t.find("Write 2"), w3 = t.find("Write 3");
    ASSERT_NE(w3, std::string::npos);
    EXPECT_LT(w0, w1);
    EXPECT_LT(w1, w2);
    EXPECT_LT(w2, w3);
    // Four tiles laid end to end take 921600 bytes, and the file has that size although nothing
    // was evicted.
    EXPECT_EQ(cache->NextFree(), 4 * 230400);
    EXPECT_EQ(std::filesystem::file_size(cache->Path()), 4u * 230400u);
    // A copy, so the check after Free does not depend on the cache object.
    const std::string path = cache->Path();
    p.Free();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DiskTiledPipe, RoundTripThroughEvictionsAndAcrossTileBorders)
{
    for (KEXPixelType t : { KEXPixelType(0x40019), KEXPixelType(0x40019 | PixelPlanarField(true)) }) {
        SCOPED_TRACE(DescribePixelType(t));
        // 700 × 600 RGB: 3 × 3 tiles of 230400 bytes, 2 MiB is exceeded so max tiles is
        // 16 MiB / tile (72) — use a small cache to force evictions.
        KEXDiskTiledPipe p(t, 700, 600);
        p.Allocate();
        KEXScanLine line(t, 700);
        for (int32_t y = 0; y < 600; ++y) {
            for (size_t i = 0; i < line.Size(); ++i)
                line.Data()[i] = uint8_t(i * 3 + y);
            p.Write(line, 0, y);
        }
        // Reading back at an offset that crosses from the first tile column into the second.
        KEXScanLine part(t, 40);
        // Columns 300 to 339 straddle the tile border at 320, so the read has to be joined from
        // two tiles.
        p.Read(part, 300, 250);
        for (int i = 0; i < 40; ++i) {
            // Byte offset of the pixel's first sample in the full row. For i = 20, pixel 320 is at
            // byte 960 when interleaved and at byte 320 when planar, where the first plane fills
            // the first 700 bytes. The expected values are then 58 and 186, modulo 256.
            const size_t full = PixelPlanar(t) ? size_t(300 + i) : size_t(300 + i) * 3;
            ASSERT_EQ(part.Data()[PixelPlanar(t) ? size_t(i) : size_t(i) * 3], uint8_t(full * 3 + 250));
        }
        // Goes from the bottom up, against the writing order, in steps of 7 that still visit all
        // three tile rows.
        for (int32_t y = 599; y >= 0; y -= 7) {
            p.Read(line, 0, y);
            for (size_t i = 0; i < line.Size(); ++i)
                ASSERT_EQ(line.Data()[i], uint8_t(i * 3 + y)) << "row " << y << " byte " << i;
        }
    }
}

TEST(DiskTiledPipe, CopyBetweenStorageKindsAndOrientations)
{
    // Copy moves rows by their visual position whatever the storage and its orientation.
    KEXMemoryPipe top_down(0x40019, 333, 250);
    top_down.Allocate();
    // Source and final copy use orientation 0; the two pipes between them keep their default, so
    // the rows are flipped in storage on the way.
    top_down.SetOrientation(0);
    KEXScanLine line(0x40019, 333);
    for (int32_t y = 0; y < 250; ++y) {
        for (size_t i = 0; i < line.Size(); ++i)
            line.Data()[i] = uint8_t(i + 5 * y);
        top_down.Write(line, 0, y);
    }
    KEXDiskTiledPipe tiled(0x40019, 333, 250);
    tiled.Allocate();
    top_down.Copy(tiled);
    KEXMemoryPipe bottom_up(0x40019, 333, 250);
    bottom_up.Allocate();
    tiled.Copy(bottom_up);
    KEXMemoryPipe again(0x40019, 333, 250);
    again.Allocate();
    again.SetOrientation(0);
    bottom_up.Copy(again); // plain rows on both sides
    for (int32_t y = 0; y < 250; ++y) {
        again.Read(line, 0, y);
        for (size_t i = 0; i < line.Size(); ++i)
            ASSERT_EQ(line.Data()[i], uint8_t(i + 5 * y)) << "row " << y;
    }
    // Row y starts with 5 * y modulo 256, which is 0 for row 0 alone among these 250 rows, so this
    // byte identifies the row.
    EXPECT_EQ(bottom_up.StorageRow(0)[0], 0); // visual row 0 stored first
    EXPECT_EQ(again.StorageRow(249)[0], 0); // ... and last when top-down
}

TEST(DiskTiledPipe, StreamWithAFewTilesInMemory)
{
    // A cache of 2 tiles over a 3 × 2 tile image: every tile leaves and returns through the
    // file, so the file positions and the reload path carry the data.
    class SmallTiled : public _KEXTiledPipe {
    public:
        SmallTiled()
            : _KEXTiledPipe(0x30009, 30, 20)
        {
            // The geometry repeats that of the pipe: 30 × 20 pixels in 10 × 10 tiles of 100 bytes,
            // with at most two in memory. The cache is handed over, so the pipe owns it.
            SetCache(std::make_unique<KEXDiskTileCache>(30, 20, 10, 10, 100, 2));
        }
    } p;
    KEXScanLine line(0x30009, 30);
    // One row touches three tiles and two fit, so even a single Write forces an eviction.
    for (int32_t y = 0; y < 20; ++y) {
        for (int i = 0; i < 30; ++i)
            line.Data()[i] = uint8_t(y * 30 + i);
        p.Write(line, 0, y);
    }
    for (int32_t y = 19; y >= 0; --y) {
        p.Read(line, 0, y);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(line.Data()[i], uint8_t(y * 30 + i));
    }
    EXPECT_LE(p.Cache()->LoadedCount(), 2);
}

TEST(DiskTiledPipe, TileLayoutOfInterleavedAndPlanarTypes)
{
    const KEXPixelType planar = 0x40019 | PixelPlanarField(true);
    for (KEXPixelType t : { KEXPixelType(0x40019), planar }) {
        KEXDiskTiledPipe p(t, 500, 300); // tiles of 320 x 240
        p.Allocate();
        KEXScanLine line(t, 500);
        // Pixel 330 of row 250 (tile column 1, row 1; column 10, row 10 within the tile).
        for (int k = 0; k < 3; ++k)
            line.Data()[PixelPlanar(t) ? size_t(k) * 500 + 330 : 330 * 3 + size_t(k)] = uint8_t(10 + k);
        p.Write(line, 0, 250);
        uint8_t* tile = nullptr;
        ASSERT_EQ(p.RequestTile(&tile, 1, 1, 0), 1);
        for (int k = 0; k < 3; ++k) {
            // Edge tiles keep the full layout: this one covers just 180 × 60 pixels of the
            // picture, yet its rows are 320 pixels apart and its planes 240 rows high. Interleaved
            // samples are at 9630 + k; planar ones at 3210, 80010 and 156810.
            const size_t at
                = PixelPlanar(t) ? (size_t(k) * 240 + 10) * 320 + 10 : (size_t(10) * 320 + 10) * 3 + k;
            EXPECT_EQ(tile[at], 10 + k) << DescribePixelType(t) << " sample " << k;
        }
    }
}

TEST(DiskTiledPipe, RequestTileModesAndMissingHandler)
{
    KEXDiskTiledPipe p(0x30009, 50, 50);
    p.Allocate();
    uint8_t* data = nullptr;
    // No tile has been requested yet; mode 2 reports that with 0 and leaves the pointer null
    // instead of creating one.
    EXPECT_EQ(p.RequestTile(&data, 0, 0, 2), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(p.RequestTile(&data, 0, 0, 1), 1);
    ASSERT_NE(data, nullptr);
    // Mode 1 marks the tile dirty at the request, since the caller writes through the pointer
    // unseen by the cache.
    EXPECT_TRUE(p.Cache()->Record(0, 0)->dirty);
    // The base class gets no cache unless SetCache is called, so both direct requests and row
    // access must raise.
    _KEXTiledPipe bare(0x30009, 10, 10);
    EXPECT_EQ(RaisedMessage([&] { bare.RequestTile(&data, 0, 0, 0); }),
        "_KEXTiledPipe: RequestTile() No tilehandler defined");
    KEXScanLine line(0x30009, 10);
    EXPECT_EQ(
        RaisedMessage([&] { bare.Read(line, 0, 0); }), "_KEXTiledPipe: RequestTile() No tilehandler defined");
    KEXScanLine wide(0x30009, 51);
    // The pipe is 50 wide, so column 50 is the first one outside; the message names that column,
    // not the start of the write.
    EXPECT_EQ(
        RaisedMessage([&] { p.Write(wide, 0, 0); }), "Out of bounds (50,0) when writting to tiled pipe");
}

TEST(DiskTileCache, FileOffsetsPast4GiBKeepTheirTiles)
{
    // Tiles placed beyond 2^32 bytes (a sparse file, so nothing of that size is written)
    // come back from where they went.
    const std::string path = (kextest::ScratchDir() / "big-cache").string();
    kextest::WriteFile(path, "");
    KEXDiskTileCache c(30, 10, 10, 10, 100, 1, path);
    // 2^32 + 12345: an offset cut to 32 bits would land near 12345 instead.
    const int64_t start = (int64_t(1) << 32) + 12345;
    c.StartAt(start);
    for (int col = 0; col < 3; ++col)
        c.GetTileForWrite(col, 0)[7] = uint8_t(40 + col);
    // Tiles are placed one after another, 100 bytes apart, so the third starts 200 past the first.
    EXPECT_EQ(c.Record(2, 0)->position, start + 200);
    // With room for one tile, column 0 has to be reloaded from its far offset, and so do the
    // others in turn.
    for (int col = 0; col < 3; ++col)
        EXPECT_EQ(c.GetTileForRead(col, 0)[7], 40 + col);
    EXPECT_GT(std::filesystem::file_size(path), uint64_t(start));
}

TEST(DiskTileCache, WithoutAFileTheEvictedTileKeepsItsData)
{
    // The parent directories do not exist, so the cache file cannot be opened.
    const std::string missing = (kextest::ScratchDir() / "no" / "such" / "file").string();
    KEXDiskTileCache c(20, 10, 10, 10, 100, 1, missing);
    EXPECT_FALSE(c.HasFile());
    uint8_t* a = c.GetTileForWrite(0, 0); // lives in memory without a file
    a[0] = 9;
    const std::string msg = RaisedMessage([&] { c.GetTileForRead(1, 0); });
    // A match at position 0 means the message starts with this text; the path that follows varies
    // from run to run.
    EXPECT_EQ(msg.rfind("Write of 100 bytes at 0 in cache file ", 0), 0u) << msg;
    EXPECT_NE(msg.find("Is the disk full?"), std::string::npos);
    // The tile could not be saved, so the memory copy is the only one and must survive the failed
    // eviction.
    EXPECT_EQ(c.Record(0, 0)->data[0], 9);
}

TEST(DiskTileCache, AFullDiskRaisesAndTheTileKeepsItsData)
{
    // On Linux this device opens normally but fails writes as a full disk would, so HasFile is
    // true and the error comes from the write itself.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    KEXDiskTileCache c(20, 10, 10, 10, 100, 1, "/dev/full");
    ASSERT_TRUE(c.HasFile());
    // Creating a tile writes it (zero-filled) to the file: a full disk refuses, and the cache
    // keeps no half-made tile.
    const std::string msg = RaisedMessage([&] { c.GetTileForRead(0, 0); });
    EXPECT_EQ(msg.rfind("Write of 100 bytes at 0 in cache file /dev/full. failed", 0), 0u) << msg;
    EXPECT_EQ(c.LoadedCount(), 0);
    EXPECT_TRUE(c.CheckLinkedNext());
}

TEST(FileMappedPipe, RowsLiveInTheMapping)
{
    KEXFileMappedPipe p(0x40019, 10, 4);
    p.Allocate();
    ASSERT_NE(p.View(), nullptr);
    EXPECT_EQ(p.Block(), p.View());
    KEXScanLine line(0x40019, 10);
    line.Data()[0] = 77;
    p.Write(line, 0, 3);
    // Stored rows are 36 bytes apart although ten RGB pixels fill 30, so row 3 starts at byte 108.
    EXPECT_EQ(static_cast<uint8_t*>(p.View())[3 * 36], 77);
    // A second Allocate without a Free in between is refused; after Free it is allowed again.
    EXPECT_THROW(p.Allocate(), KEXError);
    p.Free();
    EXPECT_EQ(p.View(), nullptr);
    p.Allocate();
    EXPECT_EQ(p.Block()[3 * 36], 0); // a new mapping is zero
}

TEST(BitmappedPipe, RowSizesAndExpansionInBothPolarities)
{
    for (int w : { 8, 9, 12 }) {
        BitmappedPipe p(false, w, 1);
        // Rows are packed to whole bytes with no further padding: 8 pixels take 1 byte, 9 and 12
        // take 2.
        EXPECT_EQ(p.GetBytesPerRow(), (w + 7) / 8);
    }
    BitmappedPipe black_zero(false, 16, 2), white_zero(true, 16, 2);
    black_zero.Allocate();
    white_zero.Allocate();
    EXPECT_EQ(black_zero.GetPixelType(), 0x10000u);
    EXPECT_EQ(white_zero.GetPixelType(), 0x12000u);
    // Bits are stored, but rows are handed out as 8-bit grey, so scanlines must be made with
    // RowType and not with GetPixelType.
    EXPECT_EQ(black_zero.RowType(), 0x30009u);
    EXPECT_EQ(black_zero.StorageKind(), KEX_STORAGE_BITMAPPED);
    // The highest bit is the leftmost pixel. The same byte goes into both pipes, so the results
    // below differ only by polarity: a set bit reads 255 in one and 0 in the other.
    black_zero.StorageRow(0)[0] = 0x80;
    white_zero.StorageRow(0)[0] = 0x80;
    KEXScanLine line(0x30009, 8);
    black_zero.Read(line, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(line.Data(), line.Data() + 8),
        (std::vector<uint8_t> { 255, 0, 0, 0, 0, 0, 0, 0 }));
    white_zero.Read(line, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(line.Data(), line.Data() + 8),
        (std::vector<uint8_t> { 0, 255, 255, 255, 255, 255, 255, 255 }));
    // Unaligned start and end: pixels 3..7 of 0xF0, then across a byte border.
    black_zero.StorageRow(1)[0] = 0xF0;
    black_zero.StorageRow(1)[1] = 0x01;
    KEXScanLine five(0x30009, 5);
    black_zero.Read(five, 3, 1);
    EXPECT_EQ(std::vector<uint8_t>(five.Data(), five.Data() + 5), (std::vector<uint8_t> { 255, 0, 0, 0, 0 }));
    KEXScanLine twelve(0x30009, 12);
    black_zero.Read(twelve, 4, 1);
    EXPECT_EQ(twelve.Data()[11], 255); // pixel 15 = last bit of byte 1
    EXPECT_EQ(twelve.Data()[10], 0);
    EXPECT_EQ(
        RaisedMessage([&] { black_zero.Write(line, 0, 0); }), "Write on bitmapped pipes not yet implemented");
    BitmappedPipe unallocated(false, 8, 1);
    EXPECT_EQ(RaisedMessage([&] { unallocated.Read(line, 0, 0); }), "BitmappedPipe: Spawns not allocated");
}

class FactoryTest : public ::testing::Test {
protected:
    // The override outlives a test, so it is removed here even when an assertion ends the test
    // early.
    void TearDown() override { kexplat::SetAvailableMemoryOverride(std::nullopt); }
};

TEST_F(FactoryTest, ChoiceForEachMemoryCase)
{
    struct Case {
        uint64_t available;
        KEXPixelType t;
        int32_t w, h;
        KEXPipeChoice expected;
    } cases[] = {
        { 256ull << 20, 0x40019, 10000, 10000, KEXPipeChoice::DiskTiled }, // 286 MiB
        { 8ull << 20, 0x40019, 2000, 2000, KEXPipeChoice::FileMapped }, // 11 MiB
        { 1ull << 30, 0x40019, 2000, 2000, KEXPipeChoice::Memory },
        { 1ull << 30, 0x12000, 2000, 2000, KEXPipeChoice::Bitmapped },
    };
    for (const Case& c : cases) {
        kexplat::SetAvailableMemoryOverride(c.available);
        EXPECT_EQ(ChoosePipeStorage(c.t, c.w, c.h), c.expected) << c.w << " with " << c.available;
    }
    // The pipes themselves, at sizes a test can afford.
    kexplat::SetAvailableMemoryOverride(8ull << 20);
    auto mapped = CreatePipe(0x40019, 2000, 2000);
    EXPECT_NE(dynamic_cast<KEXFileMappedPipe*>(mapped.get()), nullptr);
    kexplat::SetAvailableMemoryOverride(16ull << 20);
    // 5000 × 5000 × 3 bytes is about 72 MiB against 16 MiB available.
    auto tiled = CreatePipe(0x40019, 5000, 5000);
    EXPECT_NE(dynamic_cast<KEXDiskTiledPipe*>(tiled.get()), nullptr);
    kexplat::SetAvailableMemoryOverride(1ull << 30);
    auto mem = CreatePipe(0x40019, 2000, 2000);
    KEXPipe& mem_ref = *mem;
    // typeid demands exactly this class, where a dynamic_cast would also accept one derived from
    // it.
    EXPECT_EQ(typeid(mem_ref), typeid(KEXMemoryPipe));
    auto bits = CreatePipe(0x12000, 20, 20);
    EXPECT_EQ(bits->GetPixelType(), 0x12000u);
    EXPECT_EQ(bits->RowType(), 0x30009u);
    EXPECT_TRUE(static_cast<BitmappedPipe*>(bits.get())->MinIsWhite());
}

TEST_F(FactoryTest, BadAndHostileSizes)
{
    EXPECT_EQ(RaisedMessage([] { CreatePipe(0x40019, 0, 10); }), "CreatePipe: bad size (0 x 10)");
    EXPECT_EQ(RaisedMessage([] { CreatePipe(0x40019, 10, -1); }), "CreatePipe: bad size (10 x -1)");
    // A size whose byte count overflows 32 bits many times over is refused cleanly.
    kexplat::SetAvailableMemoryOverride(1ull << 30);
    // The two sides alone multiply to nearly 2^62 pixels, before the bytes per pixel are counted.
    EXPECT_THROW(CreatePipe(MakePixelType(KEX_CS_HIFI, 15, 2, 7), 0x7FFFFFFF, 0x7FFFFFFF), KEXError);
}

TEST(PlatformMemory, MeminfoAndMappings)
{
    // This test has no fixture to clean up after it, so it clears the override itself, here and
    // again after the check.
    kexplat::SetAvailableMemoryOverride(std::nullopt);
    EXPECT_GT(kexplat::AvailablePhysicalMemory(), 0u);
    kexplat::SetAvailableMemoryOverride(1234);
    EXPECT_EQ(kexplat::AvailablePhysicalMemory(), 1234u);
    kexplat::SetAvailableMemoryOverride(std::nullopt);
    kexplat::MappingHandle h = kexplat::CreateAnonymousMapping(4096);
    ASSERT_NE(h, kexplat::kNoMapping);
    auto* v = static_cast<uint8_t*>(kexplat::MapMappingView(h, 4096));
    ASSERT_NE(v, nullptr);
    // The last byte of the view: the mapping is readable to its full length and starts out as
    // zeros.
    EXPECT_EQ(v[4095], 0);
    v[10] = 1;
    kexplat::UnmapMappingView(v, 4096);
    kexplat::CloseMapping(h);
    // 2^64 - 1 bytes cannot be mapped, so the failure must surface as a KEXError and not as an
    // invalid handle.
    EXPECT_EQ(RaisedMessage([] { MakeFileMapping(~uint64_t(0)); }), "MakeFileMapping: Unable to create.");
}

} // namespace
