// The display's colour: the monitor profile of each colour method, handed to the thumbnails and
// to a viewport's viewer (copy and direct mode), which then show a page as tificc converts it to
// that profile; which pages are managed.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdlib>

#include "colour/kexcatalog.h"
#include "colour/kexrender.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexdib.h"
#include "platform/win/kexpresenter.h"
#include "viewing/browser_support.h"
#include "viewing/kexdisplay.h"
#include "viewing/kexport.h"
#include "viewing/kexviewer.h"
#include "viewing/kexviewres.h"
#include "viewing/kexvpm.h"

using namespace kexplat;

namespace {

// Little CMS is called twice: with a null buffer it only reports the size in n, then it fills a
// vector of exactly that size. The caller keeps the profile handle.
std::vector<uint8_t> ProfileBytes(cmsHPROFILE p)
{
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> b(n);
    cmsSaveProfileToMem(p, b.data(), &n);
    return b;
}

// The helpers bring each way of showing a page to an 85 x 110 Picture, so that MaxDifference() can
// compare them pixel by pixel. Monitor settings live in the bank and are read when Shown() or
// Viewed() runs, so a test must write them before calling either.
class DisplayColour : public kextest::BrowserTest {
protected:
    // An 85 x 110 page (the thumbnail's own size, so nothing is resampled) of many colours.
    kexfix::TiffPage Page(bool tagged)
    {
        kexfix::TiffPage p;
        p.width = 85;
        p.height = 110;
        // The strip is as high as the page, so the whole page is one strip.
        p.rows_per_strip = 110;
        if (tagged) {
            // The embedded profile has its own primaries and a gamma of 1.8, unlike the monitors
            // set up by the tests, so converting the page visibly changes its pixels. An untagged
            // page leaves icc as it was.
            KEXMonitorModel wide;
            wide.white_x = 0.3127;
            wide.white_y = 0.3290;
            wide.red_x = 0.68;
            wide.red_y = 0.31;
            wide.green_x = 0.21;
            wide.green_y = 0.71;
            wide.gamma_red = wide.gamma_green = wide.gamma_blue = 1.8;
            p.icc = ProfileBytes(BuildMonitorModelProfile(wide).get());
        }
        return p;
    }
    // This only writes settings. It always switches calibration on, so tests that want an
    // uncalibrated monitor set Calibrated back to 0 themselves afterwards.
    void Calibrated(int method)
    {
        bank->SetInt("/sys/dev/monitor/./Calibrated", 1);
        bank->SetInt("/sys/dev/monitor/./ColorMethod", method);
    }
    // The picture that `file` gives as a thumbnail, through an image list like the browser's.
    Picture AsThumbnail(const std::string& file)
    {
        // No monitor profile is handed over on this route, unlike in Shown(). It therefore serves
        // both to read tificc's finished output and to give the unconverted look of a page.
        auto image = OpenImageFile(nullptr, file);
        EXPECT_TRUE(image);
        image->SelectPage(1);
        KEXDIBSectionPipe dib(0, 0x44499, 85, 110);
        dib.Allocate();
        image->GetPipe()->ConvertTo(dib, nullptr, nullptr, nullptr);
        HIMAGELIST list = ImageList_Create(85, 110, ILC_COLOR32, 0, 1);
        ImageList_Add(list, HBITMAP(dib.Bitmap()), 0);
        BITMAPINFO bi {};
        bi.bmiHeader.biWidth = 85;
        // A negative height makes the bitmap top-down, so its first row is the top of the picture.
        bi.bmiHeader.biHeight = -110;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
        HDC dc = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(dc, bm);
        ImageList_Draw(list, 0, dc, 0, 0, ILD_NORMAL);
        // The picture is taken while the bitmap is still selected. The old one then goes back
        // before the deletions, because a bitmap selected into a device context must not be
        // deleted.
        Picture p = GetDCPicture(dc);
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bm);
        ImageList_Destroy(list);
        return p;
    }
    // tificc's conversion of the page to the monitor profile file, as a thumbnail would show it.
    Picture Tificc(const std::string& page, const std::string& monitor, bool ignore_embedded = false)
    {
        // Each call overwrites the same output file. Earlier results stay usable because they are
        // returned as pictures, not as paths.
        const std::string out = (dir / "tificc-out.tif").string();
        // The single quotes keep paths with spaces whole, and -o shares its quotes with the path
        // it belongs to, as in tificc '-omonitor.icc' 'page.tif' 'out.tif'. The program must be on
        // the search path.
        const std::string command = std::string("tificc ") + (ignore_embedded ? "-n " : "") + "'-o" + monitor
            + "' '" + page + "' '" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return AsThumbnail(out);
    }
    static int MaxDifference(const Picture& a, const Picture& b)
    {
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        int worst = 0;
        // The result is the largest difference in any one channel, not a sum, and the top byte is
        // ignored. For 0x102030 against 0x122F30 the channels differ by 0, 15 and 2, which gives
        // 15. The size checks above don't stop the function, so the loop keeps to the shorter
        // picture.
        for (size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i)
            for (int s = 0; s < 24; s += 8)
                worst = std::max(
                    worst, std::abs(int((a.pixels[i] >> s) & 0xFF) - int((b.pixels[i] >> s) & 0xFF)));
        return worst;
    }
    // The browser's thumbnail of the page with the monitor of the current settings.
    Picture Shown(const std::string& page, uint32_t flags = kThumbDragDrop)
    {
        KEXRenderParams params;
        KEXMonitorProfile monitor = ConfigureDisplayColour(*bank, params);
        HWND b = MakeBrowser(flags);
        // The profile is set before the file is added and rendered, so the thumbnail is made with
        // it. For an uncalibrated monitor it is empty, and the thumbnails are then expected to
        // match the built-in sRGB profile.
        SetThumbMonitorProfile(b, monitor.profile);
        thm::AddFile(0, page.c_str()).Send(b);
        thm::RenderPending().Send(b);
        Picture p = Thumbnail(b, 0);
        DestroyWindow(b);
        return p;
    }
    // The viewer of a viewport of the page's size at natural size (autoadjust 0), configured
    // with the current settings, in copy mode or forced into direct mode. Box filters sample
    // each pixel as it is at natural size (the default Mitchell filter blurs a little, so that
    // converting before or after it differs).
    Picture Viewed(const std::string& page, bool direct)
    {
        AddViewingResources(instance);
        RegisterViewerClass(instance);
        EXPECT_TRUE(RegisterViewPortClass(instance));
        bank->SetInt("/sys/desktop/autoadjust", 0);
        bank->SetString("/sys/process/resizefilter/x", "box");
        bank->SetString("/sys/process/resizefilter/y", "box");
        KEXRenderParams params;
        // The viewport is given pointers to the bank and to the local params, so it is destroyed
        // before this function returns.
        KEXViewPortSystem sys { bank.get(), &params };
        HWND vp = CreateViewPortWindow(
            0, 0, 0, 85, 110, instance, 7, KEX_VIEWPORT_POPUP | KEX_VIEWPORT_NOBROWSER, &sys);
        EXPECT_NE(vp, 0u);
        ShowWindow(vp, SW_SHOW);
        // The settings written above have to be in the bank before this message configures the
        // viewport. Loading follows, and direct mode is then forced by a reload of the page
        // already loaded.
        vpm::Configure().Send(vp);
        EXPECT_EQ(vpm::LoadViewer(1, page.c_str()).Send(vp), 1);
        if (direct)
            vpm::Reload(true).Send(vp);
        vpm::SelectApplier(1, 7).Send(vp); // the zoom tool renders
        PumpMessages();
        Picture p = ComposePresented(vp, RECT { 0, 0, 85, 110 });
        DestroyWindow(vp);
        return p;
    }
    // The viewer in both modes and the thumbnail against tificc's picture for the monitor file.
    void ExpectTificcEverywhere(const std::string& page, const std::string& monitor)
    {
        // One reference picture serves all three comparisons. Each channel may be one level off,
        // which leaves room for rounding.
        const Picture expected = Tificc(page, monitor);
        EXPECT_LE(MaxDifference(Shown(page), expected), 1) << "thumbnail";
        EXPECT_LE(MaxDifference(Viewed(page, false), expected), 1) << "viewer, copy mode";
        EXPECT_LE(MaxDifference(Viewed(page, true), expected), 1) << "viewer, direct mode";
    }
    std::string SaveProfile(const std::string& name, cmsHPROFILE p)
    {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(cmsSaveProfileToFile(p, path.c_str()));
        return path;
    }
    std::string BuiltInSrgb()
    {
        BuiltInProfileBytes srgb = FindBuiltInProfile("sRGB");
        EXPECT_TRUE(srgb.data);
        const std::string path = (dir / "srgb.icc").string();
        // tificc takes its output profile as a file, so the built-in bytes are written out first.
        kextest::WriteFile(path, std::string(reinterpret_cast<const char*>(srgb.data), srgb.size));
        return path;
    }
};

TEST_F(DisplayColour, EachColourMethodGivesTheThumbnailsAndTheViewerTificcsPicture)
{
    const std::string page = WriteTiff("tagged.tif", { Page(true) });

    // The traces of this test share one scope and add up, so a failure in a later section also
    // prints the earlier messages.
    SCOPED_TRACE("ColorMethod 1: the profile file");
    KEXMonitorModel model;
    model.gamma_red = 2.0;
    model.gamma_green = 1.9;
    model.gamma_blue = 2.2;
    model.white_x = 0.3127;
    model.white_y = 0.3290;
    const std::string file = SaveProfile("monitor.icc", BuildMonitorModelProfile(model).get());
    Calibrated(1);
    bank->SetString("/sys/dev/monitor/./Profile", file);
    const Picture by_file = Shown(page);
    ExpectTificcEverywhere(page, file);

    SCOPED_TRACE("ColorMethod 2: white point, primaries and gammas");
    Calibrated(2);
    bank->SetDouble("/sys/dev/monitor/./Gamma/red", 1.6);
    bank->SetDouble("/sys/dev/monitor/./Primaries/green/x", 0.25);
    // The profile built from the settings is saved for tificc, so both sides use the same one. The
    // comparison thus checks how the profile is applied, not whether it follows the settings.
    KEXMonitorProfile built = ReadMonitorProfile(*bank);
    ASSERT_TRUE(built.calibrated && built.profile);
    const std::string settings = SaveProfile("built.icc", built.profile.get());
    const Picture by_settings = Shown(page);
    ExpectTificcEverywhere(page, settings);
    // If method 2 still returned the file's profile, the display and tificc would agree all the
    // same. This check catches that.
    EXPECT_GT(MaxDifference(by_settings, by_file), 8) << "the two monitors should differ";

    SCOPED_TRACE("not calibrated: the default output");
    bank->SetInt("/sys/dev/monitor/./Calibrated", 0);
    EXPECT_FALSE(ReadMonitorProfile(*bank).profile);
    ExpectTificcEverywhere(page, BuiltInSrgb());
}

TEST_F(DisplayColour, ATaggedPageStaysManagedWhenUntaggedPagesAreNot)
{
    const std::string tagged = WriteTiff("tagged.tif", { Page(true) });
    const std::string untagged = WriteTiff("untagged.tif", { Page(false) });
    KEXMonitorModel model;
    // A gamma of 1.2 is far from the 1.8 in the tagged page, so a skipped conversion shows up
    // clearly.
    model.gamma_red = model.gamma_green = model.gamma_blue = 1.2;
    const std::string file = SaveProfile("monitor.icc", BuildMonitorModelProfile(model).get());
    Calibrated(1);
    bank->SetString("/sys/dev/monitor/./Profile", file);

    // Untagged pages are managed only when asked (flags 0x100); a tagged page always is.
    const Picture managed = Shown(tagged, 0);
    EXPECT_LE(MaxDifference(managed, Tificc(tagged, file)), 1);
    EXPECT_GT(MaxDifference(managed, AsThumbnail(tagged)), 8) << "the tagged page was not converted";
    // Zero is required here, not one: an unmanaged page must keep its pixels exactly.
    EXPECT_EQ(MaxDifference(Shown(untagged, 0), AsThumbnail(untagged)), 0);
    EXPECT_LE(MaxDifference(Shown(untagged, kThumbManageAll), Tificc(untagged, file)), 1);

    struct Case {
        const char* name;
        bool tagged, grey, manage_untagged, expected;
    };
    // The last row shows that asking for untagged pages to be managed does not extend to grey
    // ones.
    const Case cases[] = {
        { "tagged RGB", true, false, false, true },
        { "untagged RGB", false, false, false, false },
        { "untagged RGB, untagged managed", false, false, true, true },
        { "grey, untagged managed", false, true, true, false },
    };
    for (const Case& c : cases) {
        kexfix::TiffPage p = Page(c.tagged);
        if (c.grey) {
            // One sample per pixel with photometric 1 is a TIFF grey page where zero is black.
            p.spp = 1;
            p.photometric = 1;
        }
        const std::string path = WriteTiff(std::string(c.name) + ".tif", { p });
        auto image = OpenImageFile(bank.get(), path);
        ASSERT_TRUE(image) << c.name;
        image->SelectPage(1);
        EXPECT_EQ(PageNeedsColourManagement(*image, c.manage_untagged), c.expected) << c.name;
    }
}

TEST_F(DisplayColour, MethodsWithoutAProfileAndAMissingFile)
{
    EXPECT_FALSE(ReadMonitorProfile(*bank).calibrated) << "the schema's monitor is not calibrated";
    // These methods count as calibrated and still yield no profile, so calibrated alone doesn't
    // tell whether there is one to use.
    for (int method : { 0, 3 }) {
        Calibrated(method);
        KEXMonitorProfile m = ReadMonitorProfile(*bank);
        EXPECT_TRUE(m.calibrated);
        EXPECT_FALSE(m.profile) << method;
    }
    Calibrated(1);
    bank->SetString("/sys/dev/monitor/./Profile", (dir / "missing.icc").string());
    try {
        ReadMonitorProfile(*bank);
        // This is reached only if nothing was thrown. The message must also name the file, so the
        // user can tell which profile is missing.
        ADD_FAILURE() << "a missing profile file was taken";
    } catch (const KEXError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.icc"), std::string::npos) << e.what();
    }
    // Configuring a view with an uncalibrated monitor puts the default output back.
    KEXRenderParams params;
    // The same params first receive a profile, since clearing it could not be seen on fresh ones.
    // Method 2 also works while the Profile setting still names the missing file.
    Calibrated(2);
    ConfigureDisplayColour(*bank, params);
    EXPECT_TRUE(params.transform.OutputProfile());
    bank->SetInt("/sys/dev/monitor/./Calibrated", 0);
    ConfigureDisplayColour(*bank, params);
    EXPECT_FALSE(params.transform.OutputProfile());
    EXPECT_TRUE(params.transform.OutputProfileName().empty());
}

} // namespace
