// Drawing: raster operations, shapes against expected pixels, regions at their edges, DIB
// formats, blits and stretching, clipping, text boxes and device capabilities.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "support/fsizelimit.h"
#include "support/testenv.h"

using namespace kexplat;

namespace {

// A memory DC over a 32-bit top-down DIB section, filled with one colour.
struct Canvas {
    HDC dc = 0;
    HBITMAP bm = 0;
    // The bitmap the DC came with. It goes back in before bm is deleted, because a selected bitmap
    // refuses deletion.
    HGDIOBJ old = 0;
    // Points into the bitmap's own memory: a write here is seen by the next drawing call, drawing
    // shows here at once, and the pointer ends with bm.
    uint32_t* bits = nullptr;
    int w, h;
    Canvas(int width, int height, uint32_t fill = 0xFFFFFF)
        : w(width)
        , h(height)
    {
        BITMAPINFO bi {};
        bi.bmiHeader.biWidth = w;
        // A negative height puts the top row first in memory. With 32-bit pixels a row has no
        // padding, so pixel (x, y) is simply bits[y * w + x].
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biBitCount = 32;
        void* p = nullptr;
        bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p);
        bits = static_cast<uint32_t*>(p);
        for (int i = 0; i < w * h; ++i)
            bits[i] = fill;
        dc = CreateCompatibleDC(0);
        old = SelectObject(dc, bm);
    }
    ~Canvas()
    {
        // The order matters: release the bitmap from the DC, delete the DC, then delete the
        // bitmap.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bm);
    }
    // Red is in the high byte here, while a COLORREF has it in the low one: RGB(255, 0, 0) is
    // 0x0000FF as a COLORREF but reads as 0xFF0000 through At. The coordinates are not checked.
    uint32_t At(int x, int y) const { return bits[y * w + x]; } // 0x00RRGGBB
};

// Fails a test that leaves drawing objects behind. A test therefore deletes the pens, brushes,
// regions and DCs it makes, and takes them out of their DC first; stock objects need no deletion.
class GdiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetWindowSystem();
        baseline = LiveGdiObjectCount();
    }
    void TearDown() override
    {
        // Runs after the test's own Canvas objects are gone, and before the reset, so the count
        // shows just what the test left.
        EXPECT_EQ(LiveGdiObjectCount(), baseline) << "drawing objects leaked";
        ResetWindowSystem();
    }
    size_t baseline = 0;
};

// ---- raster operations --------------------------------------------------------------------------

struct Rop2Case {
    int mode;
    // Works on full 32-bit words; a complement sets the top byte too, so the comparison masks the
    // result to 24 bits.
    std::function<uint32_t(uint32_t, uint32_t)> f; // (pen, destination) -> result
};

TEST_F(GdiTest, EveryTwoOperandRasterOperationCombinesPenAndDestination)
{
    // Sixteen rows, one for each Boolean function of two bits.
    const std::vector<Rop2Case> cases = {
        { R2_BLACK, [](uint32_t, uint32_t) { return 0u; } },
        { R2_NOTMERGEPEN, [](uint32_t p, uint32_t d) { return ~(p | d); } },
        { R2_MASKNOTPEN, [](uint32_t p, uint32_t d) { return ~p & d; } },
        { R2_NOTCOPYPEN, [](uint32_t p, uint32_t) { return ~p; } },
        { R2_MASKPENNOT, [](uint32_t p, uint32_t d) { return p & ~d; } },
        { R2_NOT, [](uint32_t, uint32_t d) { return ~d; } },
        { R2_XORPEN, [](uint32_t p, uint32_t d) { return p ^ d; } },
        { R2_NOTMASKPEN, [](uint32_t p, uint32_t d) { return ~(p & d); } },
        { R2_MASKPEN, [](uint32_t p, uint32_t d) { return p & d; } },
        { R2_NOTXORPEN, [](uint32_t p, uint32_t d) { return ~(p ^ d); } },
        { R2_NOP, [](uint32_t, uint32_t d) { return d; } },
        { R2_MERGENOTPEN, [](uint32_t p, uint32_t d) { return ~p | d; } },
        { R2_COPYPEN, [](uint32_t p, uint32_t) { return p; } },
        { R2_MERGEPENNOT, [](uint32_t p, uint32_t d) { return p | ~d; } },
        { R2_MERGEPEN, [](uint32_t p, uint32_t d) { return p | d; } },
        { R2_WHITE, [](uint32_t, uint32_t) { return 0xFFFFFFu; } },
    };
    // The same colour as the RGB(0x35, 0xC6, 0x0F) pen below, written in the surface's byte order.
    const uint32_t pen = 0x35C60F; // as 0x00RRGGBB
    // Black and white destinations under a pen with both set and clear bits already cover the four
    // bit combinations; the other two mix them within a pixel. For example, R2_MASKPEN over
    // 0xA05A3C gives 0x35C60F & 0xA05A3C = 0x20420C.
    const uint32_t dests[] = { 0x000000, 0xFFFFFF, 0xA05A3C, 0x0F0FF0 };
    for (const auto& c : cases) {
        Canvas cv(4, 1);
        for (int i = 0; i < 4; ++i)
            cv.bits[i] = dests[i];
        HPEN p = CreatePen(PS_SOLID, 1, RGB(0x35, 0xC6, 0x0F));
        HGDIOBJ old = SelectObject(cv.dc, p);
        SetROP2(cv.dc, c.mode);
        MoveToEx(cv.dc, 0, 0, nullptr);
        // The end point is left out, so a line to x = 4 covers exactly the pixels 0 to 3.
        LineTo(cv.dc, 4, 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(cv.At(i, 0), c.f(pen, dests[i]) & 0xFFFFFF) << "mode " << c.mode << " dest " << i;
        SelectObject(cv.dc, old);
        DeleteObject(p);
    }
}

TEST_F(GdiTest, BlitsUnderstandTernaryRasterOperations)
{
    struct Case {
        uint32_t rop;
        std::function<uint32_t(uint32_t, uint32_t, uint32_t)> f; // (pattern, source, dest)
    };
    // The pattern is the brush of the destination DC. The last row has no named constant: its
    // formula gives the destination where the source bit is 1 and the pattern where it is 0.
    const std::vector<Case> cases = {
        { SRCCOPY, [](uint32_t, uint32_t s, uint32_t) { return s; } },
        { SRCPAINT, [](uint32_t, uint32_t s, uint32_t d) { return s | d; } },
        { SRCAND, [](uint32_t, uint32_t s, uint32_t d) { return s & d; } },
        { SRCINVERT, [](uint32_t, uint32_t s, uint32_t d) { return s ^ d; } },
        { SRCERASE, [](uint32_t, uint32_t s, uint32_t d) { return s & ~d; } },
        { NOTSRCCOPY, [](uint32_t, uint32_t s, uint32_t) { return ~s; } },
        { NOTSRCERASE, [](uint32_t, uint32_t s, uint32_t d) { return ~(s | d); } },
        { MERGECOPY, [](uint32_t p, uint32_t s, uint32_t) { return p & s; } },
        { MERGEPAINT, [](uint32_t, uint32_t s, uint32_t d) { return ~s | d; } },
        { PATCOPY, [](uint32_t p, uint32_t, uint32_t) { return p; } },
        { PATPAINT, [](uint32_t p, uint32_t s, uint32_t d) { return p | ~s | d; } },
        { PATINVERT, [](uint32_t p, uint32_t, uint32_t d) { return p ^ d; } },
        { DSTINVERT, [](uint32_t, uint32_t, uint32_t d) { return ~d; } },
        { BLACKNESS, [](uint32_t, uint32_t, uint32_t) { return 0u; } },
        { WHITENESS, [](uint32_t, uint32_t, uint32_t) { return ~0u; } },
        { 0x00B8074A, [](uint32_t p, uint32_t s, uint32_t d) { return ((d ^ p) & s) ^ p; } }, // PSDPxax
    };
    // The first two pixels set source and destination to opposite extremes, the others mix bits.
    // For SRCERASE the third pixel becomes 0x123456 & ~0xA5A5A5 = 0x121052.
    const uint32_t src[] = { 0x000000, 0xFFFFFF, 0x123456, 0xF0F00F };
    const uint32_t dst[] = { 0xFFFFFF, 0x000000, 0xA5A5A5, 0x0F0FF0 };
    const uint32_t pat = 0x3C66C3;
    for (const auto& c : cases) {
        // Made anew for each operation, since the blit overwrites its destination.
        Canvas s(4, 1), d(4, 1);
        for (int i = 0; i < 4; ++i) {
            s.bits[i] = src[i];
            d.bits[i] = dst[i];
        }
        HBRUSH b = CreateSolidBrush(RGB(0x3C, 0x66, 0xC3));
        // Selected into d.dc, not s.dc: the blit takes its pattern from the destination side.
        HGDIOBJ old = SelectObject(d.dc, b);
        EXPECT_TRUE(BitBlt(d.dc, 0, 0, 4, 1, s.dc, 0, 0, c.rop));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(d.At(i, 0), c.f(pat, src[i], dst[i]) & 0xFFFFFF)
                << std::hex << "rop " << c.rop << " pixel " << i;
        SelectObject(d.dc, old);
        DeleteObject(b);
    }
}

// ---- shapes -------------------------------------------------------------------------------------

TEST_F(GdiTest, RectanglesLeaveOutTheRightAndBottomEdges)
{
    Canvas cv(20, 20);
    SelectObject(cv.dc, GetStockObject(NULL_BRUSH));
    // The outline of 2 to 8 runs along pixels 2 and 7, so column 8 and row 8 keep their white.
    Rectangle(cv.dc, 2, 2, 8, 8);
    EXPECT_EQ(cv.At(2, 2), 0u);
    EXPECT_EQ(cv.At(7, 2), 0u);
    EXPECT_EQ(cv.At(7, 7), 0u);
    EXPECT_EQ(cv.At(8, 2), 0xFFFFFFu);
    EXPECT_EQ(cv.At(2, 8), 0xFFFFFFu);
    EXPECT_EQ(cv.At(4, 4), 0xFFFFFFu); // no brush: the inside stays
    // A null pen fills one pixel less on the right and bottom.
    SelectObject(cv.dc, GetStockObject(NULL_PEN));
    SelectObject(cv.dc, GetStockObject(BLACK_BRUSH));
    // From 10 to 14 a black pen would draw its edge at 13; with the null pen the fill ends at 12
    // and 13 stays white.
    Rectangle(cv.dc, 10, 10, 14, 14);
    EXPECT_EQ(cv.At(12, 12), 0u);
    EXPECT_EQ(cv.At(13, 12), 0xFFFFFFu);
    EXPECT_EQ(cv.At(12, 13), 0xFFFFFFu);
    SelectObject(cv.dc, GetStockObject(BLACK_PEN));
    SelectObject(cv.dc, GetStockObject(WHITE_BRUSH));
}

TEST_F(GdiTest, WidePensAreCentredOnTheOutline)
{
    Canvas cv(24, 24);
    HPEN pen = CreatePen(PS_SOLID, 3, RGB(0, 0, 255));
    HGDIOBJ oldPen = SelectObject(cv.dc, pen);
    HBRUSH brush = CreateSolidBrush(RGB(0, 255, 0));
    HGDIOBJ oldBrush = SelectObject(cv.dc, brush);
    // The left edge lies at x = 5, so a pen three wide covers 4 to 6; the right edge lies at 14
    // and covers 13 to 15. The brush is left with 7 to 12.
    Rectangle(cv.dc, 5, 5, 15, 15);
    const uint32_t blue = 0x0000FF, green = 0x00FF00, white = 0xFFFFFF;
    EXPECT_EQ(cv.At(3, 10), white);
    EXPECT_EQ(cv.At(4, 10), blue);
    EXPECT_EQ(cv.At(6, 10), blue);
    EXPECT_EQ(cv.At(7, 10), green);
    EXPECT_EQ(cv.At(12, 10), green);
    EXPECT_EQ(cv.At(13, 10), blue); // around the right edge, x = 14
    EXPECT_EQ(cv.At(15, 10), blue);
    EXPECT_EQ(cv.At(16, 10), white);
    SelectObject(cv.dc, oldPen);
    SelectObject(cv.dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

// Applying NOT XOR twice gives ~(p ^ ~(p ^ d)) = d, whatever the pen. Shapes may overlap, because
// what counts is that both passes touch the same pixels the same number of times.
TEST_F(GdiTest, NotXorFeedbackDrawnTwiceRestoresThePicture)
{
    Canvas cv(32, 32);
    // The multiplication scatters the colours, so that a pixel not restored is unlikely to match
    // by chance.
    for (int i = 0; i < 32 * 32; ++i)
        cv.bits[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
    // A copy, because cv.bits is the live surface and changes with the drawing.
    std::vector<uint32_t> before(cv.bits, cv.bits + 32 * 32);
    HPEN pen = CreatePen(PS_SOLID, 3, RGB(10, 200, 30));
    HGDIOBJ old = SelectObject(cv.dc, pen);
    // Keeps the shapes to their outlines; a brush would bring their insides into the raster
    // operation as well.
    SelectObject(cv.dc, GetStockObject(NULL_BRUSH));
    SetROP2(cv.dc, R2_NOTXORPEN);
    for (int k = 0; k < 2; ++k) {
        Rectangle(cv.dc, 4, 4, 20, 25);
        Ellipse(cv.dc, 1, 2, 30, 29);
        RoundRect(cv.dc, 3, 3, 28, 20, 8, 8);
        POINT pts[] = { { 2, 2 }, { 29, 5 }, { 15, 30 } };
        Polyline(cv.dc, pts, 3);
    }
    EXPECT_EQ(std::vector<uint32_t>(cv.bits, cv.bits + 32 * 32), before);
    SelectObject(cv.dc, old);
    SelectObject(cv.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(pen);
}

TEST_F(GdiTest, LinesLeaveOutTheirLastPointAndDashesShowGaps)
{
    Canvas cv(64, 4);
    MoveToEx(cv.dc, 0, 1, nullptr);
    LineTo(cv.dc, 10, 1);
    EXPECT_EQ(cv.At(9, 1), 0u);
    EXPECT_EQ(cv.At(10, 1), 0xFFFFFFu);
    POINT pos;
    GetCurrentPositionEx(cv.dc, &pos);
    // The position moves to the end point even though its pixel was not drawn, so a following
    // LineTo starts there and leaves no gap.
    EXPECT_EQ(pos, (POINT { 10, 1 }));
    HPEN dash = CreatePen(PS_DASH, 1, RGB(255, 0, 0));
    HGDIOBJ old = SelectObject(cv.dc, dash);
    // Lets the gaps keep the pixels already there.
    SetBkMode(cv.dc, TRANSPARENT);
    MoveToEx(cv.dc, 0, 2, nullptr);
    // The period is 24 pixels, 18 drawn and 6 left: 0 to 17 are red, 18 to 23 are the gap, and 24
    // starts the next dash.
    LineTo(cv.dc, 64, 2);
    EXPECT_EQ(cv.At(0, 2), 0xFF0000u);
    EXPECT_EQ(cv.At(17, 2), 0xFF0000u);
    EXPECT_EQ(cv.At(18, 2), 0xFFFFFFu); // the gap after an 18-pixel dash
    EXPECT_EQ(cv.At(24, 2), 0xFF0000u);
    SelectObject(cv.dc, old);
    DeleteObject(dash);
}

TEST_F(GdiTest, EllipsesAreSymmetricAndInsideTheirBox)
{
    Canvas cv(21, 15);
    SelectObject(cv.dc, GetStockObject(BLACK_BRUSH));
    // The box covers x from 1 to 19, with its centre at 10, so the mirror image of x is 20 - x.
    // Pixel 1 pairs with 19.
    Ellipse(cv.dc, 1, 1, 20, 14);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 21; ++x)
            EXPECT_EQ(cv.At(x, y), cv.At(20 - x, y)) << x << "," << y;
    EXPECT_EQ(cv.At(10, 7), 0u);
    EXPECT_EQ(cv.At(1, 1), 0xFFFFFFu);
    EXPECT_EQ(cv.At(19, 13), 0xFFFFFFu);
    // Rows 0 and 14 lie just outside the box, whose rows run from 1 to 13.
    for (int x = 0; x < 21; ++x) {
        EXPECT_EQ(cv.At(x, 0), 0xFFFFFFu);
        EXPECT_EQ(cv.At(x, 14), 0xFFFFFFu);
    }
    SelectObject(cv.dc, GetStockObject(WHITE_BRUSH));
}

TEST_F(GdiTest, PolygonsFillByTheirRule)
{
    // A five-pointed star: its centre is covered twice, so the even-odd rule leaves it out.
    POINT star[] = { { 20, 0 }, { 32, 38 }, { 0, 14 }, { 40, 14 }, { 8, 38 } };
    for (int mode : { ALTERNATE, WINDING }) {
        Canvas cv(41, 41);
        SetPolyFillMode(cv.dc, mode);
        // Without an outline the checked pixels show the fill alone.
        SelectObject(cv.dc, GetStockObject(NULL_PEN));
        SelectObject(cv.dc, GetStockObject(BLACK_BRUSH));
        Polygon(cv.dc, star, 5);
        // The outline winds twice round the centre: not zero, so WINDING fills it, but even, so
        // ALTERNATE leaves it white. The tip below is covered once and is filled in both modes.
        EXPECT_EQ(cv.At(20, 22), mode == WINDING ? 0u : 0xFFFFFFu) << mode;
        EXPECT_EQ(cv.At(20, 4), 0u); // a point of the star
        SelectObject(cv.dc, GetStockObject(BLACK_PEN));
        SelectObject(cv.dc, GetStockObject(WHITE_BRUSH));
    }
}

// ---- regions ------------------------------------------------------------------------------------

TEST_F(GdiTest, RegionMembershipAtTheEdgesFollowsPixelCentres)
{
    POINT square[] = { { 0, 0 }, { 10, 0 }, { 10, 10 }, { 0, 10 } };
    HRGN poly = CreatePolygonRgn(square, 4, ALTERNATE);
    HRGN rect = CreateRectRgn(0, 0, 10, 10);
    struct P {
        int x, y;
        bool in;
    };
    // Pixel (9, 9) has its centre at (9.5, 9.5), inside the square, while (10, 5) has it at (10.5,
    // 5.5), outside. The polygon and the rectangle must agree here, and the XOR further down
    // relies on it.
    for (P p : { P { 0, 0, true }, P { 9, 9, true }, P { 9, 0, true }, P { 10, 5, false }, P { 5, 10, false },
             P { -1, 5, false } }) {
        EXPECT_EQ(PtInRegion(poly, p.x, p.y), p.in) << p.x << "," << p.y;
        EXPECT_EQ(PtInRegion(rect, p.x, p.y), p.in) << p.x << "," << p.y;
    }
    // A right triangle: the centre of (5, 4) lies on the hypotenuse x + y = 10, a right edge.
    POINT tri[] = { { 0, 0 }, { 10, 0 }, { 0, 10 } };
    HRGN t = CreatePolygonRgn(tri, 3, WINDING);
    // The centre (4.5, 4.5) sums to 9, which is below 10 and so inside.
    EXPECT_TRUE(PtInRegion(t, 4, 4));
    EXPECT_FALSE(PtInRegion(t, 5, 4));
    EXPECT_TRUE(PtInRegion(t, 0, 8));
    EXPECT_FALSE(PtInRegion(t, 0, 9)); // centre (0.5, 9.5) on the hypotenuse
    RECT box;
    EXPECT_EQ(GetRgnBox(t, &box), COMPLEXREGION);
    // In the top row the centre (x + 0.5, 0.5) is inside while x is below 9, so the last pixel is
    // 8 and the box ends at 9; by symmetry the same holds downwards.
    EXPECT_EQ(box, (RECT { 0, 0, 9, 9 }));
    // Combining: the square less the triangle keeps the far corner.
    HRGN d = CreateRectRgn(0, 0, 0, 0);
    // CombineRgn writes into a region that must exist already, which is why d starts as an empty
    // rectangle; the later calls replace its contents.
    EXPECT_EQ(CombineRgn(d, rect, t, RGN_DIFF), COMPLEXREGION);
    EXPECT_TRUE(PtInRegion(d, 9, 9));
    EXPECT_FALSE(PtInRegion(d, 1, 1));
    EXPECT_EQ(CombineRgn(d, rect, poly, RGN_XOR), NULLREGION);
    EXPECT_EQ(CombineRgn(d, rect, rect, RGN_AND), SIMPLEREGION);
    // d holds the whole square at this point, so the shift moves it to the pixels 5 to 14.
    OffsetRgn(d, 5, 5);
    EXPECT_TRUE(PtInRegion(d, 14, 14));
    EXPECT_FALSE(PtInRegion(d, 4, 4));
    for (HRGN r : { poly, rect, t, d })
        DeleteObject(r);
}

TEST_F(GdiTest, ClipRegionsLimitDrawing)
{
    Canvas cv(20, 20);
    HRGN r = CreateEllipticRgn(0, 0, 20, 20);
    SelectClipRgn(cv.dc, r);
    RECT all { 0, 0, 20, 20 };
    FillRect(cv.dc, &all, HBRUSH(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(cv.At(10, 10), 0u);
    EXPECT_EQ(cv.At(0, 0), 0xFFFFFFu);
    // Drops the elliptic clip, so that the exclusion below starts from the whole surface and
    // leaves one rectangle.
    SelectClipRgn(cv.dc, 0);
    EXPECT_EQ(ExcludeClipRect(cv.dc, 0, 0, 10, 20), SIMPLEREGION);
    RECT box;
    GetClipBox(cv.dc, &box);
    EXPECT_EQ(box, (RECT { 10, 0, 20, 20 }));
    // The clip is part of the saved state. The intersection narrows it to x from 10 to 15 and y
    // from 0 to 5, and the restore brings back the box from before.
    int saved = SaveDC(cv.dc);
    IntersectClipRect(cv.dc, 0, 0, 15, 5);
    GetClipBox(cv.dc, &box);
    EXPECT_EQ(box, (RECT { 10, 0, 15, 5 }));
    RestoreDC(cv.dc, saved);
    GetClipBox(cv.dc, &box);
    EXPECT_EQ(box, (RECT { 10, 0, 20, 20 }));
    DeleteObject(r);
}

TEST_F(GdiTest, TheWindowOriginShiftsDrawing)
{
    Canvas cv(10, 10);
    // Logical (5, 5) becomes the surface's corner, so logical (6, 7) lands on pixel (1, 2).
    // GetPixel goes through the same shift, and x = 100 maps to 95, outside the surface.
    SetWindowOrgEx(cv.dc, 5, 5, nullptr);
    SetPixel(cv.dc, 6, 7, RGB(1, 2, 3));
    EXPECT_EQ(cv.At(1, 2), 0x010203u);
    EXPECT_EQ(GetPixel(cv.dc, 6, 7), RGB(1, 2, 3));
    EXPECT_EQ(GetPixel(cv.dc, 100, 7), CLR_INVALID);
}

// ---- DIB formats -----------------------------------------------------------------------------

struct DibCase {
    int bits;
    // Chooses the sign of biHeight: negative for top-down.
    bool topDown;
};

// Joins the leak check of GdiTest to a parameter, so the cleanup is checked for each format on its
// own.
class DibFormatTest : public GdiTest, public ::testing::WithParamInterface<DibCase> { };

// Writes pixel (x, y) (top-down coordinates) of a DIB in its own format.
void PutDibPixel(uint8_t* bits, int w, int h, int bpp, bool topDown, int x, int y, uint32_t value)
{
    // DIB rows are padded to a multiple of four bytes: five pixels at 24 bits take 15 bytes but a
    // row takes 16. Stepping by the width alone would slant the picture.
    uint64_t stride = DibStride(w, bpp);
    // In a bottom-up DIB the top line is last in memory: with h = 3, y = 0 is memory row 2.
    uint8_t* row = bits + stride * uint64_t(topDown ? y : h - 1 - y);
    switch (bpp) {
    case 32:
        std::memcpy(row + x * 4, &value, 4);
        break;
    case 24:
        // The bytes go blue, green, red.
        row[x * 3] = uint8_t(value);
        row[x * 3 + 1] = uint8_t(value >> 8);
        row[x * 3 + 2] = uint8_t(value >> 16);
        break;
    case 8:
        row[x] = uint8_t(value);
        break;
    case 1:
        // The leftmost pixel is the highest bit. For x = 3 the mask is 0x10 and the value shifts
        // left by 4; clearing the bit first lets a 0 replace an earlier 1.
        row[x / 8] = uint8_t((row[x / 8] & ~(0x80 >> (x % 8))) | ((value & 1) << (7 - x % 8)));
        break;
    }
}

TEST_P(DibFormatTest, SectionsShowTheirPixelsTheRightWayUp)
{
    const DibCase c = GetParam();
    const int w = 5, h = 3;
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = c.topDown ? -h : h;
    bi.bmiHeader.biBitCount = uint16_t(c.bits);
    // Entry i has blue i * 7, green 255 - i and red i, the members of RGBQUAD running from blue to
    // red. The three channels differ, so a swap would show. The highest index used is 4 * 10 + 2 =
    // 42, whose blue, 294, is stored as 38.
    if (c.bits <= 8) {
        int n = 1 << c.bits;
        for (int i = 0; i < n; ++i)
            bi.bmiColors[i] = RGBQUAD { uint8_t(i * 7), uint8_t(255 - i), uint8_t(i), 0 };
    }
    void* p = nullptr;
    HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p);
    ASSERT_NE(bm, 0u);
    // The colour each pixel should read back as, worked out apart from the stored bytes: through
    // the palette formula for 1 and 8 bits, directly for the others.
    auto expected = [&](int x, int y) -> COLORREF {
        if (c.bits == 1) {
            int i = (x + y) & 1;
            return RGB(i, 255 - i, i * 7);
        }
        if (c.bits == 8) {
            int i = x * 10 + y;
            return RGB(i, 255 - i, i * 7);
        }
        return RGB(x * 40, y * 60, 200);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A palette index for 1 and 8 bits, otherwise 0x00RRGGBB. The largest values, 160 and
            // 120, stay within their bytes.
            uint32_t v = c.bits == 1 ? uint32_t((x + y) & 1)
                : c.bits == 8        ? uint32_t(x * 10 + y)
                                     : uint32_t((x * 40) << 16 | (y * 60) << 8 | 200);
            PutDibPixel(static_cast<uint8_t*>(p), w, h, c.bits, c.topDown, x, y, v);
        }
    HDC mem = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(mem, bm);
    EXPECT_EQ(GetDeviceCaps(mem, BITSPIXEL), c.bits);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(GetPixel(mem, x, y), expected(x, y)) << x << "," << y;
    // Blitted into a 32-bit surface, the picture keeps its orientation.
    Canvas cv(w, h);
    BitBlt(cv.dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(GetPixel(cv.dc, x, y), expected(x, y)) << x << "," << y;
    // And StretchDIBits straight from the bits draws the same.
    Canvas cv2(w, h);
    EXPECT_EQ(StretchDIBits(cv2.dc, 0, 0, w, h, 0, 0, w, h, p, &bi, DIB_RGB_COLORS, SRCCOPY), h);
    // Compares the two routes word by word: through a selected bitmap and straight from memory.
    EXPECT_EQ(
        std::vector<uint32_t>(cv.bits, cv.bits + w * h), std::vector<uint32_t>(cv2.bits, cv2.bits + w * h));
    BITMAP info;
    ASSERT_EQ(GetObject(bm, sizeof info, &info), int(sizeof info));
    EXPECT_EQ(info.bmWidthBytes, int(DibStride(w, c.bits)));
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bm);
}

INSTANTIATE_TEST_SUITE_P(Formats, DibFormatTest,
    ::testing::Values(DibCase { 1, false }, DibCase { 1, true }, DibCase { 8, false }, DibCase { 8, true },
        DibCase { 24, false }, DibCase { 24, true }, DibCase { 32, false }, DibCase { 32, true }),
    [](const auto& info) {
        // Test names may hold letters and digits but no spaces, so this gives names such as
        // 24TopDown.
        return std::to_string(info.param.bits) + (info.param.topDown ? "TopDown" : "BottomUp");
    });

TEST_F(GdiTest, SectionsRefuseFormatsTheyCannotHold)
{
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 4;
    bi.bmiHeader.biHeight = 4;
    // Starts as something other than null, so that the check below proves a refused call clears
    // it.
    void* p = reinterpret_cast<void*>(1);
    for (int bits : { 0, 2, 16, 48 }) {
        bi.bmiHeader.biBitCount = uint16_t(bits);
        EXPECT_EQ(CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p), 0u) << bits;
        EXPECT_EQ(p, nullptr);
    }
    bi.bmiHeader.biBitCount = 32;
    // With BI_BITFIELDS the three colour masks sit where a palette would begin. The layout
    // 0x00RRGGBB is accepted; the same masks with red and blue exchanged are refused.
    bi.bmiHeader.biCompression = BI_BITFIELDS;
    uint32_t masks[3] = { 0xFF0000, 0xFF00, 0xFF };
    std::memcpy(bi.bmiColors, masks, sizeof masks);
    HBITMAP ok = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p);
    EXPECT_NE(ok, 0u);
    DeleteObject(ok);
    masks[0] = 0xFF;
    masks[2] = 0xFF0000;
    std::memcpy(bi.bmiColors, masks, sizeof masks);
    EXPECT_EQ(CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p), 0u);
    bi.bmiHeader.biCompression = BI_RLE8;
    EXPECT_EQ(CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p), 0u);
    // Back to a valid compression, so that the width is the one thing left to refuse.
    bi.bmiHeader.biCompression = BI_RGB;
    bi.bmiHeader.biWidth = 1 << 20; // past the side limit
    EXPECT_EQ(CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p), 0u);
}

TEST_F(GdiTest, LargeSectionsAreMappedAndStillDraw)
{
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 2048;
    bi.bmiHeader.biHeight = 2048; // 16 MiB at 32 bits
    bi.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p);
    ASSERT_NE(bm, 0u);
    static_cast<uint32_t*>(p)[0] = 0x112233; // bottom-left pixel
    HDC mem = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(mem, bm);
    EXPECT_EQ(GetPixel(mem, 0, 2047), RGB(0x11, 0x22, 0x33));
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bm);
}

// ---- stretching and DIB transfers ------------------------------------------------------------

TEST_F(GdiTest, StretchDIBitsScalesByNearestPixelAndCountsLinesFromTheBottom)
{
    // A bottom-up 2 x 2 DIB: memory row 0 is the bottom of the picture.
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 2;
    bi.bmiHeader.biHeight = 2;
    bi.bmiHeader.biBitCount = 32;
    const uint32_t bits[4] = { 0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF }; // bottom: blue green; top: red white
    Canvas cv(4, 4, 0);
    // Returns the source lines used, 2, not the 4 drawn. Each source pixel fills a block of two by
    // two.
    EXPECT_EQ(StretchDIBits(cv.dc, 0, 0, 4, 4, 0, 0, 2, 2, bits, &bi, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(cv.At(0, 0), 0xFF0000u);
    EXPECT_EQ(cv.At(3, 1), 0xFFFFFFu);
    EXPECT_EQ(cv.At(1, 2), 0x0000FFu);
    EXPECT_EQ(cv.At(3, 3), 0x00FF00u);
    // The source row y = 0 is the bottom row.
    Canvas one(2, 1, 0);
    // Taking one line from y = 0 gives blue and green, the first row in memory.
    EXPECT_EQ(StretchDIBits(one.dc, 0, 0, 2, 1, 0, 0, 2, 1, bits, &bi, DIB_RGB_COLORS, SRCCOPY), 1);
    EXPECT_EQ(one.At(0, 0), 0x0000FFu);
    // A negative destination width mirrors.
    Canvas m(2, 1, 0);
    // The start x = 1 with width -2 covers the pixels 1 and then 0, so blue lands on the right and
    // green on the left.
    StretchDIBits(m.dc, 1, 0, -2, 1, 0, 0, 2, 1, bits, &bi, DIB_RGB_COLORS, SRCCOPY);
    EXPECT_EQ(m.At(0, 0), 0x00FF00u);
    EXPECT_EQ(m.At(1, 0), 0x0000FFu);
    // A rectangle reaching past the DIB counts only the lines in it; a bad format draws nothing.
    EXPECT_EQ(StretchDIBits(cv.dc, 0, 0, 4, 4, 0, 0, 2, 5, bits, &bi, DIB_RGB_COLORS, SRCCOPY), 2);
    bi.bmiHeader.biBitCount = 16;
    // Zero lines is how the refusal of the 16-bit format shows.
    EXPECT_EQ(StretchDIBits(cv.dc, 0, 0, 4, 4, 0, 0, 2, 2, bits, &bi, DIB_RGB_COLORS, SRCCOPY), 0);
}

TEST_F(GdiTest, ShrinkingPicksTheSourcePixelUnderEachCentre)
{
    Canvas src(9, 1), dst(3, 1);
    for (int i = 0; i < 9; ++i)
        src.bits[i] = uint32_t(i);
    // Each target pixel spans three source pixels. The centres 0.5, 1.5 and 2.5 times 3 give 1.5,
    // 4.5 and 7.5, so pixels 1, 4 and 7 are taken, with no averaging.
    StretchBlt(dst.dc, 0, 0, 3, 1, src.dc, 0, 0, 9, 1, SRCCOPY);
    EXPECT_EQ(dst.At(0, 0), 1u);
    EXPECT_EQ(dst.At(1, 0), 4u);
    EXPECT_EQ(dst.At(2, 0), 7u);
}

TEST_F(GdiTest, DibBitsToDeviceCopyTheUpdateRectangle)
{
    // The viewer's paint: the update rectangle of a bottom-up DIB, its source y counted from
    // the bottom.
    const int w = 8, h = 6;
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biBitCount = 32;
    std::vector<uint32_t> bits(size_t(w * h));
    // The value y * 16 + x is different for each pixel, as x stays below 16, so a shift by a line
    // or a column shows.
    for (int y = 0; y < h; ++y) // y top-down
        for (int x = 0; x < w; ++x)
            bits[size_t((h - 1 - y) * w + x)] = uint32_t(y * 16 + x);
    Canvas cv(w, h, 0xABCDEF);
    RECT u { 2, 1, 6, 4 };
    EXPECT_EQ(SetDIBitsToDevice(
                  cv.dc, u.left, u.top, 4, 3, u.left, h - u.bottom, 0, h, bits.data(), &bi, DIB_RGB_COLORS),
        h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool inside = x >= u.left && x < u.right && y >= u.top && y < u.bottom;
            EXPECT_EQ(cv.At(x, y), inside ? uint32_t(y * 16 + x) : 0xABCDEFu) << x << "," << y;
        }
    // A band of the DIB: lines 2 and 3 from the bottom (picture rows 3 and 2).
    Canvas band(w, h, 0);
    // The pointer must already stand at the first line of the band, hence the 2 * w: the start
    // line says where the band belongs in the picture but does not move the pointer.
    EXPECT_EQ(
        SetDIBitsToDevice(band.dc, 0, 0, w, h, 0, 0, 2, 2, bits.data() + 2 * w, &bi, DIB_RGB_COLORS), 2);
    EXPECT_EQ(band.At(0, 3), 3u * 16);
    EXPECT_EQ(band.At(0, 2), 2u * 16);
    EXPECT_EQ(band.At(0, 1), 0u);
}

TEST_F(GdiTest, ReadingBitsBackAndDeviceBitmaps)
{
    Canvas cv(3, 2);
    cv.bits[0] = 0x010203;
    BITMAPINFO bi {};
    // With no buffer and a zeroed header the call just fills in the header, which the read below
    // then uses.
    ASSERT_EQ(GetDIBits(cv.dc, cv.bm, 0, 2, nullptr, &bi, DIB_RGB_COLORS), 1);
    EXPECT_EQ(bi.bmiHeader.biWidth, 3);
    // Asks for the lines from the top, so that out[0] is the top-left pixel.
    bi.bmiHeader.biHeight = -2;
    std::vector<uint32_t> out(6);
    SelectObject(cv.dc, cv.old); // a bitmap is read while not selected, too
    EXPECT_EQ(GetDIBits(0, cv.bm, 0, 2, out.data(), &bi, DIB_RGB_COLORS), 2);
    EXPECT_EQ(out[0], 0x010203u);
    // Selected again, with old refreshed, so that the destructor of Canvas can undo it as usual.
    cv.old = SelectObject(cv.dc, cv.bm);
    // A device-dependent bitmap made from DIB bits, as the printing fallback does.
    HBITMAP ddb = CreateDIBitmap(cv.dc, &bi.bmiHeader, CBM_INIT, out.data(), &bi, DIB_RGB_COLORS);
    ASSERT_NE(ddb, 0u);
    HDC mem = CreateCompatibleDC(cv.dc);
    HGDIOBJ old = SelectObject(mem, ddb);
    EXPECT_EQ(GetPixel(mem, 0, 0), RGB(1, 2, 3));
    // The refusal leaves the bitmap usable; once it is out of the DC the same call succeeds.
    EXPECT_FALSE(DeleteObject(ddb)); // still selected
    SelectObject(mem, old);
    DeleteDC(mem);
    EXPECT_TRUE(DeleteObject(ddb));
}

// ---- painting and windows ------------------------------------------------------------------------

TEST_F(GdiTest, PaintingIsClippedToTheUpdateRectangle)
{
    WNDCLASS wc;
    wc.lpszClassName = "FILLER";
    wc.lpfnWndProc = [](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
        if (m != WM_PAINT)
            return DefWindowProc(h, m, w, l);
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        // Far larger than the window on purpose: the clip of the paint DC, not the size of the
        // fill, has to limit the drawing.
        RECT all { 0, 0, 1000, 1000 };
        FillRect(dc, &all, HBRUSH(GetStockObject(BLACK_BRUSH)));
        EndPaint(h, &ps);
        return 0;
    };
    RegisterClass(wc);
    HWND h = CreateWindowEx(0, "FILLER", "", WS_VISIBLE, 0, 0, 50, 50, 0, 0, 0, nullptr);
    // Gets the first full paint over with, so that the next one covers just the part invalidated
    // below.
    PumpMessages();
    HDC dc = GetDC(h);
    RECT all { 0, 0, 50, 50 };
    // Drawn outside WM_PAINT, to turn the window white. Black found afterwards must come from the
    // second paint.
    FillRect(dc, &all, HBRUSH(GetStockObject(WHITE_BRUSH)));
    ReleaseDC(h, dc);
    RECT part { 10, 10, 20, 30 };
    InvalidateRect(h, &part, false);
    PumpMessages();
    Picture p = GetWindowPicture(h, true);
    // The part spans x from 10 to 20 and y from 10 to 30: the first point lies in it, the second
    // to its right, the third below.
    EXPECT_EQ(p.ColourAt(15, 20), 0u);
    EXPECT_EQ(p.ColourAt(25, 20), RGB(255, 255, 255));
    EXPECT_EQ(p.ColourAt(15, 35), RGB(255, 255, 255));
}

TEST_F(GdiTest, TextFillsItsCellsAndMeasuresByThem)
{
    Canvas cv(100, 40, 0xFFFFFF);
    SIZE sz;
    ASSERT_TRUE(GetTextExtentPoint32(cv.dc, "abcd", &sz));
    TEXTMETRIC tm;
    GetTextMetrics(cv.dc, &tm);
    // Characters have cells of one width, so a length in cells is enough to predict a text's
    // extent; the layout tests further down build on this.
    EXPECT_EQ(sz.cx, 4 * tm.tmAveCharWidth);
    EXPECT_EQ(sz.cy, tm.tmHeight);
    SetBkColor(cv.dc, RGB(0, 0, 255));
    SetTextColor(cv.dc, RGB(255, 0, 0));
    TextOut(cv.dc, 10, 5, "Hi");
    int red = 0, blue = 0, white = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 100; ++x) {
            // The size was measured for four characters, so half of it is the box of "Hi".
            bool inBox = x >= 10 && x < 10 + sz.cx / 2 && y >= 5 && y < 5 + sz.cy;
            uint32_t v = cv.At(x, y);
            if (!inBox) {
                EXPECT_EQ(v, 0xFFFFFFu) << x << "," << y;
                continue;
            }
            red += v == 0xFF0000;
            blue += v == 0x0000FF;
            white += v == 0xFFFFFF;
        }
    EXPECT_GT(red, 0);
    EXPECT_GT(blue, red);
    // In opaque mode the box is repainted completely: its pixels are letter or background, and
    // none keeps the white of the canvas.
    EXPECT_EQ(white, 0);
    // Transparent text leaves the background; DrawText measures and aligns.
    SetBkMode(cv.dc, TRANSPARENT);
    RECT r { 0, 0, 100, 40 };
    // Measures without drawing: the height is two lines and the right edge shrinks to the wider
    // line, three cells.
    EXPECT_EQ(DrawText(cv.dc, "one\ntwo", &r, DT_CALCRECT), 2 * tm.tmHeight);
    EXPECT_EQ(r.right, 3 * tm.tmAveCharWidth);
    RECT c { 0, 0, 100, 40 };
    DrawText(cv.dc, "&Ok", &c, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_CALCRECT);
    EXPECT_EQ(c.right, 2 * tm.tmAveCharWidth); // the mnemonic mark takes no cell
}

TEST_F(GdiTest, DeviceCapabilitiesAreConfigurable)
{
    DeviceCaps caps;
    caps.technology = DT_RASPRINTER;
    caps.widthPixels = 300;
    caps.heightPixels = 200;
    caps.pixelsPerInchX = caps.pixelsPerInchY = 300;
    // Fits the pixel sizes: 300 pixels at 300 to the inch are 25.4 mm, and 200 pixels are 16.9 mm,
    // rounded to 17.
    caps.widthMM = 25;
    caps.heightMM = 17;
    caps.physicalOffsetX = 12;
    HDC dc = CreateDeviceDC(caps);
    ASSERT_NE(dc, 0u);
    EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), DT_RASPRINTER);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 300);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 300);
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), 12);
    Picture page = GetDCPicture(dc);
    EXPECT_EQ(page.width, 300);
    EXPECT_EQ(page.ColourAt(0, 0), RGB(255, 255, 255));
    DeleteDC(dc);
    DeviceCaps screen = GetScreenCaps();
    screen.pixelsPerInchX = 120;
    // Set before the screen DC is asked for; the DC then reports the new resolution along with the
    // values left unchanged.
    SetScreenCaps(screen);
    HDC s = GetDC(0);
    EXPECT_EQ(GetDeviceCaps(s, LOGPIXELSX), 120);
    EXPECT_EQ(GetDeviceCaps(s, BITSPIXEL), 32);
    ReleaseDC(0, s);
}

} // namespace

namespace {

TEST_F(GdiTest, DevicePagesGoToThePrintSink)
{
    DeviceCaps caps;
    caps.technology = DT_RASPRINTER;
    caps.widthPixels = 40;
    caps.heightPixels = 30;
    HDC dc = CreateDeviceDC(caps);
    std::vector<PrintedPage> pages;
    // Receives a page at EndPage; returning false makes that EndPage fail with SP_ERROR. The page
    // is stored first, so the refused third one is in the list as well.
    SetPrintSink([&](const PrintedPage& p) {
        pages.push_back(p);
        return p.page < 3; // the printer refuses the third page
    });
    EXPECT_EQ(StartPage(dc), SP_ERROR); // no document yet
    DOCINFO doc;
    doc.docName = "test job";
    int job = StartDoc(dc, &doc);
    ASSERT_GT(job, 0);
    // One document at a time: a second start is refused while the first is open, and the open job
    // goes on.
    EXPECT_EQ(StartDoc(dc, &doc), SP_ERROR);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_GT(StartPage(dc), 0);
        // The black part grows to 10, 20 and 30 pixels, so at x = 15 the first page is white and
        // the second black. This tells the pages apart.
        RECT r { 0, 0, 10 * i, 10 };
        FillRect(dc, &r, HBRUSH(GetStockObject(BLACK_BRUSH)));
        EXPECT_EQ(EndPage(dc), i < 3 ? 1 : SP_ERROR);
    }
    // Ending the document succeeds even though its last page was refused.
    EXPECT_EQ(EndDoc(dc), 1);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].document, "test job");
    EXPECT_EQ(pages[1].job, job);
    EXPECT_EQ(pages[1].page, 2);
    EXPECT_EQ(pages[1].picture.ColourAt(15, 5), 0u);
    EXPECT_EQ(pages[0].picture.ColourAt(15, 5), RGB(255, 255, 255)); // each page starts white
    // The sink refers to the local list, so it is removed before the list goes away.
    SetPrintSink(nullptr);
    Canvas screen(2, 2);
    EXPECT_EQ(StartDoc(screen.dc, &doc), SP_ERROR); // not a device
    DeleteDC(dc);
}

// Pages above 10 MiB keep their pixels in a mapping rather than on the heap: they too are white
// when the DC is made and at every StartPage (a mapped page used to start black, then kept the
// previous page's ink).
TEST_F(GdiTest, DevicePagesOfAnySizeStartWhite)
{
    // One size on either side of the limit: 40 x 30 takes 4800 bytes, 2480 x 3508 about 33 MiB at
    // four bytes a pixel.
    for (auto [w, h] : { std::pair { 40, 30 }, std::pair { 2480, 3508 } }) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        DeviceCaps caps;
        caps.technology = DT_RASPRINTER;
        caps.widthPixels = w;
        caps.heightPixels = h;
        HDC dc = CreateDeviceDC(caps);
        ASSERT_NE(dc, 0u);
        // For each page, firsts holds the far corner, which no fill reaches, and lasts the corner
        // that the fill covers.
        std::vector<uint32_t> firsts, lasts;
        SetPrintSink([&](const PrintedPage& p) {
            firsts.push_back(p.picture.ColourAt(w - 1, h - 1));
            lasts.push_back(p.picture.ColourAt(0, 0));
            return true;
        });
        EXPECT_EQ(GetDCPicture(dc).ColourAt(w - 1, h - 1), RGB(255, 255, 255));
        DOCINFO doc;
        ASSERT_GT(StartDoc(dc, &doc), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_GT(StartPage(dc), 0);
            // The fill below reaches one pixel past the middle, so on the second page this point
            // would be black if the ink of the first had stayed.
            EXPECT_EQ(GetDCPicture(dc).ColourAt(w / 2, h / 2), RGB(255, 255, 255));
            RECT r { 0, 0, w / 2 + 1, h / 2 + 1 };
            FillRect(dc, &r, HBRUSH(GetStockObject(BLACK_BRUSH)));
            EXPECT_GT(EndPage(dc), 0);
        }
        EXPECT_GT(EndDoc(dc), 0);
        // The sink captures variables of this pass of the loop and must not outlive it.
        SetPrintSink(nullptr);
        EXPECT_EQ(firsts, (std::vector<uint32_t> { RGB(255, 255, 255), RGB(255, 255, 255) }));
        EXPECT_EQ(lasts, (std::vector<uint32_t> { 0u, 0u }));
        DeleteDC(dc);
    }
}

} // namespace

namespace {

TEST_F(GdiTest, ShapesFarOutsideTheSurfaceCostOnlyTheirVisiblePart)
{
    // Coordinates a zoomed view can produce: the visible part is drawn, nothing else is built.
    Canvas cv(32, 32);
    HPEN pen = CreatePen(PS_SOLID, 3, RGB(255, 0, 0));
    HGDIOBJ old = SelectObject(cv.dc, pen);
    SelectObject(cv.dc, GetStockObject(BLACK_BRUSH));
    // The width, 4000000000, does not fit a signed 32-bit integer, so the extent has to be
    // computed in a wider type or clipped first. Three of the edges lie far off the surface; the
    // bottom one is seen.
    Rectangle(cv.dc, -2000000000, -2000000000, 2000000000, 16);
    EXPECT_EQ(cv.At(10, 10), 0u); // inside: the brush
    EXPECT_EQ(cv.At(10, 15), 0xFF0000u); // the bottom edge at y = 15
    EXPECT_EQ(cv.At(10, 20), 0xFFFFFFu);
    // Centred on (0, 0) with a radius of 1000000000, so the whole canvas lies deep inside and
    // takes the brush.
    Ellipse(cv.dc, -1000000000, -1000000000, 1000000000, 1000000000);
    EXPECT_EQ(cv.At(20, 20), 0u);
    MoveToEx(cv.dc, -2000000000, 24, nullptr);
    LineTo(cv.dc, 2000000000, 24);
    EXPECT_EQ(cv.At(0, 24), 0xFF0000u);
    EXPECT_EQ(cv.At(31, 24), 0xFF0000u);
    POINT big[] = { { -1000000000, -1000000000 }, { 1000000000, -1000000000 }, { 0, 1000000000 } };
    Polygon(cv.dc, big, 3);
    // The widest rectangle the type can hold: right less left is 4294967295, again more than a
    // signed 32-bit integer takes.
    RECT huge { INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX };
    FillRect(cv.dc, &huge, HBRUSH(GetStockObject(WHITE_BRUSH)));
    EXPECT_EQ(cv.At(5, 5), 0xFFFFFFu);
    // No pixel is checked after this call or after the big polygon: the point is that they return
    // promptly with such coordinates.
    DrawFocusRect(cv.dc, &huge);
    SelectObject(cv.dc, old);
    SelectObject(cv.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(pen);
    HRGN r = CreateRectRgn(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    EXPECT_TRUE(PtInRegion(r, 100000, -100000));
    DeleteObject(r);
}

TEST_F(GdiTest, DashesKeepTheirPhaseAcrossAClippedStart)
{
    // The same dashed line drawn from far left and from 0 agrees where both are visible when
    // the far start is a whole number of periods away (24 pixels for PS_DASH).
    Canvas a(64, 1), b(64, 1);
    HPEN dash = CreatePen(PS_DASH, 1, RGB(0, 0, 0));
    SetBkMode(a.dc, TRANSPARENT);
    SetBkMode(b.dc, TRANSPARENT);
    HGDIOBJ oa = SelectObject(a.dc, dash), ob = SelectObject(b.dc, dash);
    MoveToEx(a.dc, -24 * 100000, 0, nullptr);
    LineTo(a.dc, 64, 0);
    MoveToEx(b.dc, 0, 0, nullptr);
    LineTo(b.dc, 64, 0);
    // The 2400000 pixels left of the surface are not drawn, yet they count towards the position in
    // the dash pattern. Starting the pattern afresh at the clip edge would break this for starts
    // that are not whole periods away.
    EXPECT_EQ(std::vector<uint32_t>(a.bits, a.bits + 64), std::vector<uint32_t>(b.bits, b.bits + 64));
    SelectObject(a.dc, oa);
    SelectObject(b.dc, ob);
    DeleteObject(dash);
}

} // namespace

namespace {

TEST_F(GdiTest, HugeStretchesDrawOnlyWhatShows)
{
    Canvas src(2, 2), dst(16, 16, 0);
    src.bits[0] = 0x112233;
    src.bits[1] = 0x445566;
    src.bits[2] = 0x778899;
    src.bits[3] = 0xAABBCC;
    // The destination is centred on (0, 0), so the canvas starts at the middle of the stretched
    // picture, where the right column and the lower row of the source begin: src.bits[3].
    EXPECT_TRUE(
        StretchBlt(dst.dc, -1000000000, -1000000000, 2000000000, 2000000000, src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(dst.At(0, 0), 0xAABBCCu); // the visible part lies in the source's last quarter
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 2;
    bi.bmiHeader.biHeight = -2;
    bi.bmiHeader.biBitCount = 32;
    // Each source pixel is stretched over about 1073741823 pixels, so the 16 x 16 canvas shows
    // nothing but the first one.
    EXPECT_EQ(
        StretchDIBits(dst.dc, 0, 0, INT32_MAX, INT32_MAX, 0, 0, 2, 2, src.bits, &bi, DIB_RGB_COLORS, SRCCOPY),
        2);
    EXPECT_EQ(dst.At(15, 15), 0x112233u);
    // INT32_MIN cannot be negated in 32 bits. Such a source rectangle gives zero lines.
    EXPECT_EQ(
        StretchDIBits(dst.dc, 0, 0, 4, 4, 0, INT32_MIN, 2, INT32_MIN, src.bits, &bi, DIB_RGB_COLORS, SRCCOPY),
        0);
    EXPECT_EQ(
        SetDIBitsToDevice(dst.dc, 5, 5, INT32_MAX, INT32_MAX, 0, 0, 0, 2, src.bits, &bi, DIB_RGB_COLORS), 2);
    // A width of INT32_MAX was accepted just above; UINT32_MAX, beyond the signed range, is
    // refused with 0.
    EXPECT_EQ(SetDIBitsToDevice(dst.dc, 5, 5, UINT32_MAX, 1, 0, 0, 0, 2, src.bits, &bi, DIB_RGB_COLORS), 0);
}

} // namespace

namespace {

TEST_F(GdiTest, TextBreaksAtSpacesAndEndsWithAnEllipsis)
{
    Canvas cv(80, 80);
    TEXTMETRIC tm;
    GetTextMetrics(cv.dc, &tm);
    RECT r { 0, 0, 10 * tm.tmAveCharWidth, 80 };
    // Ten cells hold "one two", as a third word would need 13, and then "three four", which fits
    // exactly: two lines.
    EXPECT_EQ(DrawText(cv.dc, "one two three four", &r, DT_WORDBREAK | DT_CALCRECT), 2 * tm.tmHeight);
    RECT e { 0, 0, 6 * tm.tmAveCharWidth, 20 };
    // Makes the extent of the text's box visible against the white canvas.
    SetBkColor(cv.dc, RGB(0, 255, 0));
    DrawText(cv.dc, "abcdefghijkl", &e, DT_SINGLELINE | DT_END_ELLIPSIS);
    // The opaque box covers exactly the six cells "abc...".
    EXPECT_EQ(GetPixel(cv.dc, 6 * tm.tmAveCharWidth - 1, 1), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(cv.dc, 6 * tm.tmAveCharWidth, 1), RGB(255, 255, 255));
    // A font of a larger height scales the cells.
    HFONT big = CreateFont(-26, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "any");
    HGDIOBJ old = SelectObject(cv.dc, big);
    TEXTMETRIC bt;
    GetTextMetrics(cv.dc, &bt);
    EXPECT_EQ(bt.tmHeight, 2 * tm.tmHeight);
    SelectObject(cv.dc, old);
    DeleteObject(big);
}

TEST_F(GdiTest, LongParagraphsBreakAndShortenInOnePass)
{
    // 20000 words of "ab " in a box 12.5 cells wide: four words a line, 5000 lines. Breaking and
    // shortening used to measure every candidate anew, which took minutes for text this long.
    Canvas cv(80, 80);
    TEXTMETRIC tm;
    GetTextMetrics(cv.dc, &tm);
    std::string paragraph;
    for (int i = 0; i < 20000; ++i)
        paragraph += "ab ";
    const int width = 12 * tm.tmAveCharWidth + tm.tmAveCharWidth / 2;
    RECT r { 0, 0, width, 80 };
    // Four words with their spaces take 12 cells and a fifth would reach 14, so 20000 words make
    // 5000 lines.
    EXPECT_EQ(DrawText(cv.dc, paragraph, &r, DT_WORDBREAK | DT_CALCRECT), 5000 * tm.tmHeight);
    // With word breaking the rectangle keeps the width it was given, whereas without it the right
    // edge moves to the end of the text.
    EXPECT_EQ(r.right, width);
    // One line of it shortened: nine cells of text and the dots, twelve cells in all.
    RECT e { 0, 0, width, 20 };
    DrawText(cv.dc, paragraph, &e, DT_SINGLELINE | DT_END_ELLIPSIS | DT_CALCRECT);
    EXPECT_EQ(e.right, 12 * tm.tmAveCharWidth);
    RECT both { 0, 0, width, 80 };
    EXPECT_EQ(
        DrawText(cv.dc, paragraph, &both, DT_WORDBREAK | DT_END_ELLIPSIS | DT_CALCRECT), 5000 * tm.tmHeight);
}

TEST_F(GdiTest, StateIsSavedAndRestoredInLayers)
{
    Canvas cv(4, 4);
    HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    int one = SaveDC(cv.dc);
    SelectObject(cv.dc, red);
    SetROP2(cv.dc, R2_XORPEN);
    SetTextColor(cv.dc, RGB(1, 1, 1));
    int two = SaveDC(cv.dc);
    EXPECT_EQ(two, one + 1);
    SetROP2(cv.dc, R2_NOT);
    // A negative number counts back from the latest save, so -1 undoes the R2_NOT alone and keeps
    // the red pen and the XOR mode.
    EXPECT_TRUE(RestoreDC(cv.dc, -1));
    EXPECT_EQ(GetROP2(cv.dc), R2_XORPEN);
    EXPECT_EQ(GetCurrentObject(cv.dc, OBJ_PEN), red);
    // A positive number names a level as SaveDC returned it; this returns to the state from before
    // the pen was selected.
    EXPECT_TRUE(RestoreDC(cv.dc, one));
    EXPECT_EQ(GetROP2(cv.dc), R2_COPYPEN);
    EXPECT_EQ(GetTextColor(cv.dc), RGB(0, 0, 0));
    EXPECT_NE(GetCurrentObject(cv.dc, OBJ_PEN), red);
    // There is no such level, so the call reports failure.
    EXPECT_FALSE(RestoreDC(cv.dc, 5));
    EXPECT_EQ(GetObjectType(red), OBJ_PEN);
    EXPECT_EQ(GetObjectType(cv.dc), OBJ_MEMDC);
    // Allowed now, because the restore took the pen out of the DC; afterwards its handle has type
    // 0.
    DeleteObject(red);
    EXPECT_EQ(GetObjectType(red), 0);
}

TEST_F(GdiTest, RegionsArePaintedFramedAndFilled)
{
    Canvas cv(20, 20);
    HRGN r = CreateRectRgn(2, 2, 12, 12);
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    // The frame lies inside the region: columns 2 and 3 at the left side, and row 2 alone at the
    // top.
    FrameRgn(cv.dc, r, blue, 2, 1);
    EXPECT_EQ(cv.At(3, 6), 0x0000FFu); // two pixels wide at the sides
    EXPECT_EQ(cv.At(4, 6), 0xFFFFFFu);
    EXPECT_EQ(cv.At(6, 2), 0x0000FFu); // one pixel high at the top
    EXPECT_EQ(cv.At(6, 3), 0xFFFFFFu);
    SelectObject(cv.dc, GetStockObject(BLACK_BRUSH));
    // This mode inverts the destination and ignores the brush's colour: white turns black, and the
    // blue frame 0x0000FF becomes 0xFFFF00.
    SetROP2(cv.dc, R2_NOT);
    PaintRgn(cv.dc, r); // with the DC's raster operation: inverts
    EXPECT_EQ(cv.At(6, 6), 0u);
    EXPECT_EQ(cv.At(3, 6), 0xFFFF00u);
    FillRgn(cv.dc, r, blue); // always a plain fill
    EXPECT_EQ(cv.At(6, 6), 0x0000FFu);
    SelectObject(cv.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(blue);
    DeleteObject(r);
}

// A saved picture replaces the file whole or not at all, and leaves nothing beside it.
TEST(PicturePng, ASaveReplacesTheFileOrLeavesItAsItWas)
{
    // Repeatable noise from a seed, with unsigned overflow wrapping as intended. The shift leaves
    // 24 bits, so the top byte is zero and the pixels can compare equal after the trip through the
    // file. Noise hardly compresses: 64 x 64 pixels of three bytes are 12288 bytes, well above the
    // limit of 1024 used below.
    auto noise = [](uint32_t seed) {
        Picture p;
        p.width = p.height = 64;
        for (int i = 0; i < 64 * 64; ++i) {
            seed = seed * 1664525u + 1013904223u;
            p.pixels.push_back(seed >> 8);
        }
        return p;
    };
    std::filesystem::path dir = kextest::FreshDir("picture");
    const std::string path = (dir / "p.png").string();
    // True while the directory holds a single entry, so a temporary file left by a save would be
    // noticed.
    auto alone = [&] {
        return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator())
            == 1;
    };
    Picture first = noise(1), second = noise(2), back;
    ASSERT_TRUE(WritePicturePng(first, path));
    // Saves over an existing file, so that the failed save later has a known picture to leave in
    // place.
    ASSERT_TRUE(WritePicturePng(second, path));
    ASSERT_TRUE(ReadPicturePng(path, &back));
    EXPECT_EQ(back.pixels, second.pixels);
    EXPECT_TRUE(alone());
    {
        // Makes a save fail partway for want of room. The block ends the limit before the file is
        // read and saved again.
        kextest::FileSizeLimit full(1024);
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(WritePicturePng(first, path));
    }
    EXPECT_NE(GetLastError(), 0u);
    ASSERT_TRUE(ReadPicturePng(path, &back));
    EXPECT_EQ(back.pixels, second.pixels);
    EXPECT_TRUE(alone());
    // A missing directory is a failure: the save does not create it, as the entry count after it
    // confirms.
    EXPECT_FALSE(WritePicturePng(first, (dir / "missing" / "p.png").string()));
    EXPECT_TRUE(alone());
}

} // namespace
