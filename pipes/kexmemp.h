#pragma once
// KEXMemoryPipe: the whole image in one zero-initialised block addressed through a table of
// row pointers. Row i of storage starts at block + i × stride, stride = GetBytesPerRow()
// ((width rounded up to 4) × bytes per step × planes). A planar row holds its planes one after
// another, plane k at k × width × bytes per sample from the row start; the padding of all
// planes lies at the end of the row.
//
// It is the base of the file-mapped, bitmapped and DIB section pipes and of the pipes of the
// PNG and JPEG readers, which differ only in where the block comes from: they supply their
// block through CreateScanlineArray and detach it (DetachBlock) before the memory pipe's Free.
#include <cstdint>
#include <vector>

#include "pipes/kexpipe.h"

class KEXMemoryPipe : public KEXPipe {
public:
    KEXMemoryPipe(KEXPixelType type, int32_t width, int32_t height);
    ~KEXMemoryPipe() override;

    int Read(KEXScanLine& line, int32_t x, int32_t y) override;
    int Write(KEXScanLine& line, int32_t x, int32_t y) override;
    // Allocates GetBytesPerRow() × height zero bytes (sizes in 64 bits, checked) and the row
    // table; sets orientation 2. A second Allocate without Free raises
    // "Checkpoint on KEXMemoryPipe: double allocate!".
    int Allocate() override;
    int Free() override;

    int64_t Stride() const { return stride_; }
    bool IsAllocated() const { return allocated_; }
    // Start of storage row i (no orientation mapping); for owners that fill rows directly.
    uint8_t* StorageRow(int32_t i) const { return rows_[size_t(i)]; }
    uint8_t* Block() const { return rows_.empty() ? nullptr : rows_[0]; }

    // Builds the row table for a block: entry i = block + i × stride, i < height.
    void CreateScanlineArray(uint8_t* block);

    // The rows are plain: Read and Write copy them. A derived class whose Read or Write do more
    // than copy (packed bits, rows made on demand) answers an empty block.
    KEXRowBlock RowBlock(int32_t first, int32_t count) override;

protected:
    // Forgets the block without releasing it (for subclasses that own their block).
    void DetachBlock() { owns_block_ = false; }
    void SetStride(int64_t stride) { stride_ = stride; }
    // Byte size of the block (stride × height), checked for overflow.
    size_t BlockBytes() const;

private:
    std::vector<uint8_t*> rows_;
    int64_t stride_;
    bool owns_block_ = false;
    bool allocated_ = false;
    uint8_t* own_block_ = nullptr;
};
