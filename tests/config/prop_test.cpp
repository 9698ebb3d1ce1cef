// The property tree and the bank's path operations, against a bank whose store is a map so
// that the tree's own rules are seen apart from the INI file.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"

namespace {

// Records every write; a read gives back what was written last (or leaves memory alone).
class MapBank : public KEXPropBank {
public:
    // By the time this is called the setter has already given the property its new type, so a node
    // that now has one was sent a value and is refused. Raising comes before the record, which
    // keeps refused writes out of the list.
    void Set(KEXProp& p) override
    {
        if (p.IsNode() && p.GetValueType() != KEXProp::kNone)
            KEX_RAISE(-1, "KEXINIPropBank.Set: Mismatched node type '%s'", p.Name().c_str());
        writes.push_back(p.GetPath());
    }
    void Get(KEXProp& p) override { reads.push_back(p.GetPath()); }
    std::vector<std::string> writes, reads;
};

std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Code(), -1);
        return e.Message();
    }
    return "<no error>";
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = BuildSystemSchema();
        bank_.Attach(*root_);
    }
    std::unique_ptr<KEXProp> root_;
    MapBank bank_;
};

TEST_F(Tree, PathsResolveWithDotsCaseAndTheCurrentDirectory)
{
    // Each row sets the current directory and then looks up a path. Doubled and trailing slashes
    // are ignored, names match in any case, and the result has the schema's spelling. The root's
    // own path is the empty string, so "/" and "" both give "".
    struct Case {
        const char* cwd;
        const char* path;
        const char* resolves_to;
    } cases[] = {
        { "/", "/sys/dev/scanner/./ColorMethod", "/sys/dev/scanner/default/ColorMethod" },
        { "/", "/sys/dev/monitor/./yCorrection", "/sys/dev/monitor/default/ycorrection" },
        { "/", "/SYS//Cms/FLAGS/", "/sys/cms/flags" }, { "/", "/", "" }, { "/", "", "" },
        { "/", ".", "/usr" }, // the root's default sub-node is its first
        { "/sys/thumbnails/", "iconsize/x", "/sys/thumbnails/iconsize/x" },
        { "/sys/thumbnails", "iconsize/x", "/sys/thumbnails/iconsize/x" },
        { "/sys/thumbnails/", "/sys/thumbnails/iconsize/x", "/sys/thumbnails/iconsize/x" },
        { "/sys/dev/monitor/./", "Gamma/red", "/sys/dev/monitor/default/Gamma/red" },
        { "/sys/dev/monitor/./", "./../x", "<error>" }, // ".." is a name like any other
    };
    for (const Case& c : cases) {
        bank_.ChangeDirectory(c.cwd);
        std::string got;
        try {
            got = bank_.Find(c.path).GetPath();
        } catch (const KEXError&) {
            got = "<error>";
        }
        EXPECT_EQ(got, c.resolves_to) << c.cwd << " + " << c.path;
    }
}

TEST_F(Tree, LookupFailuresNameWhatStoppedThem)
{
    // A leaf in mid-path is reported by its own name, as soon as the walk would go below it. A
    // missing name is reported with the whole path as the caller spelled it, even when, as in
    // "/sys/Cms/Nope/deeper", an earlier part is what failed.
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        { "/sys/cms/flags/.", "Property 'flags' is not a node" },
        { "/sys/cms/flags/x", "Property 'flags' is not a node" },
        { "/sys/cms/nothing", "Property '/sys/cms/nothing' not found" },
        { "/usr/anything", "Property '/usr/anything' not found" },
        { "/usr/.", "Property '/usr/.' not found" }, // a node without sub-nodes has no default
        { "/sys/Cms/Nope/deeper", "Property '/sys/Cms/Nope/deeper' not found" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { bank_.Find(c.path); }), c.message) << c.path;
        EXPECT_FALSE(bank_.Exists(c.path));
    }
    // With a current directory set, the message still quotes the relative path as given, not the
    // completed one.
    bank_.ChangeDirectory("/sys");
    EXPECT_EQ(ErrorOf([&] { bank_.Find("cms/nothing"); }), "Property 'cms/nothing' not found");

    KEXProp& flags = bank_.Find("/sys/cms/flags");
    EXPECT_EQ(ErrorOf([&] { flags.GetDefaultSubNode(); }), "GetSubNode: This is a leaf, not a node!");
    EXPECT_EQ(
        ErrorOf([&] { flags.SetDefaultSubNode("x"); }), "SetDefaultSubNode: This is a leaf, not a node!");
    KEXProp& iconsize = bank_.Find("/sys/thumbnails/iconsize");
    EXPECT_EQ(
        ErrorOf([&] { iconsize.GetSubNode(2); }), "GetSubNode: node 2 is out of range (node has 2 nodes)");
    EXPECT_EQ(
        ErrorOf([&] { iconsize.GetSubNode(-1); }), "GetSubNode: node -1 is out of range (node has 2 nodes)");

    MapBank empty;
    EXPECT_EQ(ErrorOf([&] { empty.Find("/sys"); }), "No tree attached on prop '/sys'");
    bank_.ChangeDirectory("/");
}

TEST(PropBank, RelativePathsAreCompletedWithTheCurrentDirectory)
{
    MapBank bank;
    EXPECT_EQ(bank.CurrentDirectory(), "/");
    EXPECT_EQ(bank.MakeAbsolute("a/b"), "/a/b");
    EXPECT_EQ(bank.MakeAbsolute("/x"), "/x");
    bank.ChangeDirectory("sys/cms");
    EXPECT_EQ(bank.CurrentDirectory(), "/sys/cms");
    EXPECT_EQ(bank.MakeAbsolute("flags"), "/sys/cms/flags");
    // The trailing slash is not doubled when a name is joined on. The dot is kept as written, so
    // the sub-node it stands for is chosen when the path is looked up and not when the directory
    // is set.
    bank.ChangeDirectory("/sys/dev/monitor/./");
    EXPECT_EQ(bank.MakeAbsolute("Gamma"), "/sys/dev/monitor/./Gamma");
}

TEST(Prop, ConversionsBetweenValueTypes)
{
    // None of these properties has a bank, so the conversions work on memory alone. Reals round to
    // the nearest integer with halves going up (2.5 gives 3, -2.5 gives -2) and are held at the
    // int32 limits. Text is read up to the first character that does not fit: "  -3.75e1x" is -3
    // as an integer, because the point ends it, and -37.5 as a real.
    struct Case {
        std::function<std::unique_ptr<KEXProp>()> make;
        int32_t as_int;
        double as_double;
        const char* as_string;
    } cases[] = {
        { [] { return std::make_unique<KEXProp>(0, "i", "", int32_t { -7 }); }, -7, -7.0, "-7" },
        { [] { return std::make_unique<KEXProp>(0, "r", "", 2.5); }, 3, 2.5, "2.500000" },
        { [] { return std::make_unique<KEXProp>(0, "r", "", -2.5); }, -2, -2.5, "-2.500000" },
        { [] { return std::make_unique<KEXProp>(0, "r", "", 1e12); }, INT32_MAX, 1e12,
            "1000000000000.000000" },
        { [] { return std::make_unique<KEXProp>(0, "t", "", "12abc"); }, 12, 12.0, "12abc" },
        { [] { return std::make_unique<KEXProp>(0, "t", "", "  -3.75e1x"); }, -3, -37.5, "  -3.75e1x" },
        { [] { return std::make_unique<KEXProp>(0, "t", "", "abc"); }, 0, 0.0, "abc" },
        { [] { return std::make_unique<KEXProp>(0, "t", "", "99999999999"); }, INT32_MAX, 99999999999.0,
            "99999999999" },
        { [] { return std::make_unique<KEXProp>("n", "node"); }, 0, 0.0, "" },
        { [] {
             // The property refers to this table and does not copy it, so the table has to outlive
             // the lambda that builds the property.
             static const char* const names[] = { "a", "b", "c" };
             return std::make_unique<KEXProp>(0, "c", "", 0, 2, 2, names);
         },
            2, 2.0, "2" },
    };
    for (auto& c : cases) {
        auto p = c.make();
        EXPECT_EQ(p->GetInt(), c.as_int) << p->Name();
        EXPECT_DOUBLE_EQ(p->GetDouble(), c.as_double) << p->Name();
        EXPECT_EQ(p->GetString(), c.as_string) << p->Name();
    }
}

TEST_F(Tree, SettersChangeTheTypeAndWriteThrough)
{
    KEXProp& rgb = bank_.Find("/sys/cms/definput/rgb");
    EXPECT_EQ(rgb.SetInt(42), 42);
    EXPECT_EQ(rgb.GetValueType(), KEXProp::kInteger);
    EXPECT_EQ(rgb.GetString(), "42");
    EXPECT_EQ(rgb.SetDouble(0.5), 0.5);
    EXPECT_EQ(rgb.GetString(), "0.500000");
    rgb.SetString(std::string(5000, 'x'));
    EXPECT_EQ(rgb.GetString().size(), KEXProp::kTextMax);
    EXPECT_EQ(bank_.writes, (std::vector<std::string>(3, "/sys/cms/definput/rgb")));
    EXPECT_FALSE(bank_.reads.empty());

    // A node refuses a value and stays a node without one.
    KEXProp& scanner = bank_.Find("/sys/dev/scanner");
    // The type changes before the bank is asked, so after the refusal the setter has to put kNone
    // back.
    EXPECT_EQ(ErrorOf([&] { scanner.SetInt(1); }), "KEXINIPropBank.Set: Mismatched node type 'scanner'");
    EXPECT_EQ(scanner.GetValueType(), KEXProp::kNone);
    EXPECT_EQ(scanner.GetString(), "");
}

TEST(Prop, CapacityGrowsByTheDocumentedSequence)
{
    KEXProp node("n", "node");
    EXPECT_EQ(node.Capacity(), 1);
    std::vector<int32_t> seen;
    for (int i = 0; i < 9; ++i) {
        // Adding at index SubNodeCount() appends. The capacity doubles when a sub-node no longer
        // fits: the second raises it to 2, the third to 4, the fifth to 8, the ninth to 16.
        // AddSubNode accepts equal names, since all nine are called "x".
        node.AddSubNode(node.SubNodeCount(), std::make_unique<KEXProp>(0, "x", "", i));
        seen.push_back(node.Capacity());
    }
    EXPECT_EQ(seen, (std::vector<int32_t> { 1, 2, 4, 4, 8, 8, 8, 8, 16 }));

    KEXProp::SubNodes five;
    for (int i = 0; i < 5; ++i)
        five.push_back(std::make_unique<KEXProp>(0, "x", "", i));
    // Five sub-nodes given at construction get one spare place, 6 in all, just as the empty node
    // above starts with 1. Construction also sets the parent of each.
    KEXProp built("n", "node", std::move(five));
    EXPECT_EQ(built.Capacity(), 6);
    EXPECT_EQ(built.SubNodeCount(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(built.GetSubNode(i).Parent(), &built);
}

TEST_F(Tree, DefaultSubNodeIsChosenByNameIgnoringCase)
{
    KEXProp& monitors = bank_.Find("/sys/dev/monitor");
    bank_.CloneBranch("/sys/dev/monitor/Second", "Second monitor", "/sys/dev/monitor/default");
    monitors.SetDefaultSubNode("SECOND");
    EXPECT_EQ(bank_.Find("/sys/dev/monitor/./Gamma/red").GetPath(), "/sys/dev/monitor/Second/Gamma/red");
    monitors.SetDefaultSubNode("no such"); // nothing happens
    EXPECT_EQ(monitors.DefaultSubNodeIndex(), 1);
    EXPECT_TRUE(bank_.writes.empty()); // choosing a default is not a write
}

TEST_F(Tree, CloneBranchCopiesDeeplyAndRefusesBadDestinations)
{
    KEXProp& origin = bank_.Find("/sys/dev/scanner/default");
    // Changed before cloning, so the copy must carry the current value and not the schema's
    // built-in one.
    bank_.Find("/sys/dev/scanner/default/Profile").SetString("mine.icc");
    KEXProp& copy = bank_.CloneBranch("/sys/dev/scanner/Epsilon 9", "A scanner", "/sys/dev/scanner/./");
    EXPECT_EQ(copy.GetPath(), "/sys/dev/scanner/Epsilon 9");
    EXPECT_EQ(copy.Description(), "A scanner");
    EXPECT_EQ(copy.Bank(), &bank_);
    EXPECT_EQ(bank_.GetString("/sys/dev/scanner/epsilon 9/Profile"), "mine.icc");
    KEXProp& pixel = bank_.Find("/sys/dev/scanner/Epsilon 9/DefaultPixelType");
    EXPECT_EQ(pixel.GetKind(), KEXProp::kChoice);
    EXPECT_EQ(pixel.ChoiceNames(), origin.FindSubNode("DefaultPixelType")->ChoiceNames());
    EXPECT_EQ(pixel.Highest(), 6);
    EXPECT_EQ(
        bank_.Find("/sys/dev/scanner/Epsilon 9/SupportedCaps/TransferModes/disk/Depth16").Parent()->Name(),
        "disk");
    // The copy is independent of its origin.
    bank_.SetString("/sys/dev/scanner/Epsilon 9/Profile", "other.icc");
    EXPECT_EQ(bank_.GetString("/sys/dev/scanner/default/Profile"), "mine.icc");

    bank_.ChangeDirectory("/sys/dev/scanner");
    bank_.CloneBranch("Relative", "r", "default");
    EXPECT_TRUE(bank_.Exists("/sys/dev/scanner/Relative/Profile"));

    // Counted after the good clones, so the comparison below shows that a refused clone adds
    // nothing, not even a partial branch.
    int32_t count = bank_.Find("/sys/dev/scanner").SubNodeCount();
    // The check for an existing name ignores case, since "EPSILON 9" clashes with "Epsilon 9". The
    // second row depends on the current directory set above. The base of the destination must
    // exist and be a node: a missing base gives the plain lookup error, a leaf its own message.
    struct Case {
        const char* dest;
        const char* origin;
        const char* message;
    } cases[] = {
        { "/sys/dev/scanner/EPSILON 9", "/sys/dev/scanner/default",
            "CloneBranch: Destination '/sys/dev/scanner/EPSILON 9' already exists" },
        { "default", "default", "CloneBranch: Destination 'default' already exists" },
        { "/sys/cms/flags/x", "/sys/dev/scanner/default",
            "CloneBranch: Destination base '/sys/cms/flags' is not a node" },
        { "/sys/nowhere/x", "/sys/dev/scanner/default", "Property '/sys/nowhere' not found" },
        { "/sys/dev/scanner/new", "/sys/dev/scanner/missing",
            "Property '/sys/dev/scanner/missing' not found" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { bank_.CloneBranch(c.dest, "d", c.origin); }), c.message) << c.dest;
    EXPECT_EQ(bank_.Find("/sys/dev/scanner").SubNodeCount(), count);
    bank_.ChangeDirectory("/");
}

TEST_F(Tree, AttachWithAPathAppendsABranchBoundToTheBank)
{
    KEXProp::SubNodes subs;
    subs.push_back(std::make_unique<KEXProp>(0, "leaf", "", int32_t { 1 }));
    // "usr" had no sub-nodes, so the new branch becomes its first and thereby its default, which
    // is why "/usr/." now resolves. The bank is set on the whole branch, down to the leaf.
    bank_.Attach("/usr", std::make_unique<KEXProp>("extra", "Extra", std::move(subs)));
    EXPECT_EQ(bank_.Find("/usr/extra/leaf").Bank(), &bank_);
    EXPECT_EQ(bank_.Find("/usr/.").Name(), "extra");
    EXPECT_EQ(ErrorOf([&] { bank_.CloneBranch("/usr/extra/leaf/new", "d", "/sys/desktop"); }),
        "CloneBranch: Destination base '/usr/extra/leaf' is not a node");
}

TEST(PropBank, AttachWithoutRootOwnsTheTreeAndUnbindsOnDestruction)
{
    auto tree = BuildSystemSchema();
    KEXProp* raw = tree.get();
    {
        MapBank bank;
        // Without a root there is nothing to resolve the path against, so it is ignored and the
        // tree becomes the root, owned by the bank.
        bank.Attach("/ignored", std::move(tree));
        EXPECT_EQ(bank.Root(), raw);
        EXPECT_EQ(bank.GetInt("/sys/desktop/ImageCount"), -1);
    }
    auto kept = BuildSystemSchema();
    {
        MapBank bank;
        bank.Attach(*kept);
        EXPECT_EQ(kept->GetSubNode(1).Bank(), &bank);
    }
    // The bank is gone; the tree it leaves behind is unbound and still usable in memory.
    EXPECT_EQ(kept->GetSubNode(1).Bank(), nullptr);
    EXPECT_EQ(kept->GetSubNode(1).GetSubNode(1).GetSubNode(0).GetInt(), 1);

    // The other order: a root deleted first leaves its bank without a tree.
    MapBank bank;
    bank.Attach(*kept);
    kept.reset();
    // Deleting the root clears the bank's pointer to it; Exists then answers false, although Find
    // on a bank without a tree raises.
    EXPECT_EQ(bank.Root(), nullptr);
    EXPECT_FALSE(bank.Exists("/sys"));
}

TEST(Prop, NamesAndDescriptionsAreCutAt255Characters)
{
    KEXProp p(0, std::string(300, 'n'), std::string(300, 'd'), int32_t { 0 });
    EXPECT_EQ(p.Name().size(), 255u);
    EXPECT_EQ(p.Description().size(), 255u);
    KEXProp t(0, "t", "", std::string(5000, 'v'));
    EXPECT_EQ(t.RawText().size(), KEXProp::kTextMax);
}

} // namespace

#include "config/kexprop_pvt.h"

namespace {

TEST(PropText, NumbersAreReadAndWrittenAsTheClassicFunctionsDo)
{
    // Leading blanks and a sign are accepted, and reading stops at the first character that is not
    // a digit. A number beyond the int32 range gives the nearer limit. The long row of nines is
    // too big for a signed 64-bit integer as well, so a wider accumulator alone would not be
    // enough.
    struct IntCase {
        const char* text;
        int32_t value;
    } ints[] = {
        { "42", 42 },
        { "  -7x", -7 },
        { "+3", 3 },
        { "", 0 },
        { "x1", 0 },
        { "2147483648", INT32_MAX },
        { "-2147483649", INT32_MIN },
        { "99999999999999999999", INT32_MAX },
        { "1.9", 1 },
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(kexprop::ParseInt(c.text), c.value) << c.text;
    // The comparison is exact, so "0.123457" must give the same double as the literal in the
    // source. Overflow gives HUGE_VAL, and 1e-400, too small for a double, gives 0.
    struct RealCase {
        const char* text;
        double value;
    } reals[] = {
        { "2.5", 2.5 },
        { " -1e3q", -1000.0 },
        { "abc", 0.0 },
        { "1e400", HUGE_VAL },
        { "1e-400", 0.0 },
        { "0.123457", 0.123457 },
        { ".5", 0.5 },
    };
    for (const RealCase& c : reals)
        EXPECT_EQ(kexprop::ParseReal(c.text), c.value) << c.text;
    // FormatG keeps six significant digits and drops trailing zeros, so the seven-digit 1234567
    // turns to an exponent; reals reach the INI file in this form. FormatF shows six decimals, the
    // form GetString returns.
    EXPECT_EQ(kexprop::FormatG(0.1234567), "0.123457");
    EXPECT_EQ(kexprop::FormatG(1234567.0), "1.23457e+06");
    EXPECT_EQ(kexprop::FormatG(2.4), "2.4");
    EXPECT_EQ(kexprop::FormatF(-2.5), "-2.500000");
    EXPECT_EQ(kexprop::FormatInt(INT32_MIN), "-2147483648");
}

} // namespace
