// Printers and printing through the private cupsd of the fixture (CUPS_SERVER, KEX_CUPSD_DIR).
#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kexcli.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexuser.h"
#include "platform/ini/kexini.h"
#include "platform/print/kexprint.h"
#include "printing/kexprn.h"
#include "printtest.h"
#include "support/testenv.h"

using namespace kexplat;
using namespace printtest;
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

class Cups : public ::testing::Test {
protected:
    void SetUp() override
    {
        cupsd = Env("KEX_CUPSD_DIR");
        sock = Env("CUPS_SERVER");
        ASSERT_FALSE(cupsd.empty()) << "the tests run under the cupsd fixture";
        ASSERT_TRUE(fs::exists(sock)) << "no private cupsd on " << sock;
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A home of its own: no user lpoptions but those a test writes.
        home = dir / "home";
        fs::create_directories(home);
        old_home = Env("HOME");
        setenv("HOME", home.c_str(), 1);
        setenv("KEX_PRINT_DIR", (dir / "PDF").c_str(), 1);
        SetPrintProviders(DefaultPrintProviders());
        SetDefaultPrinterName("");
    }
    void TearDown() override
    {
        setenv("HOME", old_home.c_str(), 1);
        unsetenv("KEX_PRINT_DIR");
    }
    std::string Lp(const std::string& tool, const std::string& args)
    {
        return tool + " -h " + Quote(sock) + " " + args;
    }
    void AddQueue(const std::string& name, const std::string& profile = "")
    {
        ASSERT_EQ(printtest::Run("bash " + Quote(Env("KEX_CUPSD_FIXTURE")) + " queue " + Quote(cupsd) + " "
                      + name + (profile.empty() ? "" : " " + Quote(profile))),
            0);
    }
    // Waits until the queue has no unfinished job and its output file exists.
    bool WaitForOutput(const std::string& queue, const fs::path& out)
    {
        for (int i = 0; i < 400; ++i) {
            if (fs::exists(out) && Capture(Lp("lpstat", "-o " + queue) + " 2>/dev/null").empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int Kex(const std::vector<std::string>& args, std::string* out, std::string* err)
    {
        std::vector<const char*> argv { "kex" };
        for (const auto& a : args)
            argv.push_back(a.c_str());
        std::ostringstream o, e;
        int rc = kexcli::Run(int(argv.size()), argv.data(), o, e, false);
        *out = o.str();
        *err = e.str();
        return rc;
    }
    std::string cupsd, sock, old_home;
    fs::path dir, home;
};

struct QueueCase {
    const char* name;
    const char* driver;
    const char* port; // after the fixture directory, or a whole URI
    const char* comment;
    const char* location;
    const char* off; // colour text with matching off / on
    const char* on;
    const char* lpoptions; // a line for the user's lpoptions, or ""
};

class CupsQueues : public Cups, public ::testing::WithParamInterface<QueueCase> { };

TEST_P(CupsQueues, AreDescribedAsThePrinterPageShowsThem)
{
    const QueueCase& c = GetParam();
    if (*c.lpoptions) {
        fs::create_directories(home / ".cups");
        kextest::WriteFile(home / ".cups" / "lpoptions", std::string(c.lpoptions) + "\n");
    }
    std::optional<PrinterEntry> e = FindPrinter(c.name);
    ASSERT_TRUE(e);
    const PRINTER_INFO_2& p = e->info;
    EXPECT_EQ(p.pPrinterName, c.name);
    EXPECT_EQ(p.pDriverName, c.driver);
    std::string port = c.port;
    EXPECT_EQ(p.pPortName, port.rfind("/out/", 0) == 0 ? "file://" + cupsd + port : port);
    EXPECT_EQ(p.pComment, c.comment);
    EXPECT_EQ(p.pLocation, c.location);
    EXPECT_EQ(p.pServerName, "");
    EXPECT_EQ(ColorManagementText(p.pDevMode, false), c.off);
    EXPECT_EQ(ColorManagementText(p.pDevMode, true), c.on);
}

INSTANTIATE_TEST_SUITE_P(Printing, CupsQueues,
    ::testing::Values(QueueCase { "kexfile", "KEX test PDF printer", "/out/kexfile.pdf",
                          "KEX test queue kexfile", "Test bench", "Off", "On", "" },
        QueueCase { "kexmono", "KEX test PDF printer", "/out/kexmono.pdf", "KEX test queue kexmono",
            "Test bench", "Off", "On", "" },
        QueueCase { "kexraw", "Local Raw Printer", "/out/kexraw.out", "KEX raw queue", "", "", "", "" },
        QueueCase { "kexcupspdf", "Generic CUPS-PDF Printer (w/ options)", "cups-pdf:/", "KEX cups-pdf queue",
            "", "Off", "On", "" },
        QueueCase { "kexfile", "KEX test PDF printer", "/out/kexfile.pdf", "KEX test queue kexfile",
            "Test bench", "printer", "printer", "Dest kexfile kex-icm-method=device" },
        QueueCase { "kexmono", "KEX test PDF printer", "/out/kexmono.pdf", "KEX test queue kexmono",
            "Test bench", "driver", "driver", "Dest kexmono kex-icm-method=driver" }),
    [](const auto& info) {
        return std::string(info.param.name) + (*info.param.lpoptions ? "_override" : "");
    });

TEST_F(Cups, MethodsAndCapsFollowTheQueues)
{
    auto method = [](const char* name) {
        auto e = FindPrinter(name);
        return e && e->info.pDevMode && (e->info.pDevMode->dmFields & DM_ICMMETHOD)
            ? int(e->info.pDevMode->dmICMMethod)
            : 0;
    };
    EXPECT_EQ(method("kexfile"), 2);
    EXPECT_EQ(method("kexmono"), 1);
    EXPECT_EQ(method("kexraw"), 0);
    EXPECT_EQ(method("KEX PDF"), 2);
    // The fixture's PPD: A4, margins 12 / 18 pt, 150 dpi.
    HDC dc = CreatePrinterDC("kexfile");
    ASSERT_NE(dc, 0u);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 150);
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), 1240);
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALHEIGHT), 1754);
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), 25);
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETY), 38);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1190);
    EXPECT_TRUE(GetDeviceCaps(dc, RASTERCAPS) & RC_BITMAP64);
    DeleteDC(dc);
}

// A queue whose PPD names a profile (*cupsICCProfile): with ICM on, method 2 converts direct
// transfers into it.
TEST_F(Cups, ThePpdsProfileConvertsDirectTransfersWithIcmOn)
{
    fs::path swap = dir / "swap.icc";
    WriteSwapProfile(swap);
    AddQueue("kexicc", swap.string());
    HDC dc = CreatePrinterDC("kexicc");
    ASSERT_NE(dc, 0u);
    EXPECT_EQ(PrinterProfileOfDC(dc), swap.string());
    HDC plain = CreatePrinterDC("kexfile");
    EXPECT_EQ(PrinterProfileOfDC(plain), "") << "the fixture's PPD names none";
    DeleteDC(plain);
    DOCINFO doc;
    ASSERT_GT(StartDoc(dc, &doc), 0);
    ASSERT_GT(StartPage(dc), 0);
    BITMAPINFO info {};
    info.bmiHeader.biWidth = 1;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biBitCount = 24;
    uint8_t red[4] = { 0, 0, 255, 0 };
    StretchDIBits(dc, 0, 0, 10, 10, 0, 0, 1, 1, red, &info, DIB_RGB_COLORS, SRCCOPY);
    SetICMMode(dc, ICM_ON);
    StretchDIBits(dc, 10, 0, 10, 10, 0, 0, 1, 1, red, &info, DIB_RGB_COLORS, SRCCOPY);
    Picture pic = GetDCPicture(dc);
    std::vector<uint8_t> want = Convert("", TYPE_RGB_8, swap.string(), { 255, 0, 0 });
    EXPECT_EQ(pic.At(5, 5), 0xFF0000u) << "ICM off: unconverted";
    EXPECT_NEAR(R(pic.At(15, 5)), want[0], 1);
    EXPECT_NEAR(B(pic.At(15, 5)), want[2], 1);
    AbortDoc(dc);
    DeleteDC(dc);
    printtest::Run(Lp("lpadmin", "-x kexicc"));
}

TEST_F(Cups, APortWithCredentialsIsShownWithoutThem)
{
    ASSERT_EQ(
        printtest::Run(Lp("lpadmin", "-p kexcred -E -v ipp://scanner:s3cret@127.0.0.1:9/ipp/print -m raw")
            + " 2>/dev/null"),
        0);
    auto e = FindPrinter("kexcred");
    printtest::Run(Lp("lpadmin", "-x kexcred"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->info.pPortName, "ipp://127.0.0.1:9/ipp/print");
    EXPECT_EQ(PrinterInformationText(e->info, false).find("s3cret"), std::string::npos);
}

TEST_F(Cups, TheDefaultIsKexsChoiceThenCupssAndCupsIsNeverChanged)
{
    std::string before = Capture(Lp("lpstat", "-d"));
    EXPECT_EQ(DefaultPrinterName(), "kexfile"); // the server's default
    ASSERT_TRUE(SetDefaultPrinterName("kexmono"));
    EXPECT_EQ(DefaultPrinterName(), "kexmono");
    ASSERT_TRUE(SetDefaultPrinterName("gone"));
    EXPECT_EQ(DefaultPrinterName(), "kexfile");
    SetDefaultPrinterName("");
    EXPECT_EQ(Capture(Lp("lpstat", "-d")), before);
    EXPECT_FALSE(fs::exists(home / ".cups"));
}

TEST_F(Cups, ThePrintDialogAnsweredWithAQueueReturnsItsDC)
{
    ScriptedUser user;
    user.ExpectPrint().Printer("kexfile", 1, 1);
    PRINTDLG pd;
    pd.Flags = PD_RETURNDC | PD_USEDEVMODECOPIESANDCOLLATE | PD_NOSELECTION;
    pd.nMinPage = 1;
    pd.nMaxPage = 3;
    ASSERT_TRUE(PrintDlg(&pd));
    user.Verify();
    ASSERT_NE(pd.hDC, 0u);
    EXPECT_EQ(pd.printer, "kexfile");
    EXPECT_EQ(PrinterOfDC(pd.hDC), "kexfile");
    EXPECT_EQ(GetDeviceCaps(pd.hDC, LOGPIXELSX), 150);
    DeleteDC(pd.hDC);
}

TEST_F(Cups, KexPrintersListsEveryQueueAndTheDefault)
{
    std::string out, err;
    ASSERT_EQ(Kex({ "printers" }, &out, &err), 0) << err;
    EXPECT_NE(out.find("kexfile (default)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nKEX PDF\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Port : file://" + cupsd + "/out/kexmono.pdf\n"), std::string::npos) << out;
    size_t raw = out.find("kexraw\n");
    ASSERT_NE(raw, std::string::npos);
    size_t next = out.find("\nKEX PDF\n", raw);
    EXPECT_EQ(out.substr(raw, next - raw).find("Color management"), std::string::npos);
}

// The patch chart printed through kexfile: one page of the paper, the chart fitted inside the
// uniform margin m (38 pixels at 150 dpi: the 18 pt edges), its patches as lcms2 gives them.
struct EndToEndCase {
    const char* name;
    bool match;
};
class CupsPrint : public Cups, public ::testing::WithParamInterface<EndToEndCase> { };

TEST_P(CupsPrint, APatchChartPrintsFittedInsideTheMargins)
{
    const EndToEndCase& c = GetParam();
    fs::path out = fs::path(cupsd) / "out" / "kexfile.pdf";
    fs::remove(out);
    fs::path chart = fs::path(Env("KEX_SOURCE_DIR")) / "examples" / "data" / "patches.tif";
    fs::path swap = dir / "swap.icc";
    WriteSwapProfile(swap);
    std::vector<std::string> args { "print", chart.string(), "--printer", "kexfile" };
    if (c.match)
        args.insert(args.end(), { "--match", "1", "--profile", swap.string() });
    std::string o, e;
    ASSERT_EQ(Kex(args, &o, &e), 0) << e;
    ASSERT_TRUE(WaitForOutput("kexfile", out));
    std::string info = Capture("pdfinfo " + Quote(out.string()));
    EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
    // The PPD's paper: 595 x 842 pt.
    double pw = 0, ph = 0;
    size_t at = info.find("Page size:");
    ASSERT_NE(at, std::string::npos) << info;
    ASSERT_EQ(std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &pw, &ph), 2);
    EXPECT_NEAR(pw, 595, 0.1);
    EXPECT_NEAR(ph, 842, 0.1);
    Picture pic;
    ASSERT_TRUE(RenderPdf(out, 150, &pic));
    // 500 x 300 into the usable 1164 x 1678: 1164 x 698 at (38, 38 + 490).
    const int m = 38, x0 = m, y0 = 38 + 490, w = 1164, h = 698;
    std::vector<uint8_t> patches { 255, 255, 255, 192, 192, 192, 128, 128, 128, 64, 64, 64, 0, 0, 0, 0, 255,
        0, 0, 0, 255, 255, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 200, 120, 60, 60, 120, 200, 120, 200,
        60, 230, 180, 200 };
    std::vector<uint8_t> want = c.match ? Convert("", TYPE_RGB_8, swap.string(), patches) : patches;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 5; ++col) {
            uint32_t p = pic.At(x0 + (2 * col + 1) * w / 10, y0 + (2 * r + 1) * h / 6);
            size_t i = size_t(r * 5 + col) * 3;
            EXPECT_NEAR(R(p), want[i], 1) << r << "," << col;
            EXPECT_NEAR(G(p), want[i + 1], 1) << r << "," << col;
            EXPECT_NEAR(B(p), want[i + 2], 1) << r << "," << col;
        }
    // White margins: left and right of the chart m wide, and above and below it.
    for (int y : { y0 + 3, y0 + h / 2, y0 + h - 4 }) {
        EXPECT_EQ(pic.At(m - 3, y), 0xFFFFFFu);
        EXPECT_EQ(pic.At(pic.width - m + 2, y), 0xFFFFFFu);
    }
    EXPECT_EQ(pic.At(pic.width / 2, y0 - 3), 0xFFFFFFu);
    EXPECT_EQ(pic.At(pic.width / 2, y0 + h + 3), 0xFFFFFFu);
    EXPECT_FALSE(fs::exists(home / ".cups"));
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(Printing, CupsPrint,
    ::testing::Values(
        EndToEndCase { "default_settings", false }, EndToEndCase { "match_with_profile", true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cups, ARejectingQueueFailsWithCupssMessage)
{
    AddQueue("kexreject");
    ASSERT_EQ(printtest::Run(Lp("cupsreject", "-r 'closed for the test' kexreject")), 0);
    fs::path chart = fs::path(Env("KEX_SOURCE_DIR")) / "examples" / "data" / "patches.tif";
    std::string o, e;
    EXPECT_EQ(Kex({ "print", chart.string(), "--printer", "kexreject" }, &o, &e), 1);
    EXPECT_NE(e.find("kexreject"), std::string::npos) << e;
    EXPECT_NE(e.find("not accepting jobs"), std::string::npos) << e;
    printtest::Run(Lp("lpadmin", "-x kexreject"));
    EXPECT_FALSE(fs::exists(fs::path(cupsd) / "out" / "kexreject.pdf"));
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
}

} // namespace
