// "PROFILECHECKER" on "KEXSYS" through the recording host: four strings in script order, one
// integer result.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <filesystem>

#include "foundation/kexfile.h"
#include "host/fakehost.h"
#include "host/kexhostapi.h"
#include "host/kexsystem.h"
#include "support/testenv.h"

extern "C" {
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQstart32(KexObject owner);
}

namespace {

namespace fs = std::filesystem;

TEST(ProfileCheckerMethod, ChecksThroughTheSystemObject)
{
    kextest::FakeHost host;
    ASSERT_EQ(__ZQinit32(host.Table()), 3);
    host.properties[42]["_H"] = 0x99;
    ASSERT_EQ(__ZQstart32(42), 0);
    KexObject sys = host.globals["KEXSYS"];

    fs::path dir = kextest::FreshDir("method");
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsSaveProfileToFile(srgb, (dir / "srgb.icc").c_str());
    cmsCloseProfile(srgb);
    kextest::WriteFile(dir / "meas.it8",
        "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 2\nBEGIN_DATA\nA 255 255 255\nB 0 0 0\nEND_DATA\n");
    kextest::WriteFile(dir / "ref.it8",
        "R\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID LAB_L LAB_A LAB_B\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 2\nBEGIN_DATA\nA 100 0 0\nB 0 0 0\nEND_DATA\n");
    std::string report = (dir / "report.it8").string();
    host.Call(sys, "PROFILECHECKER",
        { (dir / "srgb.icc").string(), (dir / "meas.it8").string(), (dir / "ref.it8").string(), report });
    ASSERT_FALSE(host.pushed.empty());
    EXPECT_EQ(std::get<int32_t>(host.pushed.at(0)), 1);
    EXPECT_TRUE(fs::exists(report));
    EXPECT_TRUE(host.strings.empty()) << "every string handle was given back";

    // No sheets and no embedded target: 0 and no report.
    host.ResetCall();
    fs::remove(report);
    host.Call(sys, "PROFILECHECKER", { (dir / "srgb.icc").string(), std::string(), std::string(), report });
    EXPECT_EQ(std::get<int32_t>(host.pushed.at(0)), 0);
    EXPECT_FALSE(fs::exists(report));

    // An argument longer than its 4095-character buffer is refused, not cut: cut, the report
    // name below became another file's name ("<dir>/././.../report.it8"), which was written.
    host.ResetCall();
    std::string longName = dir.string() + "/";
    while (longName.size() + std::string("report.it8").size() < 4095)
        longName += "./";
    longName.resize(4095 - std::string("report.it8").size(), '/');
    longName += "report.it8";
    ASSERT_EQ(longName.size(), 4095u);
    host.Call(sys, "PROFILECHECKER",
        { (dir / "srgb.icc").string(), (dir / "meas.it8").string(), (dir / "ref.it8").string(),
            longName + ".other" });
    EXPECT_EQ(std::get<int32_t>(host.pushed.at(0)), 0);
    EXPECT_FALSE(fs::exists(report));
    // At 4095 characters it is used as it is.
    host.ResetCall();
    host.Call(sys, "PROFILECHECKER",
        { (dir / "srgb.icc").string(), (dir / "meas.it8").string(), (dir / "ref.it8").string(), longName });
    EXPECT_EQ(std::get<int32_t>(host.pushed.at(0)), 1);
    EXPECT_TRUE(fs::exists(report));

    SetSystemInstance(nullptr);
    DeleteTempFiles();
    kexhost::AttachHost(nullptr);
}

} // namespace
