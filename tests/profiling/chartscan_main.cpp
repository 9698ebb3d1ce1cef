// kex_chartscan: scans of the virtual scanner's chart for the end-to-end tests, the profiling
// benchmark and the demo.
//   kex_chartscan scan [--width W] [--height H] [--rotation DEG] [--keystone F] [--seed S]
//                      [--noise SIGMA] [--bits 8|16] OUT.tif
//       writes the scan and prints the chart grid's corners ("x1,y1,...,x4,y4") for kex pick
//   kex_chartscan exact OUT.it8        the measurement sheet of the exact device values
//   kex_chartscan compare PICKED.it8   picked against exact: "N mean M max X" (all channels)
//   kex_chartscan ti3 MEAS.it8 REF.it8 OUT.ti3   the sheets as an ArgyllCMS .ti3 (RGB 0 ... 100)
//   kex_chartscan time TEMPLATE CORNERS IMAGE [REPEATS]
//       the picker's Sample against one read of every row of the same image, best of REPEATS
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "chartscan.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "measurements/kexit8.h"
#include "pipes/kexpipe.h"
#include "pipes/kexscan.h"
#include "profiling/kexmp.h"

namespace {

// Returns 2 so that callers can return it directly, apart from the 1 used for failed work.
int Usage()
{
    std::fprintf(stderr,
        "usage: kex_chartscan scan [--width W] [--height H] [--rotation DEG] [--keystone F] [--seed S] "
        "[--noise SIGMA] [--bits 8|16] OUT.tif\n"
        "       kex_chartscan exact OUT.it8 | compare PICKED.it8 | ti3 MEAS.it8 REF.it8 OUT.ti3\n"
        "       kex_chartscan time TEMPLATE CORNERS IMAGE [REPEATS]\n");
    return 2;
}

// The whole text must be one finite number: an empty string, 12x, inf and nan are refused. *out is
// overwritten even when the result is false.
bool Number(const char* text, double* out)
{
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end && end != text && *end == '\0' && std::isfinite(*out);
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    // Closing before the test flushes the buffer, so an error in the last write is seen as well.
    f.close();
    return bool(f);
}

std::string Fmt(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// Options may stand before or after the output path, but just one path is accepted. Range checks
// are left to WriteChartScan.
int Scan(int argc, char** argv)
{
    kexscan::ChartScan s;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        double v = 0;
        if (a.rfind("--", 0) == 0) {
            // The value is parsed before the option's name is looked at, so every option needs a
            // number. Taking it here also lets a negative value such as -3 through without being
            // read as a path.
            if (i + 1 >= argc || !Number(argv[i + 1], &v))
                return Usage();
            ++i;
            if (a == "--width")
                s.width = int32_t(v);
            else if (a == "--height")
                s.height = int32_t(v);
            else if (a == "--rotation")
                s.rotation = v;
            else if (a == "--keystone")
                s.keystone = v;
            else if (a == "--seed")
                s.seed = uint32_t(v);
            else if (a == "--noise")
                s.noise = v;
            else if (a == "--bits")
                s.bits = int(v);
            else
                return Usage();
        } else if (out.empty()) {
            out = a;
        } else {
            return Usage();
        }
    }
    if (out.empty())
        return Usage();
    std::string why;
    if (!kexscan::WriteChartScan(s, out, &why)) {
        std::fprintf(stderr, "kex_chartscan: %s\n", why.c_str());
        return 1;
    }
    // The corners go to standard output only once the file is written, while errors go to stderr,
    // so a script can capture this line as it is.
    std::printf("%s\n", kexscan::CornersText(s).c_str());
    return 0;
}

int Exact(const std::string& path)
{
    // The sheet holds the same column names that Columns looks up, so Compare can load it like a
    // picked one. The set count is taken from the values and matches the rows that follow.
    auto values = kexscan::ExactValues();
    std::string t
        = "LCMS/MEASUREMENT\nORIGINATOR\t\"KEX\"\nDESCRIPTOR\t\"Exact device values of the chart\"\n"
          "NUMBER_OF_FIELDS\t4\nBEGIN_DATA_FORMAT\nSAMPLE_ID\tRGB_R\tRGB_G\tRGB_B\nEND_DATA_FORMAT\n"
          "NUMBER_OF_SETS\t"
        + std::to_string(values.size()) + "\nBEGIN_DATA\n";
    for (const auto& p : values)
        t += p.name + "\t" + Fmt(p.rgb[0]) + "\t" + Fmt(p.rgb[1]) + "\t" + Fmt(p.rgb[2]) + "\n";
    if (!WriteText(path, t + "END_DATA\n")) {
        std::fprintf(stderr, "kex_chartscan: %s cannot be written\n", path.c_str());
        return 1;
    }
    return 0;
}

// The columns named `names` of every row, by sample name.
bool Columns(
    const KEXIT8Data& d, const char* const names[3], std::map<std::string, std::array<double, 3>>* out)
{
    // Columns are found by name, so their order in the sheet doesn't matter. A missing column or a
    // cell that isn't a number fails the whole call, and rows stored before the bad cell stay in
    // the map. When a sample name repeats, the last row wins.
    auto format = d.DataFormat();
    int col[3];
    for (int k = 0; k < 3; ++k) {
        auto it = std::find(format.begin(), format.end(), names[k]);
        if (it == format.end())
            return false;
        col[k] = int(it - format.begin());
    }
    for (int32_t r = 0; r < d.PatchCount(); ++r) {
        std::array<double, 3> v {};
        for (int k = 0; k < 3; ++k)
            if (!Number(d.Value(col[k], r).c_str(), &v[size_t(k)]))
                return false;
        (*out)[d.PatchName(r)] = v;
    }
    return true;
}

// Measures how far a picked sheet lies from the exact values, in units of 0 ... 255.
int Compare(const std::string& path)
{
    auto d = KEXIT8Data::LoadFile(path);
    static const char* const rgb[3] = { "RGB_R", "RGB_G", "RGB_B" };
    std::map<std::string, std::array<double, 3>> picked;
    if (!d || !Columns(*d, rgb, &picked)) {
        std::fprintf(stderr, "kex_chartscan: %s is not an RGB measurement sheet\n", path.c_str());
        return 1;
    }
    double sum = 0, worst = 0;
    int n = 0, missing = 0;
    // The exact list leads the loop, so patches found only in the picked sheet are ignored, and
    // those absent from it are counted as missing.
    for (const auto& e : kexscan::ExactValues()) {
        auto it = picked.find(e.name);
        if (it == picked.end()) {
            ++missing;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            double diff = std::fabs(it->second[size_t(k)] - e.rgb[k]);
            sum += diff;
            worst = std::max(worst, diff);
        }
        ++n;
    }
    // Each patch adds three differences, hence 3 * n: two patches with a sum of 3.0 have a mean of
    // 0.5. With no match the mean is 0 instead of a division by zero.
    std::printf("%d patches mean %.4f max %.4f missing %d\n", n, n ? sum / (3 * n) : 0.0, worst, missing);
    // Only missing patches make the command fail; large differences are printed but don't change
    // the exit status.
    return missing ? 1 : 0;
}

// Joins the two sheets by sample name into one, with device values from meas and XYZ from ref, in
// the row order of meas.
int Ti3(const std::string& meas, const std::string& ref, const std::string& out)
{
    static const char* const rgb[3] = { "RGB_R", "RGB_G", "RGB_B" };
    static const char* const xyz[3] = { "XYZ_X", "XYZ_Y", "XYZ_Z" };
    auto m = KEXIT8Data::LoadFile(meas), r = KEXIT8Data::LoadFile(ref);
    std::map<std::string, std::array<double, 3>> device, colour;
    if (!m || !r || !Columns(*m, rgb, &device) || !Columns(*r, xyz, &colour)) {
        std::fprintf(
            stderr, "kex_chartscan: %s (RGB) or %s (XYZ) cannot be read\n", meas.c_str(), ref.c_str());
        return 1;
    }
    std::string rows;
    int n = 0;
    // A patch without a reference is left out. The rows are gathered first because their number
    // has to appear in the header above them.
    for (int32_t i = 0; i < m->PatchCount(); ++i) {
        std::string name = m->PatchName(i);
        auto c = colour.find(name);
        if (c == colour.end())
            continue;
        // The map was filled from this same sheet, so the name is present and the lookup adds no
        // entry.
        const auto& d = device[name];
        // Dividing by 2.55 takes 0 ... 255 to 0 ... 100, so 127.5 becomes 50; XYZ is passed on
        // unscaled.
        rows += name + " " + Fmt(d[0] / 2.55) + " " + Fmt(d[1] / 2.55) + " " + Fmt(d[2] / 2.55) + " "
            + Fmt(c->second[0]) + " " + Fmt(c->second[1]) + " " + Fmt(c->second[2]) + "\n";
        ++n;
    }
    std::string t = "CTI3\n\nDESCRIPTOR \"picked chart\"\nORIGINATOR \"kex\"\nDEVICE_CLASS \"INPUT\"\n"
                    "COLOR_REP \"XYZ_RGB\"\n\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\n"
                    "SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS "
        + std::to_string(n) + "\nBEGIN_DATA\n" + rows + "END_DATA\n";
    if (!WriteText(out, t)) {
        std::fprintf(stderr, "kex_chartscan: %s cannot be written\n", out.c_str());
        return 1;
    }
    return 0;
}

// Times a plain read of the image against the picker's sampling of it through the same pipe. The
// first serves as the yardstick for the second, so the ratio says more than the milliseconds,
// which depend on the machine.
int Time(const std::string& templ, const std::string& cornersText, const std::string& image, int repeats)
{
    std::array<KEXPickerPoint, 4> corners;
    {
        std::stringstream s(cornersText);
        std::string item;
        double v[8];
        int n = 0;
        // Stops after eight numbers, in the order CornersText writes them; fewer, or an item that
        // isn't a number, ends in the usage text.
        while (n < 8 && std::getline(s, item, ','))
            if (!Number(item.c_str(), &v[n++]))
                return Usage();
        if (n != 8)
            return Usage();
        for (int i = 0; i < 4; ++i)
            corners[size_t(i)] = { v[2 * i], v[2 * i + 1] };
    }
    auto file = OpenImageFile(nullptr, image);
    if (!file || file->SelectPage(1) != 1 || !file->GetPipe()) {
        std::fprintf(stderr, "kex_chartscan: %s cannot be read\n", image.c_str());
        return 1;
    }
    KEXPipe& pipe = *file->GetPipe();
    KEXPickerGrid grid(templ, 50, corners);
    using Clock = std::chrono::steady_clock;
    // Larger than any real time, so the first pass replaces both. main passes at least one repeat.
    double readBest = 1e30, takeBest = 1e30;
    uint64_t checksum = 0;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = Clock::now();
        {
            // The line buffer lives in this block, so its creation and release count towards the
            // read time.
            KEXScanLine line(pipe.RowType(), pipe.Width());
            pipe.BeginRead();
            for (int32_t y = 0; y < pipe.Height(); ++y) {
                // Rows are fetched from the highest index down to 0.
                line.ReadFrom(pipe, 0, pipe.Height() - 1 - y);
                // Summing a value from each row and printing the result keeps the reads from being
                // dropped as unused work.
                checksum += line.Data()[0];
            }
            pipe.EndRead();
        }
        auto t1 = Clock::now();
        grid.Sample(pipe, image);
        auto t2 = Clock::now();
        // The minimum is the pass least disturbed by other load. The two are kept apart, so the
        // best read and the best take may come from different passes.
        readBest = std::min(readBest, std::chrono::duration<double, std::milli>(t1 - t0).count());
        takeBest = std::min(takeBest, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    int taken = 0;
    for (const auto& p : grid.Patches())
        taken += p.taken;
    std::printf("%d x %d, %d patches taken: read %.2f ms take %.2f ms ratio %.2f (checksum %llu)\n",
        pipe.Width(), pipe.Height(), taken, readBest, takeBest, takeBest / readBest,
        (unsigned long long)(checksum % 1000));
    return 0;
}

} // namespace

// The commands report problems through their exit status, and a KEXError thrown below them becomes
// a message and status 1.
int main(int argc, char** argv)
{
    try {
        // Scan checks its own arguments; the other commands need an exact number, and a wrong one
        // falls through to the usage text.
        if (argc >= 2 && !std::strcmp(argv[1], "scan"))
            return Scan(argc, argv);
        if (argc == 3 && !std::strcmp(argv[1], "exact"))
            return Exact(argv[2]);
        if (argc == 3 && !std::strcmp(argv[1], "compare"))
            return Compare(argv[2]);
        if (argc == 5 && !std::strcmp(argv[1], "ti3"))
            return Ti3(argv[2], argv[3], argv[4]);
        // Without REPEATS there are five passes. atoi gives 0 for text that isn't a number, and
        // max raises that to 1.
        if ((argc == 5 || argc == 6) && !std::strcmp(argv[1], "time"))
            return Time(argv[2], argv[3], argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : 5);
    } catch (const KEXError& e) {
        std::fprintf(stderr, "kex_chartscan: %s\n", e.Message().c_str());
        return 1;
    }
    return Usage();
}
