#pragma once
// The process-wide tile store: one memory budget for the tiles of every tiled pipe.
//
// Each KEXTileCache keeps its own bound (max tiles) and recency list as before; underneath, the
// data blocks of all caches live in this one store, which keeps them in one recency list across
// caches and evicts the least recently used block of any cache when the total would pass the
// budget. A block is keyed by (source, page, level, tile index): caches over the same level of
// the same unchanged file find each other's blocks and share them instead of decoding a tile
// twice; caches that are not a file (disk caches of writable pipes, memory-backed sources) get a
// source id of their own, so their blocks are never found by another cache.
//
// A block that is pinned (a row is being copied out of it) is never evicted. Dirty tiles are
// written back through their cache's handler before they leave, as with the cache's own
// evictions.
//
// Thread safety: one recursive mutex guards the store and the state of every tile cache (their
// tables and lists), so tiles may be requested from several threads; tile handlers run under
// it. Row copies run outside it, with the tiles they copy pinned.
//
// The budget: KEX_TILE_CACHE (bytes, or with a suffix K, M or G) when set; else the setting
// "/sys/process/TileCache" in MiB when a reader applied one (ApplyBudgetSetting); else a quarter
// of the available memory, at least 64 MiB and at most 2 GiB (256 MiB when the available memory
// cannot be read).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

class KEXTileCache;
struct KEXTile;

struct KEXTileKey {
    uint64_t source = 0; // a file's interned identity, or a unique id
    uint64_t level = 0; // the level's directory offset (0 for sources without levels)
    int64_t index = 0; // tile index within the level
    int32_t page = 0;
    int32_t reserved = 0; // keeps the record free of padding, so that every byte is hashed
    bool operator==(const KEXTileKey& o) const
    {
        return source == o.source && level == o.level && index == o.index && page == o.page
            && reserved == o.reserved;
    }
};

struct KEXTileKeyHash {
    size_t operator()(const KEXTileKey& k) const;
};

// A block of tile data in the store and the cache records that point at it.
struct KEXTileBlock {
    KEXTileKey key;
    uint8_t* data = nullptr;
    size_t bytes = 0;
    int32_t pins = 0; // copies in progress; a pinned block is never evicted
    bool findable = false; // in the key map (shared tiles of files)
    std::vector<KEXTile*> holders; // one record per cache holding it
    KEXTileBlock* newer = nullptr;
    KEXTileBlock* older = nullptr;
};

class KEXTileStore {
public:
    static KEXTileStore& Instance();

    // Guards the store and every tile cache's state.
    std::recursive_mutex& Mutex() { return mutex_; }

    // The budget in bytes (see the header comment). SetBudget fixes it (tests, benches);
    // SetBudget(0) returns to the environment, setting or default. Lowering it evicts at once.
    size_t Budget();
    void SetBudget(size_t bytes);
    // The setting in MiB; 0 or less means automatic. KEX_TILE_CACHE takes precedence.
    void ApplyBudgetSetting(int64_t mib);
    // The budget without any fixed value: environment, setting or default.
    size_t DefaultBudget();

    size_t Used(); // bytes of tile blocks held, spare blocks included
    size_t Peak(); // the most Used() has been since ResetPeak
    void ResetPeak();
    size_t BlockCount();
    int64_t Evictions(); // blocks evicted for the budget so far

    // A source id of its own for a cache that is not over a file.
    uint64_t NewSourceId();
    // The id of a file by its identity: the same for every open of the same unchanged file.
    uint64_t FileSourceId(uint64_t device, uint64_t inode, uint64_t size, int64_t mtime_ns);

    // ---- with Mutex() held (the tile caches' side) ----
    KEXTileBlock* Find(const KEXTileKey& key);
    // A zero-filled block, most recent, pinned once for its filling. Room is made first.
    KEXTileBlock* Create(const KEXTileKey& key, size_t bytes, bool findable);
    void Touch(KEXTileBlock& b);
    void Attach(KEXTileBlock& b, KEXTile& t);
    // The record lets go of its block; the block is freed when no record holds it.
    void Detach(KEXTile& t);
    void Pin(KEXTileBlock& b) { ++b.pins; }
    // Ends a copy; a block its records let go of while it was pinned is freed now.
    void Unpin(KEXTileBlock& b);
    // Evicts least recent unpinned blocks until `incoming` more bytes fit the budget.
    void Trim(size_t incoming);

private:
    KEXTileStore() = default;
    void Unlink(KEXTileBlock& b);
    void PushFront(KEXTileBlock& b);
    void Free(KEXTileBlock* b);
    uint8_t* Allocate(size_t bytes);
    void Recycle(uint8_t* data, size_t bytes);
    bool Fits(size_t incoming);
    void FreeSpare(size_t i);
    void TrimSpares(size_t incoming);

    std::recursive_mutex mutex_;
    std::optional<size_t> fixed_;
    std::optional<size_t> setting_;
    std::optional<size_t> budget_;
    size_t used_ = 0, peak_ = 0;
    int64_t evictions_ = 0;
    KEXTileBlock* newest_ = nullptr;
    KEXTileBlock* oldest_ = nullptr;
    size_t blocks_ = 0;
    std::unordered_map<KEXTileKey, KEXTileBlock*, KEXTileKeyHash> by_key_;
    // A few released blocks kept for reuse, so that a stream of tiles does not return memory to
    // the system and fault it in again for every tile; they count against the budget.
    std::vector<std::pair<uint8_t*, size_t>> spares_;
    uint64_t next_source_ = 1;
    std::map<std::tuple<uint64_t, uint64_t, uint64_t, int64_t>, uint64_t> files_;
};

// Parses a budget text: digits with an optional K, M or G (powers of 1024); 0 when unreadable.
size_t ParseTileBudget(const char* text);
