/*
 * Keeps an image in one heap block and reaches its rows through a table of pointers. Allocate
 * sizes the block, fills the table and then takes ownership; Read, Write and RowBlock turn an
 * image row into a storage row with MapRow and look it up in that table, so the table must be
 * built first. Free drops table and block and may be repeated.
 */
#include "pipes/kexmemp.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/kexerror.h"

KEXMemoryPipe::KEXMemoryPipe(KEXPixelType type, int32_t width, int32_t height)
    : KEXPipe(type, width, height)
    , stride_(0)
{
    SetStorageKind(KEX_STORAGE_ROWS);
    stride_ = KEXPipe::GetBytesPerRow();
}

KEXMemoryPipe::~KEXMemoryPipe()
{
    KEXMemoryPipe::Free();
}

size_t KEXMemoryPipe::BlockBytes() const
{
    const uint64_t stride = uint64_t(stride_);
    const uint64_t h = uint64_t(Height());
    // Dividing the limit avoids the overflow that the product itself could have, and h is tested
    // first because an empty image would divide by zero.
    if (h && stride > (std::numeric_limits<size_t>::max() / 2) / h)
        KEX_RAISE_OOM("KEXMemoryPipe: Allocate: Out of memory.");
    return size_t(stride * h);
}

int KEXMemoryPipe::Allocate()
{
    if (allocated_)
        KEX_RAISE(-1, "Checkpoint on KEXMemoryPipe: double allocate!");
    // The stride follows the size, which SetSize may have changed since construction.
    stride_ = GetBytesPerRow();
    const size_t bytes = BlockBytes();
    // calloc may answer null for zero bytes, which would look like exhausted memory, so an empty
    // image asks for one byte.
    uint8_t* block = static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
    if (!block)
        KEX_RAISE_OOM("KEXMemoryPipe: Allocate: Out of memory.");
    try {
        CreateScanlineArray(block);
    } catch (...) {
        // The block has no owner until the table stands, so a failure has to release it here.
        std::free(block);
        throw;
    }
    own_block_ = block;
    owns_block_ = true;
    SetOrientation(2);
    return 1;
}

void KEXMemoryPipe::CreateScanlineArray(uint8_t* block)
{
    rows_.clear();
    try {
        rows_.resize(size_t(Height()));
    } catch (const std::bad_alloc&) {
        KEX_RAISE_OOM("KEXmemoryPipe: CreateScanlineArray: Out of memory.");
    }
    for (int32_t i = 0; i < Height(); ++i)
        rows_[size_t(i)] = block + size_t(i) * size_t(stride_);
    if (Height() == 0)
        rows_.clear();
    allocated_ = true;
}

int KEXMemoryPipe::Free()
{
    if (allocated_) {
        // Blocks handed in through CreateScanlineArray alone leave owns_block_ false: the table
        // goes, the memory stays with its supplier.
        if (owns_block_)
            std::free(own_block_);
        own_block_ = nullptr;
        owns_block_ = false;
        rows_.clear();
        rows_.shrink_to_fit();
        allocated_ = false;
    }
    return KEXPipe::Free();
}

int KEXMemoryPipe::Read(KEXScanLine& line, int32_t x, int32_t y)
{
    CheckRowBounds(x, y, line.Width(), "reading from memory pipe");
    CheckScanLine(line, "reading from memory pipe");
    if (!allocated_)
        KEX_RAISE(-1, "KEXMemoryPipe: rows not allocated");
    const uint8_t* row = rows_[size_t(MapRow(y))];
    const size_t bps = BytesPerStep();
    const size_t n = size_t(line.Width()) * bps;
    if (Planes() == 1) {
        std::memcpy(line.Data(), row + size_t(x) * bps, n);
        return 1;
    }
    // In a planar row of 100 pixels with 2-byte samples, plane 1 starts at byte 200, so its pixel
    // 10 is at byte 220.
    const size_t plane_bytes = size_t(Width()) * PixelBytes(RowType());
    for (int32_t p = 0; p < Planes(); ++p)
        std::memcpy(line.Plane(p), row + size_t(p) * plane_bytes + size_t(x) * bps, n);
    return 1;
}

int KEXMemoryPipe::Write(KEXScanLine& line, int32_t x, int32_t y)
{
    CheckRowBounds(x, y, line.Width(), "writting to memory pipe");
    CheckScanLine(line, "writting to memory pipe");
    if (!allocated_)
        KEX_RAISE(-1, "KEXMemoryPipe: rows not allocated");
    uint8_t* row = rows_[size_t(MapRow(y))];
    const size_t bps = BytesPerStep();
    const size_t n = size_t(line.Width()) * bps;
    if (Planes() == 1) {
        std::memcpy(row + size_t(x) * bps, line.Data(), n);
        return 1;
    }
    const size_t plane_bytes = size_t(Width()) * PixelBytes(RowType());
    for (int32_t p = 0; p < Planes(); ++p)
        std::memcpy(row + size_t(p) * plane_bytes + size_t(x) * bps, line.Plane(p), n);
    return 1;
}

KEXRowBlock KEXMemoryPipe::RowBlock(int32_t first, int32_t count)
{
    if (!allocated_ || first < 0 || count <= 0 || int64_t(first) + count > Height())
        return {};
    // Row y is storage row y (orientation 2) or height - 1 - y (0): the block runs up or down.
    const bool downwards = Height() > 1 && MapRow(1) < MapRow(0);
    // In a 100-row pipe stored bottom-up, row 0 is storage row 99, and the negated stride leads
    // from there to storage row 98.
    return { rows_[size_t(MapRow(first))], downwards ? -stride_ : stride_ };
}
