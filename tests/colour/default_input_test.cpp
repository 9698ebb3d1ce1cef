#include <gtest/gtest.h>

#include <memory>

#include "colour/kexcatalog.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "support/testenv.h"

namespace {

class DefaultInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        bank_ = std::make_unique<KEXINIPropBank>((kextest::FreshDir("bank") / "KEX32.INI").string());
        root_ = BuildSystemSchema();
        bank_->Attach(*root_);
    }
    std::unique_ptr<KEXProp> root_;
    std::unique_ptr<KEXINIPropBank> bank_;
};

TEST_F(DefaultInput, UseDefaultsGivesTheBuiltInProfiles)
{
    ASSERT_EQ(bank_->GetInt("/sys/cms/definput/UseDefaults"), 1);
    bank_->SetString("/sys/cms/definput/cmyk", "press.icc");
    EXPECT_EQ(DefaultInputProfileName(*bank_, 6), "CMYK.ICM");
    EXPECT_EQ(DefaultInputProfileName(*bank_, 4), "sRGB.ICM");
    EXPECT_EQ(DefaultInputProfileName(*bank_, 14), "");
    EXPECT_EQ(bank_->CurrentDirectory(), "/sys/cms/definput/");
}

TEST_F(DefaultInput, WithoutDefaultsTheLeafOfTheColourspaceNamesTheProfile)
{
    bank_->SetInt("/sys/cms/definput/UseDefaults", 0);
    bank_->SetString("/sys/cms/definput/cmyk", "press.icc");
    bank_->ChangeDirectory("/sys/dev"); // lookups must not depend on where the bank was
    struct {
        uint32_t colorspace;
        const char* expected;
    } cases[] = {
        { 6, "press.icc" }, // the leaf set above
        { 4, "sRGB.icm" }, // the schema's built-in values of the leaves
        { 5, "cmy.icm" },
        { 7, "YCbCr.icm" },
        { 8, "Luv.icm" },
        { 15, "h6.icm" },
        { 12, "HSV.ICM" }, // colourspaces without a leaf keep the built-in profile
        { 3, "GRAY.ICM" },
        { 10, "LCMSLABI.ICM" },
        { 0, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultInputProfileName(*bank_, c.colorspace), c.expected) << c.colorspace;
    // An emptied leaf falls back to the built-in profile rather than to no profile.
    bank_->SetString("/sys/cms/definput/rgb", "");
    EXPECT_EQ(DefaultInputProfileName(*bank_, 4), "sRGB.ICM");
}

} // namespace
