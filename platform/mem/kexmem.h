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

} // namespace kexplat
