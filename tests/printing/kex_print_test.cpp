// kex print's options through the test provider (no cupsd): which pages of which files print in
// what order, copies and document names as the printer receives them, the options that hold for
// one run only, and the errors that print nothing.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kexcli.h"
#include "platform/print/kexprint.h"
#include "platform/win/kexgdi.h"
#include "printtest.h"
#include "support/testenv.h"

using namespace kexplat;
using namespace printtest;
namespace fs = std::filesystem;

namespace {

// A TIFF of solid 8-bit RGB pages, one colour each (0x00RRGGBB).
void WritePages(const fs::path& path, int width, int height, const std::vector<uint32_t>& colours)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (uint32_t c : colours) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
        for (int x = 0; x < width; ++x) {
            row[size_t(x) * 3] = uint8_t(c >> 16);
            row[size_t(x) * 3 + 1] = uint8_t(c >> 8);
            row[size_t(x) * 3 + 2] = uint8_t(c);
        }
        for (int y = 0; y < height; ++y)
            TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kGrey = 0x808080;

class KexPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        provider = std::make_shared<TestPrintProvider>();
        provider->directory = (dir / "out").string();
        // 2 x 2 inches at 50 dpi without margins: a 100 x 100 page fills the paper.
        PrinterEntry e;
        e.info.pPrinterName = "Test";
        e.info.pPortName = provider->directory;
        DEVMODE dm;
        dm.dmFields = DM_COPIES | DM_ICMMETHOD;
        dm.dmICMMethod = DMICMMETHOD_SYSTEM;
        e.info.pDevMode = dm;
        e.media.widthPt = e.media.heightPt = 144;
        e.media.dpi = 50;
        provider->printers.push_back(e);
        saved = GetPrintProviders();
        SetPrintProviders({ provider });
        three = dir / "three.tif";
        WritePages(three, 100, 100, { kRed, kGreen, kBlue });
        one = dir / "one.tif";
        WritePages(one, 100, 100, { kGrey });
    }
    void TearDown() override { SetPrintProviders(saved); }

    int Kex(std::vector<std::string> args, std::string* err = nullptr)
    {
        std::vector<const char*> argv { "kex", "print" };
        for (const auto& a : args)
            argv.push_back(a.c_str());
        std::ostringstream o, e;
        int rc = kexcli::Run(int(argv.size()), argv.data(), o, e, false);
        if (err)
            *err = e.str();
        return rc;
    }
    // The centre colour of each page of the one printed document.
    std::vector<uint32_t> PrintedColours()
    {
        std::vector<uint32_t> out;
        if (provider->submitted.size() != 1)
            return out;
        std::string info = Capture("pdfinfo " + Quote(provider->submitted[0].path));
        int pages = 0;
        if (size_t at = info.find("Pages:"); at != std::string::npos)
            pages = std::atoi(info.c_str() + at + 6);
        for (int p = 1; p <= pages; ++p) {
            Picture pic;
            if (!RenderPdf(provider->submitted[0].path, 50, &pic, p))
                return {};
            out.push_back(pic.At(pic.width / 2, pic.height / 2));
        }
        return out;
    }

    fs::path dir, three, one;
    std::shared_ptr<TestPrintProvider> provider;
    std::vector<std::shared_ptr<PrintProvider>> saved;
};

struct PagesCase {
    const char* name;
    std::vector<std::string> args; // after the files
    bool both; // three.tif then one.tif
    std::vector<uint32_t> colours;
};

class KexPrintPages : public KexPrint, public ::testing::WithParamInterface<PagesCase> { };

TEST_P(KexPrintPages, PrintTheChosenPagesInOrderAsOneDocument)
{
    const PagesCase& c = GetParam();
    std::vector<std::string> args { three.string() };
    if (c.both)
        args.push_back(one.string());
    args.insert(args.end(), { "--printer", "Test" });
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    ASSERT_EQ(Kex(args, &err), 0) << err;
    EXPECT_EQ(PrintedColours(), c.colours);
}

INSTANTIATE_TEST_SUITE_P(Printing, KexPrintPages,
    ::testing::Values(PagesCase { "all", {}, false, { kRed, kGreen, kBlue } },
        PagesCase { "range", { "--pages", "2-3" }, false, { kGreen, kBlue } },
        PagesCase { "one_page", { "--pages", "2" }, false, { kGreen } },
        // A range past the last page ends at it.
        PagesCase { "range_past_the_end", { "--pages", "3-9" }, false, { kBlue } },
        // The range applies to each file: one.tif has only page 1.
        PagesCase { "two_files", {}, true, { kRed, kGreen, kBlue, kGrey } },
        PagesCase { "two_files_first_page", { "--pages", "1" }, true, { kRed, kGrey } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KexPrint, CopiesAndTheDocumentNameReachThePrinter)
{
    ASSERT_EQ(Kex({ three.string(), "--printer", "Test", "--pages", "1" }), 0);
    ASSERT_EQ(Kex({ three.string(), "--printer", "Test", "--pages", "1", "--copies", "3", "--document",
                  "../proof: 1/2" }),
        0);
    ASSERT_EQ(provider->submitted.size(), 2u);
    // The default document is the first file's name.
    EXPECT_EQ(provider->submitted[0].title, "three.tif");
    EXPECT_EQ(provider->submitted[0].copies, 1);
    EXPECT_EQ(fs::path(provider->submitted[0].path).filename(), "three.tif-1.pdf");
    // The printer gets the name as given; the kept file has a safe name inside its directory.
    EXPECT_EQ(provider->submitted[1].title, "../proof: 1/2");
    EXPECT_EQ(provider->submitted[1].copies, 3);
    EXPECT_EQ(fs::path(provider->submitted[1].path).parent_path(), fs::path(provider->directory));
    EXPECT_EQ(fs::path(provider->submitted[1].path).filename(), "_proof_ 1_2-1.pdf");
}

// --profile, --match and --intent hold for the run: they convert this document and leave the
// stored printer settings as they were.
TEST_F(KexPrint, ProfileMatchAndIntentHoldForOneRun)
{
    fs::path intent = dir / "intent.icc";
    WriteIntentProfile(intent); // relative colorimetric exchanges red and blue, perceptual does not
    fs::path swap = dir / "swap.icc";
    WriteSwapProfile(swap);
    auto red_page = [&](std::vector<std::string> extra) {
        provider->submitted.clear();
        std::vector<std::string> args { three.string(), "--printer", "Test", "--pages", "1" };
        args.insert(args.end(), extra.begin(), extra.end());
        std::string err;
        EXPECT_EQ(Kex(args, &err), 0) << err;
        std::vector<uint32_t> c = PrintedColours();
        return c.size() == 1 ? c[0] : 0xDEADBEEFu;
    };
    std::string ini = (fs::path(std::getenv("KEX_CONFIG_DIR")) / "KEX32.INI").string();
    std::ifstream before_file(ini, std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(before_file)), {});

    // Untagged RGB without matching: as it is, whatever the profile.
    EXPECT_EQ(B(red_page({ "--profile", swap.string() })), 0);
    uint32_t swapped = red_page({ "--profile", swap.string(), "--match", "1" });
    EXPECT_GT(B(swapped), 240);
    EXPECT_LT(R(swapped), 15);
    // The page's own intent (perceptual, -1) against relative colorimetric.
    uint32_t perceptual = red_page({ "--profile", intent.string(), "--match", "1" });
    EXPECT_GT(R(perceptual), 240);
    EXPECT_LT(B(perceptual), 15);
    uint32_t relative = red_page({ "--profile", intent.string(), "--match", "1", "--intent", "1" });
    EXPECT_GT(B(relative), 240);
    EXPECT_LT(R(relative), 15);
    // Nothing was stored: the next run without options prints red as it is.
    EXPECT_EQ(red_page({}), kRed);
    std::ifstream after_file(ini, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(after_file)), {});
    EXPECT_EQ(after, before);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    int rc;
    const char* message; // in the error output
};

class KexPrintRefusals : public KexPrint, public ::testing::WithParamInterface<RefusalCase> { };

// Bad options, pages, files and printers print nothing and leak no device context.
TEST_P(KexPrintRefusals, PrintNothing)
{
    const RefusalCase& c = GetParam();
    fs::path text = dir / "notes.txt";
    kextest::WriteFile(text, "not an image\n");
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "THREE" ? three.string() : a == "TEXT" ? text.string() : a);
    size_t live = LiveGdiObjectCount();
    std::string err;
    EXPECT_EQ(Kex(args, &err), c.rc);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(provider->submitted.empty());
    EXPECT_TRUE(PdfFiles(provider->directory).empty());
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
    EXPECT_EQ(LiveGdiObjectCount(), live);
}

INSTANTIATE_TEST_SUITE_P(Printing, KexPrintRefusals,
    ::testing::Values(RefusalCase { "page_past_the_end", { "THREE", "--printer", "Test", "--pages", "4" }, 1,
                          "has 3 page(s), not page 4" },
        RefusalCase { "page_zero", { "THREE", "--printer", "Test", "--pages", "0" }, 2, "--pages takes A-B" },
        RefusalCase {
            "backwards_range", { "THREE", "--printer", "Test", "--pages", "3-2" }, 2, "--pages takes A-B" },
        RefusalCase {
            "not_a_range", { "THREE", "--printer", "Test", "--pages", "2-x" }, 2, "--pages takes A-B" },
        RefusalCase { "no_copies", { "THREE", "--printer", "Test", "--copies", "0" }, 2, "--copies" },
        RefusalCase {
            "intent_out_of_range", { "THREE", "--printer", "Test", "--intent", "4" }, 2, "--intent" },
        RefusalCase { "not_an_image", { "THREE", "TEXT", "--printer", "Test" }, 1, "not an image file" },
        RefusalCase { "unknown_printer", { "THREE", "--printer", "Nowhere" }, 1, "no printer 'Nowhere'" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
