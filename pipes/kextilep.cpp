/*
 * Serves rows of pixels out of tiles, of which only a bounded number stay in memory. A row read or
 * write is cut into spans, one per tile column; for each span the pipe asks its cache for the
 * tile, pins it, copies the bytes outside the lock and unpins it. The cache finds the tile in
 * memory, attaches a block another cache has filled, or sends its handler an event to create or
 * load one, and afterwards evicts from the tail of its recency list. The disk handler gives each
 * tile a fixed place in a file. Records, list, counts and file positions change under the store's
 * recursive mutex, which lets these methods call each other while holding it.
 */
#include "pipes/kextilep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "platform/kexplat.h"

// ---- KEXTileCache -------------------------------------------------------------------------
KEXTileCache::KEXTileCache(int32_t image_width, int32_t image_height, int32_t tile_width, int32_t tile_height,
    size_t tile_bytes, int32_t max_tiles)
    : tile_bytes_(tile_bytes)
    , tile_width_(tile_width)
    , tile_height_(tile_height)
{
    // Checked before the divisions below. A zero image size is allowed and gives an empty table.
    if (tile_width <= 0 || tile_height <= 0 || image_width < 0 || image_height < 0)
        KEX_RAISE(-1, "KEXTileCache: bad tile size %d x %d", tile_width, tile_height);
    // A source id of its own keeps this cache's blocks apart from those of other caches until
    // ShareByKey replaces it.
    key_.source = KEXTileStore::Instance().NewSourceId();
    // Rounded up, so a partly filled edge tile counts: width 1000 with tiles 320 wide gives (1000
    // + 319) / 320 = 4. The 64-bit sum cannot overflow for widths near INT32_MAX.
    tiles_per_row_ = int32_t((int64_t(image_width) + tile_width - 1) / tile_width);
    tiles_per_column_ = int32_t((int64_t(image_height) + tile_height - 1) / tile_height);
    total_tiles_ = int64_t(tiles_per_row_) * tiles_per_column_;

    if (max_tiles != 0) {
        max_tiles_ = max_tiles;
    } else if (double(total_tiles_) * double(tile_bytes) <= double(0x200000)) {
        max_tiles_ = int32_t(total_tiles_);
    } else {
        // With tiles of 320 x 240 x 3 = 230400 bytes, 16 MiB holds 72. A picture 32000 pixels wide
        // has 100 tiles per row, so there the row rule wins with 101.
        const int64_t by_memory = tile_bytes ? int64_t(0x1000000 / tile_bytes) : 1;
        // A stream of rows touches one row of tiles at a time: hold at least that many, or
        // every row would evict the tiles the next row needs.
        max_tiles_ = int32_t(std::min<int64_t>(std::max<int64_t>(by_memory, tiles_per_row_ + 1), INT32_MAX));
    }
    // An empty image yields 0 above, and a caller may pass a negative number; GetTile needs room
    // for the tile it returns.
    max_tiles_ = std::max(max_tiles_, 1);

    TraceInfo("TileCache", "Max tiles in cach\xe9 %d", max_tiles_);
    TraceInfo("TileCache", "Tiles per row %d", tiles_per_row_);
    TraceInfo("TileCache", "Used memory %gM", double(max_tiles_) * double(tile_bytes) / 1048576.0);

    try {
        // A table of more than 2^28 tiles (2 GiB of records, a picture of tens of terabytes)
        // is refused outright rather than tried.
        if (total_tiles_ > (int64_t(1) << 28))
            throw std::bad_alloc();
        // Only null slots are made here; GetTile creates a record at the first use of its tile.
        table_.resize(size_t(total_tiles_));
    } catch (const std::exception&) {
        KEX_RAISE_OOM("KEXTileCache: Out of memory");
    }
}

KEXTileCache::~KEXTileCache()
{
    // Tiles are dropped without being written back.
    DropAllTiles();
}

// Sends no events. That matters in the base destructor, where the derived handler is already gone
// and TileEvent is pure virtual. The records stay in table_ with their positions, and the links
// are cleared along with head_, tail_ and loaded_ so that list and count agree again.
void KEXTileCache::DropAllTiles()
{
    KEXTileStore& store = KEXTileStore::Instance();
    std::lock_guard<std::recursive_mutex> lock(store.Mutex());
    for (auto& t : table_) {
        if (t && t->block) {
            store.Detach(*t);
            t->next = t->prev = nullptr;
        }
    }
    head_ = tail_ = nullptr;
    loaded_ = 0;
}

// Changes only the key used for later lookups. Blocks already created keep the key they were
// created under, so other caches would not find them; hence the call must come before the first
// GetTile.
void KEXTileCache::ShareByKey(uint64_t source, int32_t page, uint64_t level)
{
    key_.source = source;
    key_.page = page;
    key_.level = level;
    shared_ = true;
}

KEXTileKey KEXTileCache::KeyOf(int64_t index) const
{
    KEXTileKey k = key_;
    k.index = index;
    return k;
}

uint8_t* KEXTileCache::GetRawBlock(size_t bytes)
{
    // calloc may return null for a size of 0, which would look like lack of memory, so at least
    // one byte is asked for.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p)
        KEX_RAISE_OOM("KEXTileCache::GetRawBlock(): Out of Memory");
    return static_cast<uint8_t*>(p);
}

// A record without a predecessor that is not the head is on no list, so a new tile can be passed
// here without harm. loaded_ is left alone: it counts attached blocks, and Release lowers it.
void KEXTileCache::Unlink(KEXTile& t)
{
    if (t.prev)
        t.prev->next = t.next;
    else if (head_ == &t)
        head_ = t.next;
    else
        return; // not on the list
    if (t.next)
        t.next->prev = t.prev;
    else
        tail_ = t.prev;
    t.next = t.prev = nullptr;
}

// The tile must be off the list, or the links would form a loop; GetTile calls Unlink first for
// this reason.
void KEXTileCache::PushFront(KEXTile& t)
{
    t.prev = nullptr;
    t.next = head_;
    if (head_)
        head_->prev = &t;
    head_ = &t;
    if (!tail_)
        tail_ = &t;
}

// Undoes the Attach and ++loaded_ of GetTile. The record and its position survive, so the next
// request for a placed tile is a load and not a creation.
void KEXTileCache::Release(KEXTile& t)
{
    KEXTileStore::Instance().Detach(t);
    --loaded_;
}

const KEXTile* KEXTileCache::Record(int32_t column, int32_t row) const
{
    const int64_t index = int64_t(column) + int64_t(row) * tiles_per_row_;
    return (index >= 0 && index < total_tiles_) ? table_[size_t(index)].get() : nullptr;
}

// Never loads a tile. The lookup and the pin share one lock, so no eviction can come between them.
KEXTileBlock* KEXTileCache::PinTile(int32_t column, int32_t row)
{
    KEXTileStore& store = KEXTileStore::Instance();
    std::lock_guard<std::recursive_mutex> lock(store.Mutex());
    const KEXTile* t = Record(column, row);
    if (!t || !t->block)
        return nullptr;
    store.Pin(*t->block);
    return t->block;
}

void KEXTileCache::UnpinTile(KEXTileBlock* block)
{
    if (!block)
        return;
    KEXTileStore& store = KEXTileStore::Instance();
    std::lock_guard<std::recursive_mutex> lock(store.Mutex());
    store.Unpin(*block);
}

// Records are never removed from table_, so the returned reference lasts as long as the cache. The
// data behind it lasts only until an eviction: a caller that uses the bytes must hold the store's
// mutex or pin the block.
KEXTile& KEXTileCache::GetTile(int32_t column, int32_t row)
{
    KEXTileStore& store = KEXTileStore::Instance();
    std::lock_guard<std::recursive_mutex> lock(store.Mutex());
    const int64_t index = int64_t(column) + int64_t(row) * tiles_per_row_;
    // The column needs its own test, because the index alone can hide a bad one: with 4 tiles per
    // row, column 4 of row 0 has index 4, which is column 0 of row 1.
    if (column < 0 || row < 0 || column >= tiles_per_row_ || index >= total_tiles_)
        KEX_RAISE(-1, "KEXTileCache: no tile (%d,%d)", column, row);
    std::unique_ptr<KEXTile>& slot = table_[size_t(index)];
    // The most recent tile again (the common case of a row stream): nothing moves here.
    if (slot && slot.get() == head_ && slot->data && loaded_ <= max_tiles_) {
        store.Touch(*slot->block);
        return *slot;
    }

    if (!slot) {
        auto t = std::make_unique<KEXTile>();
        t->index = index;
        t->cache = this;
        slot = std::move(t);
    }
    KEXTile& t = *slot;
    if (!t.data) {
        KEXTileBlock* shared = shared_ ? store.Find(KeyOf(index)) : nullptr;
        if (shared) {
            // Another cache over the same level of the same file has it: no decoding.
            store.Attach(*shared, t);
            ++loaded_;
            OnSharedTile(t);
        } else {
            // A tile the handler has never placed is created (again, when its first creation
            // failed); one it has placed is loaded. A failed event leaves the tile out of
            // memory and the cache as it was.
            const int event = t.position < 0 ? KEX_TILE_CREATE : KEX_TILE_LOAD;
            KEXTileBlock* b = store.Create(KeyOf(index), tile_bytes_, shared_);
            store.Attach(*b, t);
            // Counted before the event, so that Release in the catch block brings the count back.
            // The tile is not on the list yet, and nothing has to be unlinked there.
            ++loaded_;
            try {
                TileEvent(event, t);
            } catch (...) {
                Release(t);
                store.Unpin(*b);
                throw;
            }
            store.Unpin(*b);
        }
    }
    // For a tile just attached Unlink does nothing; for one already in memory it makes the move to
    // the front possible.
    Unlink(t);
    PushFront(t);
    store.Touch(*t.block);
#ifndef NDEBUG
    CheckLinkedNext();
    CheckLinkedPrev();
#endif
    // Evicting comes last, when the requested tile is the head and its count is included. The
    // cache therefore holds max_tiles_ + 1 tiles for a moment, and a failed write here raises
    // although the requested tile is loaded.
    if (loaded_ > max_tiles_)
        Discard(nullptr);
    return t;
}

uint8_t* KEXTileCache::GetTileForRead(int32_t column, int32_t row)
{
    std::lock_guard<std::recursive_mutex> lock(KEXTileStore::Instance().Mutex());
    return GetTile(column, row).data;
}

// The mark is set under the same lock as the request. Otherwise an eviction in between could drop
// the tile as unchanged and lose what the caller writes.
uint8_t* KEXTileCache::GetTileForWrite(int32_t column, int32_t row)
{
    std::lock_guard<std::recursive_mutex> lock(KEXTileStore::Instance().Mutex());
    KEXTile& t = GetTile(column, row);
    t.dirty = true;
    return t.data;
}

// Evicts at most one tile per call. With null and all tiles pinned it evicts none, and the cache
// stays above its limit until a later GetTile.
void KEXTileCache::Discard(KEXTile* tile)
{
    std::lock_guard<std::recursive_mutex> lock(KEXTileStore::Instance().Mutex());
    KEXTile* t = tile;
    if (!t) {
        // The least recent tile that no copy is using, but never the most recent one when
        // others were passed over: that is the tile being requested.
        t = tail_;
        while (t && t->block && t->block->pins > 0)
            t = t->prev;
        if (t && t == head_ && t != tail_)
            return;
    }
    if (!t)
        return;
    // Without data there is nothing to save and no block to count down.
    if (!t->data) {
        Unlink(*t);
        return;
    }
    if (t->dirty) {
        // Written while still on the list: a failed write leaves the tile in memory, dirty and
        // in its place, so that nothing is lost.
        TileEvent(KEX_TILE_WRITE, *t);
        t->dirty = false;
    }
    // The handler still sees the tile's data during the discard event; Release comes after it.
    Unlink(*t);
    TileEvent(KEX_TILE_DISCARD, *t);
    Release(*t);
#ifndef NDEBUG
    CheckLinkedNext();
    CheckLinkedPrev();
#endif
}

// The bound on n ends the walk even if the links form a loop: with 3 tiles loaded it stops at 4
// and reports the mismatch.
bool KEXTileCache::CheckLinkedNext() const
{
    int32_t n = 0;
    for (const KEXTile* t = head_; t && n <= loaded_; t = t->next)
        ++n;
    if (n != loaded_) {
        TraceWarning("TileCache", "CheckLinkedNext Failed!");
        return false;
    }
    return true;
}

bool KEXTileCache::CheckLinkedPrev() const
{
    int32_t n = 0;
    for (const KEXTile* t = tail_; t && n <= loaded_; t = t->prev)
        ++n;
    if (n != loaded_) {
        TraceWarning("TileCache", "CheckLinkedPrev Failed!");
        return false;
    }
    return true;
}

// ---- KEXDiskTileCache ---------------------------------------------------------------------
KEXDiskTileCache::KEXDiskTileCache(
    int32_t iw, int32_t ih, int32_t tw, int32_t th, size_t tb, int32_t max_tiles)
    : KEXTileCache(iw, ih, tw, th, tb, max_tiles)
{
    path_ = TempFileName();
    if (path_.empty()) {
        TraceWarning("TileCache", "No temporary file for the tile cache");
        return;
    }
    // Set before the open, so the destructor removes the path and forgets it even when the open
    // fails. A failed open is not raised: fd_ stays -1 and tiles live in memory.
    owns_file_ = true;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        kexplat::SetLastErrorFromErrno();
        TraceWarning("TileCache", "Cannot open cache file %s", path_.c_str());
    }
}

KEXDiskTileCache::KEXDiskTileCache(int32_t iw, int32_t ih, int32_t tw, int32_t th, size_t tb,
    int32_t max_tiles, const std::string& existing_path)
    : KEXTileCache(iw, ih, tw, th, tb, max_tiles)
    , path_(existing_path)
{
    // Without O_CREAT a missing file is an error, and owns_file_ stays false, so the destructor
    // only closes the file.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        kexplat::SetLastErrorFromErrno();
        TraceWarning("TileCache", "Cannot open cache file %s", path_.c_str());
    }
}

// The tiles go first, while fd_ is still open, since an eviction from another thread may be
// writing through it.
KEXDiskTileCache::~KEXDiskTileCache()
{
    DropAllTiles();
    if (fd_ >= 0)
        ::close(fd_);
    if (owns_file_) {
        ::unlink(path_.c_str());
        ForgetTempFile(path_);
    }
}

// A tile with a place is rewritten there; one without goes to next_free_. With tiles of 230400
// bytes placed from 0, the third lies at 460800.
void KEXDiskTileCache::WriteTile(KEXTile& tile)
{
    const size_t bytes = TileBytes();
    if (fd_ < 0)
        KEX_RAISE(-1, "Write of %zu bytes at %lld in cache file %s. failed\nIs the disk full?\n", bytes,
            static_cast<long long>(tile.position < 0 ? next_free_ : tile.position), path_.c_str());
    const bool fresh = tile.position < 0;
    const int64_t pos = fresh ? next_free_ : tile.position;
    size_t done = 0;
    // pwrite may take fewer bytes than asked, so the rest is sent again from where it stopped. A
    // signal only repeats the call; a result of 0 sets no errno and is reported as a full disk.
    while (done < bytes) {
        const ssize_t n = ::pwrite(fd_, tile.data + done, bytes - done, off_t(pos) + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                kexplat::SetLastErrorFromErrno();
            else
                kexplat::SetLastError(ENOSPC);
            KEX_RAISE(-1, "Write of %zu bytes at %lld in cache file %s. failed\nIs the disk full?\n", bytes,
                static_cast<long long>(pos), path_.c_str());
        }
        done += size_t(n);
    }
    // The place is taken only once the tile is in it.
    if (fresh) {
        tile.position = pos;
        next_free_ += int64_t(bytes);
    }
}

int KEXDiskTileCache::TileEvent(int event, KEXTile& tile)
{
    switch (event) {
    case KEX_TILE_LOAD: {
        TraceInfo("TileCache", "Read %lld", static_cast<long long>(tile.index));
        const size_t bytes = TileBytes();
        if (fd_ < 0)
            KEX_RAISE(-1, "Seek to %lld in cache file %s failed.", static_cast<long long>(tile.position),
                path_.c_str());
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n
                = ::pread(fd_, tile.data + done, bytes - done, off_t(tile.position) + off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 means the file ends before the tile does. GetTile catches the error,
            // releases the half-filled block and passes the error on.
            if (n <= 0) {
                if (n < 0)
                    kexplat::SetLastErrorFromErrno();
                KEX_RAISE(-1, "Read of %zu bytes at %lld in cache file %s failed.", bytes,
                    static_cast<long long>(tile.position), path_.c_str());
            }
            done += size_t(n);
        }
        return 1;
    }
    // With no file position stays -1, so an unchanged tile that is evicted is simply created again
    // as zeros.
    case KEX_TILE_CREATE:
        // Without a file a new tile simply lives in memory (it is zero); only an eviction
        // needs the file.
        if (fd_ < 0)
            return 1;
        TraceInfo("TileCache", "Write %lld", static_cast<long long>(tile.index));
        // A new tile is zero: extending the file by one tile gives it its place and its zero
        // bytes without copying them. Files that cannot be extended so get the bytes written.
        if (tile.position < 0 && ::ftruncate(fd_, off_t(next_free_) + off_t(TileBytes())) == 0) {
            tile.position = next_free_;
            next_free_ += int64_t(TileBytes());
            return 1;
        }
        WriteTile(tile);
        return 1;
    case KEX_TILE_WRITE:
        TraceInfo("TileCache", "Write %lld", static_cast<long long>(tile.index));
        WriteTile(tile);
        return 1;
    // A discard ends here: the record keeps the file position, which is all a later load needs.
    default:
        return 0;
    }
}

// ---- _KEXTiledPipe ------------------------------------------------------------------------
_KEXTiledPipe::_KEXTiledPipe(KEXPixelType type, int32_t width, int32_t height)
    : KEXPipe(type, width, height)
{
    SetStorageKind(KEX_STORAGE_TILED);
}

_KEXTiledPipe::~_KEXTiledPipe() = default;

int _KEXTiledPipe::Allocate()
{
    return 0;
}

// Changed tiles are lost with the cache, and later requests raise until a cache is set again.
int _KEXTiledPipe::Free()
{
    cache_.reset();
    return KEXPipe::Free();
}

// The pointer is good only while the tile stays in memory, so Access holds the mutex across this
// call and the pin.
int _KEXTiledPipe::RequestTile(uint8_t** data, int32_t column, int32_t row, int mode)
{
    if (!cache_)
        KEX_RAISE(-1, "_KEXTiledPipe: RequestTile() No tilehandler defined");
    switch (mode) {
    case 0:
        *data = cache_->GetTileForRead(column, row);
        return 1;
    case 1:
        *data = cache_->GetTileForWrite(column, row);
        return 1;
    default:
        return 0;
    }
}

// Both directions share this walk. With tiles 320 wide, 100 pixels from x = 300 become 20 from
// column 300 of tile 0 and 80 from column 0 of tile 1. An error at a later tile leaves the earlier
// spans copied.
void _KEXTiledPipe::Access(KEXScanLine& line, int32_t x, int32_t y, bool write)
{
    CheckRowBounds(x, y, line.Width(), write ? "writting to tiled pipe" : "reading from tiled pipe");
    CheckScanLine(line, write ? "writting to tiled pipe" : "reading from tiled pipe");
    if (!cache_)
        KEX_RAISE(-1, "_KEXTiledPipe: RequestTile() No tilehandler defined");
    const int32_t tw = cache_->TileWidth(), th = cache_->TileHeight();
    const int32_t sy = MapRow(y);
    // Row 500 with tiles 240 high is row 20 of tile row 2.
    const int32_t tile_row = sy / th, row_in_tile = sy % th;
    const size_t step = size_t(BytesPerStep());
    const size_t bps = PixelBytes(RowType());
    const int32_t planes = Planes();
    const size_t line_plane = size_t(line.Width()) * bps;
    int32_t remaining = line.Width(), pos = 0;
    while (remaining > 0) {
        const int32_t tile_col = x / tw, col_in_tile = x % tw;
        const int32_t count = std::min(remaining, tw - col_in_tile);
        uint8_t* tile = nullptr;
        KEXTileBlock* pinned = nullptr;
        {
            // The tile is requested and pinned at once, so that no other thread's request
            // evicts it while its bytes are copied (outside the lock).
            std::lock_guard<std::recursive_mutex> lock(KEXTileStore::Instance().Mutex());
            RequestTile(&tile, tile_col, tile_row, write ? 1 : 0);
            pinned = cache_->PinTile(tile_col, tile_row);
        }
        // For row 20, column 300 of a 320 x 240 tile, 3-byte interleaved pixels start at (20 x 320
        // + 300) x 3 = 20100, and plane 1 of a planar type with 1-byte samples at (240 + 20) x 320
        // + 300 = 83500.
        for (int32_t p = 0; p < planes; ++p) {
            // Interleaved: one plane of whole pixels. Planar: plane p is a block of th rows.
            const size_t tile_off = planes == 1
                ? (size_t(row_in_tile) * tw + size_t(col_in_tile)) * step
                : ((size_t(p) * th + size_t(row_in_tile)) * tw + size_t(col_in_tile)) * bps;
            uint8_t* line_at = line.Data() + size_t(p) * line_plane + size_t(pos) * step;
            if (write)
                std::memcpy(tile + tile_off, line_at, size_t(count) * step);
            else
                std::memcpy(line_at, tile + tile_off, size_t(count) * step);
        }
        cache_->UnpinTile(pinned);
        x += count;
        pos += count;
        remaining -= count;
    }
}

int _KEXTiledPipe::Read(KEXScanLine& line, int32_t x, int32_t y)
{
    Access(line, x, y, false);
    return 1;
}

int _KEXTiledPipe::Write(KEXScanLine& line, int32_t x, int32_t y)
{
    Access(line, x, y, true);
    return 1;
}

// ---- KEXDiskTiledPipe ---------------------------------------------------------------------
KEXDiskTiledPipe::KEXDiskTiledPipe(KEXPixelType type, int32_t width, int32_t height)
    : _KEXTiledPipe(type, width, height)
{
}

KEXDiskTiledPipe::~KEXDiskTiledPipe()
{
    KEXDiskTiledPipe::Free();
}

// A second call keeps the existing cache and its contents. An empty image gets no cache and still
// reports success.
int KEXDiskTiledPipe::Allocate()
{
    if (Cache() || Width() == 0 || Height() == 0)
        return 1;
    // A 1000 x 600 pipe gets 4 x 3 tiles of 320 x 240, a 100 x 50 pipe a single tile of its own
    // size. Edge tiles take the full tile size, so all places in the file are equally long.
    const int32_t tw = std::min(Width(), 320), th = std::min(Height(), 240);
    const size_t bytes = size_t(th) * size_t(BytesPerStep()) * size_t(tw) * size_t(Planes());
    SetCache(std::make_unique<KEXDiskTileCache>(Width(), Height(), tw, th, bytes, 0));
    return 1;
}

int KEXDiskTiledPipe::Free()
{
    return _KEXTiledPipe::Free();
}
