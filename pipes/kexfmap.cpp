/*
 * Keeps pipe rows in an anonymous mapping, and builds a packed one-bit pipe on top of that.
 * Allocate creates the mapping, maps a view and lays the scanline array over it; Free unmaps the
 * view before closing the handle, then runs the memory pipe's Free. The bilevel pipe also needs
 * its expansion table, which its Allocate builds and Read depends on.
 */
#include "pipes/kexfmap.h"

#include <cstdlib>
#include <cstring>

#include "foundation/kexerror.h"

kexplat::MappingHandle MakeFileMapping(uint64_t bytes)
{
    kexplat::MappingHandle h = kexplat::CreateAnonymousMapping(bytes);
    if (h == kexplat::kNoMapping)
        KEX_RAISE(-1, "MakeFileMapping: Unable to create.");
    return h;
}

// ---- KEXFileMappedPipe --------------------------------------------------------------------
KEXFileMappedPipe::KEXFileMappedPipe(KEXPixelType type, int32_t width, int32_t height)
    : KEXMemoryPipe(type, width, height)
{
}

KEXFileMappedPipe::~KEXFileMappedPipe()
{
    // The derived destructor calls its own Free first and this one runs afterwards, so Free has to
    // cope with a pipe already released; it resets the members for that reason.
    KEXFileMappedPipe::Free();
}

int KEXFileMappedPipe::Allocate()
{
    // The handle is tested too, because a failed view leaves a mapping without rows, which Free
    // must release before another attempt.
    if (IsAllocated() || mapping_ != kexplat::kNoMapping)
        KEX_RAISE(-1, "Checkpoint on KEXMemoryPipe: double allocate!");
    // GetBytesPerRow is virtual, so a bilevel pipe gets its packed stride here. It must be set
    // before the block size is taken.
    SetStride(GetBytesPerRow());
    const uint64_t bytes = BlockBytes();
    mapping_ = MakeFileMapping(bytes);
    view_ = kexplat::MapMappingView(mapping_, bytes);
    if (!view_)
        KEX_RAISE(-1, "KEXFileMappedPipe: Allocate: Unable to map file.");
    view_bytes_ = bytes;
    CreateScanlineArray(static_cast<uint8_t*>(view_));
    DetachBlock();
    return 1;
}

int KEXFileMappedPipe::Free()
{
    if (view_)
        kexplat::UnmapMappingView(view_, view_bytes_);
    view_ = nullptr;
    view_bytes_ = 0;
    kexplat::CloseMapping(mapping_);
    mapping_ = kexplat::kNoMapping;
    DetachBlock();
    return KEXMemoryPipe::Free();
}

// ---- BitmappedPipe ------------------------------------------------------------------------
BitmappedPipe::BitmappedPipe(bool min_is_white, int32_t width, int32_t height)
    : KEXFileMappedPipe(KEX_PT_GRAY_8, width, height)
    , flag_(min_is_white ? 0xFF : 0x00)
{
    SetStorageKind(KEX_STORAGE_BITMAPPED);
    // The base is constructed as 8-bit grey, so the stride is replaced with the packed one.
    SetStride(BitmappedPipe::GetBytesPerRow());
}

BitmappedPipe::~BitmappedPipe()
{
    BitmappedPipe::Free();
}

int64_t BitmappedPipe::GetBytesPerRow() const
{
    // A width of 17 takes (17 + 7) / 8 = 3 bytes.
    return (int64_t(Width()) + 7) / 8;
}

KEXPixelType BitmappedPipe::GetPixelType() const
{
    return flag_ ? KEX_PT_BILEVEL_MINWHITE : KEX_PT_BILEVEL;
}

int BitmappedPipe::Allocate()
{
    if (!spawns_) {
        spawns_ = static_cast<uint8_t*>(std::malloc(2048));
        if (!spawns_)
            KEX_RAISE_OOM("BitmappedPipe: Out of memory for grayscale spawns");
        // With flag_ 0, byte 0x81 expands to FF 00 00 00 00 00 00 FF; with 0xFF every value is
        // inverted.
        const uint8_t set = uint8_t(~flag_), clear = flag_;
        for (int v = 0; v < 256; ++v)
            for (int j = 0; j < 8; ++j)
                spawns_[v * 8 + j] = (v & (0x80 >> j)) ? set : clear;
    }
    return KEXFileMappedPipe::Allocate();
}

int BitmappedPipe::Free()
{
    std::free(spawns_);
    spawns_ = nullptr;
    return KEXFileMappedPipe::Free();
}

int BitmappedPipe::Read(KEXScanLine& line, int32_t x, int32_t y)
{
    if (!spawns_)
        KEX_RAISE(-1, "BitmappedPipe: Spawns not allocated");
    CheckRowBounds(x, y, line.Width(), "reading from bitmapped pipe");
    CheckScanLine(line, "reading from bitmapped pipe");
    const uint8_t* row = StorageRow(MapRow(y));
    uint8_t* out = line.Data();
    const int64_t n = line.Width();
    // For x = 5 and a width of 20, the three loops deliver 3, then 8 + 8, then 1 pixel.
    int64_t i = 0;
    // Unaligned start: the needed tail of one entry.
    while (i < n && ((x + i) & 7) != 0) {
        const int64_t px = x + i;
        out[i] = spawns_[row[px >> 3] * 8 + (px & 7)];
        ++i;
    }
    // Whole bytes: one entry of 8 grey values each.
    for (; i + 8 <= n; i += 8)
        std::memcpy(out + i, spawns_ + size_t(row[(x + i) >> 3]) * 8, 8);
    for (; i < n; ++i) {
        const int64_t px = x + i;
        out[i] = spawns_[row[px >> 3] * 8 + (px & 7)];
    }
    return 1;
}

KEXRowBlock BitmappedPipe::RowBlock(int32_t, int32_t)
{
    return {};
}

int BitmappedPipe::Write(KEXScanLine&, int32_t, int32_t)
{
    KEX_RAISE(-1, "Write on bitmapped pipes not yet implemented");
}
