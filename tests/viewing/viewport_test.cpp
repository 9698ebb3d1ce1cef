// The viewport window with stand-ins for its viewer, browser and tools: layout, display modes,
// page loading and its failures, menu commands, properties, saving and printing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lcms2.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "colour/kexrender.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiffsession.h"
#include "pipes/kexfactory.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexuser.h"
#include "platform/kexatomicfile.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwindow.h"
#include "support/testenv.h"
#include "viewing/kexport.h"
#include "viewing/kexthm.h"
#include "viewing/kexthumb.h"
#include "viewing/kextools.h"
#include "viewing/kexviewres.h"
#include "viewing/kexvpm.h"
#include "viewing/kexvwm.h"

namespace {

using namespace kexplat;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- stand-ins ---------------------------------------------------------------------------------

// The viewer: a DIB of its client size, the tool slot and the renders asked of it.
struct ViewerLog {
    // A running total: tests note it before a command and compare it afterwards.
    int renders = 0;
    // The numbers of the latest VWM_RENDER, copied out of its parameters so that they outlive the
    // message.
    double zoom = 0, offset_x = 0, offset_y = 0;
    int grey_switches = 0;
};
// Global because the window class, not the test, constructs the viewer; SetUp clears it, so no
// count carries over from an earlier test.
ViewerLog g_viewer;

// Stands in for the viewer window by answering its private messages. It owns the DIB and lends it
// out as a raw pointer, and it keeps the last tool set without ever calling it.
class FakeViewer : public KEXWindow {
protected:
    bool OnCreate(const CREATESTRUCT& cs) override
    {
        // Clamped to one pixel, so a viewer created with a zero extent still has a pipe to hand
        // out.
        dib_ = CreatePipe(KEX_PT_BGRX_8, std::max(1, cs.cx), std::max(1, cs.cy));
        return true;
    }
    bool OnSize(uint32_t, int w, int h) override
    {
        // A size with a zero side leaves the DIB at its last extent, so it never becomes empty.
        if (w > 0 && h > 0)
            dib_->SetSize(w, h);
        return true;
    }
    std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        // The caller gets a borrowed pointer. It stays good only until the next real grey switch,
        // which destroys this pipe.
        case VWM_GETDIB:
            *vwm::UnpackGetDib(w, l) = dib_.get();
            return 1;
        case VWM_SETGREY: {
            bool grey = vwm::UnpackSetGrey(w, l);
            bool is = PixelColorSpace(dib_->GetPixelType()) == KEX_CS_GRAY;
            // Already of the wanted colour: the DIB is kept and the switch is not counted, so
            // grey_switches counts real replacements only.
            if (grey == is)
                return 0;
            ++g_viewer.grey_switches;
            // The replacement takes the old size, and assigning it frees the old pipe, so a
            // pointer fetched earlier through VWM_GETDIB must be fetched again.
            dib_ = CreatePipe(grey ? KEX_PT_GRAY_8 : KEX_PT_BGRX_8, dib_->Width(), dib_->Height());
            return 1;
        }
        case VWM_SETTOOL:
            tool_ = vwm::UnpackSetTool(w, l).tool;
            return 0;
        case VWM_GETTOOL:
            *vwm::UnpackGetTool(w, l) = tool_;
            return 1;
        case VWM_RENDER: {
            auto a = vwm::UnpackRender(w, l);
            // No pixel is drawn: the request is counted and its zoom and offsets are noted, which
            // is all the tests look at.
            ++g_viewer.renders;
            g_viewer.zoom = a.params->zoom;
            g_viewer.offset_x = a.params->offset_x;
            g_viewer.offset_y = a.params->offset_y;
            return 1;
        }
        case VWM_SETMARKS:
        case VWM_SHOWMARKS:
            return 1;
        default:
            // Anything else is left unhandled here, whereas FakeBrowser answers 1 to messages it
            // does not know.
            return std::nullopt;
        }
    }

public:
    std::unique_ptr<KEXPipe> dib_;
    KEXApplier* tool_ = nullptr;
};

// The browser: page records of the files added, a selection, the notification of a first add.
class FakeBrowser : public KEXWindow {
public:
    // Public so that tests can add pages or alter names behind the viewport's back. Entry i of
    // selected belongs to records[i], so a test that changes the length of one must bring the
    // other into step.
    std::vector<PageRecord> records;
    std::vector<bool> selected;
    // The last layout received; 0 until THM_SETLAYOUT arrives.
    int layout = 0;

protected:
    std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case LVM_GETITEMCOUNT:
            return LRESULT(records.size());
        case LVM_DELETEALLITEMS:
            records.clear();
            selected.clear();
            return 1;
        case LVM_GETSELECTEDCOUNT:
            return LRESULT(std::count(selected.begin(), selected.end(), true));
        // Adds one record per page and answers with the total now listed, not with the number
        // added. The pattern is opened as a literal file name, so one with a wildcard that names
        // no file adds nothing.
        case THM_ADDFILE: {
            auto a = thm::UnpackAddFile(w, l);
            const bool was_empty = records.empty();
            if (auto file = OpenImageFile(nullptr, a.pattern)) {
                for (int p = 1; p <= file->GetPageCount(); ++p) {
                    PageRecord r {};
                    // Bounded by the record's own array, so a longer name would be cut rather than
                    // overrun it.
                    std::snprintf(r.file, sizeof r.file, "%s", a.pattern);
                    r.page = p;
                    records.push_back(r);
                    selected.push_back(false);
                }
            }
            // Only the step from empty to filled selects the first page and sends notification
            // code 1 to the parent. Later additions leave the selection alone and notify nobody.
            if (was_empty && !records.empty()) {
                selected[0] = true;
                NMHDR h;
                SendNotify(Handle(), &h, 1);
            }
            return LRESULT(records.size());
        }
        // The lowest selected index, or -1 when nothing is selected, even if several pages are.
        case THM_GETSELECTED:
            for (size_t i = 0; i < selected.size(); ++i)
                if (selected[i])
                    return LRESULT(i);
            return -1;
        case THM_ISSELECTED: {
            size_t i = size_t(thm::UnpackIsSelected(w, l));
            return i < selected.size() && selected[i] ? 1 : 0;
        }
        case THM_GETRECORD: {
            auto a = thm::UnpackGetRecord(w, l);
            // The index is checked for being negative before the cast to size_t, which would turn
            // -1 into a huge number. The pointer given back leads into the vector, so adding
            // records can invalidate it.
            if (a.index < 0 || size_t(a.index) >= records.size())
                return 0;
            *a.record = &records[size_t(a.index)];
            return 1;
        }
        case THM_SETLAYOUT:
            layout = thm::UnpackSetLayout(w, l);
            return 1;
        case THM_SETMENU:
            DestroyMenu(thm::UnpackSetMenu(w, l));
            return 1;
        default:
            return 1;
        }
    }
};

// The tools: what the viewport hands them.
struct ToolsLog {
    // Borrowed pointers, the last ones the viewport handed over. The log does not keep the pipes
    // alive.
    KEXPipe* source = nullptr;
    KEXPipe* destination = nullptr;
    // Counted beside the pointer because a new pipe could be allocated at an old one's address;
    // the count still shows the change.
    int sources = 0;
    std::vector<std::pair<int, uint32_t>> renders;
};
ToolsLog g_tools;

// Takes the place of the real tools and records what it is given: the pipes to work on, and each
// render as a pair of tool index and flags.
class FakeTools : public KEXViewPortTools {
public:
    // The address of an int serves as a distinct, stable identity for each tool. It may be stored
    // and compared but never dereferenced, as no KEXApplier lives there.
    KEXApplier* Tool(int i) override { return reinterpret_cast<KEXApplier*>(&slots_[i]); }
    void SetSource(KEXPipe* p) override
    {
        g_tools.source = p;
        ++g_tools.sources;
    }
    void SetDestination(KEXPipe* d) override { g_tools.destination = d; }
    void SettingsChanged() override { }
    void Render(int i, KEXRenderParams&, uint32_t f) override { g_tools.renders.push_back({ i, f }); }
    void Properties(int, HWND, int32_t, int32_t) override { }

private:
    // One slot per tool, so valid indexes are 0 to 4.
    int slots_[5] = {};
};

struct EventLog {
    std::vector<std::array<int, 4>> events;
};
EventLog g_events;
// A plain function, as the sink keeps no pointer to the test. The first argument is dropped; the
// stored id lets a test see which viewport spoke, 7 being the default of Make.
int32_t RecordEvent(int32_t, int32_t id, int32_t a, int32_t b, int32_t c)
{
    g_events.events.push_back({ id, a, b, c });
    return 0;
}

// ---- the fixture ----------------------------------------------------------------------------

class ViewPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Window classes and windows are global, so each test starts from a cleared window system
        // before it registers its own.
        ResetWindowSystem();
        user_ = std::make_unique<ScriptedUser>(ScriptedUser::Mode::Lenient);
        module_ = RegisterModule("KEXSYS.DLL");
        // The stand-ins take the class names before the module's own browser class is added.
        WNDCLASS v;
        v.lpszClassName = "KEXVIW";
        v.hInstance = module_;
        RegisterWindowClass<FakeViewer>(v);
        WNDCLASS b;
        b.lpszClassName = "KEXTHUMB";
        b.hInstance = module_;
        RegisterWindowClass<FakeBrowser>(b);
        AddViewingResources(module_);
        ASSERT_TRUE(RegisterViewPortClass(module_));
        // Viewports made from here on get recording tools. The arguments are ignored, and TearDown
        // removes the maker again.
        SetViewPortToolsMaker([](const KEXViewPortToolsArgs&) { return std::make_unique<FakeTools>(); });
        dir_ = kextest::FreshDir("viewport");
        bank_ = std::make_unique<KEXINIPropBank>((dir_ / "KEX32.INI").string());
        schema_ = BuildSystemSchema();
        bank_->Attach(*schema_);
        // The logs are cleared before any viewport exists, so what they hold afterwards comes from
        // this test alone.
        g_viewer = {};
        g_tools = {};
        g_events = {};
        parent_ = CreateHiddenHostWindow("FORM", 0);
    }
    void TearDown() override
    {
        // The hooks go first, since a derived fixture's lambdas capture the fixture. The window
        // system is then reset while user_, bank_ and template_ still exist, because Make passes
        // viewports the addresses of the last two.
        SetViewPortToolsMaker(nullptr);
        SetViewPortPagePrinter(nullptr);
        SetPrinterProvider({});
        ResetWindowSystem();
        user_.reset();
    }

    // Creates a viewport on the fixture's bank and render template. The event sink is attached
    // only after creation, so events raised while the window is being built are not recorded.
    HWND Make(uint32_t flags = KEX_VIEWPORT_POPUP, int id = 7)
    {
        KEXViewPortSystem sys { bank_.get(), &template_ };
        HWND vp = CreateViewPortWindow(parent_, 0, 0, 640, 480, module_, id, flags, &sys);
        if (vp)
            vpm::SetEventSink(1, RecordEvent).Send(vp);
        return vp;
    }
    // A failed write is recorded as a test failure but the path is returned all the same, so the
    // test goes on and may fail again later.
    std::string Tiff(const std::string& name, std::vector<kexfix::TiffPage> pages)
    {
        std::string path = (dir_ / name).string();
        EXPECT_TRUE(kexfix::WriteTiffFile(path, pages));
        return path;
    }
    // The widths tell the pages apart: the first keeps the default of 16, the second is 20 and the
    // third 24. Tests identify the loaded or saved page by them.
    std::string ThreePages()
    {
        kexfix::TiffPage a, b, c;
        b.width = 20;
        c.width = 24;
        return Tiff("three.tif", { a, b, c });
    }
    FakeBrowser* Browser(HWND vp)
    {
        // Null when the viewport was created without a browser. The expectation marks the failure
        // but does not stop the caller from using the pointer.
        auto* b = KEXWindow::FromHandleAs<FakeBrowser>(GetDlgItem(vp, kBrowserId));
        EXPECT_NE(b, nullptr);
        return b;
    }
    FakeViewer* Viewer(HWND vp) { return KEXWindow::FromHandleAs<FakeViewer>(GetDlgItem(vp, kViewerId)); }
    std::string Reports() const { return user_->Transcript(); }

    std::unique_ptr<ScriptedUser> user_;
    HINSTANCE module_ = 0;
    fs::path dir_;
    std::unique_ptr<KEXINIPropBank> bank_;
    std::unique_ptr<KEXProp> schema_;
    KEXRenderParams template_;
    HWND parent_ = 0;
};

// ---- pure decisions -------------------------------------------------------------------------

TEST(ViewPortDecisions, DisplayModeAtTheBoundary)
{
    // The limit is 314572800 bytes, which is 300 * 1024 * 1024, and belongs to copy mode; one byte
    // more is direct. 40000 * 40000 * 4 is 6400000000, beyond 32 bits, hence the cast on the first
    // factor. The 16-byte case shows that forcing overrides the size.
    struct Case {
        uint64_t bytes;
        bool force;
        KEXDisplayMode mode;
    } cases[] = {
        { 0, false, KEXDisplayMode::Copy },
        { 314572800, false, KEXDisplayMode::Copy },
        { 314572801, false, KEXDisplayMode::Direct },
        { uint64_t(40000) * 40000 * 4, false, KEXDisplayMode::Direct },
        { 16, true, KEXDisplayMode::Direct },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseDisplayMode(c.bytes, c.force), c.mode) << c.bytes << " force " << c.force;
}

TEST(ViewPortDecisions, SplitGeometry)
{
    RECT client { 0, 0, 640, 480 };
    // Mode 2: browser 0 .. P-1, bar P .. P+6, viewer P+6 .. R-1 (inclusive pixels).
    KEXSplitLayout two = ComputeSplitLayout(2, 150, client, true);
    EXPECT_EQ(two.browser, (RECT { 0, 0, 150, 480 }));
    EXPECT_EQ(two.viewer, (RECT { 156, 0, 640, 480 }));
    // A RECT's right and bottom lie one past the last pixel, so columns 150 to 156 end at 157. The
    // bar shares column 156 with the viewer, and its bottom reaches one past the client's 480.
    EXPECT_EQ(two.bar, (RECT { 150, 0, 157, 481 }));
    // Mode 1: browser B-P+7 .. B, bar B-P .. B-P+7, viewer T .. B-P-1.
    KEXSplitLayout one = ComputeSplitLayout(1, 150, client, true);
    // Here B is the last row, 479, and P is 150. The bar starts at 479 - 150 = 329 and its last
    // row is 336, which is also the browser's first; the viewer ends just above, at row 328.
    EXPECT_EQ(one.browser, (RECT { 0, 336, 640, 480 }));
    EXPECT_EQ(one.viewer, (RECT { 0, 0, 640, 329 }));
    EXPECT_EQ(one.bar, (RECT { 0, 329, 641, 337 }));
    // With the browser hidden, neither the mode nor the split position matters: the viewer takes
    // the whole client area.
    for (int mode : { 0, 1, 2 }) {
        KEXSplitLayout none = ComputeSplitLayout(mode, 150, client, false);
        EXPECT_FALSE(none.browser_shown);
        EXPECT_EQ(none.viewer, client);
    }
}

// ---- the window ---------------------------------------------------------------------------------

TEST_F(ViewPortTest, FlagsChooseStyleAndChildren)
{
    HWND popup = Make(KEX_VIEWPORT_POPUP | KEX_VIEWPORT_BORDER | KEX_VIEWPORT_NOBROWSER);
    ASSERT_NE(popup, 0u);
    uint32_t style = uint32_t(GetWindowLong(popup, GWL_STYLE));
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_TRUE(style & WS_BORDER);
    EXPECT_EQ(GetDlgItem(popup, kBrowserId), 0u);
    RECT client, viewer;
    GetClientRect(popup, &client);
    GetWindowRect(GetDlgItem(popup, kViewerId), &viewer);
    // Only sizes are compared, because GetWindowRect answers in screen coordinates and
    // GetClientRect in the window's own.
    EXPECT_EQ(viewer.Width(), client.Width());
    EXPECT_EQ(viewer.Height(), client.Height());

    // Without the popup flag the same call makes a child window, and without the no-browser flag
    // the browser exists from the start.
    HWND child = Make(0);
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(uint32_t(GetWindowLong(child, GWL_STYLE)) & WS_CHILD);
    EXPECT_NE(GetDlgItem(child, kBrowserId), 0u);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(child, kBrowserId)) && IsWindowVisible(child));
    // Both kinds of window are in the live list, so one call to DestroyLiveViewPorts has to take
    // down the popup as well as the child.
    EXPECT_EQ(LiveViewPorts().size(), 2u);
    DestroyLiveViewPorts();
    EXPECT_FALSE(IsWindow(popup));
    EXPECT_FALSE(IsWindow(child));
}

TEST_F(ViewPortTest, WithoutASystemNoWindow)
{
    // The provider is global, so the former one is kept and put back at the end; the lambda set
    // below captures this test and must not outlast it.
    auto previous = SetViewPortSystemProvider(nullptr);
    EXPECT_EQ(CreateViewPortWindow(parent_, 0, 0, 10, 10, module_, 1, 0, nullptr), 0u);
    // A window without creation parameters (a dialog's control) takes the provider's system.
    SetViewPortSystemProvider([this] { return KEXViewPortSystem { bank_.get(), &template_ }; });
    HWND vp = CreateWindowEx(0, "KEXPORT", "", WS_CHILD, 0, 0, 100, 100, parent_, 5, module_, nullptr);
    EXPECT_NE(vp, 0u);
    SetViewPortSystemProvider(previous);
}

TEST_F(ViewPortTest, OpenListsPagesShowsTheFirstAndSelectsTheZoomTool)
{
    HWND vp = Make(0);
    const std::string file = ThreePages();
    // The whole path runs in this one call: the browser lists the pages, selects the first and
    // notifies the viewport, which loads it and hands its pipe to the tools. The result is the
    // browser's count.
    EXPECT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    // Loaded: event 10 (untagged RGB, manage untagged 0); then the zoom tool (9, 1) rendering
    // with flags 7.
    ASSERT_GE(g_events.events.size(), 2u);
    EXPECT_EQ(g_events.events[0], (std::array<int, 4> { 7, 10, 1, 0 }));
    EXPECT_EQ(g_events.events[1], (std::array<int, 4> { 7, 9, 1, 0 }));
    ASSERT_FALSE(g_tools.renders.empty());
    EXPECT_EQ(g_tools.renders.back(), (std::pair<int, uint32_t> { 1, 7 }));
    ASSERT_NE(g_tools.source, nullptr);
    // 16 is the width of the first page, so it is that page and not the last one added that is
    // shown.
    EXPECT_EQ(g_tools.source->Width(), 16);
    // Three pages show the browser in the configured layout (2 by default: the left strip).
    EXPECT_EQ(Browser(vp)->layout, bank_->GetInt("/sys/thumbnails/Layout"));
    // A pattern of no match adds nothing; one page alone keeps the browser hidden.
    HWND other = Make(0, 8);
    EXPECT_EQ(vpm::Open(true, (dir_ / "none*.tif").string().c_str()).Send(other), 0);
    kexfix::TiffPage one;
    // The same viewport after a failed open: its list is still empty, so this file counts as the
    // first addition and the answer is 1.
    EXPECT_EQ(vpm::Open(true, Tiff("one.tif", { one }).c_str()).Send(other), 1);
    EXPECT_EQ(Browser(other)->layout, 0);
}

TEST_F(ViewPortTest, OutOfRangePagesAndLongNamesKeepTheShownPage)
{
    HWND vp = Make(0);
    const std::string file = ThreePages();
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    // The baseline for the refusals below: both the pipe and the number of times a source was set
    // must stay as they are.
    KEXPipe* shown = g_tools.source;
    const int sources = g_tools.sources;
    // Pages are numbered from 1, so 0 and 4 lie just outside a file of three. The answer is 1
    // although nothing was loaded: it cannot be read as proof that the page changed, only the
    // source can.
    EXPECT_EQ(vpm::LoadViewer(0, file.c_str()).Send(vp), 1); // reported
    EXPECT_EQ(vpm::LoadViewer(4, file.c_str()).Send(vp), 1);
    EXPECT_THAT(Reports(), HasSubstr("ImageNo out of range 0"));
    EXPECT_THAT(Reports(), HasSubstr("ImageNo out of range 4"));
    // A name of 300 characters plus the directory, more than the 260 bytes a record's file name is
    // written with further down.
    std::string long_name = (dir_ / std::string(300, 'a')).string();
    EXPECT_EQ(vpm::LoadViewer(1, long_name.c_str()).Send(vp), 1);
    EXPECT_THAT(Reports(), HasSubstr("path too long"));
    EXPECT_EQ(g_tools.source, shown);
    EXPECT_EQ(g_tools.sources, sources);
    // Not an image: 0, nothing reported, nothing changed.
    kextest::WriteFile(dir_ / "text.tif", "not an image at all");
    // 0 sets a file that is no image apart from a reported error, which answers 1.
    EXPECT_EQ(vpm::LoadViewer(1, (dir_ / "text.tif").string().c_str()).Send(vp), 0);
    EXPECT_EQ(g_tools.source, shown);
    // Page 2 replaces it.
    EXPECT_EQ(vpm::LoadViewer(2, file.c_str()).Send(vp), 1);
    EXPECT_EQ(g_tools.source->Width(), 20);
}

TEST_F(ViewPortTest, GreyPagesSwitchTheDibAndBack)
{
    HWND vp = Make(0);
    kexfix::TiffPage rgb, grey;
    // One sample per pixel with photometric 1, which in TIFF means black is zero, makes a grey
    // page; the default page is RGB.
    grey.spp = 1;
    grey.photometric = 1;
    const std::string file = Tiff("mixed.tif", { rgb, grey, rgb });
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    EXPECT_EQ(vpm::LoadViewer(2, file.c_str()).Send(vp), 1);
    // The DIB starts in colour and page 1 needs no switch, so page 2 causes the first and the
    // return to colour on page 3 the second.
    EXPECT_EQ(g_viewer.grey_switches, 1);
    ASSERT_NE(g_tools.destination, nullptr);
    EXPECT_EQ(PixelColorSpace(g_tools.destination->GetPixelType()), uint32_t(KEX_CS_GRAY));
    EXPECT_EQ(PixelColorSpace(g_tools.source->GetPixelType()), uint32_t(KEX_CS_GRAY));
    // The page-loaded event of a grey page: (10, 0, 0).
    EXPECT_EQ(g_events.events.back(), (std::array<int, 4> { 7, 10, 0, 0 }));
    EXPECT_EQ(vpm::LoadViewer(3, file.c_str()).Send(vp), 1);
    EXPECT_EQ(g_viewer.grey_switches, 2);
    EXPECT_NE(PixelColorSpace(g_tools.destination->GetPixelType()), uint32_t(KEX_CS_GRAY));
}

// A grey ICC profile: embedded in an RGB page it makes the page's conversion fail.
kexfix::Bytes GreyProfile()
{
    // Little CMS copies the curve into the profile, so the curve can be freed straight after the
    // profile is created.
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number n = 0;
    // Called twice: without a buffer it only reports the size needed, and the second call fills a
    // buffer of exactly that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    kexfix::Bytes b(n);
    cmsSaveProfileToMem(p, b.data(), &n);
    cmsCloseProfile(p);
    return b;
}

TEST_F(ViewPortTest, AFailedLoadKeepsThePageAndTheDib)
{
    HWND vp = Make(0);
    kexfix::TiffPage grey, bad;
    grey.spp = 1;
    grey.photometric = 1;
    bad.icc = GreyProfile();
    const std::string file = Tiff("bad.tif", { grey, bad });
    // Both modes are run, as copy mode shows a working pipe and direct mode the page's own; the
    // failure must spare either. Each round first returns to the grey page 1.
    for (bool direct : { false, true }) {
        SCOPED_TRACE(direct ? "direct" : "copy");
        ASSERT_EQ(vpm::LoadViewer(1, file.c_str()).Send(vp), 1);
        vpm::Reload(direct).Send(vp);
        KEXPipe* shown = g_tools.source;
        ASSERT_NE(shown, nullptr);
        const int switches = g_viewer.grey_switches;
        // The transcript grows with each report, so comparing it with this copy shows that an
        // error was reported without fixing its text.
        const std::string before = Reports();
        // The colour page needs a colour DIB, then fails: the grey DIB comes back, the page stays.
        EXPECT_EQ(vpm::LoadViewer(2, file.c_str()).Send(vp), 1);
        EXPECT_NE(Reports(), before);
        EXPECT_EQ(g_tools.source, shown);
        // Two switches: grey to colour for the new page, then back to grey once its conversion has
        // failed.
        EXPECT_EQ(g_viewer.grey_switches, switches + 2);
        EXPECT_EQ(PixelColorSpace(Viewer(vp)->dib_->GetPixelType()), uint32_t(KEX_CS_GRAY));
        // The shown page still renders.
        const int renders = g_viewer.renders;
        // Command 1020 renders at zoom 1, and exactly one more render shows that the kept page is
        // still in working order.
        SendMessage(vp, WM_COMMAND, 1020, 0);
        EXPECT_EQ(g_viewer.renders, renders + 1);
    }
}

TEST_F(ViewPortTest, InMemoryPagesAreAnnouncedAndSavedFromTheirPipe)
{
    HWND vp = Make(0);
    const std::string file = ThreePages();
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    std::shared_ptr<KEXPipe> memory = CreatePipe(KEX_PT_RGB_8, 40, 30);
    // A memory page has no file name: its record carries the handle from RegisterMemoryPage and
    // the flag that marks it as such.
    PageRecord r {};
    r.page = 1;
    r.pipe = RegisterMemoryPage(memory);
    r.flags = kPageInMemory;
    Browser(vp)->records.push_back(r);
    // The record was pushed directly, without THM_ADDFILE, so the selection has to be extended by
    // hand. Only the fourth entry is selected, which makes it the page that command 1300 shows.
    Browser(vp)->selected = { false, false, false, true };
    // Shown: the parent is told (WM_COMMAND, the viewport's identifier, code 1).
    std::vector<WPARAM> commands;
    // The parent's procedure is replaced just around the one message, so only its commands are
    // collected. It must be put back before commands goes out of scope, as the lambda refers to
    // that vector.
    WNDPROC old = SetWindowProc(parent_, [&](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_COMMAND)
            commands.push_back(w);
        return DefWindowProc(h, m, w, l);
    });
    SendMessage(vp, WM_COMMAND, 1300, 0);
    SetWindowProc(parent_, old);
    ASSERT_EQ(commands.size(), 1u);
    // The low word is the viewport's identifier and the high word the code, so 7 and 1 give
    // 0x10007.
    EXPECT_EQ(commands[0], MAKEWPARAM(7, 1));
    // Saved: from its pipe, after the file pages.
    const std::string out = (dir_ / "with-memory.tif").string();
    // Saving all pages ignores the selection: three from the file and one from memory make four,
    // in the order of the list.
    EXPECT_EQ(vpm::Save(false, out.c_str()).Send(vp), 1);
    auto saved = OpenImageFile(nullptr, out);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->GetPageCount(), 4);
    saved->SelectPage(4);
    EXPECT_EQ(saved->GetPipe()->Width(), 40);
    // A stale page fails the save and keeps the target.
    ReleaseMemoryPage(r.pipe);
    // The record still carries the handle, but the page behind it has been released. The save
    // fails as a whole instead of leaving that page out, and the file from the first save keeps
    // its four pages.
    EXPECT_EQ(vpm::Save(false, out.c_str()).Send(vp), 0);
    EXPECT_THAT(Reports(), HasSubstr("in-memory page"));
    EXPECT_EQ(OpenImageFile(nullptr, out)->GetPageCount(), 4);
}

TEST_F(ViewPortTest, ForcedDirectModeShowsThePageItself)
{
    HWND vp = Make(0);
    const std::string file = ThreePages();
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    KEXPipe* copy = g_tools.source;
    // Copy mode: a working pipe of the viewer's type.
    EXPECT_EQ(copy->GetPixelType(), KEXPixelType(KEX_PT_BGRX_8));
    // Forcing direct mode reloads the current page without a working copy, so the pixel type
    // changes from the viewer's to the file's. Reloading without force brings the copy back, as
    // the page is far below the size limit.
    EXPECT_EQ(vpm::Reload(true).Send(vp), 1);
    ASSERT_NE(g_tools.source, nullptr);
    EXPECT_NE(g_tools.source->GetPixelType(), KEXPixelType(KEX_PT_BGRX_8)); // the file's own RGB
    EXPECT_EQ(vpm::Reload(false).Send(vp), 1);
    EXPECT_EQ(g_tools.source->GetPixelType(), KEXPixelType(KEX_PT_BGRX_8));
}

TEST_F(ViewPortTest, ZoomCommandsAndAutoAdjust)
{
    HWND vp = Make(0);
    // Set before the file is opened, so no automatic fit disturbs the zoom values checked below.
    bank_->SetInt("/sys/desktop/autoadjust", 0);
    const std::string file = ThreePages();
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    SendMessage(vp, WM_COMMAND, 1020, 0);
    EXPECT_DOUBLE_EQ(g_viewer.zoom, 1.0);
    SendMessage(vp, WM_COMMAND, 1030, 0);
    // Command 1030 adds 0.005, while 1040 multiplies by 1.1: from 1.0 the zoom goes to 1.005 and
    // then to 1.1055.
    EXPECT_DOUBLE_EQ(g_viewer.zoom, 1.005);
    SendMessage(vp, WM_COMMAND, 1040, 0);
    EXPECT_DOUBLE_EQ(g_viewer.zoom, 1.005 * 1.1);
    // With autoadjust 0 a new page keeps the view.
    const double zoom = g_viewer.zoom;
    ASSERT_EQ(vpm::LoadViewer(2, file.c_str()).Send(vp), 1);
    EXPECT_DOUBLE_EQ(g_viewer.zoom, zoom);
    // Zoom-out by 0.005 stops at 0.005; repeated 1/1.1 never reaches 0.
    for (int i = 0; i < 3000; ++i)
        SendMessage(vp, WM_COMMAND, 1050, 0);
    // From 1.1055 some 221 steps of 0.005 would already come to nearly 0, so 3000 presses go far
    // past the point where the zoom has to stop.
    EXPECT_GT(g_viewer.zoom, 0.0);
    // The small allowance absorbs the rounding of repeated subtraction. Where the page's own lower
    // bound is above 0.005, that bound applies.
    EXPECT_LE(g_viewer.zoom, std::max(0.005 + 1e-12, KEXZoomBounds(g_tools.source).lowest));
    for (int i = 0; i < 3000; ++i)
        SendMessage(vp, WM_COMMAND, 1060, 0);
    // Repeated division ends exactly on the bound, which shows that the value is set to the limit
    // and not merely stopped near it.
    EXPECT_DOUBLE_EQ(g_viewer.zoom, KEXZoomBounds(g_tools.source).lowest);
    for (int i = 0; i < 3000; ++i)
        SendMessage(vp, WM_COMMAND, 1040, 0);
    EXPECT_DOUBLE_EQ(g_viewer.zoom, KEXZoomBounds(g_tools.source).highest);
    // Fit to screen with autoadjust 1 centres the page in the viewer.
    SendMessage(vp, WM_COMMAND, 1201, 0);
    EXPECT_EQ(bank_->GetInt("/sys/desktop/autoadjust"), 1);
    SendMessage(vp, WM_COMMAND, 1000, 0);
    // The page shown is 20 pixels wide in a viewport of 640, so fitting it means enlarging it.
    EXPECT_GT(g_viewer.zoom, 1.0);
}

TEST_F(ViewPortTest, PropertiesByPathWithTheBufferSize)
{
    HWND vp = Make(0);
    char small[4] = "xyz";
    // The size passed includes the terminating zero: of 4 bytes, 3 are left for text, the number
    // the report names below.
    vpm::PropBuffer tiny { small, sizeof small };
    bank_->SetString("/sys/desktop/compressionLevel", "2");
    char buffer[64];
    vpm::PropBuffer fits { buffer, sizeof buffer };
    EXPECT_EQ(vpm::GetProp("/sys/desktop/compressionLevel", &fits).Send(vp), 0);
    EXPECT_STREQ(buffer, "2");
    // GetProp and SetProp answer 0 for success and 1 for a failure, the reverse of Save and Print.
    EXPECT_EQ(vpm::SetProp("/sys/desktop/autoadjust", "2").Send(vp), 0);
    EXPECT_EQ(bank_->GetInt("/sys/desktop/autoadjust"), 2);
    // A value that does not fit is refused and reported, never cut.
    bank_->SetString("/sys/dev/monitor/./Profile", "a-long-profile-name.icc");
    EXPECT_EQ(vpm::GetProp("/sys/dev/monitor/./Profile", &tiny).Send(vp), 1);
    // The old text "xyz" is gone: a refused value leaves an empty string, so the caller cannot
    // mistake former contents for the property. The value has 23 characters.
    EXPECT_STREQ(small, "");
    EXPECT_THAT(Reports(), HasSubstr("more than the 3 that fit"));
}

// ---- saving ---------------------------------------------------------------------------------------

class ViewPortSaveTest : public ViewPortTest {
protected:
    // -1 when the file cannot be opened, so a missing file differs from any page count.
    int PagesOf(const std::string& path)
    {
        auto file = OpenImageFile(nullptr, path);
        return file ? file->GetPageCount() : -1;
    }
    // Counts the entries directly in the test's directory: a subdirectory counts as one and its
    // contents not at all. Only differences between two counts are used.
    size_t FilesIn() const
    {
        return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
};

TEST_F(ViewPortSaveTest, AllAndSelectedPagesInOneFile)
{
    HWND vp = Make(0);
    const std::string file = ThreePages();
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    const std::string all = (dir_ / "all.tif").string();
    EXPECT_EQ(vpm::Save(false, all.c_str()).Send(vp), 1);
    EXPECT_EQ(PagesOf(all), 3);
    auto saved = OpenImageFile(nullptr, all);
    saved->SelectPage(3);
    // Width 24 belongs to the third page, so the saved order is that of the list.
    EXPECT_EQ(saved->GetPipe()->Width(), 24);

    Browser(vp)->selected = { false, true, true };
    const std::string some = (dir_ / "some.tif").string();
    EXPECT_EQ(vpm::Save(true, some.c_str()).Send(vp), 1);
    EXPECT_EQ(PagesOf(some), 2);
    // Nothing selected: nothing written, the target untouched.
    Browser(vp)->selected = { false, false, false };
    kextest::WriteFile(dir_ / "keep.tif", "old");
    // The answer is 0, as for a failed save, and the old contents show that the target was not
    // even emptied.
    EXPECT_EQ(vpm::Save(true, (dir_ / "keep.tif").string().c_str()).Send(vp), 0);
    EXPECT_EQ(kextest::ReadFile(dir_ / "keep.tif"), "old");
}

TEST_F(ViewPortSaveTest, FailuresKeepTheTargetAndLeaveNoTemporary)
{
    HWND vp = Make(0);
    const std::string file = ThreePages();
    ASSERT_EQ(vpm::Open(true, file.c_str()).Send(vp), 3);
    const std::string target = (dir_ / "out.tif").string();
    kextest::WriteFile(target, "previous contents");
    // Taken after the target was written, so any temporary file left behind shows up as an extra
    // entry.
    const size_t before = FilesIn();

    // A page whose file cannot be opened fails the save.
    Browser(vp)->records[1].file[std::strlen(Browser(vp)->records[1].file) - 1] = 'x';
    EXPECT_EQ(vpm::Save(false, target.c_str()).Send(vp), 0);
    EXPECT_THAT(Reports(), HasSubstr("cannot open"));
    EXPECT_EQ(kextest::ReadFile(target), "previous contents");
    EXPECT_EQ(FilesIn(), before);
    // The name is restored, so that the next save can fail only at the rename.
    std::snprintf(Browser(vp)->records[1].file, 260, "%s", file.c_str());

    // The rename fails (a directory holding a file is in the target's place).
    const fs::path blocked = dir_ / "blocked.tif";
    // A file cannot be renamed over a directory that is not empty, so all pages are written and
    // only the last step fails.
    fs::create_directory(blocked);
    kextest::WriteFile(blocked / "inside", "x");
    EXPECT_EQ(vpm::Save(false, blocked.string().c_str()).Send(vp), 0);
    EXPECT_TRUE(fs::is_directory(blocked));
    // The one extra entry is the blocking directory itself; the file inside it is not counted, and
    // no temporary remains.
    EXPECT_EQ(FilesIn(), before + 1);

    // Every safe temporary name is taken.
    for (unsigned i = 0; i < 256; ++i)
        kextest::WriteFile(SafeTempCandidate(target, i), "");
    // With candidates 0 to 255 all present, no free name is left. The save has to give up rather
    // than overwrite one of them or write to the target directly.
    EXPECT_EQ(vpm::Save(false, target.c_str()).Send(vp), 0);
    EXPECT_THAT(Reports(), HasSubstr("Couldn't guess a safe name for"));
    EXPECT_EQ(kextest::ReadFile(target), "previous contents");
}

TEST(TiffSaveSession, NoPageTouchesNothingAndPagesGoThroughOneWriter)
{
    const fs::path dir = kextest::FreshDir("session");
    const std::string target = (dir / "s.tif").string();
    kextest::WriteFile(target, "old");
    {
        // A commit without pages answers false, so a save with nothing to write cannot replace a
        // file by an empty one.
        KEXTiffSaveSession empty(nullptr, target);
        EXPECT_FALSE(empty.Commit());
    }
    EXPECT_EQ(kextest::ReadFile(target), "old");
    {
        KEXTiffSaveSession dropped(nullptr, target);
        auto pipe = CreatePipe(KEX_PT_RGB_8, 8, 8);
        dropped.AddPipe(*pipe);
        // Dropped before Commit: the target stays, the temporary goes.
    }
    EXPECT_EQ(kextest::ReadFile(target), "old");
    // The single entry is the target, so the dropped session removed its temporary in its
    // destructor.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    KEXTiffSaveSession save(nullptr, target);
    for (int i = 1; i <= 4; ++i) {
        // Widths 8, 16, 24 and 32 mark the order; page 4 is checked for 32 below. Each pipe ends
        // with its round of the loop, before Commit is called.
        auto pipe = CreatePipe(KEX_PT_RGB_8, 8 * i, 8);
        save.AddPipe(*pipe);
    }
    EXPECT_TRUE(save.Commit());
    auto file = OpenImageFile(nullptr, target);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetPageCount(), 4);
    file->SelectPage(4);
    EXPECT_EQ(file->GetPipe()->Width(), 32);

    // Classic TIFF for what fits 32-bit offsets, BigTIFF (version 43) for pages that together
    // hold more than 4 GiB: the pages' sizes are known before the first is written.
    for (const auto& [bytes, version] :
        { std::pair<uint64_t, int> { 1000, 42 }, { uint64_t(5) << 30, 43 } }) {
        SCOPED_TRACE(bytes);
        // The third argument announces the total size, and that alone selects the format here: the
        // page written is 8 by 8 in both rounds. 5 << 30 is 5368709120, above the 4294967296 that
        // 32-bit offsets can address.
        KEXTiffSaveSession big(nullptr, target, bytes);
        auto pipe = CreatePipe(KEX_PT_RGB_8, 8, 8);
        big.AddPipe(*pipe);
        ASSERT_TRUE(big.Commit());
        const std::string head = kextest::ReadFile(target).substr(0, 4);
        ASSERT_EQ(head.size(), 4u);
        // Bytes 2 and 3 of a TIFF header hold the version. They are joined low byte first, which
        // matches a little-endian file: 42 is stored as 2A 00.
        EXPECT_EQ(uint8_t(head[2]) | (uint8_t(head[3]) << 8), version);
        EXPECT_TRUE(OpenImageFile(nullptr, target));
    }
}

// ---- printing -------------------------------------------------------------------------------------

class ViewPortPrintTest : public ViewPortTest {
protected:
    void SetUp() override
    {
        // The base goes first, because it resets the window system and creates the bank and parent
        // that Make needs.
        ViewPortTest::SetUp();
        PrinterProvider p;
        p.names = [] { return std::vector<std::string> { "Test" }; };
        p.defaultName = [] { return std::string("Test"); };
        // Each context is counted, so a test can tell how many jobs got as far as opening the
        // printer.
        p.createDC = [this](const std::string&) {
            ++dcs_;
            DeviceCaps caps;
            caps.technology = DT_RASPRINTER;
            caps.widthPixels = caps.heightPixels = 200;
            return CreateDeviceDC(caps);
        };
        SetPrinterProvider(p);
        // Notes the pages that reach the printer, while pages_ notes those the viewport asked for;
        // the two differ when a job is aborted.
        SetPrintSink([this](const PrintedPage& page) {
            printed_.push_back(page.page);
            return true;
        });
        // Replaces the drawing of a page. The number is noted before the outcome is decided, so a
        // failing page appears in pages_ too. Pages count from 1, so the default 0 of fail_page_
        // and throw_page_ matches none.
        SetViewPortPagePrinter(
            [this](uint32_t, const std::string&, int page, KEXPropBank*, KEXRenderParams&) {
                pages_.push_back(page);
                if (page == fail_page_)
                    return 0;
                if (page == throw_page_)
                    KEX_RAISE(-1, "PrnDib: the printer ran out of paper");
                return 1;
            });
        vp_ = Make(0);
        ASSERT_EQ(vpm::Open(true, ThreePages().c_str()).Send(vp_), 3);
    }
    void TearDown() override
    {
        // The sink captures this fixture and is removed here; the base removes the page printer
        // and the provider.
        SetPrintSink({});
        ViewPortTest::TearDown();
    }
    HWND vp_ = 0;
    int dcs_ = 0;
    int fail_page_ = 0, throw_page_ = 0;
    std::vector<int> pages_, printed_;
};

TEST_F(ViewPortPrintTest, RangeSelectionAndAll)
{
    // The answer to the dialog must be queued before Print is sent, as the dialog runs inside that
    // call. This one chooses the range 2 to 3.
    user_->ExpectPrint().Printer("Test", 2, 3);
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 1);
    EXPECT_EQ(pages_, (std::vector<int> { 2, 3 }));
    pages_.clear();
    Browser(vp_)->selected = { true, false, true };
    // The last argument chooses the selection, so the pages come from the browser: entries 0 and 2
    // are pages 1 and 3.
    user_->ExpectPrint().Printer("Test", 0, 0, 1, true);
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 1);
    EXPECT_EQ(pages_, (std::vector<int> { 1, 3 }));
    pages_.clear();
    // Neither a range nor the selection is given, so the whole list is printed, although two pages
    // are still selected.
    user_->ExpectPrint().Printer("Test");
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 1);
    EXPECT_EQ(pages_, (std::vector<int> { 1, 2, 3 }));
    // Cancelled: 0, nothing printed.
    pages_.clear();
    user_->ExpectPrint().Dismiss();
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 0);
    EXPECT_TRUE(pages_.empty());
}

TEST_F(ViewPortPrintTest, ErrorsAbortTheJobAndAFailingDialogIsReported)
{
    // The baseline for the leak check at the end, taken before the first job creates its device
    // context.
    const size_t gdi = LiveGdiObjectCount();
    printed_.clear();
    fail_page_ = 2;
    user_->ExpectPrint().Printer("Test");
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 0);
    // Page 2 is the failing one: it was attempted, and page 3 was not.
    EXPECT_EQ(pages_, (std::vector<int> { 1, 2 }));
    EXPECT_THAT(Reports(), HasSubstr("could not be printed"));
    fail_page_ = 0;
    // Now the page printer raises instead of returning 0. The exception must end inside Print, as
    // an answer of 0 and a report with its text.
    throw_page_ = 1;
    pages_.clear();
    user_->ExpectPrint().Printer("Test");
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 0);
    EXPECT_EQ(pages_, (std::vector<int> { 1 }));
    EXPECT_THAT(Reports(), HasSubstr("ran out of paper"));
    // The aborted jobs handed no page of theirs on; every device context was freed.
    EXPECT_EQ(printed_, (std::vector<int> { 1 }));
    EXPECT_EQ(LiveGdiObjectCount(), gdi);
    // One context for each of the two aborted jobs.
    EXPECT_EQ(dcs_, 2);
    // A print dialog that fails is reported, not taken for a cancel.
    user_->ExpectPrint().Fail(PDERR_NODEFAULTPRN);
    // The answer is 0, the same as for a cancelled dialog, so only the report tells the two apart.
    EXPECT_EQ(vpm::Print("Image").Send(vp_), 0);
    EXPECT_THAT(Reports(), HasSubstr("print dialog failed"));
}

} // namespace
