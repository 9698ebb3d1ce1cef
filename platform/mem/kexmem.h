#pragma once
// Memory services the image pipes stand on: anonymous mappings "backed by the paging file"
// (shared memory objects that the kernel may page out to swap, never to the process heap) and
// the amount of physical memory available for new images.
#include <cstdint>
#include <optional>

#include "platform/kexplat.h"

namespace kexplat {

// A mapping object: an anonymous memory file of a fixed size. -1 means none.
using MappingHandle = int;
inline constexpr MappingHandle kNoMapping = -1;

// Creates an unnamed read-write mapping object of `bytes` bytes (zero-filled). Returns
// kNoMapping and sets the last-error code on failure.
KEXPLAT_API MappingHandle CreateAnonymousMapping(uint64_t bytes);
// Maps the whole object read-write; nullptr (last-error set) on failure.
KEXPLAT_API void* MapMappingView(MappingHandle mapping, uint64_t bytes);
KEXPLAT_API void UnmapMappingView(void* view, uint64_t bytes);
KEXPLAT_API void CloseMapping(MappingHandle mapping);

// Bytes of physical memory available for new allocations: MemAvailable of /proc/meminfo
// (MemFree when the kernel does not report MemAvailable; 0 when neither can be read).
// An override, set by tests to exercise every storage choice, takes precedence.
KEXPLAT_API uint64_t AvailablePhysicalMemory();
KEXPLAT_API void SetAvailableMemoryOverride(std::optional<uint64_t> bytes);

// ---- moveable global memory ---------------------------------------------------------------
// Blocks addressed by handles, as the device protocols pass them between the library and the
// modules it loads: one table in libkexplat.so, so that a block one module allocated is locked,
// measured and freed by another. A handle is never reused, so a freed or made-up handle is
// recognised as bad (GlobalFlags gives GMEM_INVALID_HANDLE, GlobalSize 0, GlobalLock null).
using HGLOBAL = void*;
enum : uint32_t {
    GMEM_FIXED = 0x0000,
    GMEM_MOVEABLE = 0x0002,
    GMEM_ZEROINIT = 0x0040,
    GHND = 0x0042,
    GMEM_NOT_BANKED = 0x1000,
    GMEM_DDESHARE = 0x2000,
    GMEM_DISCARDED = 0x4000,
    GMEM_INVALID_HANDLE = 0x8000,
    GMEM_LOCKCOUNT = 0x00ff,
};
// A new block of `bytes` bytes (zero-filled with GMEM_ZEROINIT); null with the last-error code
// ENOMEM when it cannot be had. A block of 0 bytes has a handle and no memory.
KEXPLAT_API HGLOBAL GlobalAlloc(uint32_t flags, uint64_t bytes);
// Resizes an unlocked block, keeping its bytes (new ones zero-filled with GMEM_ZEROINIT).
KEXPLAT_API HGLOBAL GlobalReAlloc(HGLOBAL handle, uint64_t bytes, uint32_t flags);
// Raises the lock count (at most 255) and gives the block's address; null for a bad handle or
// a block of 0 bytes.
KEXPLAT_API void* GlobalLock(HGLOBAL handle);
// Lowers the lock count; true while the block stays locked.
KEXPLAT_API bool GlobalUnlock(HGLOBAL handle);
// Frees the block: null on success, the handle when it is bad.
KEXPLAT_API HGLOBAL GlobalFree(HGLOBAL handle);
// The block's size in bytes; 0 for a bad handle.
KEXPLAT_API uint64_t GlobalSize(HGLOBAL handle);
// The lock count in the low byte; GMEM_INVALID_HANDLE for a bad handle.
KEXPLAT_API uint32_t GlobalFlags(HGLOBAL handle);
// The handle of a locked block's address, or null.
KEXPLAT_API HGLOBAL GlobalHandle(const void* address);
// Blocks allocated and not yet freed (for leak checks in tests).
KEXPLAT_API size_t GlobalBlockCount();

} // namespace kexplat
