// The SANE bridge over SANE's "test" backend, with a private SANE_CONFIG_DIR: nothing in /etc is
// read or changed and no daemon runs. A backend that cannot be loaded fails the tests.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "devices/kextwain.h"
#include "devices/twtiff.h"
#include "platform/dlg/kexuser.h"
#include "support/testenv.h"
#include "twsupport.h"

namespace fs = std::filesystem;
using namespace twain;
using twtest::RecordingSink;
using twtest::VirtualDsm;

namespace {

// SANE keeps a few strings of its own (the dll backend's and the test backend's) in its
// globals, and both libraries are unloaded when the bridge goes, so that AddressSanitizer would
// report them as leaks without a module to tell them by. A sanitizer build keeps both mapped (the
// very objects the bridge loads): what they hold stays reachable, and every leak of our own still
// fails.
void PinSaneLibraries()
{
#if defined(__SANITIZE_ADDRESS__)
    static const bool pinned = [] {
        dlopen("libsane.so.1", RTLD_LAZY | RTLD_NODELETE);
        for (const char* dir : { "/usr/lib/" KEX_MULTIARCH "/sane/", "/usr/lib/sane/" })
            if (dlopen((std::string(dir) + "libsane-test.so.1").c_str(), RTLD_LAZY | RTLD_NODELETE))
                break;
        return true;
    }();
    (void)pinned;
#endif
}

class Sane : public ::testing::Test {
protected:
    void Start(const std::string& test_conf, bool feeder = false)
    {
        PinSaneLibraries();
        conf_ = kextest::FreshDir("sane-conf");
        kextest::WriteFile(conf_ / "dll.conf", "test\n");
        kextest::WriteFile(conf_ / "test.conf",
            "number_of_devices 2\nresolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\n"
            "resolution 50.0\ntest-picture \"Color pattern\"\nbr_x 40.0\nbr_y 30.0\n"
                + test_conf);
        setenv("SANE_CONFIG_DIR", conf_.c_str(), 1);
        manager_.reset();
        dsm_.reset(); // the old one's configuration is put back before the new one's is set
        dsm_ = std::make_unique<VirtualDsm>(
            std::string("[DSM]\nBuiltins=0\nSane=1\n") + (feeder ? "SaneFeeder=1\n" : ""));
        manager_ = dsm_->Manager();
    }
    void TearDown() override
    {
        manager_.reset();
        dsm_.reset();
        unsetenv("SANE_CONFIG_DIR");
    }
    std::unique_ptr<TWSource> OpenFirst()
    {
        auto s = manager_->CreateSource(0);
        EXPECT_TRUE(s);
        if (s)
            s->Open();
        return s;
    }
    void SetDepth(int depth)
    {
        auto cap = TWCapability::Create(ICAP_BITDEPTH, "BitDepth");
        cap->Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
        cap->Container().OneValue().SetInt(depth);
        cap->Set();
    }
    struct Page {
        uint32_t width = 0, height = 0;
        uint16_t bps = 0, spp = 0;
    };
    static std::vector<Page> Pages(const std::string& path)
    {
        std::vector<Page> pages;
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        if (!tif)
            return pages;
        do {
            Page p;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
            TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bps);
            TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
            pages.push_back(p);
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
        return pages;
    }

    fs::path conf_;
    std::unique_ptr<VirtualDsm> dsm_;
    std::unique_ptr<TWSourceManager> manager_;
};

} // namespace

TEST_F(Sane, EveryDeviceIsASourceWithAUniqueName)
{
    Start("");
    ASSERT_EQ(manager_->SourceCount(), 2) << "the test backend must load";
    EXPECT_STREQ(manager_->SourceIdentity(0).ProductName, "Noname frontend-tester (test:0)");
    EXPECT_STREQ(manager_->SourceIdentity(1).ProductName, "Noname frontend-tester (test:1)");
    EXPECT_STREQ(manager_->SourceIdentity(0).Manufacturer, "Noname");
    auto source = OpenFirst();
    auto cap = TWCapability::Create(ICAP_PIXELTYPE, "PixelType");
    cap->Get();
    EXPECT_EQ(cap->Container().Mask(), (1 << TWPT_BW) | (1 << TWPT_GRAY) | (1 << TWPT_RGB));
}

TEST_F(Sane, ColourGreyAndLineartPages)
{
    struct Case {
        const char* what;
        int pixel_type, depth;
        uint16_t spp, bps;
    };
    for (const Case& c : { Case { "colour 8", TWPT_RGB, 8, 3, 8 }, Case { "colour 16", TWPT_RGB, 16, 3, 16 },
             Case { "grey 8", TWPT_GRAY, 8, 1, 8 }, Case { "lineart", TWPT_BW, 1, 1, 1 } }) {
        SCOPED_TRACE(c.what);
        Start("");
        auto source = OpenFirst();
        ASSERT_TRUE(source->SetPixelType(c.pixel_type));
        if (c.pixel_type != TWPT_BW)
            SetDepth(c.depth);
        std::string target = (dsm_->Dir() / "sane.tif").string();
        TWTiffSink sink(target, true, 2, 0, "", "Noname", "frontend-tester");
        EXPECT_EQ(source->Acquire(&sink, false), 1);
        auto pages = Pages(target);
        ASSERT_EQ(pages.size(), 1u);
        // 40 x 30 mm at 75 dpi.
        EXPECT_NEAR(pages[0].width, 118, 2);
        EXPECT_NEAR(pages[0].height, 89, 2);
        EXPECT_EQ(pages[0].spp, c.spp);
        EXPECT_EQ(pages[0].bps, c.bps);
        source.reset();
        TearDown();
    }
}

TEST_F(Sane, TheFeederGivesPagesUntilItIsEmpty)
{
    Start("source \"Automatic Document Feeder\"\n", true);
    auto source = OpenFirst();
    std::string target = (dsm_->Dir() / "feeder.tif").string();
    TWTiffSink sink(target, true, 2, 0, "", "", "");
    EXPECT_EQ(source->Acquire(&sink, false), 1);
    EXPECT_EQ(Pages(target).size(), 10u) << "the test backend's feeder holds ten sheets";
}

TEST_F(Sane, AFrameOfUnknownHeightIsSpooled)
{
    Start("hand-scanner true\n");
    auto source = OpenFirst();
    RecordingSink sink;
    sink.transfer_mode = 2;
    EXPECT_EQ(source->Acquire(&sink, false), 1);
    EXPECT_GT(sink.info.ImageLength, 0) << "the image information has the real height";
    uint64_t packed = (uint64_t(sink.info.ImageWidth) * uint64_t(sink.info.BitsPerPixel) + 7) / 8;
    EXPECT_EQ(sink.bytes, uint64_t(sink.info.ImageLength) * ((packed + 3) / 4 * 4));
}

TEST_F(Sane, ACancelledScanEndsAndTheNextOneWorks)
{
    Start("");
    auto source = OpenFirst();
    RecordingSink failing;
    failing.transfer_mode = 2;
    failing.throw_after_blocks = 0;
    EXPECT_THROW(source->Acquire(&failing, false), TWException);
    EXPECT_FALSE(TWSourceIsEnabled());
    RecordingSink again;
    again.transfer_mode = 2;
    EXPECT_EQ(source->Acquire(&again, false), 1);
    EXPECT_EQ(again.images, 1);
}

// A device that fails in the middle of a frame: the transfer fails, the target is left alone,
// and the cancel that ends it never hangs on the backend's reader thread (it once did, about
// one run in ten). Many runs in one process, under a watchdog.
TEST_F(Sane, AReadErrorMidFrameFailsWithoutHanging)
{
    std::atomic<bool> done { false };
    std::thread watchdog([&done] {
        for (int i = 0; i < 1200 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "a scan with a read error hung\n");
            std::_Exit(1);
        }
    });
    for (const char* status : { "SANE_STATUS_IO_ERROR", "SANE_STATUS_JAMMED" }) {
        SCOPED_TRACE(status);
        // A frame larger than a pipe holds, so the reader is still writing when the error comes.
        Start(std::string("read-status-code \"") + status + "\"\nbr_x 200.0\nbr_y 200.0\n");
        auto source = OpenFirst();
        ASSERT_TRUE(source);
        std::string target = (dsm_->Dir() / "failed.tif").string();
        for (int run = 0; run < 12; ++run) {
            TWTiffSink sink(target, true, 2, 0, "", "", "");
            int result = -2;
            try {
                result = source->Acquire(&sink, false);
            } catch (const TWException&) {
                result = 0;
            }
            EXPECT_EQ(result, 0) << "run " << run;
            EXPECT_FALSE(TWSourceIsEnabled());
        }
        EXPECT_FALSE(fs::exists(target));
        source.reset();
        TearDown();
    }
    done = true;
    watchdog.join();
}

// A SANE device from end to end: the capability wizard explores it, then the scanner service
// scans it into a TIFF file through the source's dialog.
TEST_F(Sane, TheWizardExploresADeviceAndItScans)
{
    Start("");
    KEXINIPropBank bank((dsm_->Dir() / "KEX32.INI").string());
    auto schema = BuildSystemSchema();
    bank.Attach(*schema);
    manager_.reset();
    KEXScanner scanner(&bank, 0, "KEX system", "lcms", "KEX system", "KEX32", 0x600, -1, -1);
    ASSERT_EQ(scanner.SourceCount(), 2);
    EXPECT_EQ(scanner.CurrentNode(), "Noname frontend-tester _test_0_");
    kexplat::ScriptedUser user;
    user.SetFailureHandler([](const std::string& report) { ADD_FAILURE() << report; });
    user.ExpectWizard().Next().Click(6250).Next().Click(6270).Finish();
    EXPECT_EQ(scanner.RunScannerWizard(0), 1);
    EXPECT_TRUE(scanner.CanScan());
    EXPECT_EQ(bank.GetInt("/sys/dev/scanner/./SupportedCaps/SupportedTransferModes"), 4) << "memory only";
    EXPECT_EQ(bank.GetInt("/sys/dev/scanner/./SupportedCaps/SupportedPixelTypes"), 7);
    std::string target = (dsm_->Dir() / "sane-scan.tif").string();
    user.ExpectDialog("KEXVSOURCE").SetText(1011, "50").Ok();
    EXPECT_EQ(scanner.Acquire(target, true), 1);
    EXPECT_TRUE(user.Verify());
    auto pages = Pages(target);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].width, 79, 2) << "40 mm at 50 dpi";
    EXPECT_EQ(pages[0].spp, 3);
}
