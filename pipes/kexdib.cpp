/*
 * Keeps an image's rows in the pixel memory of a DIB section and fills it from BMP data.
 * LoadFromFile and LoadBitmapResource only fetch bytes; LoadFromPackedDIB does the decoding: it
 * frees the old section, checks the header and sizes, stores the type, size and palette, and then
 * calls Allocate. Allocate turns those stored values into a BITMAPINFO and creates the section, so
 * they must be set before it. The rows are copied last. bitmap_ and bits_ are set and cleared as a
 * pair, as the pixels belong to the bitmap.
 */
#include "pipes/kexdib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/kexerror.h"
#include "platform/win/kexres.h"

using namespace kexplat;

namespace {

// Sections above this size live in an anonymous mapping (CreateDIBSection decides the same).
constexpr uint64_t kMappedSectionBytes = 0xA00000;
// A BMP no larger than this is read into memory whole; larger files are refused as hostile.
constexpr uint64_t kMaxBmpFileBytes = uint64_t(1) << 31;
// Sides past this are refused before anything is allocated.
constexpr int64_t kMaxBmpSide = 1 << 18;

uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int32_t ReadI32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t ReadU16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// What the loader found in a packed bitmap: the pipe to make and where its rows are.
struct PackedDib {
    KEXPixelType type = 0;
    int32_t width = 0, height = 0;
    int bits = 0;
    bool topDown = false;
    std::vector<uint8_t> palette; // B, G, R per entry
    uint64_t pixelOffset = 0; // from the start of the header
};

} // namespace

KEXDIBSectionPipe::KEXDIBSectionPipe(
    uint32_t device_context, KEXPixelType type, int32_t width, int32_t height)
    : KEXMemoryPipe(type, width, height)
    , device_context_(device_context)
{
}

KEXDIBSectionPipe::~KEXDIBSectionPipe()
{
    KEXDIBSectionPipe::Free();
}

int KEXDIBSectionPipe::Allocate()
{
    if (IsAllocated() || bitmap_)
        KEX_RAISE(-1, "Checkpoint on KEXMemoryPipe: double allocate!");
    const KEXPixelType type = RowType();
    // Rounded up to a multiple of four pixels: 5 becomes 8, and 8 stays 8.
    const int64_t width4 = (int64_t(Width()) + 3) & ~int64_t(3);
    BITMAPINFO info {};
    BITMAPINFOHEADER& h = info.bmiHeader;
    h.biSize = 40;
    // Rounding can pass the field's range: a width of 2147483647 becomes 2147483648, which the cap
    // brings back.
    h.biWidth = int32_t(std::min<int64_t>(width4, INT32_MAX));
    h.biHeight = Height();
    h.biPlanes = 1;
    switch (type) {
    case KEX_PT_BILEVEL:
    case KEX_PT_BILEVEL_MINWHITE: {
        h.biBitCount = 1;
        h.biClrUsed = h.biClrImportant = 2;
        // The two types differ only in which index is black: entry 0 for KEX_PT_BILEVEL, entry 1
        // for the min-white type.
        uint8_t first = type == KEX_PT_BILEVEL ? 0 : 255;
        info.bmiColors[0] = RGBQUAD { first, first, first, 0 };
        info.bmiColors[1] = RGBQUAD { uint8_t(255 - first), uint8_t(255 - first), uint8_t(255 - first), 0 };
        break;
    }
    case KEX_PT_PALETTE_8: {
        KEXPalette* pal = GetPalette();
        if (!pal)
            KEX_RAISE(-1, "KEXDIBSection: No palette defined");
        if (pal->entries.PixelType() != KEX_PT_BGR_8)
            KEX_RAISE(-1, "KEXDIBSection: Unsupported palette type");
        h.biBitCount = 8;
        h.biClrUsed = h.biClrImportant = 256;
        const uint8_t* e = pal->entries.Data();
        for (int i = 0; i < 256; ++i)
            info.bmiColors[i] = RGBQUAD { e[i * 3], e[i * 3 + 1], e[i * 3 + 2], 0 };
        break;
    }
    case KEX_PT_GRAY_8:
        h.biBitCount = 8;
        h.biClrUsed = h.biClrImportant = 256;
        for (int i = 0; i < 256; ++i)
            info.bmiColors[i] = RGBQUAD { uint8_t(i), uint8_t(i), uint8_t(i), 0 };
        break;
    case KEX_PT_BGR_8:
        h.biBitCount = 24;
        h.biSizeImage = uint32_t(std::min<uint64_t>(uint64_t(width4) * uint64_t(Height()) * 3, UINT32_MAX));
        break;
    case KEX_PT_BGRX_8: {
        h.biBitCount = 32;
        h.biCompression = BI_BITFIELDS;
        h.biSizeImage = uint32_t(std::min<uint64_t>(uint64_t(width4) * uint64_t(Height()) * 4, UINT32_MAX));
        const uint32_t masks[3] = { 0x00FF0000, 0x0000FF00, 0x000000FF };
        // With BI_BITFIELDS the three masks take the place of the colour table, so they are
        // written over its first three entries.
        std::memcpy(info.bmiColors, masks, sizeof masks);
        break;
    }
    default:
        KEX_RAISE(-1, "KEXDIBSectionPipe: bad pixeltype.");
    }
    // The resolution fields hold pixels per metre; the device's pixels per inch give them.
    HDC dc = device_context_ ? device_context_ : GetDC(0);
    // 96 pixels per inch give 96 * 10000 / 254 = 3779.53, and adding 0.5 before the cast rounds it
    // to 3780.
    h.biXPelsPerMeter = int32_t(GetDeviceCaps(dc, LOGPIXELSX) * 10000.0 / 254.0 + 0.5);
    h.biYPelsPerMeter = int32_t(GetDeviceCaps(dc, LOGPIXELSY) * 10000.0 / 254.0 + 0.5);
    if (!device_context_)
        ReleaseDC(0, dc);

    const uint64_t bytes = uint64_t(GetBytesPerRow()) * uint64_t(Height());
    void* bits = nullptr;
    HBITMAP bm
        = (Width() > 0 && Height() > 0) ? CreateDIBSection(device_context_, &info, DIB_RGB_COLORS, &bits) : 0;
    if (!bm)
        KEX_RAISE(-1, "Unable to create a DIBSection");
    info_ = info;
    bitmap_ = bm;
    bits_ = bits;
    // A 2000 x 2000 image at 24 bits takes 6000 * 2000 = 12000000 bytes, past the limit of
    // 10485760, and counts as mapped.
    mapped_ = DibStride(width4, h.biBitCount) * uint64_t(Height()) > kMappedSectionBytes
        || bytes > kMappedSectionBytes;
    SetStride(GetBytesPerRow());
    try {
        CreateScanlineArray(static_cast<uint8_t*>(bits));
    } catch (...) {
        // Without this the section would stay behind, and bitmap_ would make the next Allocate
        // fail as a double one.
        DeleteObject(bitmap_);
        bitmap_ = 0;
        bits_ = nullptr;
        throw;
    }
    DetachBlock();
    SetStorageKind(KEX_STORAGE_ROWS);
    SetOrientation(2);
    return 1;
}

int KEXDIBSectionPipe::Free()
{
    if (bitmap_) {
        DeleteObject(bitmap_);
        bitmap_ = 0;
        bits_ = nullptr;
        mapped_ = false;
        // The size is dropped with the bitmap, which is why a loader must call Free before it
        // stores the new size.
        StoreSize(0, 0);
    }
    return KEXMemoryPipe::Free();
}

KEXRowBlock KEXDIBSectionPipe::RowBlock(int32_t first, int32_t count)
{
    if (!bitmap_ || Stride() == 0)
        return {};
    return KEXMemoryPipe::RowBlock(first, count);
}

int KEXDIBSectionPipe::LoadFromPackedDIB(const void* data, size_t size)
{
    if (!data || size == 0)
        return 0;
    // Past this point the old image is gone, even when the new data are refused. Null or empty
    // data return before it and leave the image alone.
    Free();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A file header ("BM") first: skip it.
    if (size >= 2 && p[0] == 'B' && p[1] == 'M') {
        if (size < 14)
            KEX_RAISE(-1, "KEXDIBSection: BMP file header cut short");
        p += 14;
        size -= 14;
    }
    if (size < 4)
        KEX_RAISE(-1, "KEXDIBSection: BMP header cut short");
    const uint32_t headerSize = ReadU32(p);
    PackedDib dib;
    uint64_t tableEntries = 0, entryBytes = 0;
    if (headerSize == 12) {
        if (size < 12)
            KEX_RAISE(-1, "KEXDIBSection: BMP header cut short");
        // These fields are unsigned 16-bit, so there is no negative height and the rows count as
        // bottom first. A zero side passes here and is refused by Allocate.
        dib.width = ReadU16(p + 4);
        dib.height = ReadU16(p + 6);
        dib.bits = ReadU16(p + 10);
        switch (dib.bits) {
        case 1:
            tableEntries = 2;
            break;
        case 8:
            tableEntries = 256;
            break;
        case 24:
            break;
        default:
            KEX_RAISE(-1, "Invalid BMP (COREHEADER)");
        }
        entryBytes = 3;
    } else if (headerSize == 40 || headerSize == 108 || headerSize == 124) {
        // The info header, or its version 4 and 5 extensions (the masks, colour space and
        // profile fields that follow are not needed for the layouts read here).
        if (size < headerSize)
            KEX_RAISE(-1, "KEXDIBSection: BMP header cut short");
        const int32_t w = ReadI32(p + 4), h = ReadI32(p + 8);
        dib.bits = ReadU16(p + 14);
        const uint32_t compression = ReadU32(p + 16), used = ReadU32(p + 32);
        // INT32_MIN is refused because its negation does not fit an int32_t. Other negative
        // heights are accepted here and mark top-down rows, so -480 means 480 rows.
        if (w <= 0 || h == 0 || h == INT32_MIN)
            KEX_RAISE(-1, "KEXDIBSection: bad BMP size (%d x %d)", w, h);
        dib.width = w;
        dib.height = h < 0 ? -h : h;
        dib.topDown = h < 0;
        switch (dib.bits) {
        case 1:
        case 8: {
            // The colour count is capped at what the bit depth can address.
            const uint64_t maxColours = uint64_t(1) << dib.bits;
            // Zero means a full table. The cap keeps the entries within the 256 of the palette:
            // 1000 colours at 8 bits count as 256, at 1 bit as 2.
            tableEntries = used == 0 ? maxColours : std::min<uint64_t>(used, maxColours);
            break;
        }
        case 24:
        case 32:
            break;
        default:
            KEX_RAISE(-1, "Invalid BMP (INFOHEADER)");
        }
        entryBytes = 4;
        // The masks sit at byte 40 with all three header sizes, so the data must reach byte 52
        // even when the header itself is 40 bytes long.
        if (compression == BI_BITFIELDS) {
            if (size < 52 || dib.bits != 32 || ReadU32(p + 40) != 0xFF0000 || ReadU32(p + 44) != 0xFF00
                || ReadU32(p + 48) != 0xFF)
                KEX_RAISE(
                    -1, "KEXDIBSection: BMP bit fields other than 8-bit red, green, blue are not supported");
            // The three masks follow an info header; later versions hold them.
            dib.pixelOffset = headerSize == 40 ? 12 : 0;
        } else if (compression != BI_RGB) {
            KEX_RAISE(
                -1, "KEXDIBSection: compressed BMP data (compression %u) is not supported", compression);
        }
    } else {
        KEX_RAISE(-1, "KEXDIBSection: unsupported BMP format");
    }
    // With sides up to 262144, four bytes a pixel come to at most 2^38 bytes, so the 64-bit
    // products below cannot overflow.
    if (dib.width > kMaxBmpSide || dib.height > kMaxBmpSide)
        KEX_RAISE(-1, "KEXDIBSection: BMP too large (%d x %d)", dib.width, dib.height);

    // Every size is checked against the data before anything is read.
    const uint64_t tableBytes = tableEntries * entryBytes;
    // An 8-bit image with a full table behind a 40-byte header starts at 40 + 256 * 4 = 1064; a
    // 32-bit one with masks at 12 + 40 = 52.
    dib.pixelOffset += headerSize + tableBytes;
    const uint64_t srcRowBytes = DibStride(dib.width, dib.bits);
    const uint64_t pixelBytes = srcRowBytes * uint64_t(dib.height);
    // The first test keeps size - dib.pixelOffset from wrapping below zero in the second.
    if (dib.pixelOffset > size || pixelBytes > size - dib.pixelOffset)
        KEX_RAISE(-1, "KEXDIBSection: BMP data shorter than its header says (%llu of %llu bytes)",
            (unsigned long long)size, (unsigned long long)(dib.pixelOffset + pixelBytes));
    if (tableEntries) {
        // All 256 entries exist whatever the table holds, since Allocate reads 256; the ones not
        // supplied stay black.
        dib.palette.assign(256 * 3, 0);
        const uint8_t* t = p + headerSize;
        for (uint64_t i = 0; i < tableEntries; ++i)
            std::memcpy(&dib.palette[size_t(i) * 3], t + i * entryBytes, 3);
    }
    // 8-bit and 1-bit bitmaps become palette pipes with their own colours; the 1-bit pixels
    // are expanded to one index byte each.
    dib.type = dib.bits == 24 ? KEX_PT_BGR_8 : dib.bits == 32 ? KEX_PT_BGRX_8 : KEX_PT_PALETTE_8;

    SetRowType(dib.type);
    StoreSize(dib.width, dib.height);
    if (!dib.palette.empty()) {
        auto pal = std::make_unique<KEXPalette>(KEX_PT_BGR_8);
        std::memcpy(pal->entries.Data(), dib.palette.data(), dib.palette.size());
        SetPalette(std::move(pal));
    }
    if (!Allocate())
        return 0;

    const uint8_t* src = p + dib.pixelOffset;
    const uint64_t dstRowBytes = uint64_t(GetBytesPerRow());
    // Source rows are padded to four bytes and the two row sizes may differ; the smaller one keeps
    // the copy inside both.
    const size_t copy = size_t(std::min(srcRowBytes, dstRowBytes));
    for (int32_t k = 0; k < dib.height; ++k) {
        // Rows come bottom first unless the height was negative (top-down).
        const int32_t row = dib.topDown ? dib.height - 1 - k : k;
        const uint8_t* s = src + srcRowBytes * uint64_t(k);
        uint8_t* d = StorageRow(row);
        if (dib.bits == 1) {
            // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
            for (int32_t x = 0; x < dib.width; ++x)
                d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
        } else {
            std::memcpy(d, s, copy);
        }
    }
    return 1;
}

int KEXDIBSectionPipe::LoadBitmapResource(HINSTANCE module, const char* name)
{
    // A missing or empty resource returns 0 instead of raising. Resources may come without the
    // "BM" header, which LoadFromPackedDIB treats as optional.
    const std::vector<uint8_t>* r = FindResource(module, name, MAKEINTRESOURCE(RT_BITMAP));
    if (!r || r->empty())
        return 0;
    return LoadFromPackedDIB(r->data(), r->size());
}

int KEXDIBSectionPipe::LoadFromFile(const std::string& path)
{
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> f(std::fopen(path.c_str(), "rb"));
    if (!f)
        KEX_RAISE(-1, "KEXDIBSection: cannot read %s", path.c_str());
    if (std::fseek(f.get(), 0, SEEK_END) != 0)
        KEX_RAISE(-1, "KEXDIBSection: cannot read %s", path.c_str());
    const long end = std::ftell(f.get());
    if (end < 0 || uint64_t(end) > kMaxBmpFileBytes)
        KEX_RAISE(-1, "KEXDIBSection: cannot read %s", path.c_str());
    std::rewind(f.get());
    std::vector<uint8_t> bytes(static_cast<size_t>(end));
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        KEX_RAISE(-1, "KEXDIBSection: cannot read %s", path.c_str());
    // LoadFromPackedDIB would also take data without "BM", so the check that this is a BMP file
    // has to be made here; it catches an empty file too.
    if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M')
        KEX_RAISE(-1, "KEXDIBSection: not a BMP file: %s", path.c_str());
    return LoadFromPackedDIB(bytes.data(), bytes.size());
}
