// The viewer's tools: zooming and panning gestures, the pan that renders only what it uncovers,
// the annotation tools' marks, the OCR zone file, and tools that follow the viewer's DIB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "colour/kexrender.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexmemp.h"
#include "platform/dlg/kexuser.h"
#include "platform/ini/kexini.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "support/fsizelimit.h"
#include "support/testenv.h"
#include "viewing/kexmark.h"
#include "viewing/kextools.h"
#include "viewing/kexviewer.h"
#include "viewing/kexviewer_pvt.h"
#include "viewing/kexviewres.h"

using namespace kexplat;

namespace {

// A source that counts the pixels read from it.
class CountingPipe : public KEXMemoryPipe {
public:
    // Fills the page with a pattern that changes in both directions, so a render that is shifted
    // by a pixel or reads the wrong row gives different bytes.
    CountingPipe(KEXPixelType type, int32_t w, int32_t h)
        : KEXMemoryPipe(type, w, h)
    {
        Allocate();
        // Every byte of a row from its position, whatever the layout (the fourth byte of a
        // 32-bit pixel stays 0).
        const size_t step = size_t(PixelBytesPerStep(type));
        // True for packed pixels of four bytes, where the fourth is padding. Other layouts are
        // walked in threes, which for grey or planar rows simply gives varied bytes.
        const bool padded = step == 4 && !PixelPlanar(type);
        KEXScanLine line(type, w);
        for (int32_t y = 0; y < h; ++y) {
            for (size_t i = 0; i < line.Size(); ++i) {
                const int32_t x = int32_t(i / (padded ? 4 : 3)), k = int32_t(i % (padded ? 4 : 3));
                // At x = 2, y = 1 the three bytes are 2 * 7 + 3 = 17, (2 ^ 1) * 5 = 15 and 2 + 11
                // = 13. Larger results keep their low eight bits in the cast below.
                const int v = k == 0 ? x * 7 + y * 3 : k == 1 ? (x ^ y) * 5 : x * y + 11;
                line.Data()[i] = padded && i % 4 == 3 ? 0 : uint8_t(v);
            }
            Write(line, 0, y);
        }
        // Starts the count at zero once the page is filled, so it covers the reads of the renders
        // alone.
        read = 0;
    }
    // Counts the full width of the line asked for. A render that fetches whole rows for a narrow
    // strip therefore shows up in the count.
    int Read(KEXScanLine& line, int32_t x, int32_t y) override
    {
        read += line.Width();
        return KEXMemoryPipe::Read(line, x, y);
    }
    // Hands out no direct view of the rows, so that callers fall back on Read, where they are
    // counted.
    KEXRowBlock RowBlock(int32_t, int32_t) override { return {}; }
    int64_t read = 0;
};

// The size of the viewer without scroll bars, and so of its DIB. Many expected numbers below are
// worked out from 100 x 80.
constexpr int W = 100, H = 80;

class ToolsTest : public ::testing::Test {
protected:
    // The order matters: the module comes first, then its resources and the window classes, and
    // last the windows that use them.
    void SetUp() override
    {
        ResetWindowSystem();
        module = RegisterModule("KEXSYS.DLL");
        AddViewingResources(module);
        RegisterViewerClass(module);
        WNDCLASS wc;
        wc.lpszClassName = "TOOLSPARENT";
        // Keeps the ids of the commands that reach the parent, for the test of the right-click
        // menus. The handler captures the fixture, which is why the window is destroyed in
        // TearDown, while the fixture still exists.
        wc.lpfnWndProc = [this](HWND h, uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == WM_COMMAND)
                commands.push_back(LOWORD(w));
            return DefWindowProc(h, msg, w, l);
        };
        RegisterClass(wc);
        parent = CreateWindowEx(0, "TOOLSPARENT", "", WS_OVERLAPPED, 0, 0, 300, 300, 0, 0, module, nullptr);
        viewer = CreateViewerWindow(parent, 0, 0, W, H, module, 100, 0);
        ASSERT_NE(viewer, 0u);
        // At 300 x 200 the page is larger than the view in both directions, so there is something
        // to pan to.
        source = std::make_unique<CountingPipe>(ViewerDefaultDibType(), 300, 200);
        params.zoom = 1.0;
        params.base_zoom = 1.0;
    }
    void TearDown() override
    {
        vwm::SetTool(nullptr).Send(viewer);
        DestroyWindow(parent);
        ResetWindowSystem();
    }

    // The source goes in before the tool is attached, because attaching a tool makes it render at
    // once.
    void Use(KEXApplier& tool)
    {
        tool.SetSource(source.get());
        vwm::SetTool(&tool).Send(viewer);
    }
    void Press(int x, int y, uint32_t keys = 0)
    {
        SendMessage(viewer, WM_LBUTTONDOWN, MK_LBUTTON | keys, MAKELPARAM(x, y));
    }
    void Move(int x, int y) { SendMessage(viewer, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y)); }
    void Release(int x, int y) { SendMessage(viewer, WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }
    // Sends one move half way and one at the end, like a real drag. From (10, 10) to (60, 50) the
    // first move is to (35, 30).
    void DragFrom(int x0, int y0, int x1, int y1)
    {
        Press(x0, y0);
        Move((x0 + x1) / 2, (y0 + y1) / 2);
        Move(x1, y1);
        Release(x1, y1);
    }

    // The viewer's DIB as its tools see it (VWM_GETDIB would make the next render whole).
    KEXPipe* Dib() const { return ViewerRenderTarget(viewer, nullptr); }
    // The DIB's bytes, top row first.
    static std::vector<uint8_t> Bytes(KEXPipe& dib)
    {
        KEXScanLine line(dib.RowType(), dib.Width());
        std::vector<uint8_t> all;
        // Row 0 of a DIB pipe is the bottom one, so counting down yields the top row first.
        for (int32_t y = dib.Height() - 1; y >= 0; --y) {
            dib.Read(line, 0, y);
            all.insert(all.end(), line.Data(), line.Data() + line.Size());
        }
        return all;
    }
    // One pixel at a window point: B, G, R packed.
    static uint32_t At(KEXPipe& dib, int x, int y)
    {
        KEXScanLine line(dib.RowType(), dib.Width());
        // Turns a window row, counted from the top, into a DIB row counted from the bottom: in an
        // 80-row DIB, window row 0 is row 79.
        dib.Read(line, 0, dib.Height() - 1 - y);
        const uint8_t* p = line.Data() + size_t(x) * size_t(PixelBytesPerStep(dib.RowType()));
        return p[0] | (p[1] << 8) | (p[2] << 16);
    }

    HINSTANCE module = 0;
    HWND parent = 0, viewer = 0;
    std::unique_ptr<CountingPipe> source;
    // The tools hold a pointer to these parameters and write zoom and offsets back into them.
    // Tests read the result of a gesture here, and may change the view between renders.
    KEXRenderParams params;
    std::vector<int> commands;
};

// ---- zoom ------------------------------------------------------------------------------------

TEST_F(ToolsTest, ZoomClicksStepByTheKeysAndKeepThePointUnderTheCursor)
{
    const struct {
        uint32_t keys;
        double step;
    } cases[] = { { 0, 0.1 }, { MK_SHIFT, 0.3 }, { MK_CONTROL, -0.1 }, { MK_SHIFT | MK_CONTROL, -0.3 } };
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    for (const auto& c : cases) {
        // Every case starts from the same view, since the click of the one before has changed it.
        params.zoom = 1.0;
        params.offset_x = 5;
        params.offset_y = 7;
        // The window row 30 is DIB row 80 - 30 = 50. With offsets 5 and 7 at zoom 1 the click is
        // on image point (35, 43). After a step to 1.1 that point stays put only if the offsets
        // become 40 - 38.5 = 1.5 and 50 - 47.3 = 2.7.
        const double px = 40, py = H - 30; // the click in DIB coordinates (y up)
        const double ix = (px - params.offset_x) / params.zoom, iy = (py - params.offset_y) / params.zoom;
        Press(40, 30, c.keys);
        Release(40, 30);
        EXPECT_DOUBLE_EQ(params.zoom, 1.0 + c.step) << c.keys;
        EXPECT_NEAR((px - params.offset_x) / params.zoom, ix, 1e-9) << c.keys;
        EXPECT_NEAR((py - params.offset_y) / params.zoom, iy, 1e-9) << c.keys;
    }
}

TEST_F(ToolsTest, ZoomRectangleFillsTheViewUnlessMoreThanAThousandTimesSmaller)
{
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    // The left edge 10 becomes 20 at zoom 2, hence the offset -20. The lower edge, window row 50,
    // is DIB row 80 - 50 = 30 and becomes 60, hence -60.
    DragFrom(10, 10, 60, 50); // 50 x 40 pixels of a 100 x 80 view: twice as large
    EXPECT_DOUBLE_EQ(params.zoom, 2.0);
    EXPECT_DOUBLE_EQ(params.offset_x, -20.0); // the rectangle's left edge goes to the left side
    EXPECT_DOUBLE_EQ(params.offset_y, -60.0); // its top (DIB y 30) to the bottom row... scaled by 2
    params.zoom = 50.0;
    params.offset_x = -3;
    params.offset_y = -4;
    DragFrom(10, 10, 12, 12); // 2 x 2 at zoom 50: 2500 times, past the limit
    EXPECT_DOUBLE_EQ(params.zoom, 50.0);
    EXPECT_DOUBLE_EQ(params.offset_x, -3.0);
    EXPECT_DOUBLE_EQ(params.offset_y, -4.0);
}

TEST_F(ToolsTest, SliderPositionsZeroFiftyAndHundred)
{
    // The slider spans a factor of ten each way round the base zoom: position 0 is ten times the
    // base, 50 the base itself and 100 a tenth of it.
    EXPECT_DOUBLE_EQ(KEXZoomApplier::SliderZoom(0, 0.5), 5.0);
    EXPECT_DOUBLE_EQ(KEXZoomApplier::SliderZoom(50, 0.5), 0.5);
    EXPECT_NEAR(KEXZoomApplier::SliderZoom(100, 0.5), 0.05, 1e-12);
    EXPECT_EQ(KEXZoomApplier::SliderPosition(0.5, 0.5), 50);
    EXPECT_EQ(KEXZoomApplier::SliderPosition(5.0, 0.5), 0);

    // The fixture's viewer is made without scroll bars, and the slider is the vertical bar, so
    // this test needs a viewer of its own.
    HWND v = CreateViewerWindow(parent, 0, 0, W, H, module, 101, KEX_VIEWER_SCROLLBARS);
    params.zoom = params.base_zoom = 0.5;
    KEXZoomApplier zoom(v, &params, nullptr);
    zoom.SetSource(source.get());
    vwm::SetTool(&zoom).Send(v); // activation renders with flags 1, which sets the slider
    SCROLLINFO si;
    si.fMask = SIF_ALL;
    GetScrollInfo(v, SB_VERT, &si);
    EXPECT_EQ(si.nMin, 0);
    // With a page of 100 the thumb can go no further than 199 - 100 + 1 = 100, which is just the
    // last slider position.
    EXPECT_EQ(si.nMax, 199);
    EXPECT_EQ(si.nPage, 100u);
    EXPECT_EQ(si.nPos, 50);

    SendMessage(v, WM_VSCROLL, SB_TOP, 0);
    EXPECT_DOUBLE_EQ(params.zoom, 0.5) << "the view changes only at the end";
    SendMessage(v, WM_VSCROLL, SB_ENDSCROLL, 0);
    EXPECT_DOUBLE_EQ(params.zoom, 5.0);
    SendMessage(v, WM_VSCROLL, SB_BOTTOM, 0); // 199, of which 100 is the last reachable
    SendMessage(v, WM_VSCROLL, SB_ENDSCROLL, 0);
    EXPECT_EQ(GetScrollPos(v, SB_VERT), 100);
    EXPECT_NEAR(params.zoom, 0.05, 1e-12);
    // SetScrollPos moves the thumb without a message, so the zoom is still the 0.05 of before. One
    // line down reaches 50, and the end of scrolling turns that into the base zoom.
    SetScrollPos(v, SB_VERT, 49, false);
    SendMessage(v, WM_VSCROLL, SB_LINEDOWN, 0);
    SendMessage(v, WM_VSCROLL, SB_ENDSCROLL, 0);
    EXPECT_DOUBLE_EQ(params.zoom, 0.5);
    vwm::Render(3, &params).Send(v);
    // The render puts the thumb where the current zoom belongs, so the slider also follows changes
    // made by other means.
    EXPECT_EQ(GetScrollPos(v, SB_VERT), 50);
    // The tool is a local object, so it is taken off its viewer before it goes out of scope.
    vwm::SetTool(nullptr).Send(v);
}

TEST_F(ToolsTest, TheRubberBandLeavesNothingBehind)
{
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    // Both windows have to be visible before a window picture can show what is drawn on them.
    ShowWindow(parent, SW_SHOW);
    ShowWindow(viewer, SW_SHOW);
    vwm::Render(7, &params).Send(viewer);
    const Picture before = GetWindowPicture(viewer, true);
    // The mouse handlers are called directly, which lets the test give both states: first the
    // current point with the starting point, then the previous one. The band runs from (10, 10) to
    // (30, 20), and the next call has to remove it before drawing to (50, 40).
    zoom.Drag({ 30, 20, 10, 10 }, { 10, 10, 10, 10 });
    EXPECT_NE(GetWindowPicture(viewer, true).pixels, before.pixels) << "the band is drawn";
    zoom.Drag({ 50, 40, 10, 10 }, { 30, 20, 10, 10 });
    const double old_zoom = params.zoom;
    params.zoom = 50; // a rectangle past the limit: the view stays, the band goes
    // The rectangle is 1 x 1 pixel, which would mean a zoom of thousands, so the gesture is
    // refused. The band of the last drag must be removed all the same.
    zoom.ButtonUp({ 11, 11, 10, 10 }, { 50, 40, 10, 10 });
    params.zoom = old_zoom;
    vwm::Render(7, &params).Send(viewer);
    EXPECT_EQ(GetWindowPicture(viewer, true).pixels, before.pixels);
}

TEST_F(ToolsTest, TheHandsScrollBarsFollowTheView)
{
    HWND v = CreateViewerWindow(parent, 0, 0, W, H, module, 101, KEX_VIEWER_SCROLLBARS);
    // A scroll position is the offset with its sign turned: -40 and -25 put the thumbs at 40 and
    // 25.
    params.offset_x = -40;
    params.offset_y = -25;
    KEXHandApplier hand(v, &params, nullptr);
    hand.SetSource(source.get());
    vwm::SetTool(&hand).Send(v);
    KEXPipe* dib = ViewerRenderTarget(v, nullptr);
    // The bars take their room from the window, so the visible part is smaller than W x H and has
    // to be asked for.
    const int32_t w = dib->Width(), h = dib->Height(); // the client area beside the bars
    ASSERT_LT(w, W);
    SCROLLINFO si;
    si.fMask = SIF_ALL;
    GetScrollInfo(v, SB_HORZ, &si);
    EXPECT_EQ(si.nMax, 300);
    EXPECT_EQ(si.nPage, uint32_t(w));
    EXPECT_EQ(si.nPos, 40);
    GetScrollInfo(v, SB_VERT, &si);
    EXPECT_EQ(si.nMax, 200);
    EXPECT_EQ(si.nPage, uint32_t(h));
    EXPECT_EQ(si.nPos, 25);
    SendMessage(v, WM_HSCROLL, SB_LINEDOWN, 0);
    EXPECT_DOUBLE_EQ(params.offset_x, -40.0) << "the view changes at the end of scrolling";
    SendMessage(v, WM_HSCROLL, SB_PAGEDOWN, 0);
    SendMessage(v, WM_HSCROLL, SB_ENDSCROLL, 0);
    // One line and one page from 40: 40 + 1 + w. Both steps add up in the thumb and reach the view
    // together at the end of scrolling.
    EXPECT_DOUBLE_EQ(params.offset_x, -(41.0 + w));
    EXPECT_DOUBLE_EQ(params.offset_y, -25.0);
    SendMessage(v, WM_VSCROLL, SB_BOTTOM, 0); // the last reachable position
    SendMessage(v, WM_VSCROLL, SB_ENDSCROLL, 0);
    // The thumb stops at maximum - page + 1, here 200 - h + 1, and the view is offset by the same
    // amount.
    EXPECT_DOUBLE_EQ(params.offset_y, -(200.0 - h + 1));
    vwm::SetTool(nullptr).Send(v);
}

TEST_F(ToolsTest, ZoomStaysBetweenAPositiveMinimumAndAThirtyTwoBitMaximum)
{
    const KEXZoomRange small = KEXZoomBounds(source.get());
    // At this zoom the longer side, 300 pixels, shrinks to a single one.
    EXPECT_DOUBLE_EQ(small.lowest, 1.0 / 300);
    EXPECT_GT(small.highest, 1000.0);
    KEXPipe huge(KEX_PT_RGB_8, 1000000, 20); // never allocated: only its size counts
    const KEXZoomRange big = KEXZoomBounds(&huge);
    EXPECT_GT(big.lowest, 0.0);
    // Even a page a million pixels wide stays within 2^30 when enlarged to the limit, so its
    // coordinates fit into 32 bits.
    EXPECT_LE(big.highest * 1000000, double(int64_t(1) << 30));

    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    // Each click takes off 0.3. The first gives 0.05; the second would give -0.25 and is held at
    // the lowest zoom, 1/300, where the remaining clicks leave it.
    params.zoom = 0.35;
    for (int i = 0; i < 5; ++i) {
        Press(50, 40, MK_SHIFT | MK_CONTROL);
        Release(50, 40);
        EXPECT_GE(params.zoom, small.lowest);
        EXPECT_TRUE(std::isfinite(params.offset_x) && std::isfinite(params.offset_y));
    }
    EXPECT_DOUBLE_EQ(params.zoom, small.lowest);
    // A step of 0.3 from just below the limit would go past it, so the zoom ends exactly on the
    // limit.
    params.zoom = small.highest - 0.05;
    Press(50, 40, MK_SHIFT);
    Release(50, 40);
    EXPECT_DOUBLE_EQ(params.zoom, small.highest);
    Press(99, 0, MK_SHIFT); // at the bound the view holds still
    Release(99, 0);
    EXPECT_DOUBLE_EQ(params.zoom, small.highest);
    // Image coordinates are multiplied by a very large zoom here; the offsets must still fit into
    // a signed 32-bit number.
    EXPECT_LT(std::fabs(params.offset_x), 2147483647.0);
    EXPECT_LT(std::fabs(params.offset_y), 2147483647.0);
}

// ---- hand and the partial render ----------------------------------------------------------------

TEST_F(ToolsTest, HandDragMovesThePictureByTheDrag)
{
    KEXHandApplier hand(viewer, &params, nullptr);
    Use(hand);
    vwm::Render(3, &params).Send(viewer);
    KEXPipe& dib = *Dib();
    const std::vector<uint8_t> before = Bytes(dib);
    // The picture before the drag, stored by window point, so it can be compared with the moved
    // one pixel by pixel.
    std::vector<uint32_t> old(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            old[size_t(y * W + x)] = At(dib, x, y);
    DragFrom(20, 20, 35, 27); // 15 right, 7 down
    EXPECT_DOUBLE_EQ(params.offset_x, 15.0);
    // Window rows grow downwards and DIB rows upwards, so a drag of 7 down lowers the offset by 7.
    EXPECT_DOUBLE_EQ(params.offset_y, -7.0);
    // The loops stop 15 columns and 7 rows early, where the moved pixel would lie outside the
    // view.
    for (int y = 0; y + 7 < H; ++y)
        for (int x = 0; x + 15 < W; ++x)
            ASSERT_EQ(At(dib, x + 15, y + 7), old[size_t(y * W + x)]) << x << "," << y;
    // The picture now begins at column 15, so column 3 lies beside it. That strip has to be
    // cleared, or the old pixels would remain.
    EXPECT_EQ(At(dib, 3, 40), 0u) << "left of the image nothing is drawn";
}

struct PanCase {
    const char* name;
    KEXPixelType source_type; // 0: the DIB's type
    const char* filter;
    double zoom, x, y;
    bool transform;
};

// One run per view. The views differ in source type, filter, zoom and transform, each of which can
// change how a strip is cut and resampled.
class PartialRender : public ToolsTest, public ::testing::WithParamInterface<PanCase> { };

TEST_P(PartialRender, APanRendersOnlyWhatItUncoversAndEqualsAFullRender)
{
    const PanCase& c = GetParam();
    if (c.source_type)
        source = std::make_unique<CountingPipe>(c.source_type, 300, 200);
    params.zoom = c.zoom;
    params.offset_x = c.x;
    params.offset_y = c.y;
    // One filter object serves both axes.
    params.filter_x = params.filter_y = CreateFilter(c.filter);
    params.transform_active = c.transform ? 1 : 0;
    KEXHandApplier hand(viewer, &params, nullptr);
    Use(hand);
    vwm::Render(3, &params).Send(viewer);
    // The reads of the first, whole render are the measure for every pan below.
    const int64_t full_reads = source->read;
    ASSERT_GT(full_reads, 0);

    // A second viewer renders each view whole, for comparison.
    HWND other = CreateViewerWindow(parent, 0, 100, W, H, module, 102, 0);
    // The second viewer has its own parameters, so its renders cannot change the view under test.
    KEXRenderParams whole;
    KEXHandApplier reference(other, &whole, nullptr);
    reference.SetSource(source.get());
    vwm::SetTool(&reference).Send(other);

    // The steps add up and do not start again from the first view: together they come to -15 and
    // -47. The last one uncovers 60 of the 80 rows, which still leaves 20 to reuse.
    const int steps[][2] = { { 13, 0 }, { 0, -9 }, { -31, 17 }, { 5, 5 }, { -2, -60 } };
    for (const auto& s : steps) {
        params.offset_x += s[0];
        params.offset_y += s[1];
        source->read = 0;
        hand.Render(&params, 11);
        // Saved before the comparison render, which reads from the same source and would add to
        // the count.
        const int64_t partial_reads = source->read;
        EXPECT_LT(partial_reads, full_reads) << c.name << ": the pan read as much as a full render";

        whole.CopyFrom(params);
        // Set by hand beside CopyFrom, so that both viewers certainly render in the same mode.
        whole.transform_active = params.transform_active;
        KEXPipe* theirs = nullptr;
        vwm::GetDib(&theirs).Send(other); // forgets what it shows: the next render is whole
        reference.Render(&whole, 11);
        // Exact equality, with no tolerance: a strip resampled from a slightly different position,
        // or with too few neighbouring pixels at its edge, would leave a seam that shows here.
        ASSERT_EQ(Bytes(*Dib()), Bytes(*theirs)) << c.name << " after a step of " << s[0] << ", " << s[1];
    }
    // The same view again renders nothing.
    source->read = 0;
    hand.Render(&params, 11);
    // Offsets, zoom and filter are unchanged and the DIB still holds the result, so not one pixel
    // may be fetched.
    EXPECT_EQ(source->read, 0);
    vwm::SetTool(nullptr).Send(other);
}

// Several offsets and zooms are fractions on purpose. With whole numbers a strip could start at
// the wrong fraction of a source pixel and still look right.
INSTANTIATE_TEST_SUITE_P(Views, PartialRender,
    ::testing::Values(PanCase { "natural size", 0, "point", 1.0, -20, -10, false },
        PanCase { "mitchell reduced", 0, "mitchell", 0.73, -20.25, -10.5, false },
        PanCase { "mitchell tenth", KEX_PT_RGB_8, "mitchell", 0.1, -12.5, -4, false },
        PanCase { "mitchell enlarged", 0, "mitchell", 2.6, -101.75, -33.125, false },
        PanCase { "other type", KEX_PT_RGB_8, "catrom", 0.61, -7.5, 3.0, false },
        PanCase { "transformed", KEX_PT_RGB_8, "triangle", 1.37, -40.0, -20.5, true },
        PanCase { "planar", WithPixelPlanar(KEX_PT_RGB_8, true), "catrom", 0.8, -30.0, -12.0, true },
        PanCase { "grey", KEX_PT_GRAY_8, "mitchell", 0.45, -3.0, -7.0, false }),
    [](const ::testing::TestParamInfo<PanCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "mitchell
        // tenth" becomes "mitchell_tenth". The cast is needed because std::isalnum is undefined
        // for negative values.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST_F(ToolsTest, ARefreshInvalidatesOnlyWhatTheRenderChanged)
{
    KEXHandApplier hand(viewer, &params, nullptr);
    Use(hand);
    RECT update;
    vwm::Render(3, &params).Send(viewer);
    ASSERT_TRUE(GetUpdateRect(viewer, &update, false));
    EXPECT_EQ(update, (RECT { 0, 0, W, H }));
    // Clears the update region. Otherwise the rectangle left by the first render would hide
    // whether the second one added anything.
    ValidateRect(viewer, nullptr);
    vwm::Render(3, &params).Send(viewer); // the view the DIB shows already
    EXPECT_FALSE(GetUpdateRect(viewer, &update, false));
    // A pan of 4 pixels changes the DIB, so the window has to be repainted again.
    params.offset_x += 4;
    vwm::Render(3, &params).Send(viewer);
    EXPECT_TRUE(GetUpdateRect(viewer, &update, false));
}

TEST_F(ToolsTest, SixteenBitPagesAreConvertedBeforeTheyAreResampled)
{
    // Filters weigh 8-bit samples only: a 16-bit page in direct mode is drawn whole each time.
    source = std::make_unique<CountingPipe>(KEX_PT_RGB_16, 300, 200);
    // The reduced zoom and the filter make resampling necessary, and the active transform selects
    // direct mode.
    params.zoom = 0.45;
    params.filter_x = params.filter_y = CreateFilter("mitchell");
    params.transform_active = 1;
    KEXHandApplier hand(viewer, &params, nullptr);
    Use(hand);
    vwm::Render(3, &params).Send(viewer);
    const std::vector<uint8_t> first = Bytes(*Dib());
    // The view must not be entirely black, which is how a page that could not be drawn would look.
    EXPECT_NE(first, std::vector<uint8_t>(first.size(), 0));
    params.offset_x += 10;
    hand.Render(&params, 11);
    // After a pan of 10 the view must have been drawn afresh and not left as it was.
    EXPECT_NE(Bytes(*Dib()), first);
}

TEST_F(ToolsTest, ADirectRenderReadsOnlyWhatTheViewShows)
{
    // The page is far larger than the view, and the offsets place the view well inside it, so
    // reading past any side would raise the count.
    source = std::make_unique<CountingPipe>(KEX_PT_RGB_8, 2000, 1500);
    params.zoom = 1.0;
    params.offset_x = -900;
    params.offset_y = -700;
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    vwm::Render(3, &params).Send(viewer);
    EXPECT_GT(source->read, int64_t(W) * H / 2);
    // The view has 8000 pixels, and the margin of 4 each way allows 104 * 84 = 8736. Reading whole
    // rows would take 2000 * 80 = 160000.
    EXPECT_LE(source->read, int64_t(W + 4) * (H + 4)) << "rows were read past the view";
    source->read = 0;
    params.zoom = 0.5;
    params.filter_x = params.filter_y = CreateFilter("mitchell");
    vwm::Render(3, &params).Send(viewer);
    // At half size the 100 x 80 view covers 200 x 160 source pixels. The filter also needs
    // neighbours outside them, so 212 * 172 = 36464 are allowed.
    EXPECT_LE(source->read, int64_t(2 * W + 12) * (2 * H + 12));
}

TEST_F(ToolsTest, ADirectPyramidPageIsShownFromItsLevelInPieces)
{
    // A page with a reduced level: a view at a tenth of its size is made from the level.
    const std::string path = (kextest::FreshDir("pyramid") / "page.tif").string();
    CountingPipe page(KEX_PT_RGB_8, 1200, 900);
    KEXTiffWriteOptions options;
    options.compression_level = 0;
    ASSERT_EQ(WriteTiff(path, page, options), 1);
    std::unique_ptr<KEXImageFile> file = OpenImageFile(nullptr, path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->SelectPage(1), 1);
    // Without a reduced level the page itself would be resampled, and the test would prove nothing
    // about levels.
    ASSERT_GT(file->GetLevels().size(), 1u);
    // The pipe belongs to the file, which must stay open as long as a tool uses it.
    KEXPipe* pipe = file->GetPipe();
    // The page of 1200 x 900 becomes 120 x 90 here, slightly larger than the view.
    params.zoom = 0.1;
    params.offset_x = -12.5;
    params.offset_y = -4;
    params.filter_x = params.filter_y = CreateFilter("mitchell");
    params.transform_active = 1;
    KEXHandApplier hand(viewer, &params, nullptr);
    // Set directly and not through Use, which would give the tool the fixture's own page.
    hand.SetSource(pipe);
    vwm::SetTool(&hand).Send(viewer);
    vwm::Render(3, &params).Send(viewer);
    HWND other = CreateViewerWindow(parent, 0, 100, W, H, module, 102, 0);
    KEXRenderParams whole;
    KEXHandApplier reference(other, &whole, nullptr);
    reference.SetSource(pipe);
    vwm::SetTool(&reference).Send(other);
    for (const auto& s : { std::pair { 7, 0 }, std::pair { -3, 11 }, std::pair { 20, -20 } }) {
        params.offset_x += s.first;
        params.offset_y += s.second;
        hand.Render(&params, 11);
        whole.CopyFrom(params);
        whole.transform_active = params.transform_active;
        KEXPipe* theirs = nullptr;
        // As in the partial-render test, asking for the DIB makes the other viewer's next render a
        // whole one.
        vwm::GetDib(&theirs).Send(other);
        reference.Render(&whole, 11);
        ASSERT_EQ(Bytes(*Dib()), Bytes(*theirs)) << s.first << ", " << s.second;
    }
    vwm::SetTool(nullptr).Send(other);
    vwm::SetTool(nullptr).Send(viewer);
}

TEST_F(ToolsTest, AtNaturalSizeCopyAndDirectModesAgree)
{
    auto page = std::make_unique<CountingPipe>(KEX_PT_RGB_8, 300, 200);
    // A display unlike the page: wide primaries, gamma 1.8.
    const cmsCIExyY white { 0.3127, 0.3290, 1.0 };
    const cmsCIExyYTRIPLE primaries { { 0.68, 0.31, 1.0 }, { 0.20, 0.73, 1.0 }, { 0.15, 0.05, 1.0 } };
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve* curves[3] = { gamma, gamma, gamma };
    kexlcms::ProfilePtr display(cmsCreateRGBProfile(&white, &primaries, curves));
    // The profile has its own copy of the curve. One curve served all three channels, so it is
    // freed once.
    cmsFreeToneCurve(gamma);
    ASSERT_TRUE(display);
    params.transform.SetOutputProfile(kexlcms::Share(std::move(display)));
    // Copy mode: the page converted once into a working pipe of the DIB's type.
    std::unique_ptr<KEXPipe> working = CreatePipe(ViewerDefaultDibType(), 300, 200);
    // The colours are converted here, before the render, so the first view is drawn from working
    // with the transform switched off.
    page->ConvertTo(*working, &params.transform, nullptr, nullptr);
    params.offset_x = -17;
    params.offset_y = -33;
    KEXZoomApplier zoom(viewer, &params, nullptr);
    zoom.SetSource(working.get());
    vwm::SetTool(&zoom).Send(viewer);
    // Zoom stays 1, so nothing is resampled. At other sizes the two modes would filter before or
    // after the conversion, and their results could differ by more than rounding.
    vwm::Render(3, &params).Send(viewer);
    const std::vector<uint8_t> copied = Bytes(*Dib());
    // Direct mode: the page itself, converted at each render.
    zoom.SetSource(page.get());
    // Same offsets as before, but now the page's own pixels go through the transform during the
    // render.
    params.transform_active = 1;
    vwm::Render(3, &params).Send(viewer);
    const std::vector<uint8_t> direct = Bytes(*Dib());
    ASSERT_EQ(copied.size(), direct.size());
    int worst = 0;
    for (size_t i = 0; i < copied.size(); ++i)
        worst = std::max(worst, std::abs(int(copied[i]) - int(direct[i])));
    // One step per byte is allowed, because the two paths may round at different points.
    EXPECT_LE(worst, 1);
    // The display transform did something: without it the view differs widely.
    params.transform_active = 0;
    vwm::Render(3, &params).Send(viewer);
    const std::vector<uint8_t> plain = Bytes(*Dib());
    int far = 0;
    // Counts the bytes that differ by more than 8, well above the rounding allowed before. More
    // than an eighth of them must do so, or the agreement above could come from a transform that
    // changes nothing.
    for (size_t i = 0; i < plain.size(); ++i)
        far += std::abs(int(plain[i]) - int(direct[i])) > 8;
    EXPECT_GT(far, int(plain.size() / 8));
}

// ---- the DIB the tools draw into ------------------------------------------------------------------

TEST_F(ToolsTest, ToolsTakeTheViewersDibAtEachRender)
{
    KEXHandApplier hand(viewer, &params, nullptr);
    Use(hand);
    vwm::Render(3, &params).Send(viewer);
    // The viewer replaces its DIB here. A tool that remembered the old one from the previous
    // render would draw into a bitmap that no longer exists.
    ASSERT_EQ(vwm::SetGrey(true).Send(viewer), 1); // the colour DIB is gone
    vwm::Render(3, &params).Send(viewer);
    // Fetched again after the change; a pointer taken before SetGrey would be stale.
    KEXPipe& grey = *Dib();
    EXPECT_EQ(grey.RowType(), KEX_PT_GRAY_8);
    int lit = 0;
    KEXScanLine line(grey.RowType(), grey.Width());
    for (int y = 0; y < grey.Height(); ++y) {
        grey.Read(line, 0, y);
        // A grey pixel is one byte, so the x-th byte of the row is the x-th pixel.
        for (int x = 0; x < grey.Width(); ++x)
            lit += line.Data()[x] != 0;
    }
    EXPECT_GT(lit, W * H / 2) << "the render went into the grey DIB";
}

TEST_F(ToolsTest, AFailedLoadKeepsTheShownPage)
{
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    vwm::Render(3, &params).Send(viewer);
    const std::vector<uint8_t> shown = Bytes(*Dib());
    KEXPipe* old_dib = Dib();
    // The new page's DIB and pipe are made first; the pipe fails, so nothing is swapped.
    try {
        std::unique_ptr<KEXDIBSectionPipe> dib = MakeViewerDib(viewer, true);
        // A pipe of 0 x 0 throws, so the two lines after it are not reached. The new DIB is still
        // owned by its unique_ptr and is released when the exception leaves the block.
        std::unique_ptr<KEXPipe> page = CreatePipe(KEX_PT_GRAY_8, 0, 0);
        InstallViewerDib(viewer, std::move(dib));
        zoom.SetSource(page.get());
        FAIL() << "a pipe of no size was made";
    } catch (KEXError&) {
    }
    // The same DIB object and the same source, and not just equal contents: the failed attempt has
    // replaced neither.
    EXPECT_EQ(Dib(), old_dib);
    EXPECT_EQ(zoom.Source(), source.get());
    vwm::Render(3, &params).Send(viewer);
    EXPECT_EQ(Bytes(*Dib()), shown);
    // Installed, the new DIB is the one the next render fills.
    InstallViewerDib(viewer, MakeViewerDib(viewer, true));
    vwm::Render(3, &params).Send(viewer);
    EXPECT_EQ(Dib()->RowType(), KEX_PT_GRAY_8);
    // The parent is an ordinary window and not a viewer, so no DIB can be made for it.
    EXPECT_THROW(MakeViewerDib(parent, false), KEXError);
}

TEST_F(ToolsTest, AToolNeedsAViewerWithADib)
{
    // The constructor itself refuses a window that is not a viewer, so a tool without a DIB to
    // draw into never comes into being.
    EXPECT_THROW(KEXHandApplier(parent, &params, nullptr), KEXError);
    KEXHandApplier hand(viewer, &params, nullptr);
    EXPECT_NE(hand.IdleCursor(), 0u);
    EXPECT_EQ(CursorName(hand.IdleCursor()), "MANOOP");
    EXPECT_EQ(CursorName(hand.DragCursor()), "MANO");
    KEXZoomApplier zoom(viewer, &params, nullptr);
    EXPECT_EQ(CursorName(zoom.IdleCursor()), "LUPA");
    EXPECT_NE(zoom.Menu(), 0u);
    EXPECT_EQ(zoom.CommandCount(), 0);
    // The zoom tool has no commands, so even index 0 lies past the end of its table and must be
    // ignored.
    zoom.RunCommand(0); // nothing to run
}

// ---- annotation tools -----------------------------------------------------------------------------

class AnnotationTest : public ToolsTest {
protected:
    // The viewer has to exist before it can be told about the marks, so the base class goes first.
    void SetUp() override
    {
        ToolsTest::SetUp();
        vwm::SetMarks(&marks).Send(viewer);
        vwm::ShowMarks(true).Send(viewer);
    }
    // The tool is taken off before the marks it works on are cleared. The list itself is a member
    // of the fixture, so it is still there when the base class destroys the viewer that points to
    // it.
    void TearDown() override
    {
        vwm::SetTool(nullptr).Send(viewer);
        marks.Clear();
        ToolsTest::TearDown();
    }
    // The viewer passes the number to the current tool as an index into its command table. What an
    // index does depends on the tool: 2 draws rectangles in the markup tool, 1 draws a zone in the
    // zone tool.
    void Command(int index) { SendMessage(viewer, WM_COMMAND, WPARAM(index), 0); }
    MarkList marks;
};

TEST_F(AnnotationTest, TheViewerDrawsTheMarksOverThePicture)
{
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    ShowWindow(parent, SW_SHOW);
    ShowWindow(viewer, SW_SHOW);
    // The constructor puts the mark into the list it is given, so the test neither adds nor
    // deletes it.
    auto* mark = new RectangleMark(&marks, RGB(255, 0, 0), PS_SOLID, 1);
    // The corners are image points: rows 70 and 30 from the bottom are window rows 10 and 50. The
    // test points below are one on the left edge, one on the top edge and one inside, which stays
    // unfilled.
    mark->SetCorner1({ 20, H - 10 }); // image rows count from the bottom
    mark->SetCorner2({ 60, H - 50 });
    vwm::Render(7, &params).Send(viewer);
    const Picture shown = GetWindowPicture(viewer, true);
    EXPECT_EQ(shown.ColourAt(20, 30), RGB(255, 0, 0));
    EXPECT_EQ(shown.ColourAt(40, 10), RGB(255, 0, 0));
    EXPECT_NE(shown.ColourAt(40, 30), RGB(255, 0, 0));
    vwm::ShowMarks(false).Send(viewer);
    // Asks for a repaint itself, so the picture taken next shows the window without its marks.
    InvalidateRect(viewer, nullptr, false);
    UpdateWindow(viewer);
    EXPECT_NE(GetWindowPicture(viewer, true).ColourAt(20, 30), RGB(255, 0, 0));
}

TEST_F(AnnotationTest, MarksOfEightPixelsStayUnselectedNineBecomeTheSelection)
{
    KEXMarkupApplier markup(viewer, &params, nullptr, &marks);
    Use(markup);
    EXPECT_EQ(markup.CommandCount(), 4);
    Command(2); // draw rectangles
    EXPECT_EQ(markup.ToolMode(), KEXAnnotationApplier::kDraw);
    EXPECT_EQ(markup.Shape(), KEXAnnotationApplier::kShapeRectangle);
    // 8 pixels each way: the mark is kept but not selected, and the tool goes on drawing. That is
    // why the next drag draws without another command.
    DragFrom(10, 10, 18, 18);
    ASSERT_EQ(marks.Count(), 1);
    EXPECT_EQ(marks.SelectedCount(), 0);
    EXPECT_EQ(markup.ToolMode(), KEXAnnotationApplier::kDraw);
    // 9 pixels each way is enough: the new mark becomes the selection and the tool changes to
    // selecting.
    DragFrom(30, 30, 39, 39);
    ASSERT_EQ(marks.Count(), 2);
    EXPECT_EQ(marks.SelectedCount(), 1);
    EXPECT_EQ(marks.FirstSelected(), 1);
    EXPECT_EQ(markup.ToolMode(), KEXAnnotationApplier::kSelect);
    EXPECT_EQ(marks.At(1)->WindowWidth(), 9);
    EXPECT_EQ(marks.DisplayMode(), MarkList::kHandles);
    // Dragging a corner handle of the single selected mark resizes it.
    const int32_t left = marks.At(1)->left;
    // (39, 39) is the second corner of the selected mark, so the drag takes hold of its handle.
    // The opposite corner stays, which the unchanged left side shows.
    DragFrom(39, 39, 49, 44);
    EXPECT_EQ(marks.At(1)->WindowCorner2().x, 49);
    EXPECT_EQ(marks.At(1)->WindowCorner2().y, 44);
    EXPECT_EQ(marks.At(1)->left, left);
    EXPECT_EQ(markup.DragState(), 0);
    // Highlights come from command 1; dragging inside the selected one moves it.
    Command(1);
    DragFrom(50, 50, 70, 70);
    ASSERT_EQ(marks.Count(), 3);
    EXPECT_NE(dynamic_cast<HighlightMark*>(marks.At(2)), nullptr);
    EXPECT_EQ(marks.FirstSelected(), 2);
    // A drag that starts inside the selected mark moves it whole, by 10 right and 3 up: its first
    // corner goes from (50, 50) to (60, 47).
    DragFrom(60, 60, 70, 57);
    EXPECT_EQ(marks.At(2)->WindowCorner1().x, 60);
    EXPECT_EQ(marks.At(2)->WindowCorner1().y, 47);
    // Shift-clicking another mark adds it to the selection.
    Press(44, 40, MK_SHIFT);
    Release(44, 40);
    EXPECT_EQ(marks.SelectedCount(), 2);
    // 7 is not a mode the tool knows; it must report that and not carry on as if it were one.
    markup.SetToolModeForTest(7);
    EXPECT_THROW(markup.Hover(1, 1), KEXError);
}

TEST_F(AnnotationTest, TheMarkupMenuNeedsASelectionForItsThirdItem)
{
    KEXMarkupApplier markup(viewer, &params, nullptr, &marks);
    Use(markup);
    ASSERT_NE(markup.Menu(), 0u);
    HMENU popup = GetSubMenu(markup.Menu(), 0);
    EXPECT_EQ(GetMenuItemID(popup, 0), 1321u);
    EXPECT_EQ(GetMenuItemID(popup, 1), 1322u);
    EXPECT_EQ(GetMenuItemID(popup, 2), 1320u);
    EXPECT_EQ(GetMenuItemID(popup, 4), 1323u);
    EXPECT_EQ(GetMenuString(popup, 2, MF_BYPOSITION), "&Properties...");
    // The states are brought up to date by this call, before the menu is shown. Nothing is
    // selected yet, so the third item is greyed.
    markup.UpdateMenu(5, 5, 0);
    EXPECT_TRUE(GetMenuState(popup, 2, MF_BYPOSITION) & MF_GRAYED);
    Command(2);
    DragFrom(10, 10, 40, 40);
    markup.UpdateMenu(20, 20, 0);
    // Items are addressed by position, since their ids do not follow the order: position 2 has id
    // 1320.
    EXPECT_FALSE(GetMenuState(popup, 2, MF_BYPOSITION) & MF_GRAYED);
}

TEST_F(AnnotationTest, ASecondZoneReplacesTheFirst)
{
    KEXZoneApplier zone(viewer, &params, nullptr, &marks);
    Use(zone);
    EXPECT_EQ(zone.Menu(), 0u);
    Command(1);
    DragFrom(10, 10, 30, 30);
    ASSERT_EQ(marks.Count(), 1);
    // The command is given again because a drag of this size selects its mark and ends drawing;
    // without it the next drag would not draw a zone.
    Command(1);
    DragFrom(40, 45, 60, 70);
    // The zone tool keeps a single zone. The new one takes index 0, and the count stays at 1.
    ASSERT_EQ(marks.Count(), 1);
    EXPECT_EQ(marks.At(0)->WindowCorner1().x, 40);
    EXPECT_EQ(marks.At(0)->WindowCorner2().x, 60);
    EXPECT_EQ(marks.SelectedCount(), 1);
}

TEST_F(AnnotationTest, TheZoneFileHoldsTheZoneInTheEnginesCodePage)
{
    KEXZoneApplier zone(viewer, &params, nullptr, &marks);
    Use(zone);
    Command(1);
    DragFrom(10, 20, 30, 50);
    const std::string file = (kextest::FreshDir("zone") / "ABBYY.INI").string();
    // The zone is added to a file that already names the working directory, and the output path
    // below is built from that entry.
    ASSERT_TRUE(WritePrivateProfileString("abbyy", "dir_trabajo", "C:\\trabajo", file));
    zone.WriteZone(file);
    const std::string text = kextest::ReadFile(file);
    const KEXMark& m = *marks.At(0);
    const std::string zonas = "zonas=" + std::to_string(m.left) + " " + std::to_string(m.top) + " "
        + std::to_string(m.right) + " " + std::to_string(m.bottom);
    EXPECT_EQ(m.left, 10);
    // Window row 20 is image row 80 - 20 = 60, since the view is at zoom 1 with no offset. Top is
    // therefore larger than bottom in the file.
    EXPECT_EQ(m.top, H - 20);
    for (const std::string& line : { zonas, std::string("PageNum=1"), std::string("PageFormat=1"),
             std::string("Output=C:\\trabajo\\qor.txt"), std::string("tipo_salida=txt"),
             std::string("dicc=Espa\xF1ol"), std::string("Errores=") })
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // The accented letter has to be the single byte F1; the two bytes C3 B1 would be its UTF-8
    // form.
    EXPECT_EQ(text.find("Espa\xC3\xB1ol"), std::string::npos) << "not UTF-8";
    // The zone command of the table does the same.
    EXPECT_EQ(zone.CommandCount(), 3);
}

TEST_F(AnnotationTest, AZoneFileWithoutWorkingDirectoryOrThatCannotBeWrittenIsReported)
{
    KEXZoneApplier zone(viewer, &params, nullptr, &marks);
    Use(zone);
    // With nothing selected the call returns before it looks at the path, so even an empty name
    // raises no error.
    zone.WriteZone(""); // no mark selected: nothing at all
    Command(1);
    DragFrom(10, 20, 30, 50);
    const std::filesystem::path dir = kextest::FreshDir("nozone");
    const std::string file = (dir / "ABBYY.INI").string();
    ASSERT_TRUE(WritePrivateProfileString("abbyy", "other", "1", file));
    const std::string before = kextest::ReadFile(file);
    // The working directory is looked up before the first key is written, so a missing entry
    // leaves the file as it was.
    EXPECT_THROW(zone.WriteZone(file), KEXError);
    EXPECT_EQ(kextest::ReadFile(file), before) << "nothing written without \"dir_trabajo\"";
    // A working directory whose output name cannot be stored: refused before any key is written.
    ASSERT_TRUE(WritePrivateProfileString("abbyy", "dir_trabajo", std::string(4090, 'd'), file));
    const std::string with_dir = kextest::ReadFile(file);
    EXPECT_THROW(zone.WriteZone(file), KEXError);
    EXPECT_EQ(kextest::ReadFile(file), with_dir);
    // A disk that takes nothing more: the failed write is reported.
    ASSERT_TRUE(WritePrivateProfileString("abbyy", "dir_trabajo", "C:\\trabajo", file));
    const std::string readable = kextest::ReadFile(file);
    {
        // The limit lasts as long as this object. The inner block ends it before the file is read
        // again and before other tests run.
        kextest::FileSizeLimit full(16);
        ASSERT_TRUE(full.ok());
        EXPECT_THROW(zone.WriteZone(file), KEXError);
    }
    // A write that fails part of the way must not cut the old file short: its earlier contents are
    // still complete.
    EXPECT_EQ(kextest::ReadFile(file), readable);
}

TEST_F(AnnotationTest, ThePropertiesOfTheSelectedMarkEditItsColour)
{
    ScriptedUser user;
    KEXMarkupApplier markup(viewer, &params, nullptr, &marks);
    Use(markup);
    // No dialog is scripted at this point, so one opening without a selected mark would fail the
    // test.
    markup.Properties(parent, 5, 5); // nothing selected: no dialog
    Command(2);
    DragFrom(10, 10, 40, 40);
    ASSERT_EQ(marks.SelectedCount(), 1);
    // Button 470 opens the colour dialog from inside this one; the answer queued next is for that
    // inner dialog.
    user.ExpectDialog(10060).Click(470).Ok();
    user.ExpectColor().Color(0x00FF00);
    markup.Properties(parent, 30, 40);
    EXPECT_EQ(marks.At(0)->colour, 0x00FF00u);
    user.ExpectDialog(10060).Click(470).Cancel();
    // The colour dialog is accepted this time and the outer one cancelled, so the choice must be
    // dropped together with it.
    user.ExpectColor().Color(0x0000FF);
    markup.Properties(parent, 30, 40);
    EXPECT_EQ(marks.At(0)->colour, 0x00FF00u) << "Cancel keeps the colour";
    // Checks that every scripted dialog was really opened, which the colours alone would not show.
    user.Verify();
}

TEST_F(AnnotationTest, ARightClickShowsTheToolsMenuOwnedByTheViewersParent)
{
    ScriptedUser user;
    KEXMarkupApplier markup(viewer, &params, nullptr, &marks);
    Use(markup);
    user.ExpectPopupMenu("Rectangle").Command(1323);
    SendMessage(viewer, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(20, 20));
    // The chosen command is not handled within the click itself; it reaches the parent when the
    // messages are pumped.
    PumpMessages();
    EXPECT_EQ(commands, std::vector<int> { 1323 });
    KEXZoomApplier zoom(viewer, &params, nullptr);
    Use(zoom);
    user.ExpectPopupMenu("Fit to screen").Command(1020);
    SendMessage(viewer, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(20, 20));
    PumpMessages();
    // The first id is still in the list, because commands grows through the whole test.
    EXPECT_EQ(commands, (std::vector<int> { 1323, 1020 }));
    KEXZoneApplier zone(viewer, &params, nullptr, &marks);
    Use(zone);
    // No popup menu is scripted, so one opening here would fail the test.
    SendMessage(viewer, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(20, 20)); // no menu: nothing shown
    user.Verify();
}

// Takes the place of the real grid provider and notes what the picker passes to it: the template
// path, the source to measure and how often the dialog was asked for.
class FakeGrid : public KEXPickerGridProvider {
public:
    KEXMark* CreateGrid(MarkList& list, KEXPickerApplier&, int32_t l, int32_t t, int32_t r, int32_t b,
        const std::string& tmpl, const std::string&) override
    {
        // The constructor enters the mark in the list, which owns it; grids keeps a plain pointer
        // just for recognising it later.
        auto* m = new RectangleMark(&list);
        m->left = l, m->top = t, m->right = r, m->bottom = b;
        grids.push_back(m);
        template_path = tmpl;
        return m;
    }
    bool IsGrid(const KEXMark* m) const override
    {
        // Compares addresses, so a mark with the same position that was not made here does not
        // count as a grid.
        return std::find(grids.begin(), grids.end(), m) != grids.end();
    }
    bool Take(KEXMark&, KEXPipe& s) override
    {
        taken = &s;
        return true;
    }
    void ProfilerDialog(HINSTANCE, KEXPropBank*, HWND) override { ++dialogs; }
    std::vector<const KEXMark*> grids;
    std::string template_path;
    KEXPipe* taken = nullptr;
    int dialogs = 0;
};

TEST_F(AnnotationTest, ThePickerLaysItsGridThroughTheProviderOrNothing)
{
    KEXPickerApplier picker(viewer, &params, nullptr, &marks, 0);
    Use(picker);
    EXPECT_EQ(marks.Count(), 0) << "no provider, no grid";
    // Without a provider both commands have to do nothing and must not fail.
    Command(0); // traced as not available
    Command(1);
    FakeGrid grid;
    // The provider is shared by the whole program, so the previous one is kept and put back at the
    // end; grid is a local object and must not stay registered.
    KEXPickerGridProvider* old = SetPickerGridProvider(&grid);
    // The picker lays its grid when it is attached. It was attached before the provider was there,
    // so it is taken off and set again.
    vwm::SetTool(nullptr).Send(viewer);
    vwm::SetTool(&picker).Send(viewer);
    ASSERT_EQ(marks.Count(), 1);
    // The grid leaves a tenth of the 300 x 200 page free on each side: 30 and 270 across, 20 and
    // 180 along the height.
    EXPECT_EQ(marks.At(0)->left, 30);
    EXPECT_EQ(marks.At(0)->top, 20);
    EXPECT_EQ(marks.At(0)->right, 270);
    EXPECT_EQ(marks.At(0)->bottom, 180);
    EXPECT_EQ(grid.template_path, "/sys/cms/Profilers/Input/Picker/Selected");
    EXPECT_EQ(marks.SelectedCount(), 1);
    Command(0);
    // The provider gets the page itself and not the viewer's DIB, so colours are measured before
    // zoom and display conversion.
    EXPECT_EQ(grid.taken, source.get());
    Command(1);
    EXPECT_EQ(grid.dialogs, 1);
    SetPickerGridProvider(old);
}

} // namespace
