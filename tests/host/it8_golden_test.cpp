// Golden text dumps of what the IT8 reader makes of checked-in files, and of the same files after
// a save and a reload (which must give the same dump). KEX_REGENERATE_GOLDEN=1 rewrites the
// dumps beside the inputs in the source tree.
#include <gtest/gtest.h>

#include "measurements/kexit8.h"
#include "support/golden.h"
#include "support/testenv.h"

namespace {

std::string Dump(const KEXIT8Data& d)
{
    std::string out = "sheet type: <" + d.RawSheetType() + ">\n";
    for (const std::string& key : d.PropertyKeys())
        out += "property " + key + " = <" + d.Property(key) + ">\n";
    out += "data format: " + JoinNames(d.DataFormat()) + "\n";
    for (int32_t r = 0; r < d.PatchCount(); ++r) {
        out += "patch " + std::to_string(r) + " <" + d.PatchName(r) + ">:";
        for (int32_t c = 0; c < d.SampleCount(); ++c)
            out += " <" + d.Value(c, r) + ">";
        out += "\n";
    }
    return out;
}

class IT8Golden : public ::testing::TestWithParam<const char*> { };

TEST_P(IT8Golden, DumpMatchesAndSurvivesASave)
{
    std::filesystem::path input = kextest::DataDir() / (std::string(GetParam()) + ".it8");
    std::filesystem::path golden = kextest::DataDir() / (std::string(GetParam()) + ".dump");
    auto d = KEXIT8Data::LoadFile(input.string());
    ASSERT_TRUE(d) << input;
    std::string dump = Dump(*d);
    EXPECT_TRUE(kextest::MatchesGolden(golden, dump));

    auto text = d->ToText();
    ASSERT_TRUE(text);
    auto back = KEXIT8Data::LoadMemory(text->data(), text->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(Dump(*back), dump);
}

INSTANTIATE_TEST_SUITE_P(Files, IT8Golden, ::testing::Values("measurement", "target"));

} // namespace
