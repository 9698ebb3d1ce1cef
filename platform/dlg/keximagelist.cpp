// Image lists and their drag image.
#include <algorithm>
#include <memory>

#include "platform/dlg/kexctl_pvt.h"
#include "platform/handles.h"
#include "platform/win/kexres.h"

namespace kexplat {

namespace {

// Images are capped so that a hostile size cannot exhaust memory (4096 x 4096 pixels each).
constexpr int kMaxImageSide = 4096;

// A list of images of one size, cx by cy, stored row by row. A mask is either empty or exactly as
// long as the pixels. Images with and without a mask can share a list, because ImageList_AddMasked
// may turn ILC_MASK on later, so drawing looks at each image's mask and not at flags.
struct ImageList {
    int cx = 0, cy = 0;
    uint32_t flags = 0;
    int grow = 4;
    // CLR_NONE means no background: masked pixels are then left undrawn.
    COLORREF bk = CLR_NONE;
    struct Image {
        std::vector<uint32_t> pixels; // top-down 0x00RRGGBB
        std::vector<uint8_t> mask; // 1 = transparent; empty without ILC_MASK
    };
    std::vector<Image> images;
};

HandleTable<ImageList>& Lists()
{
    // Created at first use and never deleted, so image lists can still be used or destroyed while
    // static objects are torn down at exit.
    static auto* table = new HandleTable<ImageList>(0x51000);
    return *table;
}

ImageList* Get(HIMAGELIST h)
{
    return Lists().Find(h);
}

// There is a single drag at a time for the whole program. The position kept here is the image's
// top left corner, not the pointer.
ImageListDragState g_drag;
int g_dragIndex = -1;
POINT g_hotspot;

// Reads a bitmap as top-down 0x00RRGGBB pixels.
bool ReadBitmap(HBITMAP bitmap, int* width, int* height, std::vector<uint32_t>* pixels)
{
    BITMAP bm;
    if (!bitmap || !GetObject(bitmap, sizeof bm, &bm))
        return false;
    int w = bm.bmWidth, h = bm.bmHeight < 0 ? -bm.bmHeight : bm.bmHeight;
    // The width may be far larger than one image because a bitmap can hold a strip of them side by
    // side; the height is that of a single image.
    if (w <= 0 || h <= 0 || w > 65536 || h > kMaxImageSide)
        return false;
    BITMAPINFO info {};
    info.bmiHeader.biWidth = w;
    // A negative height asks for the rows from top to bottom, the order in which the images are
    // stored.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biBitCount = 32;
    pixels->assign(size_t(w) * size_t(h), 0);
    HDC dc = CreateCompatibleDC(0);
    int lines = GetDIBits(dc, bitmap, 0, uint32_t(h), pixels->data(), &info, DIB_RGB_COLORS);
    DeleteDC(dc);
    if (lines <= 0)
        return false;
    // Clears the unused top byte. The comparison with the mask colour needs exact values, and
    // ImageList_Draw uses a set top byte to mark pixels it skips.
    for (uint32_t& p : *pixels)
        p &= 0xFFFFFF;
    *width = w;
    *height = h;
    return true;
}

// Swaps red and blue between the two layouts: 0x00112233 becomes 0x00332211.
uint32_t Xrgb(COLORREF c)
{
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// Cuts a strip of pixels into images of the list's width.
int AddStrip(ImageList& list, const std::vector<uint32_t>& pixels, int width, int height,
    const std::vector<uint32_t>* maskPixels, COLORREF maskColour)
{
    if (height < list.cy || width < list.cx)
        return -1;
    // Only whole images are taken. A strip 50 wide cut at 16 gives 3 images and the last 2 columns
    // are ignored, as are rows below the list's height.
    int count = width / list.cx;
    int first = int(list.images.size());
    for (int n = 0; n < count; ++n) {
        ImageList::Image img;
        img.pixels.resize(size_t(list.cx) * size_t(list.cy));
        if (list.flags & ILC_MASK)
            img.mask.assign(img.pixels.size(), 0);
        for (int y = 0; y < list.cy; ++y)
            for (int x = 0; x < list.cx; ++x) {
                // The source index steps by the strip's width, the target index by the image's. In
                // a strip 48 wide with images of 16, pixel (2, 3) of image 1 is read from 3 * 48 +
                // 18 = 162 and stored at 3 * 16 + 2 = 50.
                size_t src = size_t(y) * size_t(width) + size_t(n * list.cx + x);
                size_t dst = size_t(y) * size_t(list.cx) + size_t(x);
                uint32_t p = pixels[src];
                img.pixels[dst] = p;
                if (list.flags & ILC_MASK) {
                    // With a mask bitmap, any pixel that is not black is transparent. Otherwise
                    // the pixels of the mask colour are, and CLR_NONE makes none transparent.
                    bool clear = maskPixels
                        ? ((*maskPixels)[src] & 0xFFFFFF) != 0
                        : (maskColour != CLR_NONE && p == Xrgb(dlg::PlainColor(maskColour)));
                    img.mask[dst] = clear ? 1 : 0;
                }
            }
        list.images.push_back(std::move(img));
    }
    return count > 0 ? first : -1;
}

} // namespace

using dlg::PlainColor;

HIMAGELIST ImageList_Create(int cx, int cy, uint32_t flags, int initial, int grow)
{
    if (cx <= 0 || cy <= 0 || cx > kMaxImageSide || cy > kMaxImageSide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto list = std::make_unique<ImageList>();
    list->cx = cx;
    list->cy = cy;
    list->flags = flags;
    list->grow = std::max(grow, 1);
    // The initial count only reserves space, so it is held to a modest range; the list can still
    // grow beyond it.
    list->images.reserve(size_t(std::clamp(initial, 0, 1024)));
    return Lists().Add(std::move(list));
}

bool ImageList_Destroy(HIMAGELIST h)
{
    if (!Get(h))
        return false;
    // A drag that shows this list is ended first, so the drag state does not keep the handle of a
    // destroyed list.
    if (g_drag.list == h)
        ImageList_EndDrag();
    return Lists().Remove(h);
}

size_t LiveImageListCount()
{
    return Lists().Size();
}

int ImageList_Add(HIMAGELIST h, HBITMAP image, HBITMAP mask)
{
    ImageList* list = Get(h);
    std::vector<uint32_t> pixels, maskPixels;
    int w = 0, hgt = 0, mw = 0, mh = 0;
    if (!list || !ReadBitmap(image, &w, &hgt, &pixels))
        return -1;
    // A mask that cannot be read or differs in size from the image is ignored, and the images are
    // added fully opaque. The result is the index of the first new image, or -1.
    bool haveMask = mask && ReadBitmap(mask, &mw, &mh, &maskPixels) && mw == w && mh == hgt;
    return AddStrip(*list, pixels, w, hgt, haveMask ? &maskPixels : nullptr, CLR_NONE);
}

int ImageList_AddMasked(HIMAGELIST h, HBITMAP image, COLORREF mask)
{
    ImageList* list = Get(h);
    std::vector<uint32_t> pixels;
    int w = 0, hgt = 0;
    if (!list || !ReadBitmap(image, &w, &hgt, &pixels))
        return -1;
    uint32_t saved = list->flags;
    // AddStrip makes masks only when this flag is set. It stays set afterwards, so images added
    // later get masks too.
    list->flags |= ILC_MASK;
    int r = AddStrip(*list, pixels, w, hgt, nullptr, mask);
    list->flags = saved | ILC_MASK;
    return r;
}

int ImageList_AddPixels(HIMAGELIST h, const std::vector<uint32_t>& pixels)
{
    ImageList* list = Get(h);
    // Takes exactly one image. The values are stored unchanged and need a zero top byte, as
    // ReadBitmap delivers them.
    if (!list || pixels.size() != size_t(list->cx) * size_t(list->cy))
        return -1;
    return AddStrip(*list, pixels, list->cx, list->cy, nullptr, CLR_NONE);
}

bool ImageList_Replace(HIMAGELIST h, int index, HBITMAP image, HBITMAP mask)
{
    ImageList* list = Get(h);
    if (!list || index < 0 || index >= int(list->images.size()))
        return false;
    // The new image is cut in a temporary list of the same size, so the old one survives any
    // failure. Of a wider bitmap only the first image is used.
    ImageList tmp;
    tmp.cx = list->cx, tmp.cy = list->cy, tmp.flags = list->flags;
    std::vector<uint32_t> pixels, maskPixels;
    int w = 0, hgt = 0, mw = 0, mh = 0;
    if (!ReadBitmap(image, &w, &hgt, &pixels))
        return false;
    bool haveMask = mask && ReadBitmap(mask, &mw, &mh, &maskPixels) && mw == w && mh == hgt;
    if (AddStrip(tmp, pixels, w, hgt, haveMask ? &maskPixels : nullptr, CLR_NONE) < 0)
        return false;
    list->images[size_t(index)] = std::move(tmp.images[0]);
    return true;
}

bool ImageList_Remove(HIMAGELIST h, int index)
{
    ImageList* list = Get(h);
    if (!list)
        return false;
    // An index of -1 empties the list. Removing a single image moves the later ones down by one,
    // so indexes the caller has kept for those change.
    if (index == -1) {
        list->images.clear();
        return true;
    }
    if (index < 0 || index >= int(list->images.size()))
        return false;
    list->images.erase(list->images.begin() + index);
    return true;
}

int ImageList_GetImageCount(HIMAGELIST h)
{
    ImageList* list = Get(h);
    return list ? int(list->images.size()) : 0;
}

bool ImageList_GetIconSize(HIMAGELIST h, int* cx, int* cy)
{
    ImageList* list = Get(h);
    if (!list)
        return false;
    if (cx)
        *cx = list->cx;
    if (cy)
        *cy = list->cy;
    return true;
}

COLORREF ImageList_SetBkColor(HIMAGELIST h, COLORREF colour)
{
    ImageList* list = Get(h);
    if (!list)
        return CLR_NONE;
    COLORREF old = list->bk;
    list->bk = colour;
    return old;
}

COLORREF ImageList_GetBkColor(HIMAGELIST h)
{
    ImageList* list = Get(h);
    return list ? list->bk : CLR_NONE;
}

bool ImageList_Draw(HIMAGELIST h, int index, HDC hdc, int x, int y, uint32_t style)
{
    ImageList* list = Get(h);
    if (!list || index < 0 || index >= int(list->images.size()))
        return false;
    const ImageList::Image& img = list->images[size_t(index)];
    // Works on a copy, since the mask and the selection are written into the pixels before they
    // are drawn.
    std::vector<uint32_t> out = img.pixels;
    bool transparent = (style & ILD_TRANSPARENT) || list->bk == CLR_NONE;
    // Stored colours have a zero top byte, so this marker cannot be mistaken for one, not even for
    // black.
    constexpr uint32_t kSkip = 0xFF000000u;
    if (!img.mask.empty()) {
        uint32_t bk = Xrgb(PlainColor(list->bk));
        for (size_t i = 0; i < out.size(); ++i)
            if (img.mask[i])
                out[i] = transparent ? kSkip : bk;
    }
    if (style & ILD_SELECTED) {
        // Selected: half the highlight colour blended in (every other pixel, as a dither).
        uint32_t hi = Xrgb(GetSysColor(COLOR_HIGHLIGHT));
        for (int yy = 0; yy < list->cy; ++yy)
            for (int xx = 0; xx < list->cx; ++xx)
                if (((xx + yy) & 1) == 0) {
                    uint32_t& p = out[size_t(yy) * size_t(list->cx) + size_t(xx)];
                    // Transparent pixels keep the marker, so the highlight does not spill outside
                    // the image's shape.
                    if (p != kSkip)
                        p = hi;
                }
    }
    bool anySkip = std::find(out.begin(), out.end(), kSkip) != out.end();
    dlg::DrawPixels(hdc, out.data(), list->cx, list->cy, x, y, anySkip ? kSkip : CLR_NONE);
    return true;
}

HIMAGELIST ImageList_LoadBitmap(HINSTANCE instance, const char* name, int cx, int grow, COLORREF mask)
{
    HBITMAP bm = LoadBitmap(instance, name);
    if (!bm)
        return 0;
    BITMAP info;
    GetObject(bm, sizeof info, &info);
    // The bitmap's height becomes the image height and cx cuts it into images: a 64 by 16 bitmap
    // with cx = 16 gives four.
    int h = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
    HIMAGELIST list = ImageList_Create(
        cx, h, uint32_t(ILC_COLOR24) | (mask != CLR_NONE ? uint32_t(ILC_MASK) : 0u), 0, grow);
    if (list) {
        int r = mask != CLR_NONE ? ImageList_AddMasked(list, bm, mask) : ImageList_Add(list, bm, 0);
        // A list without images is no use to the caller, so a failed add destroys it and returns
        // 0.
        if (r < 0) {
            ImageList_Destroy(list);
            list = 0;
        }
    }
    // The list holds its own copy of the pixels, so the bitmap is released on success and on
    // failure alike.
    DeleteObject(bm);
    return list;
}

// ---- the drag image -------------------------------------------------------------------------------

bool ImageList_BeginDrag(HIMAGELIST h, int index, int dxHotspot, int dyHotspot)
{
    ImageList* list = Get(h);
    if (!list || index < 0 || index >= int(list->images.size()) || g_drag.dragging)
        return false;
    // Starts from a fresh state so that the window and position of an earlier drag do not carry
    // over. A drag already running is refused above and must be ended first.
    g_drag = ImageListDragState {};
    g_drag.dragging = true;
    g_drag.list = h;
    g_dragIndex = index;
    g_hotspot = POINT { dxHotspot, dyHotspot };
    return true;
}

bool ImageList_DragEnter(HWND lock, int x, int y)
{
    if (!g_drag.dragging)
        return false;
    g_drag.entered = true;
    g_drag.lock = lock;
    // With the pointer at (100, 80) and a hotspot of (8, 8) the image lies at (92, 72), which
    // keeps the grabbed point under the pointer.
    g_drag.position = POINT { x - g_hotspot.x, y - g_hotspot.y };
    return true;
}

bool ImageList_DragMove(int x, int y)
{
    if (!g_drag.dragging)
        return false;
    g_drag.position = POINT { x - g_hotspot.x, y - g_hotspot.y };
    return true;
}

bool ImageList_DragLeave(HWND lock)
{
    if (!g_drag.dragging)
        return false;
    // The drag itself goes on with its list and position, so ImageList_DragEnter can show it again
    // over another window.
    g_drag.entered = false;
    return true;
}

// Can be called without a drag running; it then just resets the state again.
void ImageList_EndDrag()
{
    g_drag = ImageListDragState {};
    g_dragIndex = -1;
}

ImageListDragState ImageList_GetDragState()
{
    return g_drag;
}

} // namespace kexplat
