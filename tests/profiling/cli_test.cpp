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

// Runs the command line in-process on small synthetic sheets and judges each command by its exit
// status, its text and the files it leaves. The helper puts the program name in front of the
// arguments and returns both output streams as one string, standard output first. The first two
// tests build a profile from their sheets and hand that same profile to the checks that follow, so
// the order of the commands matters. The last test covers output that must not be replaced: sheets
// named as the output, and an older profile when the target is inconsistent.
int Kex(std::vector<std::string> args, std::string& out)
{
    // These are pointers into the strings of args, which is taken by value and so outlives the
    // call to Run.
    std::vector<const char*> argv { "kex" };
    for (const auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream o, e;
    int rc = kexcli::Run(static_cast<int>(argv.size()), argv.data(), o, e, false);
    // The text is replaced on each call, not appended, so an expectation sees the latest command
    // only.
    out = o.str() + e.str();
    return rc;
}

TEST(KexProfileCommands, ScannerThenCheck)
{
    fs::path d = kextest::FreshDir("cli");
    kexsynth::Device dev;
    // Both sheets are written from this one target, so their patches pair up; the 96 patches
    // expected below depend on this layout.
    auto t = kexsynth::MakeTarget(dev, kexsynth::Layout::Small, 11);
    kextest::WriteFile(d / "m.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(d / "r.it8", kexsynth::ReferenceText(t));
    std::string out;
    // A fatal assertion, because the checks below open the s.icc written here.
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
    // rfind from position 0 can match only at the start, so this also demands that nothing is
    // printed ahead of the summary line.
    EXPECT_EQ(out.rfind("96 patches: dE76 mean ", 0), 0u) << out;
    EXPECT_TRUE(fs::exists(d / "rep.it8"));
    // --intent relative checks by relative colorimetry; another intent is a usage error.
    const std::vector<std::string> check { "check", "--profile", (d / "s.icc").string(), "--measurement",
        (d / "m.it8").string(), "--reference", (d / "r.it8").string(), "--report", (d / "rel.it8").string() };
    std::vector<std::string> relative = check;
    relative.insert(relative.end(), { "--intent", "relative" });
    EXPECT_EQ(Kex(relative, out), 0) << out;
    EXPECT_EQ(out.rfind("96 patches: dE76 mean ", 0), 0u) << out;
    // Starts again from the plain command, not from the relative one, so that --intent is given
    // only once.
    std::vector<std::string> perceptual = check;
    perceptual.insert(perceptual.end(), { "--intent", "perceptual" });
    // Status 2 marks a usage error, apart from the 1 of a command that was understood but failed.
    EXPECT_EQ(Kex(perceptual, out), 2) << out;
    // The same check with its error map: a picture on a grid (no chart given); a map that cannot
    // be written fails the command.
    ASSERT_EQ(Kex({ "check", "--profile", (d / "s.icc").string(), "--measurement", (d / "m.it8").string(),
                      "--reference", (d / "r.it8").string(), "--report", (d / "rep.it8").string(),
                      "--picture", (d / "map.png").string() },
                  out),
        0)
        << out;
    // The line is matched in two pieces, up to the bracket and from the patch count on, which
    // leaves the text between them free to change.
    EXPECT_NE(out.find("error map: " + (d / "map.png").string() + " ("), std::string::npos) << out;
    EXPECT_NE(out.find(", 96 patches)"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(d / "map.png"));
    // The directory "no" is never created, while the report path is writable, so only the picture
    // can make this command fail.
    EXPECT_EQ(Kex({ "check", "--profile", (d / "s.icc").string(), "--measurement", (d / "m.it8").string(),
                      "--reference", (d / "r.it8").string(), "--report", (d / "rep.it8").string(),
                      "--picture", (d / "no" / "map.png").string() },
                  out),
        1);
    EXPECT_NE(out.find("kex: The picture cannot be written: "), std::string::npos) << out;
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
    // The profile was built with no option that asks for its target to be embedded, so without
    // sheets there is nothing to compare.
    EXPECT_EQ(
        Kex({ "check", "--profile", (d / "s.icc").string(), "--report", (d / "rep.it8").string() }, out), 1);
    EXPECT_NE(out.find("No measurements available"), std::string::npos) << out;
    // The sheet stands in for the profile: the file exists and can be opened, so it is its content
    // that is refused.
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
    // Has to come before the last check, which names the same report path again.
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

namespace {

// `-o` naming a sheet (also through a link) is refused and the sheet stays; a target found
// inconsistent fails the build, and an existing profile stays, unless --force.
TEST(KexProfileCommands, OutputOverASheetAndAnInconsistentTargetAreRefused)
{
    fs::path d = kextest::FreshDir("cli-refused");
    kexsynth::Device dev;
    auto t = kexsynth::MakeTarget(dev, kexsynth::Layout::Small, 11);
    kextest::WriteFile(d / "m.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(d / "r.it8", kexsynth::ReferenceText(t));
    // The link has another name than the sheet it leads to, so comparing the paths as text would
    // not notice that they are one file.
    fs::create_symlink(d / "r.it8", d / "link.icc");
    const std::string m = kextest::ReadFile(d / "m.it8"), r = kextest::ReadFile(d / "r.it8");
    std::string out;
    for (const fs::path& o : { d / "m.it8", d / "r.it8", d / "link.icc" }) {
        EXPECT_EQ(Kex({ "profile", "scanner", "--measurement", (d / "m.it8").string(), "--reference",
                          (d / "r.it8").string(), "-o", o.string() },
                      out),
            1)
            << o;
        EXPECT_NE(out.find("is the sheet"), std::string::npos) << out;
    }
    EXPECT_EQ(
        Kex({ "profile", "monitor", "--measurement", (d / "m.it8").string(), "-o", (d / "m.it8").string() },
            out),
        1);
    EXPECT_EQ(kextest::ReadFile(d / "m.it8"), m);
    EXPECT_EQ(kextest::ReadFile(d / "r.it8"), r);
    // is_symlink looks at the link itself, so this fails if the link was replaced by a regular
    // file; the comparison above covers writing through it.
    EXPECT_TRUE(fs::is_symlink(d / "link.icc"));

    // Colours unrelated to the device values: the regression finds the target inconsistent.
    std::string meas
        = "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n"
          "NUMBER_OF_SETS 80\nBEGIN_DATA\n";
    std::string ref
        = "R\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID LAB_L LAB_A LAB_B\nEND_DATA_FORMAT\n"
          "NUMBER_OF_SETS 80\nBEGIN_DATA\n";
    // A fixed start makes the sequence the same on each run, and unsigned arithmetic wraps by
    // definition.
    uint32_t s = 12345;
    auto rnd = [&] {
        s = s * 1103515245u + 12345u;
        // Drops the low 8 bits, which repeat quickly in such a generator, and gives 0.000 to
        // 0.999. The first call makes s 3554416254; shifted that is 13884438, so the result is
        // 0.438.
        return (s >> 8) % 1000 / 1000.0;
    };
    // The bound must agree with NUMBER_OF_SETS in both headers, and the shared names P0 to P79
    // pair the rows.
    for (int i = 0; i < 80; ++i) {
        meas += "P" + std::to_string(i) + " " + std::to_string(rnd() * 255) + " "
            + std::to_string(rnd() * 255) + " " + std::to_string(rnd() * 255) + "\n";
        // L runs from 20 to just under 80, a and b from -20 to just under 20: plausible colours,
        // but drawn independently of the RGB values.
        ref += "P" + std::to_string(i) + " " + std::to_string(20 + rnd() * 60) + " "
            + std::to_string(rnd() * 40 - 20) + " " + std::to_string(rnd() * 40 - 20) + "\n";
    }
    kextest::WriteFile(d / "um.it8", meas + "END_DATA\n");
    kextest::WriteFile(d / "ur.it8", ref + "END_DATA\n");
    // Plain text is enough here, since the test only compares the content before and after.
    kextest::WriteFile(d / "old.icc", "the old profile");
    const std::vector<std::string> build
        = { "-q", "profile", "scanner", "--measurement", (d / "um.it8").string(), "--reference",
              (d / "ur.it8").string(), "--fit", "regression", "-o", (d / "old.icc").string() };
    EXPECT_EQ(Kex(build, out), 1);
    // Matching the reason shows that the build failed over the target and not over something else,
    // and that -q does not hide it.
    EXPECT_NE(out.find("the target was found inconsistent (Inconsistence found); --force"), std::string::npos)
        << out;
    EXPECT_EQ(kextest::ReadFile(d / "old.icc"), "the old profile");
    std::vector<std::string> forced = build;
    forced.push_back("--force");
    EXPECT_EQ(Kex(forced, out), 0) << out;
    EXPECT_NE(kextest::ReadFile(d / "old.icc"), "the old profile");
    // Looks at the whole directory after both the refused and the forced build, so a leftover of
    // either would show.
    for (const auto& e : fs::directory_iterator(d))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
}

} // namespace
