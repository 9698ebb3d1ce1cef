// Bitmaps, DIB sections and the blits between surfaces.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/win/kexgdi.h"
#include "platform/win/win_pvt.h"

namespace kexplat {
namespace win {
// RawAt and RawPut work on a destination's stored pixel values. Transfer uses them, with MaskOf,
// for surfaces that are not 32 bits deep, where a pixel cannot be addressed as a uint32_t.
uint32_t RawAt(const Surface& s, int x, const uint8_t* row);
void RawPut(const Surface& s, int x, uint8_t* row, uint32_t v);
uint32_t MaskOf(int bpp);
} // namespace win
using namespace win;

namespace {
// Sections above this size live in an anonymous mapping rather than on the heap, as large
// sections of the classic system live in the paging file.
constexpr uint64_t kMappedSectionBytes = 0xA00000;
// No bitmap may exceed this many bytes, nor this many pixels on a side: a hostile header
// cannot ask for unbounded memory.
constexpr uint64_t kMaxBitmapBytes = uint64_t(1) << 31;
// 262144 pixels. ReadDibFormat applies this limit as well, so a header is refused before anything
// is allocated for it.
constexpr int64_t kMaxBitmapSide = 1 << 18;
} // namespace

// Bytes per scan line, rounded up to a multiple of four as DIBs require. Ten pixels of 24 bits are
// 240 bits, which take 8 words or 32 bytes. The product is formed in 64 bits so a large width
// cannot wrap, and non-positive arguments give 0, which AllocateBitmap treats as a failure.
uint64_t DibStride(int64_t width, int bitCount)
{
    if (width <= 0 || bitCount <= 0)
        return 0;
    return ((uint64_t(width) * uint64_t(bitCount) + 31) / 32) * 4;
}

namespace win {

Bitmap::~Bitmap()
{
    // mappedBytes is set only when the pixels came from mmap. Otherwise bits points into heap,
    // which releases its own storage and must not be unmapped.
    if (mappedBytes && bits)
        munmap(bits, mappedBytes);
}

// Gives bm zeroed pixels and records its format. The geometry fields are written only after the
// storage exists, so a failed call leaves them as they were. The side limits alone are not enough:
// a 32-bit bitmap of the full width has a 1 MiB stride, so the byte limit stops it at 2048 rows.
bool AllocateBitmap(Bitmap& bm, int width, int height, int bpp, bool topDown)
{
    if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide)
        return false;
    uint64_t stride = DibStride(width, bpp);
    uint64_t bytes = stride * uint64_t(height);
    if (bytes == 0 || bytes > kMaxBitmapBytes)
        return false;
    if (bytes > kMappedSectionBytes) {
        // Anonymous pages read as zero, which matches the explicit fill of the heap branch.
        void* p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            SetLastErrorFromErrno();
            return false;
        }
        bm.bits = static_cast<uint8_t*>(p);
        bm.mappedBytes = size_t(bytes);
    } else {
        try {
            bm.heap.assign(size_t(bytes), 0);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        // bits aliases the vector's storage, so heap must not be resized or reassigned while the
        // bitmap is in use.
        bm.bits = bm.heap.data();
    }
    bm.width = width;
    bm.height = height;
    bm.bpp = bpp;
    bm.topDown = topDown;
    bm.stride = stride;
    return true;
}

// Describes the pixels so that row 0 is the top row whichever way they are stored. The surface
// borrows both the pixels and the palette, so it must not outlive the bitmap or a change of its
// palette.
Surface Bitmap::View() const
{
    Surface s;
    s.width = width;
    s.height = height;
    s.bpp = bpp;
    if (!bits)
        return s;
    if (topDown) {
        s.top = bits;
        s.pitch = ptrdiff_t(stride);
    } else {
        // A bottom-up bitmap keeps its top row last, so the view starts there and steps backwards.
        // With a height of 3 and a stride of 8, top is bits + 16 and the pitch is -8, which puts
        // row 2 at bits.
        s.top = bits + ptrdiff_t(stride) * (height - 1);
        s.pitch = -ptrdiff_t(stride);
    }
    s.palette = palette.empty() ? nullptr : palette.data();
    s.paletteSize = int(palette.size());
    return s;
}

Bitmap* GetBitmap(HBITMAP h)
{
    return Sys().Get<Bitmap>(h, Kind::Bitmap);
}

} // namespace win

namespace {

// What a BITMAPINFO describes, checked: the formats every drawing call understands.
struct DibFormat {
    int width = 0, height = 0, bpp = 0;
    bool topDown = false;
    std::vector<RGBQUAD> palette;
};

// Validates a header and copies what the drawing code needs from it. On false, f is unchanged. The
// caller must supply as many colour entries, or the three masks, as the header announces.
bool ReadDibFormat(const BITMAPINFO* info, DibFormat* f)
{
    if (!info)
        return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1)
        return false;
    // The magnitude is taken in 64 bits because the most negative int has no positive counterpart.
    // Once this check has passed, the plain std::abs below is well defined.
    if (h.biHeight == INT32_MIN || h.biWidth > kMaxBitmapSide
        || std::abs(int64_t(h.biHeight)) > kMaxBitmapSide)
        return false;
    int bpp = h.biBitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
        return false;
    if (h.biCompression == BI_BITFIELDS) {
        uint32_t masks[3];
        std::memcpy(masks, info->bmiColors, sizeof masks);
        // Bit fields are accepted only when they spell out the ordinary 32-bit layout, so the rest
        // of the code needs no separate handling for masks.
        if (bpp != 32 || masks[0] != 0xFF0000 || masks[1] != 0xFF00 || masks[2] != 0xFF)
            return false;
    } else if (h.biCompression != BI_RGB) {
        return false;
    }
    f->width = h.biWidth;
    f->height = std::abs(h.biHeight);
    f->topDown = h.biHeight < 0;
    f->bpp = bpp;
    f->palette.clear();
    if (bpp <= 8) {
        uint32_t n = 1u << bpp;
        // Zero means a full table and larger counts are cut to it. At 4 bits per pixel, 0 gives 16
        // entries, 5 gives 5 and 300 gives 16.
        if (h.biClrUsed && h.biClrUsed < n)
            n = h.biClrUsed;
        f->palette.assign(info->bmiColors, info->bmiColors + n);
    }
    return true;
}

// Wraps caller memory in the same top-down view that Bitmap::View gives. The palette pointer
// refers into f, so f has to live as long as the surface.
Surface DibSurface(const DibFormat& f, const void* bits)
{
    Surface s;
    s.width = f.width;
    s.height = f.height;
    s.bpp = f.bpp;
    uint64_t stride = DibStride(f.width, f.bpp);
    // Surface has a mutable pointer, hence the cast. The callers here use the result only as a
    // source, which Transfer reads and does not write.
    auto* b = static_cast<uint8_t*>(const_cast<void*>(bits));
    if (f.topDown) {
        s.top = b;
        s.pitch = ptrdiff_t(stride);
    } else {
        s.top = b + ptrdiff_t(stride) * (f.height - 1);
        s.pitch = -ptrdiff_t(stride);
    }
    s.palette = f.palette.empty() ? nullptr : f.palette.data();
    s.paletteSize = int(f.palette.size());
    return s;
}

// Combines whole pixel values bit by bit, with the common codes answered directly. The result may
// have bits set above the pixel's depth, for example after ~S, so Transfer masks it before
// storing.
inline uint32_t Rop3(uint8_t code, uint32_t P, uint32_t S, uint32_t D)
{
    switch (code) {
    case 0xCC:
        return S;
    case 0x88:
        return S & D;
    case 0xEE:
        return S | D;
    case 0x66:
        return S ^ D;
    case 0x33:
        return ~S;
    case 0xF0:
        return P;
    case 0x55:
        return ~D;
    case 0x5A:
        return P ^ D;
    case 0x00:
        return 0;
    case 0xFF:
        return ~0u;
    default:
        break;
    }
    // The code is a truth table indexed by (pattern, source, destination) bits.
    uint32_t r = 0;
    // Each set bit of the code contributes the positions where P, S and D match its index. For
    // 0xC0, bits 6 and 7 are set, giving (P & S & ~D) | (P & S & D), which is P & S.
    for (int i = 0; i < 8; ++i)
        if (code & (1 << i))
            r |= ((i & 4) ? P : ~P) & ((i & 2) ? S : ~S) & ((i & 1) ? D : ~D);
    return r;
}

bool UsesSource(uint8_t code)
{
    // Compares the table entries where the source bit is 1 with those where it is 0; if they
    // agree, the source cannot affect the result. For 0xCC the two sides are 0x33 and 0x00, so the
    // source is needed; for 0xF0 both are 0x30, so it is not.
    return ((code >> 2) & 0x33) != (code & 0x33);
}
bool UsesPattern(uint8_t code)
{
    // The same test for the pattern, which selects the upper or lower half of the table. 0xF0
    // compares 0xF with 0 and needs the brush; 0xCC compares 0xC with 0xC and does not.
    return ((code >> 4) & 0x0F) != (code & 0x0F);
}

// Copies a (possibly scaled, possibly mirrored) rectangle of a source surface into a DC.
// The destination rectangle is in device coordinates; source coordinates are top-down. A
// destination pixel takes the source pixel under its centre.
bool Transfer(DC& dst, RECT dr, bool mirrorX, bool mirrorY, const Surface* src, int sx, int sy, int sw,
    int sh, uint32_t rop)
{
    Surface ds = dst.GetSurface();
    if (!ds.Valid())
        return false;
    uint8_t code = uint8_t((rop >> 16) & 0xFF);
    bool needSrc = UsesSource(code);
    // A source is demanded only when the operation reads it, which is why PatBlt can pass null and
    // zero sizes.
    if (needSrc && (!src || !src->Valid() || sw <= 0 || sh <= 0))
        return false;
    int dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    // An empty destination counts as success with nothing drawn, as does one that is clipped away
    // entirely further down.
    if (dw <= 0 || dh <= 0)
        return true;
    // The drawable part: a rectangle unless a clip region is selected.
    RECT clip = dst.ClipRect();
    RECT r { std::max(dr.left, clip.left), std::max(dr.top, clip.top), std::min(dr.right, clip.right),
        std::min(dr.bottom, clip.bottom) };
    PixelSet area;
    if (dst.s.hasClip)
        area = PixelSet::Combine(
            dst.ClipSet(), PixelSet::FromRect(dr.left, dr.top, dr.right, dr.bottom), PixelSet::Op::And);
    else if (r.right <= r.left || r.bottom <= r.top)
        return true;

    uint32_t P = 0;
    if (UsesPattern(code)) {
        bool null;
        COLORREF c = BrushColour(dst.s.brush, &dst, &null);
        // The pattern is one solid colour for the whole call, converted once to the destination's
        // pixel format.
        P = ToPixel(ds, ColorRefToXrgb(null ? 0 : c));
    }
    uint32_t mask = MaskOf(ds.bpp);

    // Source column of each destination column, and row of each destination row: the source
    // pixel under the destination pixel's centre.
    // Only the visible columns and rows are mapped, so a huge destination costs its visible part.
    RECT vis = r;
    // With a clip region the maps need to cover only the bounding box of the visible area. doRow
    // indexes them relative to vis, so every span it receives must lie inside vis.
    if (dst.s.hasClip) {
        RECT box = area.Box();
        vis = { std::max(dr.left, box.left), std::max(dr.top, box.top), std::min(dr.right, box.right),
            std::min(dr.bottom, box.bottom) };
        if (vis.right <= vis.left || vis.bottom <= vis.top)
            return true;
    }
    std::vector<int> xmap, ymap;
    if (needSrc) {
        auto map = [](int64_t i, int64_t n, bool mirror, int64_t s0, int64_t sn) {
            int64_t k = mirror ? n - 1 - i : i;
            // Doubling keeps the pixel centre in integers. Stretching 2 columns from 10 over 4
            // gives 10, 10, 11, 11; shrinking 4 columns from 0 to 2 takes columns 1 and 3.
            // Mirroring only reverses k. The 64-bit product cannot overflow for the sizes the
            // callers pass.
            int64_t v = s0 + ((2 * k + 1) * sn) / (2 * n);
            return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
        };
        xmap.resize(size_t(vis.right - vis.left));
        for (int x = vis.left; x < vis.right; ++x)
            xmap[size_t(x - vis.left)] = map(int64_t(x) - dr.left, dw, mirrorX, sx, sw);
        ymap.resize(size_t(vis.bottom - vis.top));
        for (int y = vis.top; y < vis.bottom; ++y)
            ymap[size_t(y - vis.top)] = map(int64_t(y) - dr.top, dh, mirrorY, sy, sh);
    }
    // With equal widths and no mirroring, the map is sx plus the column offset, so consecutive
    // destination columns read consecutive source columns. The row memcpy depends on this;
    // vertical scaling does not matter to it.
    const bool unscaled = needSrc && sw == dw && !mirrorX;
    std::vector<uint32_t> rowBuf;
    // Remembers which source row rowBuf holds, so a row that is stretched over several lines or
    // split into several clip spans is converted once. The initial value can never equal a valid
    // row.
    int bufRow = INT32_MIN;
    if (needSrc)
        rowBuf.resize(size_t(src->width));

    // Draws destination columns x0 up to but not including x1 of row y. Rows whose source lies
    // outside the surface are skipped, leaving the destination untouched there.
    auto doRow = [&](int y, int x0, int x1) {
        uint8_t* drow = ds.Row(y);
        const uint32_t* srow = nullptr;
        if (needSrc) {
            int syy = ymap[size_t(y - vis.top)];
            if (syy < 0 || syy >= src->height)
                return;
            if (src->bpp == 32) {
                srow = reinterpret_cast<const uint32_t*>(src->Row(syy));
            } else {
                if (bufRow != syy) {
                    // The whole row is converted, not just the visible part, so that xmap indexes
                    // the buffer exactly as it would index a 32-bit row.
                    ReadRowXrgb(*src, syy, 0, src->width, rowBuf.data());
                    bufRow = syy;
                }
                srow = rowBuf.data();
            }
            // Columns whose source lies outside the surface are left alone.
            while (x0 < x1 && (xmap[size_t(x0 - vis.left)] < 0 || xmap[size_t(x0 - vis.left)] >= src->width))
                ++x0;
            // The map only rises, or only falls when mirrored, so columns outside the source can
            // occur only at the two ends. Trimming both ends therefore leaves a run in which every
            // index is valid.
            while (x1 > x0
                && (xmap[size_t(x1 - 1 - vis.left)] < 0 || xmap[size_t(x1 - 1 - vis.left)] >= src->width))
                --x1;
            if (x1 <= x0)
                return;
        }
        if (ds.bpp == 32) {
            auto* d = reinterpret_cast<uint32_t*>(drow);
            if (code == 0xCC && unscaled) {
                // A plain copy: framebuffer readers ignore the fourth byte.
                std::memcpy(d + x0, srow + xmap[size_t(x0 - vis.left)], size_t(x1 - x0) * 4);
                return;
            }
            if (code == 0xCC) {
                // Shifts the map's base so that it can be indexed directly by the destination
                // column.
                const int* xm = xmap.data() - vis.left;
                for (int x = x0; x < x1; ++x)
                    d[x] = srow[xm[x]];
                return;
            }
            for (int x = x0; x < x1; ++x) {
                uint32_t S = needSrc ? (srow[xmap[size_t(x - vis.left)]] & 0xFFFFFF) : 0;
                d[x] = Rop3(code, P, S, d[x]) & mask;
            }
            return;
        }
        for (int x = x0; x < x1; ++x) {
            // The source colour is first converted to the destination's format, so the raster
            // operation combines stored pixel values rather than RGB colours.
            uint32_t S = needSrc ? ToPixel(ds, srow[xmap[size_t(x - vis.left)]] & 0xFFFFFF) : 0;
            RawPut(ds, x, drow, Rop3(code, P, S, RawAt(ds, x, drow)) & mask);
        }
    };
    if (!dst.s.hasClip) {
        // Rows are taken in the order the source lies in memory (bottom-up DIBs backwards), which
        // keeps the reads streaming forward.
        bool backwards = needSrc && src->pitch < 0 && !mirrorY;
        if (backwards)
            for (int y = r.bottom - 1; y >= r.top; --y)
                doRow(y, r.left, r.right);
        else
            for (int y = r.top; y < r.bottom; ++y)
                doRow(y, r.left, r.right);
    } else {
        // area.rows[i] holds the visible spans of row area.top + i, already intersected with the
        // destination rectangle.
        for (size_t i = 0; i < area.rows.size(); ++i)
            for (const Span& sp : area.rows[i])
                doRow(area.top + int(i), sp.x0, sp.x1);
    }
    return true;
}

// Turns a logical position and a signed size into an ordered device rectangle, and reports
// negative sizes as mirroring. BitBlt and PatBlt use only the rectangle.
RECT DevRect(const DC& d, int x, int y, int w, int h, bool* mirrorX, bool* mirrorY)
{
    POINT a = d.ToDevice(x, y);
    *mirrorX = w < 0;
    *mirrorY = h < 0;
    // Device points are within 2^30, so sizes below 2^30 keep every sum in range.
    constexpr int kMaxSize = (1 << 30) - 1;
    w = std::clamp(w, -kMaxSize, kMaxSize);
    h = std::clamp(h, -kMaxSize, kMaxSize);
    RECT r { a.x, a.y, a.x + w, a.y + h };
    // A negative width runs leftwards from the origin pixel and includes it. Origin 10 with width
    // -3 becomes 7 to 10 after the swap, then 8 to 11 after the shift, which covers columns 8, 9
    // and 10.
    if (r.right < r.left)
        std::swap(r.left, r.right), ++r.left, ++r.right;
    if (r.bottom < r.top)
        std::swap(r.top, r.bottom), ++r.top, ++r.bottom;
    return r;
}

} // namespace

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, uint32_t, void** bits)
{
    // Cleared before any check, so the caller sees null on each failure path. On success it
    // receives the bitmap's own pixels, which last only as long as the bitmap does.
    if (bits)
        *bits = nullptr;
    if (hdc && !GetDc(hdc))
        return 0;
    DibFormat f;
    if (!ReadDibFormat(info, &f)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto bm = std::make_shared<Bitmap>();
    if (!AllocateBitmap(*bm, f.width, f.height, f.bpp, f.topDown)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Marks the bitmap as one whose pixel address GetObject may report.
    bm->section = true;
    bm->palette = f.palette;
    if (bits)
        *bits = bm->bits;
    return Sys().Add(bm);
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height)
{
    if (hdc && !GetDc(hdc))
        return 0;
    auto bm = std::make_shared<Bitmap>();
    // The result is a 32-bit top-down bitmap whatever the DC's format, and sizes below 1 are
    // raised to 1.
    if (!AllocateBitmap(*bm, std::max(width, 1), std::max(height, 1), 32, true)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return Sys().Add(bm);
}

int GetObject(HGDIOBJ object, int size, void* out)
{
    Bitmap* b = GetBitmap(object);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A null buffer asks for the size needed. Only bitmaps are handled; other objects give an
    // invalid-handle error.
    if (!out)
        return int(sizeof(BITMAP));
    if (size < int(sizeof(BITMAP)))
        return 0;
    BITMAP bm;
    bm.bmWidth = b->width;
    bm.bmHeight = b->height;
    bm.bmWidthBytes = int32_t(b->stride);
    bm.bmBitsPixel = uint16_t(b->bpp);
    bm.bmBits = b->section ? b->bits : nullptr;
    std::memcpy(out, &bm, sizeof bm);
    return int(sizeof(BITMAP));
}

// ---- transfers to device DCs: colour matching and the test hooks ----------------------------

static void LogTransfer(const DC& d, const char* call, int index, const RECT& dest, int result, bool matched)
{
    if (!Sys().transferHooks.log)
        return;
    TransferRecord r;
    r.call = call;
    r.page = d.pageNumber;
    r.index = index;
    r.dest = dest;
    r.result = result;
    r.matched = matched;
    Sys().transferLog.push_back(std::move(r));
}

// The source rows [first, first + count) of a DIB surface converted by the driver of a device
// DC whose colour matching is on, as a 32-bit surface; false when the DC does not convert.
static bool MatchedRows(
    const DC& d, const Surface& src, int first, int count, std::vector<uint32_t>* rows, Surface* out)
{
    // Conversion happens only for a device DC with matching switched on and a driver that supports
    // it. When this returns false the caller draws from the original surface.
    if (d.dcKind != DcKind::Device || d.icmMode != ICM_ON || !d.driver || !d.driver->MatchesColours()
        || count <= 0)
        return false;
    size_t width = size_t(src.width);
    rows->resize(width * size_t(count));
    for (int r = 0; r < count; ++r)
        ReadRowXrgb(src, first + r, 0, src.width, rows->data() + width * size_t(r));
    d.driver->MatchColours(rows->data(), rows->size());
    *out = Surface {};
    out->width = src.width;
    out->height = count;
    out->bpp = 32;
    // The converted surface points into rows, so the caller must keep that vector alive and
    // unchanged until the transfer is done. Its rows run top-down whatever the source's order.
    out->top = reinterpret_cast<uint8_t*>(rows->data());
    out->pitch = ptrdiff_t(width * 4);
    return true;
}

// Counts a blit to a device DC; false when the hooks make it fail.
static bool CountBlit(DC& d, const char* call, const RECT& dest, int* index)
{
    *index = 0;
    if (d.dcKind != DcKind::Device)
        return true;
    *index = d.bltCalls++;
    // Calls are numbered from 0 per DC, with BitBlt and StretchBlt sharing the counter. A value of
    // 2 lets two blits through and fails the third and all later ones; a negative value turns the
    // hook off. The failure is logged here because the caller returns at once.
    int from = Sys().transferHooks.failBitBltFrom;
    if (from >= 0 && *index >= from) {
        LogTransfer(d, call, *index, dest, 0, false);
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

bool BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, uint32_t rop)
{
    DC* d = GetDc(dest);
    if (!d)
        return false;
    bool mx, my;
    RECT dr = DevRect(*d, x, y, width, height, &mx, &my);
    int index;
    if (!CountBlit(*d, "BitBlt", dr, &index))
        return false;
    Surface ss;
    const Surface* sp = nullptr;
    // The source DC is looked up only if the operation reads it, so a pattern or constant fill
    // works without one.
    if (UsesSource(uint8_t((rop >> 16) & 0xFF))) {
        DC* s = GetDc(src);
        if (!s)
            return false;
        ss = s->GetSurface();
        sp = &ss;
        POINT so = s->ToDevice(sx, sy);
        sx = so.x;
        sy = so.y;
    }
    bool ok = Transfer(*d, dr, false, false, sp, sx, sy, dr.right - dr.left, dr.bottom - dr.top, rop);
    if (d->dcKind == DcKind::Device)
        LogTransfer(*d, "BitBlt", index, dr, ok ? 1 : 0, false);
    return ok;
}

bool PatBlt(HDC hdc, int x, int y, int width, int height, uint32_t rop)
{
    DC* d = GetDc(hdc);
    // Operations that need a source are refused, as there is none to give. These fills are neither
    // counted nor logged.
    if (!d || UsesSource(uint8_t((rop >> 16) & 0xFF)))
        return false;
    bool mx, my;
    RECT dr = DevRect(*d, x, y, width, height, &mx, &my);
    return Transfer(*d, dr, false, false, nullptr, 0, 0, 0, 0, rop);
}

bool StretchBlt(
    HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh, uint32_t rop)
{
    DC* d = GetDc(dest);
    DC* s = GetDc(src);
    if (!d || !s)
        return false;
    bool mx, my;
    RECT dr = DevRect(*d, x, y, width, height, &mx, &my);
    int index;
    if (!CountBlit(*d, "StretchBlt", dr, &index))
        return false;
    POINT so = s->ToDevice(sx, sy);
    constexpr int kMaxSource = 1 << 30;
    if (std::abs(int64_t(sw)) > kMaxSource || std::abs(int64_t(sh)) > kMaxSource)
        return false;
    // A negative source width runs leftwards and includes its start. From 9 with width -4 the
    // columns are 6 to 9, hence the + 1. Toggling the flag lets a negative source and a negative
    // destination cancel out.
    if (sw < 0) {
        mx = !mx;
        so.x += sw + 1;
        sw = -sw;
    }
    if (sh < 0) {
        my = !my;
        so.y += sh + 1;
        sh = -sh;
    }
    Surface ss = s->GetSurface();
    bool ok = Transfer(*d, dr, mx, my, &ss, so.x, so.y, sw, sh, rop);
    if (d->dcKind == DcKind::Device)
        LogTransfer(*d, "StretchBlt", index, dr, ok ? 1 : 0, false);
    return ok;
}

int StretchDIBits(HDC hdc, int x, int y, int width, int height, int sx, int sy, int sw, int sh,
    const void* bits, const BITMAPINFO* info, uint32_t, uint32_t rop)
{
    DC* d = GetDc(hdc);
    DibFormat f;
    if (!d || !bits || !ReadDibFormat(info, &f)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Surface ss = DibSurface(f, bits);
    bool mx, my;
    RECT dr = DevRect(*d, x, y, width, height, &mx, &my);
    // Source rectangles beyond any DIB's size are refused before their arithmetic can overflow.
    constexpr int kMaxSource = 1 << 30;
    if (std::abs(int64_t(sw)) > kMaxSource || std::abs(int64_t(sh)) > kMaxSource
        || std::abs(int64_t(sx)) > kMaxSource || std::abs(int64_t(sy)) > kMaxSource)
        return 0;
    if (sw < 0) {
        mx = !mx;
        sx += sw + 1;
        sw = -sw;
    }
    if (sh < 0) {
        my = !my;
        sy += sh + 1;
        sh = -sh;
    }
    if (sw == 0 || sh == 0)
        return 0;
    // The rectangle's y counts from the bottom of a bottom-up DIB.
    int top = f.topDown ? sy : f.height - sy - sh;
    // The return value counts source rows that lie inside the DIB, not destination rows drawn.
    // With top -5, sh 20 and 100 rows it is 15.
    int lines = std::max(std::min(top + sh, f.height) - std::max(top, 0), 0);
    bool device = d->dcKind == DcKind::Device;
    int index = device ? d->stretchCalls++ : 0;
    // A printer DC with colour matching on draws the rows its driver converted.
    std::vector<uint32_t> rows;
    Surface matched;
    bool match = device && MatchedRows(*d, ss, std::max(top, 0), lines, &rows, &matched);
    if (match) {
        ss = matched;
        // The converted surface begins at the first row inside the DIB, so top is rebased to it:
        // 70 becomes 0. A negative top stays as it is, since the rows above the DIB are still
        // missing.
        top -= std::max(top, 0);
    }
    if (!Transfer(*d, dr, mx, my, &ss, sx, top, sw, sh, rop))
        lines = 0;
    if (device) {
        int from = Sys().transferHooks.shortStretchFrom;
        // The test hook reports one line fewer than was drawn, from the chosen call onwards; the
        // pixels themselves are not affected.
        if (from >= 0 && index >= from && lines > 0)
            --lines;
        LogTransfer(*d, "StretchDIBits", index, dr, lines, match);
    }
    return lines;
}

int SetDIBitsToDevice(HDC hdc, int x, int y, uint32_t width, uint32_t height, int sx, int sy,
    uint32_t startScan, uint32_t lines, const void* bits, const BITMAPINFO* info, uint32_t)
{
    DC* d = GetDc(hdc);
    DibFormat f;
    if (!d || !bits || !ReadDibFormat(info, &f) || startScan >= uint32_t(f.height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    lines = std::min<uint32_t>(lines, uint32_t(f.height) - startScan);
    if (lines == 0 || width == 0 || height == 0 || width > uint32_t(INT32_MAX)
        || height > uint32_t(INT32_MAX))
        return 0;
    // The bits hold the scan lines startScan .. startScan + lines of the DIB; view them as a DIB of
    // that many lines, and map the source rectangle into it.
    DibFormat band = f;
    band.height = int(lines);
    Surface ss = DibSurface(band, bits);
    int top;
    if (f.topDown)
        top = sy - int(startScan);
    else
        top = int(startScan) + int(lines) - (sy + int(height)); // rows counted from the bottom
    POINT a = d->ToDevice(x, y);
    constexpr uint32_t kMaxSize = (1u << 30) - 1;
    RECT dr { a.x, a.y, a.x + int(std::min(width, kMaxSize)), a.y + int(std::min(height, kMaxSize)) };
    std::vector<uint32_t> rows;
    Surface matched;
    bool match = MatchedRows(*d, ss, 0, ss.height, &rows, &matched);
    if (match)
        ss = matched;
    bool ok = Transfer(*d, dr, false, false, &ss, sx, top, int(width), int(height), SRCCOPY);
    if (d->dcKind == DcKind::Device)
        LogTransfer(*d, "SetDIBitsToDevice", 0, dr, ok ? int(lines) : 0, match);
    // Reports the scan lines taken from the buffer, even if clipping hid some of them.
    return ok ? int(lines) : 0;
}

HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* header, uint32_t init, const void* bits,
    const BITMAPINFO* info, uint32_t usage)
{
    if (!header || header->biWidth <= 0 || header->biHeight == 0 || header->biHeight == INT32_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HBITMAP bm = CreateCompatibleBitmap(hdc, header->biWidth, std::abs(header->biHeight));
    // Without CBM_INIT the caller gets the bitmap with its pixels still zero.
    if (!bm || !(init & CBM_INIT))
        return bm;
    HDC mem = CreateCompatibleDC(hdc);
    HGDIOBJ old = SelectObject(mem, bm);
    Bitmap* b = GetBitmap(bm);
    int ok = StretchDIBits(
        mem, 0, 0, b->width, b->height, 0, 0, b->width, b->height, bits, info, usage, SRCCOPY);
    // The bitmap is taken out of the memory DC before the DC is deleted, and before the bitmap
    // itself may be deleted on failure.
    SelectObject(mem, old);
    DeleteDC(mem);
    if (!ok) {
        DeleteObject(bm);
        return 0;
    }
    return bm;
}

int GetDIBits(HDC, HBITMAP bitmap, uint32_t startScan, uint32_t lines, void* bits, BITMAPINFO* info, uint32_t)
{
    Bitmap* b = GetBitmap(bitmap);
    if (!b || !info)
        return 0;
    BITMAPINFOHEADER& h = info->bmiHeader;
    // A null buffer is a query: the header is filled in as a 32-bit bottom-up DIB of the bitmap's
    // size, and 1 is returned rather than a line count.
    if (!bits) {
        h.biSize = 40;
        h.biWidth = b->width;
        h.biHeight = b->height;
        h.biPlanes = 1;
        h.biBitCount = 32;
        h.biCompression = BI_RGB;
        h.biSizeImage = uint32_t(DibStride(b->width, 32) * uint64_t(b->height));
        return 1;
    }
    // Rows are converted in depth but not scaled, so the requested size must equal the bitmap's.
    // Only the sign of the height is free, and it chooses the row order.
    if ((h.biBitCount != 32 && h.biBitCount != 24) || h.biWidth != b->width || h.biHeight == 0
        || h.biHeight == INT32_MIN || std::abs(h.biHeight) != b->height || startScan >= uint32_t(b->height))
        return 0;
    lines = std::min<uint32_t>(lines, uint32_t(b->height) - startScan);
    Surface src = b->View();
    bool topDown = h.biHeight < 0;
    uint64_t stride = DibStride(b->width, h.biBitCount);
    std::vector<uint32_t> row(size_t(b->width));
    for (uint32_t k = 0; k < lines; ++k) {
        // Line k of the output is DIB line startScan + k (counted from the bottom unless top-down).
        int dibLine = int(startScan + k);
        int srcY = topDown ? dibLine : b->height - 1 - dibLine;
        ReadRowXrgb(src, srcY, 0, b->width, row.data());
        // Output is placed by k, not by the DIB line, so the buffer needs room only for the
        // requested lines.
        uint8_t* out = static_cast<uint8_t*>(bits) + stride * k;
        if (h.biBitCount == 32) {
            std::memcpy(out, row.data(), size_t(b->width) * 4);
        } else {
            for (int x = 0; x < b->width; ++x) {
                // Samples are written in blue, green, red order, as 24-bit DIBs store them. The
                // padding at the end of each line is not written.
                out[x * 3] = uint8_t(row[size_t(x)]);
                out[x * 3 + 1] = uint8_t(row[size_t(x)] >> 8);
                out[x * 3 + 2] = uint8_t(row[size_t(x)] >> 16);
            }
        }
    }
    return int(lines);
}

} // namespace kexplat
