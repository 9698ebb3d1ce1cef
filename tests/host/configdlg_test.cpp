// "CONFIGUREDLG" against the recording host and the scripted user: the pages of the bit set in
// their fixed order from the registered factories, the scanner page only with a scanner, no
// sheet for a set without pages, and the colour-management page's settings on OK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colour/kexcmmdlg.h"
#include "config/kexprop.h"
#include "fakehost.h"
#include "foundation/kexfile.h"
#include "host/kexconfigdlg.h"
#include "host/kexhostapi.h"
#include "host/kexsystem.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexuser.h"

extern "C" {
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQstart32(KexObject owner);
}

namespace {

using kextest::FakeHost;
using namespace kexplat;

// A page that tells when it is shown.
class NamedPage : public KEXPropertyPage {
public:
    NamedPage(HINSTANCE instance, int templateId, const char* icon, std::string name,
        std::vector<std::string>& shown)
        : KEXPropertyPage(instance, templateId, 0, icon)
        , name_(std::move(name))
        , shown_(shown)
    {
    }
    int OnSetActive() override
    {
        shown_.push_back(name_);
        return 0;
    }

private:
    std::string name_;
    std::vector<std::string>& shown_;
};

class ConfigureDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(__ZQinit32(host.Table()), 3);
        host.properties[42]["_H"] = 0x99;
        EXPECT_EQ(__ZQstart32(42), 0);
        ASSERT_EQ(host.globals.count("KEXSYS"), 1u);
        sys = host.globals["KEXSYS"];
        RegisterConfigurationPages();
        for (const KEXConfigPageSlot& s : kConfigPageSlots)
            saved.push_back(
                SetConfigPageFactory(s.bit, HasConfigPageFactory(s.bit) ? Factory(s.bit) : nullptr));
        user.SetFailureHandler([](const std::string& r) { ADD_FAILURE() << r; });
    }
    void TearDown() override
    {
        user.Verify();
        size_t i = 0;
        for (const KEXConfigPageSlot& s : kConfigPageSlots)
            SetConfigPageFactory(s.bit, std::move(saved[i++]));
        SetSystemInstance(nullptr);
        DeleteTempFiles();
        kexhost::AttachHost(nullptr);
    }
    // The registered factory of a bit, without taking it out of the table.
    static KEXConfigPageFactory Factory(int bit)
    {
        KEXConfigPageFactory f = SetConfigPageFactory(bit, nullptr);
        SetConfigPageFactory(bit, f);
        return f;
    }
    // Test pages for every bit, on templates of their own; the scanner's only with a scanner.
    void InstallTestPages()
    {
        HINSTANCE module = kexhost::ResourceModule();
        int n = 0;
        for (const KEXConfigPageSlot& s : kConfigPageSlots) {
            const int id = 19000 + n++;
            DialogTemplate t;
            t.caption = s.caption;
            t.cx = 200;
            t.cy = 100;
            RegisterDialogTemplate(module, id, t);
            std::string name = s.page;
            const bool scanner = s.bit == 4;
            SetConfigPageFactory(s.bit,
                [this, id, name, scanner, icon = s.icon](
                    const KEXConfigPageContext& c) -> std::unique_ptr<KEXPropertyPage> {
                    EXPECT_EQ(c.bank, &SystemInstance()->Bank());
                    made.push_back(name);
                    if (scanner && !c.scanner)
                        return nullptr;
                    return std::make_unique<NamedPage>(c.instance, id, icon, name, shown);
                });
        }
    }
    int32_t Configure(int32_t pages)
    {
        host.Call(sys, "CONFIGUREDLG", { int32_t(42), pages });
        EXPECT_TRUE(host.script_errors.empty()) << host.script_errors.front();
        return std::get<int32_t>(host.pushed.at(0));
    }

    FakeHost host;
    KexObject sys = 0;
    ScriptedUser user;
    std::vector<KEXConfigPageFactory> saved;
    std::vector<std::string> made, shown;
};

TEST_F(ConfigureDialog, PagesComeInTheirOrderAndTheScannerOnlyWithAScanner)
{
    InstallTestPages();
    // Every tab in turn, then OK: the pages the sheet holds, in its order.
    user.ExpectSheet("Imaging options").Page(1).Page(2).Page(3).Page(4).Ok();
    EXPECT_EQ(Configure(63), 1);
    EXPECT_EQ(made,
        (std::vector<std::string> {
            "monitor", "printer", "scanner", "storage", "layout", "colour management" }));
    EXPECT_EQ(
        shown, (std::vector<std::string> { "monitor", "printer", "storage", "layout", "colour management" }))
        << "five pages without a scanner";
    EXPECT_NE(user.Transcript().find("Imaging options"), std::string::npos);
}

TEST_F(ConfigureDialog, ASetWithoutPagesShowsNoSheet)
{
    InstallTestPages();
    // The strict user fails the test on any sheet.
    EXPECT_EQ(Configure(4), 0) << "the scanner page alone, without a scanner";
    EXPECT_EQ(Configure(0), 0);
    EXPECT_EQ(Configure(64 | 128), 0) << "bits that name no page";
    EXPECT_TRUE(shown.empty());
}

TEST_F(ConfigureDialog, PagesWithoutAFactoryAreLeftOut)
{
    InstallTestPages();
    SetConfigPageFactory(1, nullptr);
    SetConfigPageFactory(16, nullptr);
    user.ExpectSheet("Imaging options").Page(1).Page(2).Cancel();
    EXPECT_EQ(Configure(1 | 2 | 16 | 32 | 8), 0);
    EXPECT_EQ(shown, (std::vector<std::string> { "printer", "storage", "colour management" }));
}

TEST_F(ConfigureDialog, TheColourPageStoresItsSettingsAtOnce)
{
    // The page this build has: colour management.
    SetConfigPageFactory(32, saved[5]);
    KEXPropBank& bank = SystemInstance()->Bank();
    ASSERT_EQ(bank.GetInt("/sys/cms/definput/UseDefaults"), 1);
    user.ExpectSheet("Imaging options").Page("#10050").Click(370).Choose(360, "CMYK").Ok();
    EXPECT_EQ(Configure(32), 1);
    EXPECT_EQ(bank.GetInt("/sys/cms/definput/UseDefaults"), 0);

    EXPECT_THROW(SetConfigPageFactory(3, nullptr), KEXError) << "3 is not a page bit";
}

TEST_F(ConfigureDialog, TheStorageAndLayoutPagesStoreTheirChoicesAtOnce)
{
    // The viewing pages this build has: storage (8) and layout (16).
    SetConfigPageFactory(8, saved[3]);
    SetConfigPageFactory(16, saved[4]);
    KEXPropBank& bank = SystemInstance()->Bank();
    user.ExpectSheet("Imaging options").Page("#10040").Click(271).Page("#10030").Click(320).Ok();
    EXPECT_EQ(Configure(8 | 16), 1);
    EXPECT_EQ(bank.GetInt("/sys/desktop/compressionLevel"), 1);
    EXPECT_EQ(bank.GetInt("/sys/thumbnails/Layout"), 1);
}

} // namespace
