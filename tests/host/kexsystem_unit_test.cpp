// The system instance and the "KEXSYS" object against the recording host: construction and
// its clean-up on failure, the declared methods, their pops and results, and "DESTROY".
#include <gtest/gtest.h>

#include <filesystem>

#include "config/kexprop.h"
#include "fakehost.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "host/kexhostapi.h"
#include "host/kexsystem.h"
#include "platform/ini/kexini.h"
#include "support/testenv.h"

extern "C" {
// These are declared by hand with C linkage, which carries no parameter types into the symbol. A
// signature that drifts from the definition would still link and then go wrong at the call.
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQstart32(KexObject owner);
}

namespace fs = std::filesystem;

namespace {

using kextest::FakeHost;

// Names of the files in the temporary directory.
std::vector<std::string> TempFiles()
{
    // TMPDIR must be set, since the result of getenv goes straight into a path. The names come in
    // directory order, unsorted, and take in whatever else lies in that directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(std::getenv("TMPDIR")))
        names.push_back(e.path().filename().string());
    return names;
}

TEST(KEXSystemInstance, ConstructionWritesTwoFreshMeasurementFiles)
{
    // The INI path is passed in, so the test can read the same file back after the constructor has
    // run.
    std::string ini = (kextest::FreshDir("sys") / "KEX32.INI").string();
    KEXSystem system(0x1000, 0x77, ini);
    EXPECT_EQ(system.OwnerWindow(), 0x77u);
    EXPECT_EQ(system.Scanner(), nullptr);
    // The paths are read from the INI file itself, not from the bank, with an empty default. Were
    // neither key written, both strings would be empty and the inequality below would fail.
    std::string input = kexplat::GetPrivateProfileString("/sys/cms/Profilers/Input", "Measurement", "", ini);
    std::string monitor
        = kexplat::GetPrivateProfileString("/sys/cms/Profilers/Monitor", "Measurement", "", ini);
    EXPECT_NE(input, monitor);
    for (const std::string& f : { input, monitor }) {
        EXPECT_TRUE(fs::is_regular_file(f)) << f;
        EXPECT_EQ(fs::file_size(f), 0u);
        EXPECT_EQ(fs::path(f).filename().string().substr(0, 3), "KEX");
    }
    // The bank joins section and key with a slash: key Measurement in section
    // /sys/cms/Profilers/Input becomes /sys/cms/Profilers/Input/Measurement.
    EXPECT_EQ(system.Bank().GetString("/sys/cms/Profilers/Input/Measurement"), input);
    EXPECT_EQ(system.Bank().Root(), &system.SchemaRoot());
}

TEST(KEXSystemInstance, AFailedConstructionLeavesNoTemporaryFile)
{
    // The listing is taken before the constructor runs, so a file it creates and leaves behind
    // shows up as a difference at the end.
    std::vector<std::string> before = TempFiles();
    fs::path blocked = kextest::FreshDir("blocked") / "KEX32.INI";
    fs::create_directories(blocked); // cannot be written as a file
    try {
        KEXSystem system(0, 0, blocked.string());
        FAIL() << "construction succeeded";
    } catch (const KEXError& e) {
        // The message is compared in full, spelling included. It names the Input section, so the
        // write for that section is the one that fails first.
        EXPECT_EQ(
            e.Message(), "INI writting failed on Key='Measurement', Section='/sys/cms/Profilers/Input'");
    }
    EXPECT_EQ(TempFiles(), before);
}

// Brings up the module as a host would: the table is handed over, the owner object gets its window
// property, and the start call publishes KEXSYS as a global. The tests then reach the system
// through host calls on that object.
class SystemObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(__ZQinit32(host.Table()), 3);
        // The property has to be there before the start call, which takes the owner window from
        // object 42. The value 0x99 comes back as OwnerWindow in the declaration test.
        host.properties[42]["_H"] = 0x99;
        EXPECT_EQ(__ZQstart32(42), 0);
        ASSERT_TRUE(host.script_errors.empty()) << host.script_errors[0];
        ASSERT_EQ(host.globals.count("KEXSYS"), 1u);
        sys = host.globals["KEXSYS"];
    }
    void TearDown() override
    {
        // The instance is global and would outlive the test, so it is dropped first. The host is
        // detached last but still inside TearDown, because the fixture's host member is destroyed
        // soon after.
        SetSystemInstance(nullptr);
        DeleteTempFiles();
        kexhost::AttachHost(nullptr);
    }
    // A missing result or one that is not a string throws here, which fails the test instead of
    // comparing a wrong value.
    std::string Text(size_t i = 0) { return std::get<std::string>(host.pushed.at(i)); }
    FakeHost host;
    KexObject sys = 0;
};

TEST_F(SystemObject, MethodsAreDeclaredInOrderWithTheirTypes)
{
    std::vector<std::string> names;
    // Filtering by object keeps the declaration order, which the list below fixes along with the
    // names.
    for (const FakeHost::Method& m : host.methods) {
        if (m.object != sys)
            continue;
        names.push_back(m.name);
        EXPECT_EQ(m.flags, 1) << m.name;
    }
    EXPECT_EQ(names,
        (std::vector<std::string> { "CREATE", "DESTROY", "INITTWAIN", "CAPTURE", "CANSCAN", "CONFIGUREDLG",
            "SCANNERPROFILER", "MONITORPROFILER", "PROFILECHECKER", "GETPROP", "SETPROP", "SETPROPINT",
            "LASTERROR", "LISTPROPS" }));
    // In the calls of these tests, type 3 goes with a string, 1 with an integer and result 0 with
    // no value: SETPROPINT has { 3, 1 } and is called with a path and an int32_t. Rows are looked
    // up by name, so their order here is free.
    struct Case {
        const char* name;
        int32_t result;
        std::vector<int32_t> types;
    } cases[] = {
        { "CREATE", 0, {} },
        { "DESTROY", 0, {} },
        { "INITTWAIN", 1, { 1 } },
        { "CAPTURE", 1, { 3 } },
        { "CANSCAN", 1, {} },
        { "GETPROP", 3, { 3 } },
        { "SETPROP", 0, { 3, 3 } },
        { "SETPROPINT", 0, { 3, 1 } },
        { "PROFILECHECKER", 1, { 3, 3, 3, 3 } },
        { "CONFIGUREDLG", 1, { 1, 1 } },
        { "SCANNERPROFILER", 1, { 1 } },
        { "MONITORPROFILER", 1, { 1 } },
        { "LASTERROR", 3, {} },
        { "LISTPROPS", 3, { 3 } },
    };
    for (const Case& c : cases) {
        const FakeHost::Method* m = host.FindMethod(sys, c.name);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->result, c.result) << c.name;
        EXPECT_EQ(m->types, c.types) << c.name;
    }
    ASSERT_NE(SystemInstance(), nullptr);
    EXPECT_EQ(SystemInstance()->OwnerWindow(), 0x99u);
}

TEST_F(SystemObject, PathMethodsPopTheirArgumentsAndReturnOneResult)
{
    // Each string is popped, read and released before the next is popped, which gives the same
    // three log entries twice. The name is written as cmyk and read back as CMYK, so the lookup
    // ignores case.
    host.Call(sys, "SETPROP", { std::string("/sys/cms/definput/cmyk"), std::string("press.icc") });
    EXPECT_TRUE(host.returned_void);
    EXPECT_EQ(host.log,
        (std::vector<std::string> { "PopString", "StringPointer", "ReleaseString", "PopString",
            "StringPointer", "ReleaseString", "ReturnVoid" }));
    host.Call(sys, "GETPROP", { std::string("/sys/cms/definput/CMYK") });
    EXPECT_EQ(Text(), "press.icc");
    host.Call(sys, "SETPROPINT", { std::string("/sys/desktop/ImageCount"), int32_t { 3 } });
    // Arguments come off in reverse: the integer was passed last and is popped first.
    EXPECT_EQ(host.log.front(), "PopInteger");
    host.Call(sys, "GETPROP", { std::string("/sys/desktop/ImageCount") });
    EXPECT_EQ(Text(), "3");
    EXPECT_TRUE(host.script_errors.empty());
    EXPECT_EQ(host.misuse, 0);
    EXPECT_TRUE(host.strings.empty()) << "every string handle was given back";

    // The path is popped before the lookup fails, so an error leaves nothing behind on the host's
    // argument stack.
    host.Call(sys, "GETPROP", { std::string("/sys/missing") });
    ASSERT_EQ(host.script_errors.size(), 1u);
    EXPECT_NE(host.script_errors[0].find("Property '/sys/missing' not found"), std::string::npos);
    EXPECT_EQ(host.ArgumentsLeft(), 0u);
}

TEST_F(SystemObject, DestroyReleasesTheInstanceAndItsTemporaryFiles)
{
    // The path has to be fetched while the instance still exists; after DESTROY there is no bank
    // to ask.
    host.Call(sys, "GETPROP", { std::string("/sys/cms/Profilers/Monitor/Measurement") });
    std::string file = Text();
    ASSERT_TRUE(fs::exists(file));
    host.Call(sys, "DESTROY", {});
    EXPECT_TRUE(host.returned_void);
    EXPECT_EQ(SystemInstance(), nullptr);
    EXPECT_FALSE(fs::exists(file));
    // The prefix check covers the Input measurement file too, whose path was not fetched above.
    for (const std::string& name : TempFiles())
        EXPECT_NE(name.substr(0, 3), "KEX") << name;
    host.Call(sys, "SETPROPINT", { std::string("/sys/desktop/ImageCount"), int32_t { 1 } });
    ASSERT_EQ(host.script_errors.size(), 1u);
    EXPECT_NE(host.script_errors[0].find("destroyed"), std::string::npos);
    EXPECT_EQ(host.ArgumentsLeft(), 0u) << "arguments are taken even after DESTROY";
    EXPECT_TRUE(host.destroyed.empty()) << "DESTROY keeps the host object";
    // A second DESTROY follows the rule of every other method.
    host.Call(sys, "DESTROY", {});
    // Errors add up over calls, so the second refusal is entry 1.
    ASSERT_EQ(host.script_errors.size(), 2u);
    EXPECT_NE(host.script_errors[1].find("the system object has been destroyed"), std::string::npos)
        << host.script_errors[1];
}

} // namespace
