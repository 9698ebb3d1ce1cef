// Anonymous mappings through memfd (a swappable shared memory file, the counterpart of a
// mapping on the paging file) and the available-memory probe.
#include "platform/mem/kexmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace kexplat {

// Gives out two kinds of memory: shared mappings whose handle is simply a file descriptor, and
// heap blocks reached through opaque handles. A mapping is created, viewed, unmapped and closed,
// and the caller must pass its byte count again for the view and the unmapping, because no size is
// kept here. The block functions share one mutex-guarded table that finds a block by handle or by
// address; a change of a block's memory updates both indexes under that lock.
MappingHandle CreateAnonymousMapping(uint64_t bytes)
{
    if (bytes > uint64_t(std::numeric_limits<off_t>::max())) {
        SetLastError(EFBIG);
        return kNoMapping;
    }
    int fd = memfd_create("kex-mapping", MFD_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return kNoMapping;
    }
    // The new file is empty, so this gives it its size, and the added range reads as zeros. On
    // failure errno is recorded before the descriptor is closed, since close may overwrite it.
    if (ftruncate(fd, off_t(bytes)) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return kNoMapping;
    }
    return fd;
}

void* MapMappingView(MappingHandle mapping, uint64_t bytes)
{
    if (mapping == kNoMapping) {
        SetLastError(EBADF);
        return nullptr;
    }
    if (bytes > uint64_t(std::numeric_limits<size_t>::max() / 2)) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    // An empty view still needs an address the callers can hold; map one page.
    size_t len = bytes ? size_t(bytes) : size_t(1);
    // The view of an empty object only supplies a non-null address: no byte of the file lies
    // behind it, so touching it raises SIGBUS. The mapping holds its own reference to the file, so
    // a view outlives CloseMapping.
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mapping, 0);
    if (p == MAP_FAILED) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return p;
}

// The count must be the one given to MapMappingView, with 0 again standing for a length of 1; a
// smaller count could leave pages mapped.
void UnmapMappingView(void* view, uint64_t bytes)
{
    if (view)
        munmap(view, bytes ? size_t(bytes) : size_t(1));
}

void CloseMapping(MappingHandle mapping)
{
    if (mapping != kNoMapping)
        ::close(mapping);
}

namespace {
std::optional<uint64_t> g_override;

uint64_t ReadMemInfo()
{
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) {
        SetLastErrorFromErrno();
        return 0;
    }
    char line[256];
    uint64_t available = 0, free_kb = 0;
    // Tells a reported value of 0 from a missing line; only the latter falls back to MemFree. The
    // figures are in kB, so 2048 becomes 2097152 bytes.
    bool have_available = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            available = kb;
            have_available = true;
        } else if (std::sscanf(line, "MemFree: %llu kB", &kb) == 1) {
            free_kb = kb;
        }
    }
    std::fclose(f);
    return (have_available ? available : free_kb) * 1024u;
}
} // namespace

uint64_t AvailablePhysicalMemory()
{
    if (g_override)
        return *g_override;
    return ReadMemInfo();
}

void SetAvailableMemoryOverride(std::optional<uint64_t> bytes)
{
    g_override = bytes;
}

// ---- moveable global memory ---------------------------------------------------------------
namespace {

struct Block {
    uint8_t* memory = nullptr;
    uint64_t size = 0;
    uint32_t locks = 0;
};

// The reverse index serves GlobalHandle and has no entry for a block without memory. Handles run
// 0x10000, 0x10010, 0x10020 and are keys, not addresses, so they stay the same when a block's
// memory moves.
struct BlockTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> blocks;
    std::unordered_map<const void*, uintptr_t> by_address;
    uintptr_t next = 0x10000;
};

BlockTable& Blocks()
{
    static BlockTable* table = new BlockTable; // outlives every module's static destructors
    return *table;
}

// The result points into the table, so the caller must hold the mutex for as long as it uses it.
Block* Lookup(BlockTable& t, HGLOBAL handle)
{
    auto it = t.blocks.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.blocks.end() ? nullptr : &it->second;
}

} // namespace

HGLOBAL GlobalAlloc(uint32_t flags, uint64_t bytes)
{
    if (bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max())) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    uint8_t* memory = nullptr;
    if (bytes) {
        memory = static_cast<uint8_t*>(
            (flags & GMEM_ZEROINIT) ? std::calloc(size_t(bytes), 1) : std::malloc(size_t(bytes)));
        if (!memory) {
            SetLastError(ENOMEM);
            return nullptr;
        }
    }
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t h = t.next;
    t.next += 16;
    t.blocks[h] = Block { memory, bytes, 0 };
    if (memory)
        t.by_address[memory] = h;
    return reinterpret_cast<HGLOBAL>(h);
}

HGLOBAL GlobalReAlloc(HGLOBAL handle, uint64_t bytes, uint32_t flags)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    Block* b = Lookup(t, handle);
    // A locked block is refused because a caller may hold its address and realloc may move it.
    // That case reports ENOMEM, an unknown handle EINVAL.
    if (!b || b->locks || bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max())) {
        SetLastError(b ? ENOMEM : EINVAL);
        return nullptr;
    }
    uint8_t* memory = nullptr;
    if (bytes) {
        // A failed realloc keeps the old memory, so the entry is still right when this returns
        // null. A block of 0 bytes gets its first memory here, as realloc of null acts like
        // malloc.
        memory = static_cast<uint8_t*>(std::realloc(b->memory, size_t(bytes)));
        if (!memory) {
            SetLastError(ENOMEM);
            return nullptr;
        }
        // Growing from 10 to 16 bytes clears bytes 10 to 15.
        if ((flags & GMEM_ZEROINIT) && bytes > b->size)
            std::memset(memory + b->size, 0, size_t(bytes - b->size));
    } else {
        std::free(b->memory);
    }
    // The old address goes before the new one is added: after a resize in place they are the same
    // key, and the other order would drop the fresh entry.
    if (b->memory)
        t.by_address.erase(b->memory);
    b->memory = memory;
    b->size = bytes;
    if (memory)
        t.by_address[memory] = reinterpret_cast<uintptr_t>(handle);
    return handle;
}

void* GlobalLock(HGLOBAL handle)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    Block* b = Lookup(t, handle);
    if (!b || !b->memory) {
        SetLastError(EINVAL);
        return nullptr;
    }
    // The count stops at 255 to fit the low byte that GlobalFlags returns. Locks beyond that are
    // not counted, so 255 unlocks then release the block.
    if (b->locks < 255)
        ++b->locks;
    return b->memory;
}

bool GlobalUnlock(HGLOBAL handle)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    Block* b = Lookup(t, handle);
    if (!b || b->locks == 0)
        return false;
    // Going from 2 to 1 gives true, from 1 to 0 false. False is also the answer for a bad handle
    // or an unlocked block.
    return --b->locks > 0;
}

// The lock count is not consulted, so addresses obtained from GlobalLock end with the block.
HGLOBAL GlobalFree(HGLOBAL handle)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.blocks.end()) {
        SetLastError(EINVAL);
        return handle;
    }
    if (it->second.memory)
        t.by_address.erase(it->second.memory);
    std::free(it->second.memory);
    t.blocks.erase(it);
    return nullptr;
}

uint64_t GlobalSize(HGLOBAL handle)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    Block* b = Lookup(t, handle);
    return b ? b->size : 0;
}

uint32_t GlobalFlags(HGLOBAL handle)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    Block* b = Lookup(t, handle);
    return b ? (b->locks & GMEM_LOCKCOUNT) : GMEM_INVALID_HANDLE;
}

// Only the exact start of a block matches; a pointer into its middle gives null.
HGLOBAL GlobalHandle(const void* address)
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.by_address.find(address);
    return it == t.by_address.end() ? nullptr : reinterpret_cast<HGLOBAL>(it->second);
}

size_t GlobalBlockCount()
{
    BlockTable& t = Blocks();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.blocks.size();
}

} // namespace kexplat
