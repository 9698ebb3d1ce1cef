#pragma once
// Scans of the virtual scanner's chart written straight from its renderer
// (platform/twain/dsm/kexvsource.h) as TIFF files, without the TWAIN layer: the end-to-end tests,
// the profiling benchmark and the demo lay the picker over them. Also where the chart's grid
// lands on such a scan (its four corners, as `kex pick --corners` takes them) and the device
// values the scanner reads on each patch before noise.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kexscan {

struct ChartScan {
    int32_t width = 827, height = 1169; // A4 at 100 dpi; 2480 x 3508 is 300 dpi
    double rotation = 0; // degrees, about the page's centre
    double keystone = 0; // the top edge narrower by this fraction
    uint32_t seed = 1;
    double noise = 0; // Gaussian pixel noise added to the renderer's own, sigma in 1/255
    int bits = 8; // 8 or 16 bits a sample
};

// Writes the scan (top row first, RGB, uncompressed); false with the reason.
bool WriteChartScan(const ChartScan& scan, const std::string& path, std::string* why = nullptr);

// The chart grid's corners on the scan in pixels from its top-left corner (a pixel's centre at
// + 0.5), clockwise from the top-left: top-left, top-right, bottom-right, bottom-left.
std::array<std::array<double, 2>, 4> ChartCorners(const ChartScan& scan);
// The same as "x1,y1,...,x4,y4".
std::string CornersText(const ChartScan& scan);

// Each chart patch's name and the device value (0 ... 255) the scanner gives it before noise,
// in the chart's order.
struct ExactPatch {
    std::string name;
    double rgb[3];
};
std::vector<ExactPatch> ExactValues();

} // namespace kexscan
