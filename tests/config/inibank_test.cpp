// The INI property bank: how properties map to sections and keys, what is written, and that
// every read sees the file as it is now.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "platform/ini/kexini.h"
#include "support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a bank over a KEX32.INI path in a fresh directory and a schema tree of its own.
// TearDown destroys the bank while the tree still exists; a test may also destroy it earlier.
class IniBank : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = (kextest::FreshDir("bank") / "KEX32.INI").string();
        bank_ = std::make_unique<KEXINIPropBank>(path_);
        root_ = BuildSystemSchema();
        bank_->Attach(*root_);
    }
    void TearDown() override { bank_.reset(); }
    std::string File() { return fs::exists(path_) ? kextest::ReadFile(path_) : std::string(); }
    // Looks the key up in the file itself, past the bank and its tree. The "<absent>" fallback
    // keeps a missing key apart from one stored with an empty value.
    std::string Key(const char* section, const char* key)
    {
        return kexplat::GetPrivateProfileString(section, key, "<absent>", path_);
    }
    std::string ErrorOf(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const KEXError& e) {
            return e.Message();
        }
        return "<no error>";
    }
    std::string path_;
    std::unique_ptr<KEXProp> root_;
    std::unique_ptr<KEXINIPropBank> bank_;
};

TEST_F(IniBank, SettersWriteTheResolvedSectionAndTheSchemasKey)
{
    // The dot resolves to the sub-node "default", and reals are stored with six significant
    // digits: 0.1234567 becomes 0.123457 and 2.0 becomes 2. In the last row the write to
    // "/usr/../x" raises, because ".." is looked up as a name, and the absent "sys" key shows that
    // choosing a default sub-node stored nothing.
    struct Case {
        std::function<void()> set;
        const char* section;
        const char* key;
        const char* text;
    } cases[] = {
        { [&] { bank_->SetInt("/sys/dev/monitor/./Calibrated", 1); }, "/sys/dev/monitor/default",
            "Calibrated", "1" },
        { [&] { bank_->SetDouble("/SYS/dev/monitor/./gamma/RED", 0.1234567); },
            "/sys/dev/monitor/default/Gamma", "red", "0.123457" },
        { [&] { bank_->SetDouble("/sys/dev/monitor/./ycorrection", 1e-7); }, "/sys/dev/monitor/default",
            "ycorrection", "1e-07" },
        { [&] { bank_->SetDouble("/sys/dev/monitor/./WhitePnt/x", 2.0); },
            "/sys/dev/monitor/default/WhitePnt", "x", "2" },
        { [&] { bank_->SetString("/sys/dev/printer/default/profile", "My printer.icc"); },
            "/sys/dev/printer/default", "profile", "My printer.icc" },
        { [&] { bank_->SetInt("/sys/desktop/ImageCount", -5); }, "/sys/desktop", "ImageCount", "-5" },
        { [&] {
             bank_->Find("/sys").SetDefaultSubNode("dev");
             bank_->SetInt("/usr/../x", 0);
         },
            "", "sys", "<absent>" },
    };
    for (const Case& c : cases) {
        try {
            c.set();
        } catch (const KEXError&) {
        }
        EXPECT_EQ(Key(c.section, c.key), c.text) << c.section << " / " << c.key;
    }
}

TEST_F(IniBank, ReadsComeFromTheFileWithTheBuiltInValueAsFallback)
{
    EXPECT_EQ(bank_->GetInt("/sys/thumbnails/iconsize/x"), 85);
    EXPECT_EQ(File(), ""); // reading never creates the file
    // Sections and keys here differ in case from the schema ("X", "gamma", "calibrated"), and the
    // blanks around the profile name must be gone when it is read.
    kextest::WriteFile(path_,
        "[/sys/thumbnails/iconsize]\nX=120\n"
        "[/sys/dev/monitor/default/gamma]\nred=1.8\n"
        "[/sys/cms/definput]\nrgb=  Adobe RGB.icc \n"
        "[/sys/dev/monitor/default]\ncalibrated=yes\n");
    EXPECT_EQ(bank_->GetInt("/sys/thumbnails/iconsize/x"), 120);
    EXPECT_DOUBLE_EQ(bank_->GetDouble("/sys/dev/monitor/./Gamma/red"), 1.8);
    EXPECT_EQ(bank_->GetString("/sys/cms/definput/rgb"), "Adobe RGB.icc");
    EXPECT_EQ(bank_->GetInt("/sys/dev/monitor/./Calibrated"), 0); // no digits: 0
    EXPECT_EQ(bank_->GetInt("/sys/thumbnails/iconsize/y"), 110); // absent key: built-in

    // Another process changes the file: the next read sees it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes stdio buffers copied from the parent. Its exit code carries the result of the write.
    if (pid == 0)
        _exit(kexplat::WritePrivateProfileString("/sys/thumbnails/iconsize", "x", "64", path_) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bank_->GetInt("/sys/thumbnails/iconsize/x"), 64);
    // The type of a property is the schema's, whatever the file holds.
    EXPECT_EQ(bank_->Find("/sys/thumbnails/iconsize/x").GetValueType(), KEXProp::kInteger);
}

TEST_F(IniBank, LongTextValuesRoundTripWhole)
{
    // Paths of temporary files and profiles go here; the old 254-character cut corrupted them.
    std::string long_path = "/tmp/" + std::string(400, 'd') + "/profile.icc";
    bank_->SetString("/sys/cms/Profilers/Input/Measurement", long_path);
    // A second bank with its own tree has nothing of the first one's memory, so the text it
    // returns must have come from the file.
    KEXINIPropBank other(path_);
    auto tree = BuildSystemSchema();
    other.Attach(*tree);
    EXPECT_EQ(other.GetString("/sys/cms/Profilers/Input/Measurement"), long_path);
    // Text beyond kTextMax characters is dropped before it is stored, so the three letters of
    // "cut" are lost and exactly the longest text comes back.
    std::string longest(KEXProp::kTextMax, 'x');
    bank_->SetString("/sys/cms/Profilers/Input/Preset", longest + "cut");
    EXPECT_EQ(other.GetString("/sys/cms/Profilers/Input/Preset"), longest);
}

TEST_F(IniBank, ALineBreakIsRefusedAndNothingChanges)
{
    bank_->SetString("/sys/cms/definput/rgb", "before.icc");
    std::string before = File();
    for (const char* bad : { "a\nb", "a\r\nb", "trailing\n" }) {
        EXPECT_EQ(ErrorOf([&] { bank_->SetString("/sys/cms/definput/rgb", bad); }),
            "INI value of Key='rgb', Section='/sys/cms/definput' holds a line break and "
            "cannot be stored");
        // Neither in memory nor in the file, for a key the file has and one it lacks.
        EXPECT_EQ(bank_->Find("/sys/cms/definput/rgb").RawText(), "before.icc");
        EXPECT_EQ(ErrorOf([&] { bank_->SetString("/sys/cms/flags", bad); }).substr(0, 22),
            "INI value of Key='flag");
        // A successful setter changes the type to that of its value, so a refused SetString has to
        // leave the integer type and the value 0 as they were.
        EXPECT_EQ(bank_->Find("/sys/cms/flags").GetValueType(), KEXProp::kInteger);
        EXPECT_EQ(bank_->GetString("/sys/cms/flags"), "0");
    }
    EXPECT_EQ(File(), before);
}

TEST_F(IniBank, NodesStoreTheirDefaultIndexButAreNeverWritten)
{
    KEXProp& scanners = bank_->Find("/sys/dev/scanner");
    EXPECT_EQ(ErrorOf([&] { scanners.SetInt(1); }), "KEXINIPropBank.Set: Mismatched node type 'scanner'");
    EXPECT_EQ(File(), "");

    // The clone is appended after "default", so it gets index 1. The file then names it under the
    // section of the parent, with the node's own name as key.
    bank_->CloneBranch("/sys/dev/scanner/second", "Second", "/sys/dev/scanner/default");
    kextest::WriteFile(path_, "[/sys/dev]\nscanner=1\n");
    EXPECT_EQ(scanners.GetInt(), 0); // a node has no value of its own
    EXPECT_EQ(scanners.DefaultSubNodeIndex(), 1);
    EXPECT_EQ(bank_->Find("/sys/dev/scanner/./Profile").GetPath(), "/sys/dev/scanner/second/Profile");
    // An index that names no sub-node is not taken.
    kextest::WriteFile(path_, "[/sys/dev]\nscanner=7\n");
    // Called for its effect on the index; the text returned is not needed. With two sub-nodes 7 is
    // out of range, so the index 1 stays.
    scanners.GetString();
    EXPECT_EQ(scanners.DefaultSubNodeIndex(), 1);
}

TEST_F(IniBank, AFailedWriteRaisesAndKeepsTheValueInMemory)
{
    // Destroying the first bank unbinds the tree, which is then free to be attached to the blocked
    // one.
    bank_.reset();
    fs::path dir = kextest::FreshDir("blocked");
    // The file's place is taken by a directory: it can be neither read nor replaced.
    fs::create_directories(dir / "KEX32.INI");
    KEXINIPropBank blocked((dir / "KEX32.INI").string());
    blocked.Attach(*root_);
    KEXProp& flags = blocked.Find("/sys/cms/flags");
    EXPECT_EQ(ErrorOf([&] { flags.SetInt(5); }), "INI writting failed on Key='flags', Section='/sys/cms'");
    // The setter stores 5 in the tree before the bank raises and does not take it back. GetInt,
    // which asks the file first, falls back to that 5.
    EXPECT_EQ(flags.RawInt(), 5);
    EXPECT_EQ(flags.GetInt(), 5);
}

TEST_F(IniBank, TwoProcessesSetting200PropertiesEachKeepAll400)
{
    // Each process adds 200 scanner branches of its own and sets one setting in each, all
    // through one file at the same time.
    auto work = [this](const char* who) {
        KEXINIPropBank bank(path_);
        auto tree = BuildSystemSchema();
        bank.Attach(*tree);
        for (int i = 0; i < 200; ++i) {
            std::string branch = std::string("/sys/dev/scanner/") + who + std::to_string(i);
            // Cloning changes this process's tree alone; the SetInt that follows is what reaches
            // the file, in a section such as [/sys/dev/scanner/child17].
            bank.CloneBranch(branch, who, "/sys/dev/scanner/default");
            bank.SetInt(branch + "/CurrentTransferMode", i);
        }
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An exception must not leave this block, or the child would carry on in its copy of the
        // test runner.
        try {
            work("child");
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    work("parent");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An update lost when one process overwrites the other's work leaves a key absent or wrong,
    // and the count falls below 400.
    int found = 0;
    for (const char* who : { "child", "parent" })
        for (int i = 0; i < 200; ++i)
            found += Key(("/sys/dev/scanner/" + std::string(who) + std::to_string(i)).c_str(),
                         "CurrentTransferMode")
                == std::to_string(i);
    EXPECT_EQ(found, 400);
}

TEST_F(IniBank, TopLevelPropertiesUseTheEmptySection)
{
    KEXProp::SubNodes subs;
    subs.push_back(std::make_unique<KEXProp>(0, "leaf", "", int32_t { 3 }));
    // Attached at "/", the property becomes a direct child of the root. Its section is the path of
    // its parent, which is empty for the root, hence the header "[]".
    bank_->Attach("/", std::make_unique<KEXProp>(0, "top", "Top level", int32_t { 1 }));
    bank_->SetInt("/top", 9);
    EXPECT_EQ(File(), "[]\ntop=9\n");
    kextest::WriteFile(path_, "[]\nTOP=11\n");
    EXPECT_EQ(bank_->GetInt("/top"), 11);
}

} // namespace
