// The scanner page and SCANPROPS, driven by the scripted user.
#include <gtest/gtest.h>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "devices/kexscanpage.h"
#include "devices/kexscanwiz.h"
#include "devices/kextwain.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexuser.h"
#include "twsupport.h"

using namespace kexplat;
using twtest::VirtualDsm;

// Drives the scanner property page and its SCANPROPS dialog with a scripted user, over a virtual
// DSM with its built-in sources and a settings bank in the DSM's directory. SetUp builds from the
// DSM up to the scanner and the user, and a mismatch reported by the script becomes a test
// failure. The whole script has to be queued before the sheet runs, because the sheet returns only
// when it is closed. TearDown verifies the script first, then releases the scanner before the bank
// it points at.
class ScannerPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        dsm_ = std::make_unique<VirtualDsm>();
        bank_ = std::make_unique<KEXINIPropBank>((dsm_->Dir() / "KEX32.INI").string());
        schema_ = BuildSystemSchema();
        bank_->Attach(*schema_);
        scanner_ = std::make_unique<KEXScanner>(
            bank_.get(), 0, "KEX system", "lcms", "KEX system", "KEX32", 0x600, -1, -1);
        user_ = std::make_unique<ScriptedUser>();
        user_->SetFailureHandler([](const std::string& report) { ADD_FAILURE() << report; });
        module_ = DevicesModule();
    }
    void TearDown() override
    {
        user_->Verify();
        user_.reset();
        scanner_.reset();
        bank_.reset();
        schema_.reset();
        dsm_.reset();
    }
    // The control has to exist on the page, as the state is used without a check.
    std::string Text(uint32_t page, int id) { return GetControlState(page, id)->text; }

    std::unique_ptr<VirtualDsm> dsm_;
    std::unique_ptr<KEXINIPropBank> bank_;
    std::unique_ptr<KEXProp> schema_;
    std::unique_ptr<KEXScanner> scanner_;
    std::unique_ptr<ScriptedUser> user_;
    HINSTANCE module_ = 0;
};

TEST_F(ScannerPage, DescriptionWizardAndAdvancedProperties)
{
    KEXScannerPage page(module_, *scanner_);
    KEXPropertyPage* pages[] = { &page };
    std::string before, after;
    // One bit for each transfer mode from 0 to 2, so 7 offers all three.
    bank_->SetInt("/sys/dev/scanner/./SupportedCaps/SupportedTransferModes", 7);
    // The callbacks run inside RunPropertySheet below; they store the texts in before and after,
    // which are compared once it has returned.
    user_->ExpectSheet("Imaging options")
        .Call([&](uint32_t, uint32_t p) {
            before = Text(p, KEXScannerPage::kDescription);
            auto sources = GetControlState(p, KEXScannerPage::kSources);
            EXPECT_EQ(sources->items.size(), 2u);
            EXPECT_EQ(sources->selection, 0);
        })
        .Click(KEXScannerPage::kWizard)
        .Call([&](uint32_t, uint32_t p) { after = Text(p, KEXScannerPage::kDescription); })
        .Click(KEXScannerPage::kAdvanced)
        .Choose(KEXScannerPage::kSources, 1)
        .Ok();
    // Queued in the order the sheet's clicks open them: the wizard first, then SCANPROPS.
    user_->ExpectWizard().Next().Click(6250).Next().Click(6270).Finish();
    user_->ExpectDialog("SCANPROPS")
        .Click(KEXScanPropsDialog::kFile)
        .SetText(KEXScanPropsDialog::kImageCount, "3")
        .Choose(KEXScanPropsDialog::kColorspace, 3)
        .Ok();
    EXPECT_EQ(RunPropertySheet(module_, 0, "Imaging options", 1, pages), 1);
    EXPECT_EQ(
        before, "\r\nScanner is uncalibrated.  Press  <Scanner calibration> to proceed to calibration.");
    EXPECT_NE(after.find("KEX Virtual Scanner"), std::string::npos) << after;
    // The full node name is needed here: the sheet ended by choosing source 1, so "." would now
    // read the node of the Basic source. The file choice is stored as mode 1.
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/KEX Virtual Scanner/CurrentTransferMode"), 1);
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/KEX Virtual Scanner/DefaultPixelType"), 3);
    // The image count is kept under the desktop, not under a source's node.
    EXPECT_EQ(bank_->GetInt("/sys/desktop/ImageCount"), 3);
    EXPECT_EQ(scanner_->CurrentNode(), "KEX Virtual Scanner Basic") << "the chosen source is the default";
}
