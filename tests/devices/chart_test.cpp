// The virtual scanner's chart: its files, the known device's inverse and the scanned picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/twain/dsm/kexvsource.h"
#include "platform/twain/kexchart.h"
#include "platform/twain/kexknowndevice.h"
#include "support/golden.h"

namespace fs = std::filesystem;

TEST(Chart, PatchesAndTheExampleFiles)
{
    const auto& patches = kexchart::ChartPatches();
    ASSERT_EQ(patches.size(), 12u * 22 + 24 + 2);
    std::set<std::string> names;
    std::set<std::pair<int, int>> cells;
    for (const auto& p : patches) {
        names.insert(p.name);
        cells.insert({ p.column, p.row });
    }
    EXPECT_EQ(names.size(), patches.size());
    EXPECT_EQ(cells.size(), patches.size()) << "every patch has its own cell";
    for (const char* n : { "A1", "A22", "L1", "L22", "GS0", "GS23", "DMIN", "DMAX" })
        EXPECT_TRUE(names.count(n)) << n;
    // Lightest to darkest along the grey scale; DMIN is the lightest patch, DMAX the darkest.
    double last = 101;
    // The start value 101 lies above 100, the top of the lightness scale, so GS0 passes; each
    // later step has to be strictly darker than the one before.
    for (int i = 0; i < 24; ++i) {
        auto it = std::find_if(patches.begin(), patches.end(),
            [&](const auto& p) { return p.name == "GS" + std::to_string(i); });
        EXPECT_LT(it->lab[0], last);
        last = it->lab[0];
    }
    // Indexes 264 and 265 must hold the lightest and the darkest patch. 264 is 12 * 22, the number
    // of lettered patches, so this check depends on the order of the list.
    for (const auto& p : patches) {
        EXPECT_LE(p.lab[0], patches[264].lab[0] + 1e-9) << p.name;
        EXPECT_GE(p.lab[0], patches[265].lab[0] - 1e-9) << p.name;
    }
    fs::path data = KEX_EXAMPLES_DATA;
    EXPECT_TRUE(kextest::MatchesGolden(data / "synthetic-target.itx", kexchart::TemplateText()));
    EXPECT_TRUE(kextest::MatchesGolden(data / "synthetic-target.it8", kexchart::ReferenceText()));
}

TEST(Chart, TheKnownDeviceIsInvertedOnEveryPatch)
{
    kexsynth::Device device;
    for (const auto& p : kexchart::ChartPatches()) {
        double xyz[3] = { p.xyz[0] / 100, p.xyz[1] / 100, p.xyz[2] / 100 };
        auto d = device.DeviceValue(xyz);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(d[size_t(k)], p.device[k], 0.05) << p.name;
    }
    // Lab and back.
    double xyz[3] = { 0.2, 0.3, 0.1 };
    auto lab = kexsynth::XYZToLabD50(xyz);
    auto back = kexsynth::LabToXYZD50(lab.data());
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(back[size_t(k)], xyz[k], 1e-12);
}

TEST(Chart, ThePictureHasThePatchesWhereTheGridSaysAndPaperAround)
{
    const int w = 480, h = 650;
    kexdsm::PictureSpec picture { w, h, 0, 0, 1 };
    std::vector<uint16_t> row(size_t(w) * 3);
    // Renders the whole row y on every call and picks out pixel x. Dividing by 257 brings 16-bit
    // samples to the 0 to 255 scale, as 65535 / 257 = 255.
    auto at = [&](int x, int y) {
        kexdsm::RenderRow(picture, y, row.data());
        return std::array<double, 3> { row[size_t(x) * 3] / 257.0, row[size_t(x) * 3 + 1] / 257.0,
            row[size_t(x) * 3 + 2] / 257.0 };
    };
    // The chart's corners are (w/10, h/10) and (w - w/10, h - h/10): outside them, paper.
    for (auto [x, y] :
        { std::pair { w / 10 - 3, h / 10 - 3 }, { w - w / 10 + 3, h - h / 10 + 3 }, { 2, 2 } }) {
        // For 480 by 650 the probes are (45, 62) and (435, 588), three pixels outside the corners
        // (48, 65) and (432, 585), and (2, 2) near the edge of the picture.
        auto c = at(x, y);
        for (double v : c)
            EXPECT_NEAR(v, 250, 2) << x << "," << y;
    }
    for (const auto& p : kexchart::ChartPatches()) {
        // A tenth of the width is margin on each side and the columns share the other 80 percent.
        // Adding 0.5 aims at the middle of the cell, so the fraction lost in the conversion to int
        // shifts the probe by less than a pixel from there.
        double cx = w / 10.0 + (p.column + 0.5) * (w * 0.8) / kexchart::kColumns;
        double cy = h / 10.0 + (p.row + 0.5) * (h * 0.8) / kexchart::kRows;
        auto c = at(int(cx), int(cy));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(c[size_t(k)], p.device[k], 2.0) << p.name;
    }
}

TEST(Chart, RotationMovesThePatches)
{
    const int w = 240, h = 320;
    // The two pictures differ in the third value alone, 0 against 3.
    kexdsm::PictureSpec upright { w, h, 0, 0, 1 }, turned { w, h, 3, 0, 1 };
    std::vector<uint16_t> a(size_t(w) * 3), b(size_t(w) * 3);
    int differ = 0;
    // Rows 40 to 260 all lie within the upright chart, which spans 32 to 288. These 12 rows give
    // 12 * 720 = 8640 samples, of which more than 100 must differ by over 2000, about 8 on the 0
    // to 255 scale.
    for (int y = 40; y < 280; y += 20) {
        kexdsm::RenderRow(upright, y, a.data());
        kexdsm::RenderRow(turned, y, b.data());
        for (size_t i = 0; i < a.size(); ++i)
            differ += std::abs(int(a[i]) - int(b[i])) > 2000;
    }
    EXPECT_GT(differ, 100);
}
