#pragma once
// CreatePipe: the one place that chooses storage for a new image.
//
//   colourspace 1 (bilevel)                 → BitmappedPipe (min-is-white = the flavor bit)
//   available memory × 0.75 > size          → KEXMemoryPipe
//   else size > 50 MiB                      → KEXDiskTiledPipe (bounded memory, temp file)
//   else                                    → KEXFileMappedPipe (anonymous shared mapping)
//
// size = (width rounded up to 4) × bytes per step × planes × height, in 64 bits. Available
// memory is measured at each call (kexplat::AvailablePhysicalMemory), so pipes made later move
// to mapped or tiled storage as memory fills.
#include <cstdint>
#include <memory>

#include "pipes/kexpipe.h"

// An allocated pipe. Zero or negative sizes raise KEXError -1
// "CreatePipe: bad size (%d x %d)"; sizes that cannot be held raise KEXOutOfMemory.
std::unique_ptr<KEXPipe> CreatePipe(KEXPixelType type, int32_t width, int32_t height);

// The storage CreatePipe would choose, without making the pipe (for tests and diagnostics).
enum class KEXPipeChoice { Bitmapped, Memory, DiskTiled, FileMapped };
KEXPipeChoice ChoosePipeStorage(KEXPixelType type, int32_t width, int32_t height);
