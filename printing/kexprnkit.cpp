// The banded DIB print (kexprnkit.h).
#include "printing/kexprnkit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

using namespace kexplat;

namespace {

// Reduces a printable size above the limit in one step, the physical size with it.
void Reduce(int* printable, int* physical)
{
    // The excess comes off both sizes, so the margins between them survive: a printable size 100
    // over the limit in a physical size 300 over it becomes the limit and 200 over. The maximum
    // keeps the physical size from falling below the printable one.
    if (*printable > kKexMaxPrintable) {
        int excess = *printable - kKexMaxPrintable;
        *printable = kKexMaxPrintable;
        *physical = std::max(*physical - excess, *printable);
    }
}

// A DC state saved on entry and restored on every way out.
class SavedDC {
public:
    explicit SavedDC(HDC hdc)
        : hdc_(hdc)
        , depth_(SaveDC(hdc))
    {
    }
    ~SavedDC()
    {
        if (depth_ > 0)
            RestoreDC(hdc_, depth_);
    }

private:
    HDC hdc_;
    int depth_;
};

struct MemoryDC {
    HDC hdc = 0;
    ~MemoryDC()
    {
        if (hdc)
            DeleteDC(hdc);
    }
};
struct GdiObject {
    HGDIOBJ h = 0;
    ~GdiObject()
    {
        if (h)
            DeleteObject(h);
    }
};

// The source bitmap in the information-header form, with its colour table.
struct Source {
    BITMAPINFO info {};
    int width = 0, height = 0, bpp = 0;
    bool top_down = false;
    uint64_t stride = 0;
    const uint8_t* bits = nullptr;
    // Row y from the top of the picture.
    const uint8_t* Row(int y) const
    {
        // In a bottom-up bitmap of height 10, row 0 of the picture is stored row 9.
        int stored = top_down ? y : height - 1 - y;
        return bits + stride * uint64_t(stored);
    }
};

// Brings a core or an information header to one BITMAPINFO, copying the colour table but leaving
// the pixels where the caller has them, so `bits` must outlive the Source. KEX_PRN_PRINTED here
// means that the header was accepted.
int ReadSource(const void* header, const void* bits, Source* s)
{
    if (!header || !bits)
        return KEX_PRN_BADPARAM;
    uint32_t size;
    std::memcpy(&size, header, 4);
    if (size == sizeof(BITMAPCOREHEADER)) {
        BITMAPCOREHEADER core;
        std::memcpy(&core, header, sizeof core);
        if (core.bcWidth == 0 || core.bcHeight == 0)
            return KEX_PRN_BADPARAM;
        if (core.bcBitCount != 1 && core.bcBitCount != 4 && core.bcBitCount != 8 && core.bcBitCount != 24)
            return KEX_PRN_BADHEADER;
        BITMAPINFOHEADER& h = s->info.bmiHeader;
        h.biWidth = core.bcWidth;
        h.biHeight = core.bcHeight;
        h.biBitCount = core.bcBitCount;
        if (core.bcBitCount <= 8) {
            // The core colour table holds three bytes an entry.
            const uint8_t* table = static_cast<const uint8_t*>(header) + sizeof core;
            int entries = 1 << core.bcBitCount;
            for (int i = 0; i < entries; ++i) {
                s->info.bmiColors[i].rgbBlue = table[i * 3];
                s->info.bmiColors[i].rgbGreen = table[i * 3 + 1];
                s->info.bmiColors[i].rgbRed = table[i * 3 + 2];
            }
            h.biClrUsed = uint32_t(entries);
        }
    } else if (size >= sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER h;
        std::memcpy(&h, header, sizeof h);
        // INT32_MIN has no positive counterpart, so the negation below that gives the height of a
        // top-down bitmap would overflow.
        if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN)
            return KEX_PRN_BADPARAM;
        bool plain = h.biCompression == BI_RGB || (h.biCompression == BI_BITFIELDS && h.biBitCount == 32);
        if (!plain
            || (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8 && h.biBitCount != 24
                && h.biBitCount != 32))
            return KEX_PRN_BADHEADER;
        s->info.bmiHeader = h;
        s->info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        if (h.biBitCount <= 8) {
            // A count of 0 means the full table, 16 entries at 4 bits. The cap keeps a larger
            // count from overrunning bmiColors in the copy that follows.
            uint32_t entries
                = h.biClrUsed ? std::min<uint32_t>(h.biClrUsed, 1u << h.biBitCount) : 1u << h.biBitCount;
            std::memcpy(
                s->info.bmiColors, static_cast<const uint8_t*>(header) + size, entries * sizeof(RGBQUAD));
            s->info.bmiHeader.biClrUsed = entries;
        } else if (h.biCompression == BI_BITFIELDS) {
            uint32_t masks[3];
            std::memcpy(masks, static_cast<const uint8_t*>(header) + size, sizeof masks);
            // These masks describe the byte order BI_RGB has at 32 bits, so the bitmap can go on
            // as BI_RGB; another order would need a swap that the band loop does not do.
            if (masks[0] != 0xFF0000 || masks[1] != 0xFF00 || masks[2] != 0xFF)
                return KEX_PRN_BADHEADER;
            s->info.bmiHeader.biCompression = BI_RGB;
        }
    } else {
        return KEX_PRN_BADPARAM;
    }
    BITMAPINFOHEADER& h = s->info.bmiHeader;
    s->width = h.biWidth;
    s->height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    s->top_down = h.biHeight < 0;
    s->bpp = h.biBitCount;
    s->stride = DibStride(s->width, s->bpp);
    s->bits = static_cast<const uint8_t*>(bits);
    return KEX_PRN_PRINTED;
}

// Source sample x of a row as an index (palette bitmaps) or bytes.
inline uint8_t PaletteIndex(const uint8_t* row, int x, int bpp)
{
    if (bpp == 8)
        return row[x];
    if (bpp == 4)
        return uint8_t((x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4);
    // The leftmost pixel is the top bit: x = 10 reads byte 1 shifted right by 5.
    return uint8_t((row[x >> 3] >> (7 - (x & 7))) & 1);
}

} // namespace

bool ComputePageGeometry(uint32_t printer_dc, KEXPageGeometry* g)
{
    HDC hdc = printer_dc;
    DeviceCaps c;
    c.widthPixels = GetDeviceCaps(hdc, HORZRES);
    c.heightPixels = GetDeviceCaps(hdc, VERTRES);
    c.physicalOffsetX = GetDeviceCaps(hdc, PHYSICALOFFSETX);
    c.physicalOffsetY = GetDeviceCaps(hdc, PHYSICALOFFSETY);
    c.physicalWidth = GetDeviceCaps(hdc, PHYSICALWIDTH);
    c.physicalHeight = GetDeviceCaps(hdc, PHYSICALHEIGHT);
    c.pixelsPerInchX = GetDeviceCaps(hdc, LOGPIXELSX);
    c.pixelsPerInchY = GetDeviceCaps(hdc, LOGPIXELSY);
    return PageGeometryFromCaps(c, g);
}

bool PageGeometryFromCaps(const DeviceCaps& c, KEXPageGeometry* g)
{
    KEXPageGeometry r;
    r.printable_width = c.widthPixels;
    r.printable_height = c.heightPixels;
    if (r.printable_width <= 0 || r.printable_height <= 0)
        return false;
    r.offset_x = std::max(c.physicalOffsetX, 0);
    r.offset_y = std::max(c.physicalOffsetY, 0);
    r.physical_width = c.physicalWidth > 0 ? c.physicalWidth : r.printable_width;
    r.physical_height = c.physicalHeight > 0 ? c.physicalHeight : r.printable_height;
    Reduce(&r.printable_width, &r.physical_width);
    Reduce(&r.printable_height, &r.physical_height);
    // 64 bits: a hostile device's sizes must not overflow the margins.
    r.right_margin
        = int(std::clamp<int64_t>(int64_t(r.physical_width) - r.offset_x - r.printable_width, 0, INT32_MAX));
    r.bottom_margin = int(
        std::clamp<int64_t>(int64_t(r.physical_height) - r.printable_height - r.offset_y, 0, INT32_MAX));
    // The widest of the four margins is applied on all sides, so the usable area is centred on the
    // sheet. With a width of 4800 printable in 5000 at offset 100, and a height of 6800 in 7000 at
    // offset 50, the margins are 100, 50, 100 and 150; 150 is used and leaves 4700 by 6700.
    r.margin = std::max({ r.offset_x, r.offset_y, r.right_margin, r.bottom_margin });
    r.usable_width = int(std::max<int64_t>(int64_t(r.physical_width) - 2 * int64_t(r.margin), 0));
    r.usable_height = int(std::max<int64_t>(int64_t(r.physical_height) - 2 * int64_t(r.margin), 0));
    // DC coordinates start at the printable corner, not the sheet's, so the offset is taken off
    // the margin: 150 - 100 = 50 across and 150 - 50 = 100 down. The margin is at least as large
    // as both offsets, so neither origin is negative.
    r.origin_x = r.margin - r.offset_x;
    r.origin_y = r.margin - r.offset_y;
    r.dpi_x = c.pixelsPerInchX;
    r.dpi_y = c.pixelsPerInchY;
    *g = r;
    return true;
}

// Fits the image into the area with its proportions kept, then sizes the bands that PrintDIBBanded
// walks. The picture's x and y count from the area's corner, and *p is written only on success.
bool PlaceOnPage(const KEXPageGeometry& g, int image_width, int image_height, int bits_per_pixel, bool centre,
    bool margins, bool bitmap64, KEXPrintPlacement* p)
{
    KEXPrintPlacement r;
    if (margins) {
        r.area_x = g.origin_x;
        r.area_y = g.origin_y;
        r.area_width = g.usable_width;
        r.area_height = g.usable_height;
    } else {
        r.area_width = g.printable_width;
        r.area_height = g.printable_height;
    }
    if (r.area_width <= 0 || r.area_height <= 0 || image_width <= 0 || image_height <= 0)
        return false;
    double gx = double(r.area_width) / image_width;
    double gy = double(r.area_height) / image_height;
    // The smaller scale wins. A 1000 by 500 image in 4700 by 6700 has scales 4.7 and 13.4, so it
    // becomes 4700 by 2350 and, centred, starts at y = 2175.
    if (gx >= gy) {
        r.height = r.area_height;
        r.width = int(double(image_width) * gy);
        if (centre)
            r.x = (r.area_width - r.width) / 2;
    } else {
        r.width = r.area_width;
        r.height = int(double(image_height) * gx);
        if (centre)
            r.y = (r.area_height - r.height) / 2;
    }
    // Truncation can bring a very thin image to nothing: 10000 by 1 at scale 0.47 gets height 0.
    // The clamps below also need an upper bound of at least 1.
    if (r.width <= 0 || r.height <= 0)
        return false;
    DeviceCaps screen = GetScreenCaps();
    r.band_width = std::clamp(screen.widthPixels, 1, r.width);
    r.band_height = std::clamp(screen.heightPixels, 1, r.height);
    if (!bitmap64) {
        // Bands of at most 65503 bytes, and never less than one row.
        int band_bpp = bits_per_pixel < 8 ? 8 : bits_per_pixel;
        uint64_t stride = DibStride(r.band_width, band_bpp);
        int64_t rows = kKexSmallBandBytes / int64_t(stride);
        // A 1000-pixel band at 24 bits has rows of 3000 bytes, so 65503 bytes hold 21 of them. A
        // row longer than the limit gives 0, raised to 1 here.
        r.band_height = int(std::clamp<int64_t>(rows, 1, r.band_height));
    }
    *p = r;
    return true;
}

// Scales by nearest pixel and sends the picture in bands, left to right and then downwards. Bad
// input, an empty placement and lack of memory return before the DC is changed; a failure in the
// loop returns KEX_PRN_STOPPED, possibly with earlier bands already sent.
int PrintDIBBanded(uint32_t printer_dc, const void* header, const void* bits, bool centre, bool margins)
{
    HDC hdc = printer_dc;
    Source src;
    if (int r = ReadSource(header, bits, &src); r != KEX_PRN_PRINTED)
        return r;
    KEXPageGeometry g;
    if (!ComputePageGeometry(hdc, &g))
        return KEX_PRN_BADPARAM;
    bool bitmap64 = (GetDeviceCaps(hdc, RASTERCAPS) & RC_BITMAP64) != 0;
    KEXPrintPlacement p;
    if (!PlaceOnPage(g, src.width, src.height, src.bpp, centre, margins, bitmap64, &p))
        return KEX_PRN_NOTHING;

    // The band: the source's depth (1 and 4 bits widened to 8), bottom-up, with its palette.
    int band_bpp = src.bpp < 8 ? 8 : src.bpp;
    int bytes_pp = band_bpp / 8;
    uint64_t band_stride = DibStride(p.band_width, band_bpp);
    std::vector<uint8_t> band;
    std::vector<int> column; // source x for each destination x of a band
    try {
        band.resize(size_t(band_stride * uint64_t(p.band_height)));
        column.resize(size_t(p.band_width));
    } catch (const std::bad_alloc&) {
        return KEX_PRN_NOMEMORY;
    }
    BITMAPINFO info = src.info;
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biBitCount = uint16_t(band_bpp);
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = 0;

    SavedDC saved(hdc);
    // From here (0, 0) is the corner of the area, which p.x and p.y count from. The clip rectangle
    // is given in the same coordinates, so the origin must move first.
    SetViewportOrgEx(hdc, p.area_x, p.area_y, nullptr);
    IntersectClipRect(hdc, 0, 0, p.area_width, p.area_height);

    bool use_blt = false;
    for (int by = 0; by < p.height; by += p.band_height) {
        int bh = std::min(p.band_height, p.height - by);
        for (int bx = 0; bx < p.width; bx += p.band_width) {
            int bw = std::min(p.band_width, p.width - bx);
            // Samples at pixel centres. Positions run over the whole printed width, not the
            // band's, so neighbouring bands meet without a seam. From 4 source to 10 printed
            // pixels, position 2 gives 5 * 4 / 20 = 1 and position 9 gives 19 * 4 / 20 = 3, the
            // last column.
            for (int x = 0; x < bw; ++x)
                column[size_t(x)] = int(((2 * int64_t(bx + x) + 1) * src.width) / (2 * int64_t(p.width)));
            // Nearest source pixel for each pixel of the band; band row 0 is its bottom row.
            for (int y = 0; y < bh; ++y) {
                int sy = int(((2 * int64_t(by + y) + 1) * src.height) / (2 * int64_t(p.height)));
                const uint8_t* in = src.Row(sy);
                uint8_t* out = band.data() + band_stride * uint64_t(bh - 1 - y);
                if (src.bpp < 8) {
                    for (int x = 0; x < bw; ++x)
                        out[x] = PaletteIndex(in, column[size_t(x)], src.bpp);
                } else if (bytes_pp == 1) {
                    for (int x = 0; x < bw; ++x)
                        out[x] = in[column[size_t(x)]];
                } else {
                    for (int x = 0; x < bw; ++x)
                        std::memcpy(out + size_t(x) * size_t(bytes_pp),
                            in + size_t(column[size_t(x)]) * size_t(bytes_pp), size_t(bytes_pp));
                }
            }
            info.bmiHeader.biWidth = bw;
            info.bmiHeader.biHeight = bh;
            // Rows of the narrower last column are packed at its own stride.
            uint64_t stride = DibStride(bw, band_bpp);
            // Rows move towards the start of the buffer, lowest first, so a move does not
            // overwrite a row still to be moved. With strides 3000 and 900, row 1 goes from byte
            // 3000 to byte 900.
            if (stride != band_stride)
                for (int y = 0; y < bh; ++y)
                    std::memmove(band.data() + stride * uint64_t(y), band.data() + band_stride * uint64_t(y),
                        size_t(stride));
            int dx = p.x + bx, dy = p.y + by;
            if (!use_blt) {
                int lines = StretchDIBits(
                    hdc, dx, dy, bw, bh, 0, 0, bw, bh, band.data(), &info, DIB_RGB_COLORS, SRCCOPY);
                // A count other than the full band height is taken as failure. The same band then
                // goes out through the bitmap path below, and use_blt keeps the later bands on it.
                if (lines == bh)
                    continue;
                use_blt = true;
            }
            GdiObject ddb { CreateDIBitmap(
                hdc, &info.bmiHeader, CBM_INIT, band.data(), &info, DIB_RGB_COLORS) };
            MemoryDC mem { CreateCompatibleDC(hdc) };
            if (!ddb.h || !mem.hdc)
                return KEX_PRN_STOPPED;
            HGDIOBJ old = SelectObject(mem.hdc, ddb.h);
            bool ok = BitBlt(hdc, dx, dy, bw, bh, mem.hdc, 0, 0, SRCCOPY);
            // The old bitmap goes back before the destructors run, so ddb is no longer selected
            // into a DC when it is deleted.
            SelectObject(mem.hdc, old);
            if (!ok)
                return KEX_PRN_STOPPED;
        }
    }
    return KEX_PRN_PRINTED;
}
