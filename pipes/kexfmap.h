#pragma once
// KEXFileMappedPipe keeps the image in an anonymous mapping backed by the paging file (a
// swappable shared memory object), so that medium-sized images do not compete for process
// memory. BitmappedPipe keeps a bilevel image packed at one bit per pixel in such a mapping and
// reads it out as 8-bit grey through a 256-entry expansion table (the "grayscale spawns").
#include <cstdint>

#include "pipes/kexmemp.h"
#include "platform/mem/kexmem.h"

// An anonymous read-write mapping of `bytes` bytes; KEXError -1 "MakeFileMapping: Unable to
// create." on failure.
kexplat::MappingHandle MakeFileMapping(uint64_t bytes);

// Its rows are plain rows of the mapped view, offered as a block (RowBlock) as a memory
// pipe's are.
class KEXFileMappedPipe : public KEXMemoryPipe {
public:
    KEXFileMappedPipe(KEXPixelType type, int32_t width, int32_t height);
    ~KEXFileMappedPipe() override;
    // Maps stride × height bytes; "KEXFileMappedPipe: Allocate: Unable to map file." when the
    // view fails (the mapping handle stays until Free). The orientation is left as it is.
    int Allocate() override;
    int Free() override;

    kexplat::MappingHandle Mapping() const { return mapping_; }
    void* View() const { return view_; }

private:
    kexplat::MappingHandle mapping_ = kexplat::kNoMapping;
    void* view_ = nullptr;
    uint64_t view_bytes_ = 0;
};

// Packed rows: ceil(width / 8) bytes, pixel x in byte x / 8 at bit 7 - (x mod 8). The owner of
// the data fills the rows directly (StorageRow); rows read out as 8-bit grey.
class BitmappedPipe : public KEXFileMappedPipe {
public:
    BitmappedPipe(bool min_is_white, int32_t width, int32_t height);
    ~BitmappedPipe() override;

    int64_t GetBytesPerRow() const override;
    // 0x12000 when min-is-white, else 0x10000.
    KEXPixelType GetPixelType() const override;
    int Read(KEXScanLine& line, int32_t x, int32_t y) override;
    // Always raises "Write on bitmapped pipes not yet implemented".
    int Write(KEXScanLine& line, int32_t x, int32_t y) override;
    int Allocate() override;
    int Free() override;
    // Packed bits read out as grey: never a block of plain rows.
    KEXRowBlock RowBlock(int32_t first, int32_t count) override;

    bool MinIsWhite() const { return flag_ != 0; }

private:
    uint8_t flag_; // 0xFF when a zero bit means white
    uint8_t* spawns_ = nullptr; // 256 entries of 8 grey bytes
};
