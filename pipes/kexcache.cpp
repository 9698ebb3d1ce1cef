#include "pipes/kexcache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/kexerror.h"
#include "pipes/kextilep.h"
#include "platform/mem/kexmem.h"

namespace {

// Every field of the key goes into the hash; a field added to the key without being hashed
// here would make equal hashes of different tiles.
static_assert(sizeof(KEXTileKey) == 32, "KEXTileKey changed: hash every field in KEXTileKeyHash");

constexpr size_t kMiB = size_t(1) << 20;
// The automatic budget: a quarter of what the system has available, but never so little that a
// few wide images thrash, nor so much that one process of a thumbnail browser takes the machine.
constexpr size_t kLeastBudget = 64 * kMiB;
constexpr size_t kMostBudget = 2048 * kMiB;
constexpr size_t kUnknownMemoryBudget = 256 * kMiB;
// Released blocks kept for the next tile (a handful: one per pipe being streamed at a time).
constexpr size_t kSpareBlocks = 4;

uint64_t Mix(uint64_t h, uint64_t v)
{
    // 64-bit mixing step of a multiplicative hash (the constants of splitmix64).
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

} // namespace

size_t KEXTileKeyHash::operator()(const KEXTileKey& k) const
{
    uint64_t h = Mix(0, k.source);
    h = Mix(h, k.level);
    h = Mix(h, uint64_t(k.index));
    h = Mix(h, (uint64_t(uint32_t(k.page)) << 32) | uint32_t(k.reserved));
    return size_t(h);
}

size_t ParseTileBudget(const char* text)
{
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text)
        return 0;
    unsigned shift = 0;
    switch (*end) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    case '\0':
        break;
    default:
        return 0;
    }
    if (shift && v > (~0ull >> shift))
        return SIZE_MAX;
    return size_t(v << shift);
}

KEXTileStore& KEXTileStore::Instance()
{
    // Never destroyed: pipes held by static objects may still drop their tiles at exit.
    static KEXTileStore* store = new KEXTileStore();
    return *store;
}

size_t KEXTileStore::DefaultBudget()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const size_t env = ParseTileBudget(std::getenv("KEX_TILE_CACHE")))
        return env;
    if (setting_)
        return *setting_;
    if (!budget_) {
        const uint64_t available = kexplat::AvailablePhysicalMemory();
        budget_ = available == 0 ? kUnknownMemoryBudget
                                 : size_t(std::clamp<uint64_t>(available / 4, kLeastBudget, kMostBudget));
    }
    return *budget_;
}

size_t KEXTileStore::Budget()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fixed_ ? *fixed_ : DefaultBudget();
}

void KEXTileStore::SetBudget(size_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (bytes)
        fixed_ = bytes;
    else
        fixed_.reset();
    Trim(0);
}

void KEXTileStore::ApplyBudgetSetting(int64_t mib)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::optional<size_t> v;
    if (mib > 0)
        v = size_t(std::min<uint64_t>(uint64_t(mib), SIZE_MAX / kMiB)) * kMiB;
    if (v == setting_)
        return;
    setting_ = v;
    Trim(0);
}

size_t KEXTileStore::Used()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return used_;
}

size_t KEXTileStore::Peak()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return peak_;
}

void KEXTileStore::ResetPeak()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    peak_ = used_;
}

size_t KEXTileStore::BlockCount()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return blocks_;
}

int64_t KEXTileStore::Evictions()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return evictions_;
}

uint64_t KEXTileStore::NewSourceId()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return next_source_++;
}

uint64_t KEXTileStore::FileSourceId(uint64_t device, uint64_t inode, uint64_t size, int64_t mtime_ns)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto [it, fresh] = files_.try_emplace(std::make_tuple(device, inode, size, mtime_ns), 0);
    if (fresh)
        it->second = next_source_++;
    return it->second;
}

KEXTileBlock* KEXTileStore::Find(const KEXTileKey& key)
{
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
}

uint8_t* KEXTileStore::Allocate(size_t bytes)
{
    for (size_t i = 0; i < spares_.size(); ++i) {
        if (spares_[i].second == bytes) {
            uint8_t* block = spares_[i].first;
            spares_.erase(spares_.begin() + long(i));
            std::memset(block, 0, bytes);
            return block; // already counted
        }
    }
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p)
        KEX_RAISE_OOM("KEXTileCache::GetRawBlock(): Out of Memory");
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return static_cast<uint8_t*>(p);
}

void KEXTileStore::Recycle(uint8_t* data, size_t bytes)
{
    if (spares_.size() < kSpareBlocks) {
        spares_.emplace_back(data, bytes); // still counted
        return;
    }
    std::free(data);
    used_ -= bytes;
}

bool KEXTileStore::Fits(size_t incoming)
{
    // A spare of the incoming size is taken without new memory.
    const bool spare
        = std::any_of(spares_.begin(), spares_.end(), [&](const auto& s) { return s.second == incoming; });
    return used_ + (spare ? 0 : incoming) <= Budget();
}

void KEXTileStore::FreeSpare(size_t i)
{
    std::free(spares_[i].first);
    used_ -= spares_[i].second;
    spares_.erase(spares_.begin() + long(i));
}

void KEXTileStore::TrimSpares(size_t incoming)
{
    // Spares of other sizes first; one of the incoming size only when even that is too much.
    for (size_t i = spares_.size(); i-- > 0 && !Fits(incoming);)
        if (spares_[i].second != incoming)
            FreeSpare(i);
    for (size_t i = spares_.size(); i-- > 0 && !Fits(incoming);)
        FreeSpare(i);
}

KEXTileBlock* KEXTileStore::Create(const KEXTileKey& key, size_t bytes, bool findable)
{
    Trim(bytes);
    auto b = std::make_unique<KEXTileBlock>();
    b->key = key;
    b->bytes = bytes;
    b->data = Allocate(bytes);
    b->pins = 1;
    b->findable = findable;
    KEXTileBlock* raw = b.release();
    if (findable) {
        try {
            by_key_[key] = raw;
        } catch (...) {
            Recycle(raw->data, raw->bytes);
            delete raw;
            KEX_RAISE_OOM("KEXTileCache: Out of memory");
        }
    }
    PushFront(*raw);
    ++blocks_;
    return raw;
}

void KEXTileStore::Unlink(KEXTileBlock& b)
{
    if (b.newer)
        b.newer->older = b.older;
    else if (newest_ == &b)
        newest_ = b.older;
    else
        return;
    if (b.older)
        b.older->newer = b.newer;
    else
        oldest_ = b.newer;
    b.newer = b.older = nullptr;
}

void KEXTileStore::PushFront(KEXTileBlock& b)
{
    b.older = newest_;
    b.newer = nullptr;
    if (newest_)
        newest_->newer = &b;
    newest_ = &b;
    if (!oldest_)
        oldest_ = &b;
}

void KEXTileStore::Touch(KEXTileBlock& b)
{
    if (newest_ == &b)
        return;
    Unlink(b);
    PushFront(b);
}

void KEXTileStore::Attach(KEXTileBlock& b, KEXTile& t)
{
    b.holders.push_back(&t);
    t.block = &b;
    t.data = b.data;
}

void KEXTileStore::Free(KEXTileBlock* b)
{
    Unlink(*b);
    if (b->findable)
        by_key_.erase(b->key);
    Recycle(b->data, b->bytes);
    --blocks_;
    delete b;
}

void KEXTileStore::Detach(KEXTile& t)
{
    KEXTileBlock* b = t.block;
    t.block = nullptr;
    t.data = nullptr;
    if (!b)
        return;
    auto it = std::find(b->holders.begin(), b->holders.end(), &t);
    if (it != b->holders.end())
        b->holders.erase(it);
    if (b->holders.empty() && b->pins == 0)
        Free(b);
}

void KEXTileStore::Unpin(KEXTileBlock& b)
{
    if (--b.pins == 0 && b.holders.empty())
        Free(&b);
}

void KEXTileStore::Trim(size_t incoming)
{
    if (Fits(incoming))
        return;
    TrimSpares(incoming);
    KEXTileBlock* b = oldest_;
    while (b && !Fits(incoming)) {
        KEXTileBlock* newer = b->newer;
        if (b->pins == 0 && b->holders.empty()) {
            Free(b);
            ++evictions_;
        } else if (b->pins == 0) {
            // Every cache holding the block lets go of it the way it evicts its own tiles: a
            // dirty tile is written back first. A cache whose write fails keeps its tile (and
            // the block stays); the failure is the business of that cache's next eviction.
            const std::vector<KEXTile*> holders = b->holders;
            size_t left = holders.size();
            for (KEXTile* t : holders) {
                try {
                    t->cache->Discard(t);
                    --left;
                } catch (...) {
                    TraceWarning("TileCache", "Tile %lld kept: it could not be written back",
                        static_cast<long long>(t->index));
                }
            }
            if (left == 0)
                ++evictions_; // the last Discard freed the block
        }
        TrimSpares(incoming);
        b = newer;
    }
}
