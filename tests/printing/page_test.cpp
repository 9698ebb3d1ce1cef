// The printer page of the configuration sheet and "PRINTERPROPS", driven through the scripted
// user over printers of the test provider.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "colour/kexcmmdlg.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexfile.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg_support.h"
#include "platform/ini/kexini.h"
#include "platform/print/kexprint.h"
#include "platform/win/kexres.h"
#include "printing/kexprnpage.h"
#include "printtest.h"
#include "support/testenv.h"

using namespace kexplat;
namespace fs = std::filesystem;

namespace {

class PrinterPageTest : public kextest::DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        AddColourDialogResources(instance);
        AddPrintingResources(instance);
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        bank = std::make_unique<KEXINIPropBank>((dir / "KEX32.INI").string());
        schema = BuildSystemSchema();
        bank->Attach(*schema);
        provider = std::make_shared<TestPrintProvider>();
        Add("Office", "ipp://print.example/printers/office", 2);
        Add("Plotter", "socket://10.0.0.9:9100", 4, "Lab");
        saved = GetPrintProviders();
        SetPrintProviders({ provider });
        SetDefaultPrinterName("Plotter");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(ColorDirectory(), ec))
            fs::remove_all(e.path(), ec);
    }
    void TearDown() override
    {
        SetDefaultPrinterName("");
        SetPrintProviders(saved);
        bank.reset();
        schema.reset();
        DialogTest::TearDown();
    }
    void Add(
        const std::string& name, const std::string& port, uint32_t method, const std::string& location = "")
    {
        PrinterEntry e;
        e.info.pPrinterName = name;
        e.info.pPortName = port;
        e.info.pDriverName = name + " driver";
        e.info.pLocation = location;
        DEVMODE dm;
        dm.dmFields = DM_ICMMETHOD;
        dm.dmICMMethod = method;
        e.info.pDevMode = dm;
        provider->printers.push_back(e);
    }
    intptr_t RunPage()
    {
        KEXPrinterPage page(instance, *bank);
        KEXPropertyPage* pages[] = { &page };
        return RunPropertySheet(instance, 0, "Imaging options", 1, pages);
    }
    static ControlState State(uint32_t window, int id) { return *GetControlState(window, id); }
    static std::string StoredDefault() { return GetPrivateProfileString("windows", "device", "", "WIN.INI"); }

    fs::path dir;
    std::unique_ptr<KEXINIPropBank> bank;
    std::unique_ptr<KEXProp> schema;
    std::shared_ptr<TestPrintProvider> provider;
    std::vector<std::shared_ptr<PrintProvider>> saved;
};

TEST_F(PrinterPageTest, ShowsTheDefaultPrinterAndChangesItOnlyOnOkWithAnotherChoice)
{
    // Viewing and choosing another printer, then Cancel: no change.
    user.ExpectSheet("Imaging options")
        .Call([](uint32_t, uint32_t page) {
            EXPECT_EQ(State(page, 260).items, (std::vector<std::string> { "Office", "Plotter" }));
            EXPECT_EQ(State(page, 260).text, "Plotter");
            EXPECT_EQ(State(page, 250).text,
                "\r\nPrinter : Plotter\r\nPort : socket://10.0.0.9:9100\r\nDriver : Plotter driver\r\n"
                "Localization : Lab\r\n\r\nColor management : printer\r\n");
        })
        .Choose(260, "Office")
        .Call([](uint32_t, uint32_t page) {
            EXPECT_EQ(State(page, 250).text,
                "\r\nPrinter : Office\r\nPort : ipp://print.example/printers/office\r\nDriver : Office "
                "driver\r\n\r\nColor management : Off\r\n");
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
    EXPECT_EQ(StoredDefault(), "Plotter");

    // OK without a change writes nothing.
    SetDefaultPrinterName("plotter");
    user.ExpectSheet("Imaging options").Ok();
    EXPECT_EQ(RunPage(), 1);
    EXPECT_EQ(StoredDefault(), "plotter");

    // OK with another printer stores its name alone.
    bank->SetInt("/sys/dev/printer/./EnableColorMatching", 1);
    user.ExpectSheet("Imaging options")
        .Choose(260, "Office")
        .Call([](uint32_t, uint32_t page) {
            EXPECT_NE(State(page, 250).text.find("Color management : On\r\n"), std::string::npos);
        })
        .Ok();
    EXPECT_EQ(RunPage(), 1);
    EXPECT_EQ(StoredDefault(), "Office");
    EXPECT_EQ(DefaultPrinterName(), "Office");
}

TEST_F(PrinterPageTest, NoPrintersAndAVanishedPrinterAreSaid)
{
    provider->printers.clear();
    user.ExpectSheet("Imaging options")
        .Call([](uint32_t, uint32_t page) {
            EXPECT_TRUE(State(page, 260).items.empty());
            EXPECT_EQ(State(page, 250).text, "No active printers");
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);

    Add("Office", "ipp://print.example/printers/office", 2);
    user.ExpectSheet("Imaging options")
        .Call([this](uint32_t, uint32_t) { provider->printers.clear(); })
        .Choose(260, "Office")
        .Call([](uint32_t, uint32_t page) { EXPECT_EQ(State(page, 250).text, "Error identifying printer"); })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
}

TEST_F(PrinterPageTest, TheInformationSitsOnLightYellow)
{
    user.ExpectSheet("Imaging options")
        .Call([](uint32_t, uint32_t page) {
            Picture p = GetWindowPicture(GetDlgItem(page, 250));
            ASSERT_GT(p.width, 10);
            EXPECT_EQ(p.ColourAt(p.width - 4, p.height - 4), RGB(255, 255, 220));
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
}

std::string ProfileBytes(cmsProfileClassSignature cls, const char* description)
{
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    cmsSetDeviceClass(h, cls);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(h, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(h, bytes.data(), &size);
    cmsCloseProfile(h);
    return bytes;
}

bool Lists(const std::vector<std::string>& items, const std::string& prefix)
{
    for (const auto& i : items)
        if (i.rfind(prefix, 0) == 0)
            return true;
    return false;
}

TEST_F(PrinterPageTest, PrinterPropsStoresEveryChangeAndKeepsDisplayProfilesAfterAnInstall)
{
    kextest::WriteFile(ColorDirectory() + "printer.icc", ProfileBytes(cmsSigOutputClass, "Glossy paper"));
    fs::path source = dir / "new.icc";
    kextest::WriteFile(source, ProfileBytes(cmsSigOutputClass, "Matte paper"));
    user.ExpectSheet("Imaging options").Click(240).Cancel();
    user.ExpectDialog("PRINTERPROPS")
        .Call([](uint32_t dlg, uint32_t) {
            EXPECT_EQ(State(dlg, 104).checked, BST_UNCHECKED);
            EXPECT_FALSE(State(dlg, 106).enabled);
            EXPECT_FALSE(State(dlg, 101).enabled);
            EXPECT_EQ(State(dlg, 107).text, "");
            EXPECT_TRUE(Lists(State(dlg, 106).items, "sRGB")) << "the default sRGB (a display profile)";
            EXPECT_EQ(State(dlg, 106).text.rfind("sRGB", 0), 0u) << State(dlg, 106).text;
            // Its icon on button 101: more than the button face.
            Picture p = GetWindowPicture(GetDlgItem(dlg, 101));
            int inked = 0;
            for (uint32_t px : p.pixels)
                inked += (px & 0xFFFFFF) != (p.pixels[0] & 0xFFFFFF);
            EXPECT_GT(inked, 50);
        })
        .Click(104)
        .Call([this](uint32_t dlg, uint32_t) {
            EXPECT_EQ(bank->GetInt("/sys/dev/printer/./EnableColorMatching"), 1);
            EXPECT_TRUE(State(dlg, 106).enabled);
            EXPECT_TRUE(State(dlg, 101).enabled);
            EXPECT_NE(State(dlg, 107).text, "");
        })
        .Choose(106, "Glossy paper")
        .Call([this](uint32_t dlg, uint32_t) {
            EXPECT_EQ(bank->GetString("/sys/dev/printer/./profile"), "printer.icc");
            EXPECT_EQ(State(dlg, 107).text.rfind("Glossy paper", 0), 0u) << State(dlg, 107).text;
        })
        .Click(101)
        .Call([](uint32_t dlg, uint32_t) {
            std::vector<std::string> items = State(dlg, 106).items;
            EXPECT_TRUE(Lists(items, "Matte paper"));
            EXPECT_TRUE(Lists(items, "sRGB")) << "still listed after the install";
            EXPECT_EQ(State(dlg, 106).text, "Glossy paper");
        })
        .Ok();
    user.ExpectOpenFile().File(source.string());
    EXPECT_EQ(RunPage(), 0);
    EXPECT_TRUE(fs::exists(ColorDirectory() + "new.icc"));
    EXPECT_EQ(bank->GetString("/sys/dev/printer/./profile"), "printer.icc")
        << "stored at once, Cancel or not";
}

TEST(PrintingResources, ThePageAndPrinterPropsAreRegistered)
{
    ResetWindowSystem();
    HINSTANCE module = RegisterModule("KEXRES.DLL");
    AddPrintingResources(module);
    ASSERT_NE(FindDialogTemplate(module, MAKEINTRESOURCE(10010)), nullptr);
    EXPECT_EQ(FindDialogTemplate(module, MAKEINTRESOURCE(10010))->caption, "&Printer");
    ASSERT_NE(FindDialogTemplate(module, "PRINTERPROPS"), nullptr);
    EXPECT_EQ(FindDialogTemplate(module, "PRINTERPROPS")->caption, "Printer - Properties");
    ResetWindowSystem();
}

} // namespace
