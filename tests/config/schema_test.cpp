// The schema: its built-in values as a script sees them with an empty configuration, and a
// golden dump of the whole tree (regenerate with KEX_REGENERATE_GOLDEN=1).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/kexprop.h"
#include "config/kexprop_pvt.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "support/golden.h"
#include "support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Uses the real INI bank, but no test here writes through it, so the getters fall back to the
// schema's built-in values.
class Schema : public ::testing::Test {
protected:
    void SetUp() override
    {
        bank_ = std::make_unique<KEXINIPropBank>((kextest::FreshDir("schema") / "KEX32.INI").string());
        root_ = BuildSystemSchema();
        bank_->Attach(*root_);
    }
    std::unique_ptr<KEXProp> root_;
    std::unique_ptr<KEXINIPropBank> bank_;
};

TEST_F(Schema, BuiltInValuesWithAnEmptyConfiguration)
{
    // Both columns come from one stored value: reals print with six decimals and round to the
    // nearest integer, so 0.297110 gives 0 and 0.600000 gives 1. Text without leading digits gives
    // 0, and the node "/sys" gives "" and 0.
    struct Case {
        const char* path;
        const char* as_string;
        int32_t as_int;
    } cases[] = {
        { "/sys/dev/scanner/./ColorMethod", "0", 0 },
        { "/sys/dev/printer/./profile", "sRGB.icm", 0 },
        { "/sys/dev/monitor/./yCorrection", "1.000000", 1 },
        { "/sys/cms/definput/UseDefaults", "1", 1 },
        { "/sys/cms/definput/rgb", "sRGB.icm", 0 },
        { "/sys/dev/scanner/./SupportedCaps/ProfilingStage", "0", 0 },
        { "/sys/thumbnails/BkColor", "8421504", 8421504 },
        { "/sys/desktop/ImageCount", "-1", -1 },
        { "/sys/cms/Profilers/Input/Picker/OutlierTereshold", "2.000000", 2 },
        { "/sys/dev/monitor/./WhitePnt/y", "0.297110", 0 },
        { "/sys/dev/monitor/./Primaries/green/y", "0.600000", 1 },
        { "/sys/cms/Profilers/Input/Measurement", "", 0 },
        { "/sys/process/resizefilter/y", "mitchell", 0 },
        { "/sys", "", 0 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bank_->GetString(c.path), c.as_string) << c.path;
        EXPECT_EQ(bank_->GetInt(c.path), c.as_int) << c.path;
    }
    EXPECT_DOUBLE_EQ(bank_->GetDouble("/sys/dev/monitor/./yCorrection"), 1.0);
    EXPECT_FALSE(bank_->Exists("/usr/x"));
    EXPECT_TRUE(bank_->Exists("/usr"));
}

TEST_F(Schema, ChoiceLeavesOfferTheirRanges)
{
    KEXProp& avg = bank_->Find("/sys/cms/Profilers/Input/Picker/AverageMethod");
    KEXProp& pix = bank_->Find("/sys/dev/scanner/./DefaultPixelType");
    EXPECT_EQ(avg.GetKind(), KEXProp::kChoice);
    EXPECT_EQ(avg.Highest() - avg.Lowest() + 1, 2);
    EXPECT_STREQ(avg.ChoiceNames()[1], "Mode - Most frequent pixel value");
    // The range counts both ends, 6 - 0 + 1 = 7, and a value is also its index into the table of
    // names.
    EXPECT_EQ(pix.Highest() - pix.Lowest() + 1, 7);
    EXPECT_STREQ(pix.ChoiceNames()[6], "YUV Video");
    EXPECT_STREQ(pix.ChoiceNames()[7], "YUVK Video"); // in the table, beyond the offered range
}

// One line per property: path, kind, value and description, depth first in index order.
void Dump(const KEXProp& p, std::ostream& out)
{
    // Indexed by the number of the kind, so this table relies on leaf being 1, choice 3 and node
    // 4. Renumbering the kinds means changing it too.
    static const char* const kinds[] = { "?", "leaf", "?", "choice", "node" };
    out << (p.GetPath().empty() ? "/" : p.GetPath()) << " | " << kinds[p.GetKind()];
    if (p.IsNode()) {
        out << " default=" << p.DefaultSubNodeIndex();
    } else if (p.GetKind() == KEXProp::kChoice) {
        // The Raw getters read memory without asking the bank, so the dump shows the built-in
        // values whatever a file holds.
        out << " " << p.RawInt() << " in " << p.Lowest() << ".." << p.Highest() << " {";
        for (int32_t v = p.Lowest(); v <= p.Highest(); ++v)
            out << (v > p.Lowest() ? ", " : "") << '"' << p.ChoiceNames()[v] << '"';
        out << "}";
    } else if (p.GetValueType() == KEXProp::kInteger) {
        out << " int " << p.RawInt();
    } else if (p.GetValueType() == KEXProp::kReal) {
        out << " real " << kexprop::FormatG(p.RawDouble());
    } else {
        out << " text \"" << p.RawText() << '"';
    }
    out << " | \"" << p.Description() << "\"";
    // Both numbers appear as soon as one of them is not 0; a property with neither keeps the
    // shorter line.
    if (p.Tag() != 0 || p.Icon() != 0)
        out << " tag=" << p.Tag() << " icon=" << p.Icon();
    out << "\n";
    for (int32_t i = 0; i < p.SubNodeCount(); ++i)
        Dump(const_cast<KEXProp&>(p).GetSubNode(i), out);
}

TEST_F(Schema, WholeTreeMatchesTheGoldenDump)
{
    std::ostringstream dump;
    Dump(*root_, dump);
    EXPECT_TRUE(kextest::MatchesGolden(kextest::DataDir() / "schema.golden.txt", dump.str()));
}

TEST_F(Schema, EveryPathIsFoundAgainAndIsUniqueIgnoringCase)
{
    // The vector is both the result and the work list: every property visited appends its
    // sub-nodes until none are left. Access goes by index because push_back may move the elements,
    // which would break iterators or references held across it.
    std::vector<KEXProp*> all { root_.get() };
    for (size_t i = 0; i < all.size(); ++i)
        for (int32_t s = 0; s < all[i]->SubNodeCount(); ++s)
            all.push_back(&all[i]->GetSubNode(s));
    // 3 for the root, "usr" and "sys"; 89 below "/sys" down to "SupportedCaps"; 23 inside it.
    EXPECT_EQ(all.size(), 116u);
    for (KEXProp* p : all) {
        // Each pair of siblings is compared once. Lookup ignores case, so two such names in one
        // node would leave one of them out of reach.
        for (int32_t a = 0; a < p->SubNodeCount(); ++a)
            for (int32_t b = a + 1; b < p->SubNodeCount(); ++b)
                EXPECT_FALSE(kexprop::EqualNoCase(p->GetSubNode(a).Name(), p->GetSubNode(b).Name()))
                    << p->GetPath();
        std::string path = p->GetPath();
        // Comparing addresses shows that the path leads back to this very property. The root's
        // path is empty and is looked up as "/".
        EXPECT_EQ(&bank_->Find(path.empty() ? "/" : path), p) << path;
        EXPECT_EQ(p->Bank(), bank_.get());
    }
}

} // namespace
