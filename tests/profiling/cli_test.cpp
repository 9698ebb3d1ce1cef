// `kex profile scanner` and `kex check` in-process: the engine's reports on the output, a profile
// written, and the checker's summary line.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "engine/synthetic.h"
#include "kexcli.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

int Kex(std::vector<std::string> args, std::string& out)
{
    std::vector<const char*> argv { "kex" };
    for (const auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream o, e;
    int rc = kexcli::Run(static_cast<int>(argv.size()), argv.data(), o, e, false);
    out = o.str() + e.str();
    return rc;
}

TEST(KexProfileCommands, ScannerThenCheck)
{
    fs::path d = kextest::FreshDir("cli");
    kexsynth::Device dev;
    auto t = kexsynth::MakeTarget(dev, kexsynth::Layout::Small, 11);
    kextest::WriteFile(d / "m.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(d / "r.it8", kexsynth::ReferenceText(t));
    std::string out;
    ASSERT_EQ(Kex({ "profile", "scanner", "--measurement", (d / "m.it8").string(), "--reference",
                      (d / "r.it8").string(), "-o", (d / "s.icc").string() },
                  out),
        0)
        << out;
    EXPECT_NE(out.find("Global regression: "), std::string::npos);
    EXPECT_NE(out.find("Wrote "), std::string::npos);
    EXPECT_TRUE(fs::exists(d / "s.icc"));
    ASSERT_EQ(Kex({ "check", "--profile", (d / "s.icc").string(), "--measurement", (d / "m.it8").string(),
                      "--reference", (d / "r.it8").string(), "--report", (d / "rep.it8").string() },
                  out),
        0)
        << out;
    EXPECT_EQ(out.rfind("96 patches: dE76 mean ", 0), 0u) << out;
    EXPECT_TRUE(fs::exists(d / "rep.it8"));
    // A missing measurement: status 1 and no profile.
    EXPECT_EQ(Kex({ "profile", "scanner", "--measurement", (d / "none.it8").string(), "--reference",
                      (d / "r.it8").string(), "-o", (d / "x.icc").string() },
                  out),
        1);
    EXPECT_FALSE(fs::exists(d / "x.icc"));
}

// A command that fails says why on its error output, also with --quiet (the reasons used to be
// informational lines on the standard output, which --quiet dropped, and `kex check` gave none).
TEST(KexProfileCommands, FailuresSayWhy)
{
    fs::path d = kextest::FreshDir("why");
    kexsynth::Device dev;
    auto t = kexsynth::MakeTarget(dev, kexsynth::Layout::Small, 11);
    kextest::WriteFile(d / "m.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(d / "r.it8", kexsynth::ReferenceText(t));
    std::string out;
    const std::string missing = (d / "no" / "s.icc").string();
    EXPECT_EQ(Kex({ "--quiet", "profile", "scanner", "--measurement", (d / "m.it8").string(), "--reference",
                      (d / "r.it8").string(), "-o", missing },
                  out),
        1);
    EXPECT_NE(out.find("The profile cannot be written: " + missing), std::string::npos) << out;
    EXPECT_EQ(Kex({ "--quiet", "profile", "monitor", "--measurement", (d / "none.it8").string(), "-o",
                      (d / "mon.icc").string() },
                  out),
        1);
    EXPECT_NE(out.find("none.it8"), std::string::npos) << out;

    // A profile without an embedded target and no sheets; a profile that is not one.
    ASSERT_EQ(Kex({ "profile", "scanner", "--measurement", (d / "m.it8").string(), "--reference",
                      (d / "r.it8").string(), "-o", (d / "s.icc").string() },
                  out),
        0)
        << out;
    EXPECT_EQ(
        Kex({ "check", "--profile", (d / "s.icc").string(), "--report", (d / "rep.it8").string() }, out), 1);
    EXPECT_NE(out.find("No measurements available"), std::string::npos) << out;
    EXPECT_EQ(Kex({ "check", "--profile", (d / "m.it8").string(), "--measurement", (d / "m.it8").string(),
                      "--reference", (d / "r.it8").string(), "--report", (d / "rep.it8").string() },
                  out),
        1);
    EXPECT_NE(out.find("cannot be read"), std::string::npos) << out;
    EXPECT_EQ(Kex({ "check", "--profile", (d / "s.icc").string(), "--measurement", (d / "m.it8").string(),
                      "--reference", (d / "r.it8").string(), "--report", (d / "no" / "rep.it8").string() },
                  out),
        1);
    EXPECT_NE(out.find("cannot be written"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(d / "rep.it8"));
    // A sheet left out is named.
    EXPECT_EQ(Kex({ "check", "--profile", (d / "s.icc").string(), "--measurement", (d / "none.it8").string(),
                      "--reference", (d / "r.it8").string(), "--report", (d / "rep.it8").string() },
                  out),
        1);
    EXPECT_NE(
        out.find("the measurement sheet cannot be read: " + (d / "none.it8").string()), std::string::npos)
        << out;
}

} // namespace
