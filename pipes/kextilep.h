#pragma once
// Tiled storage for images too large for memory. The image is cut into tiles; a KEXTileCache
// keeps a bounded number of them in memory, least recently used first out, and its tile
// handler (TileEvent) decides where a tile goes when it leaves memory and where a missing
// tile comes from: KEXDiskTileCache keeps them in a temporary file; the TIFF reader's cache
// reads them from the file's strips or tiles.
//
// Tile layout: interleaved types store tile row r at r × tile width × bytes per step; planar
// types store each plane as a block of tile height rows of tile width samples, so sample
// (c, r, k) lies at ((k × tile height + r) × tile width + c) × bytes per sample.
//
// Sizes, offsets and indexes are 64-bit: file positions past 2 GiB and tile counts of huge
// images are held exactly.
//
// The data blocks of every cache live in the process-wide KEXTileStore (pipes/kexcache.h),
// which bounds the tiles of all caches together by one budget: besides its own max tiles, a
// cache may lose its least recent tiles to another cache's need. Caches over the same level of
// the same file share their blocks. All cache state is guarded by the store's mutex.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipes/kexcache.h"
#include "pipes/kexpipe.h"

// Tile events passed to TileEvent.
enum : int {
    KEX_TILE_LOAD = 0, // a known tile comes back; its fresh zero-filled block is to be filled
    KEX_TILE_WRITE = 1, // a dirty tile is about to leave memory; save it
    KEX_TILE_CREATE = 2, // first use of a tile; its block is zero-filled
    KEX_TILE_DISCARD = 3, // a tile leaves memory (after KEX_TILE_WRITE when it was dirty)
};

struct KEXTile {
    KEXTile* next = nullptr; // toward the least recent end
    KEXTile* prev = nullptr; // toward the most recent end
    bool dirty = false;
    int64_t index = 0; // column + row × tiles per row
    int64_t position = -1; // the handler's: file offset (disk), strip/tile number + 1 (TIFF)
    uint8_t* data = nullptr; // tile bytes, or null while the tile is out of memory
    KEXTileCache* cache = nullptr; // the cache the record belongs to
    KEXTileBlock* block = nullptr; // the store's block holding data (shared between caches)
};

class KEXTileCache {
public:
    // Tiles live in the store under (a source id of this cache's own, page 0, level 0, index);
    // max_tiles 0 chooses: all tiles when they total at most 2 MiB, else 16 MiB / tile bytes,
    // but at least one row of tiles and one more (so that a row-by-row stream never thrashes),
    // and never fewer than 1. Raises KEXOutOfMemory "KEXTileCache: Out of memory" when the tile
    // table cannot be had.
    KEXTileCache(int32_t image_width, int32_t image_height, int32_t tile_width, int32_t tile_height,
        size_t tile_bytes, int32_t max_tiles);
    virtual ~KEXTileCache();
    KEXTileCache(const KEXTileCache&) = delete;
    KEXTileCache& operator=(const KEXTileCache&) = delete;

    // The tile handler. Returns 1 when it handled the event; failures raise KEXError.
    virtual int TileEvent(int event, KEXTile& tile) = 0;

    // The tile, in memory and most recent. At most max tiles stay in memory after the call.
    KEXTile& GetTile(int32_t column, int32_t row);
    uint8_t* GetTileForRead(int32_t column, int32_t row);
    uint8_t* GetTileForWrite(int32_t column, int32_t row);
    // Removes a tile's data from memory (writing it first when dirty); null: the least recent
    // that is not pinned. When the write fails the tile keeps its data, stays in memory and the
    // error is raised.
    void Discard(KEXTile* tile);
    // A zero-filled block; KEXOutOfMemory "KEXTileCache::GetRawBlock(): Out of Memory".
    uint8_t* GetRawBlock(size_t bytes);
    // Count the recency list both ways; a count that differs from the loaded count is traced
    // as "CheckLinkedNext Failed!" / "CheckLinkedPrev Failed!". Returns true when both agree.
    bool CheckLinkedNext() const;
    bool CheckLinkedPrev() const;

    size_t TileBytes() const { return tile_bytes_; }
    int32_t TilesPerRow() const { return tiles_per_row_; }
    int32_t TilesPerColumn() const { return tiles_per_column_; }
    int64_t TotalTiles() const { return total_tiles_; }
    int32_t LoadedCount() const { return loaded_; }
    int32_t MaxTiles() const { return max_tiles_; }
    int32_t TileWidth() const { return tile_width_; }
    int32_t TileHeight() const { return tile_height_; }
    const KEXTile* MostRecent() const { return head_; }
    const KEXTile* LeastRecent() const { return tail_; }
    // The record of a tile, or null when it was never used.
    const KEXTile* Record(int32_t column, int32_t row) const;

    // Keeps the block of an in-memory tile from eviction while its bytes are copied; null when
    // the tile is not in memory. Every PinTile is ended by an UnpinTile.
    KEXTileBlock* PinTile(int32_t column, int32_t row);
    void UnpinTile(KEXTileBlock* block);
    const KEXTileKey& BaseKey() const { return key_; }
    bool Shared() const { return shared_; }

protected:
    // Places the tiles under a file's key, so that other caches over the same level of the same
    // file find and share them. Called before the first tile is used.
    void ShareByKey(uint64_t source, int32_t page, uint64_t level);
    // A tile found in the store, already filled by another cache over the same key: no event
    // is sent; the handler may note the tile's position.
    virtual void OnSharedTile(KEXTile&) { }
    // Lets go of every tile without writing back. Handlers that own resources call it first in
    // their destructor, so that no eviction of another thread reaches a half-destroyed handler.
    void DropAllTiles();

private:
    void Unlink(KEXTile& t);
    void PushFront(KEXTile& t);
    void Release(KEXTile& t);
    KEXTileKey KeyOf(int64_t index) const;

    size_t tile_bytes_;
    int32_t tiles_per_row_, tiles_per_column_;
    int64_t total_tiles_;
    std::vector<std::unique_ptr<KEXTile>> table_;
    int32_t loaded_ = 0;
    int32_t max_tiles_;
    KEXTile* head_ = nullptr;
    KEXTile* tail_ = nullptr;
    int32_t tile_width_, tile_height_;
    KEXTileKey key_;
    bool shared_ = false;
};

// Evicted tiles go to a temporary file "KEX*" in the temporary directory and come back from
// it. Without a temporary file the cache still holds what fits in memory; an eviction that
// would need the file raises the write error, and the tile keeps its data.
class KEXDiskTileCache : public KEXTileCache {
public:
    KEXDiskTileCache(int32_t image_width, int32_t image_height, int32_t tile_width, int32_t tile_height,
        size_t tile_bytes, int32_t max_tiles);
    // The same with a given file (opened read-write, not created, never deleted): for tests
    // and for callers that own the file.
    KEXDiskTileCache(int32_t image_width, int32_t image_height, int32_t tile_width, int32_t tile_height,
        size_t tile_bytes, int32_t max_tiles, const std::string& existing_path);
    ~KEXDiskTileCache() override;
    int TileEvent(int event, KEXTile& tile) override;

    // Places new tiles from this file offset on (for a file that holds other data first).
    void StartAt(int64_t offset) { next_free_ = offset; }
    const std::string& Path() const { return path_; }
    bool HasFile() const { return fd_ >= 0; }
    int64_t NextFree() const { return next_free_; }

private:
    void WriteTile(KEXTile& tile);
    int fd_ = -1;
    int64_t next_free_ = 0;
    std::string path_;
    bool owns_file_ = false;
};

class _KEXTiledPipe : public KEXPipe {
public:
    _KEXTiledPipe(KEXPixelType type, int32_t width, int32_t height);
    ~_KEXTiledPipe() override;

    int Read(KEXScanLine& line, int32_t x, int32_t y) override;
    int Write(KEXScanLine& line, int32_t x, int32_t y) override;
    int Allocate() override;
    int Free() override;
    // mode 0: for reading; 1: for writing (marks the tile dirty); other modes give nothing and
    // return 0. Returns 1 when a pointer was given. Without a cache: KEXError -1
    // "_KEXTiledPipe: RequestTile() No tilehandler defined".
    virtual int RequestTile(uint8_t** data, int32_t column, int32_t row, int mode);

    KEXTileCache* Cache() const { return cache_.get(); }

protected:
    void SetCache(std::unique_ptr<KEXTileCache> cache) { cache_ = std::move(cache); }

private:
    void Access(KEXScanLine& line, int32_t x, int32_t y, bool write);
    std::unique_ptr<KEXTileCache> cache_;
};

class KEXDiskTiledPipe : public _KEXTiledPipe {
public:
    KEXDiskTiledPipe(KEXPixelType type, int32_t width, int32_t height);
    ~KEXDiskTiledPipe() override;
    // Tiles of min(width, 320) × min(height, 240) in a KEXDiskTileCache chosen by size.
    int Allocate() override;
    int Free() override;
};
