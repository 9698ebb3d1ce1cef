/*
 * Chooses the storage for a new image and hands back a pipe that is already allocated.
 * ChoosePipeStorage makes the whole decision, and CreatePipe only turns its answer into an object
 * and allocates it. The size check runs first because the byte arithmetic casts width and height
 * to unsigned.
 */
#include "pipes/kexfactory.h"

#include <limits>

#include "foundation/kexerror.h"
#include "pipes/kexfmap.h"
#include "pipes/kexmemp.h"
#include "pipes/kextilep.h"
#include "platform/mem/kexmem.h"

namespace {

constexpr uint64_t kTiledThreshold = 0x3200000; // 50 MiB

// The bytes a memory pipe would allocate, or max when the product does not fit 64 bits.
uint64_t MemoryPipeBytes(KEXPixelType t, int32_t w, int32_t h)
{
    // Widening before the addition keeps large widths from overflowing; a width of 5 counts as 8
    // steps.
    const uint64_t row = ((uint64_t(w) + 3) & ~uint64_t(3)) * PixelBytesPerStep(t) * PixelPlanes(t);
    if (h && row > std::numeric_limits<uint64_t>::max() / uint64_t(h))
        return std::numeric_limits<uint64_t>::max();
    return row * uint64_t(h);
}

void CheckSize(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        KEX_RAISE(-1, "CreatePipe: bad size (%d x %d)", w, h);
}

} // namespace

KEXPipeChoice ChoosePipeStorage(KEXPixelType t, int32_t w, int32_t h)
{
    CheckSize(w, h);
    if (PixelColorSpace(t) == KEX_CS_MONO)
        return KEXPipeChoice::Bitmapped;
    const uint64_t size = MemoryPipeBytes(t, w, h);
    const double available = double(kexplat::AvailablePhysicalMemory());
    // With 1000 MiB available, only sizes below 750 MiB stay in memory. A saturated size fails
    // this test and then goes to tiled storage.
    if (available * 0.75 > double(size))
        return KEXPipeChoice::Memory;
    if (size > kTiledThreshold)
        return KEXPipeChoice::DiskTiled;
    return KEXPipeChoice::FileMapped;
}

std::unique_ptr<KEXPipe> CreatePipe(KEXPixelType t, int32_t w, int32_t h)
{
    std::unique_ptr<KEXPipe> pipe;
    switch (ChoosePipeStorage(t, w, h)) {
    case KEXPipeChoice::Bitmapped:
        pipe = std::make_unique<BitmappedPipe>(PixelFlavor(t), w, h);
        break;
    case KEXPipeChoice::Memory:
        pipe = std::make_unique<KEXMemoryPipe>(t, w, h);
        break;
    case KEXPipeChoice::DiskTiled:
        pipe = std::make_unique<KEXDiskTiledPipe>(t, w, h);
        break;
    case KEXPipeChoice::FileMapped:
        pipe = std::make_unique<KEXFileMappedPipe>(t, w, h);
        break;
    }
    // If allocation raises, the unique_ptr destroys the half-made pipe.
    pipe->Allocate();
    return pipe;
}
