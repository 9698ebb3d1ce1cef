// A scanned chart to a checked scanner profile, in-process through the `kex` commands: the
// virtual scanner's chart rendered upright (in 8 and 16 bits), turned 3° and keystoned, `kex pick`
// over it with the template (the tool's first grid on the upright scan, the scan's own corners
// otherwise), `kex profile scanner` against the chart's reference with the colorimetric preset
// (INTENT RELATIVE) and `kex check`. The picked values are held to the exact device values, and the
// checker's mean errors to those of a first baseline run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "chartscan.h"
#include "kexcli.h"
#include "measurements/kexit8.h"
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

struct ScanCase {
    const char* name;
    double rotation, keystone;
    bool firstGrid; // kex pick without --corners
    double mean76, mean2000; // the baseline run's checker figures
    int bits = 8;
};

// Figures of the baseline run; a change of the picker, the renderer or the engine that moves
// them by more than the tolerance shows here.
constexpr double kTolerance = 0.03;
const ScanCase kCases[] = {
    { "upright", 0, 0, true, 0.13, 0.07 },
    { "rotated", 3, 0, false, 0.13, 0.07 },
    { "keystoned", 0, 0.04, false, 0.13, 0.07 },
    { "upright16", 0, 0, true, 0.13, 0.07, 16 },
};

class ScannedChart : public ::testing::TestWithParam<ScanCase> { };

TEST_P(ScannedChart, PickProfileAndCheck)
{
    const ScanCase& c = GetParam();
    fs::path d = kextest::FreshDir(std::string("e2e-") + c.name);
    const fs::path data = fs::path(KEX_EXAMPLES_DATA);
    const std::string itx = (data / "synthetic-target.itx").string(),
                      ref = (data / "synthetic-target.it8").string();
    const std::string preset = (data.parent_path() / "presets" / "colorimetric.preset").string();
    kexscan::ChartScan scan;
    scan.rotation = c.rotation;
    scan.keystone = c.keystone;
    scan.noise = 2;
    scan.seed = 7;
    scan.bits = c.bits;
    const std::string tif = (d / "scan.tif").string(), meas = (d / "m.it8").string();
    const std::string icc = (d / "s.icc").string(), report = (d / "r.it8").string();
    std::string why, out;
    ASSERT_TRUE(kexscan::WriteChartScan(scan, tif, &why)) << why;

    std::vector<std::string> pick { "pick", "--template", itx, tif, "-o", meas };
    if (!c.firstGrid) {
        pick.push_back("--corners");
        pick.push_back(kexscan::CornersText(scan));
    }
    ASSERT_EQ(Kex(pick, out), 0) << out;
    EXPECT_NE(out.find("Patches taken: 290 of 290\n"), std::string::npos) << out;
    EXPECT_NE(out.find("All seems ok.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Image depth: " + std::to_string(c.bits) + "\n"), std::string::npos) << out;

    // Every patch within noise of the device value the scanner gave it.
    auto m = KEXIT8Data::LoadFile(meas);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->PatchCount(), 290);
    std::map<std::string, int32_t> rows;
    for (int32_t r = 0; r < m->PatchCount(); ++r)
        rows[m->PatchName(r)] = r;
    double sum = 0, worst = 0;
    for (const auto& e : kexscan::ExactValues()) {
        ASSERT_TRUE(rows.count(e.name)) << e.name;
        for (int k = 0; k < 3; ++k) {
            double diff = std::fabs(std::stod(m->Value(1 + k, rows[e.name])) - e.rgb[k]);
            sum += diff;
            worst = std::max(worst, diff);
        }
    }
    EXPECT_LT(sum / (3 * 290), 0.15) << c.name;
    EXPECT_LT(worst, 0.6) << c.name;

    ASSERT_EQ(Kex({ "profile", "scanner", "--measurement", meas, "--reference", ref, "--preset", preset, "-o",
                      icc },
                  out),
        0)
        << out;
    ASSERT_EQ(
        Kex({ "check", "--profile", icc, "--measurement", meas, "--reference", ref, "--report", report },
            out),
        0)
        << out;
    int patches = 0;
    double mean76 = -1, max76 = -1, mean2000 = -1, max2000 = -1;
    ASSERT_EQ(
        std::sscanf(out.c_str(), "%d patches: dE76 mean %lf max %lf min %*f std %*f; dE2000 mean %lf max %lf",
            &patches, &mean76, &max76, &mean2000, &max2000),
        5)
        << out;
    EXPECT_EQ(patches, 290);
    std::printf(
        "%s: dE76 mean %.4f max %.4f, dE2000 mean %.4f max %.4f\n", c.name, mean76, max76, mean2000, max2000);
    EXPECT_NEAR(mean76, c.mean76, kTolerance) << out;
    EXPECT_NEAR(mean2000, c.mean2000, kTolerance) << out;
    EXPECT_LE(max76, 2.0) << out;
}

INSTANTIATE_TEST_SUITE_P(Scans, ScannedChart, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
