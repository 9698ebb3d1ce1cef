// Scans of the virtual scanner's chart from its renderer.
#include "chartscan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <tiffio.h>

#include "platform/twain/dsm/kexvsource.h"
#include "platform/twain/kexchart.h"
#include "platform/twain/kexknowndevice.h"

namespace kexscan {

namespace {
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
} // namespace

// Renders, adds noise and writes one row at a time, so memory use depends on the width and not on
// the height.
bool WriteChartScan(const ChartScan& scan, const std::string& path, std::string* why)
{
    auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        // No partial scan stays behind. A file already at this path is removed too, even when the
        // scan's values are refused before opening.
        std::remove(path.c_str());
        return false;
    };
    if (scan.width <= 0 || scan.height <= 0 || scan.width > 20000 || scan.height > 20000
        || (scan.bits != 8 && scan.bits != 16))
        return fail("a scan of " + std::to_string(scan.width) + " x " + std::to_string(scan.height) + " at "
            + std::to_string(scan.bits) + " bits cannot be made");
    std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(path.c_str(), "w"));
    if (!t)
        return fail(path + ": cannot be written");
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, uint32_t(scan.width));
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, uint32_t(scan.height));
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(scan.bits));
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, uint32_t(16));
    // The page counts as A4, 8.27 x 11.69 inches, whatever its pixel size: 827 pixels across give
    // 100 dpi.
    TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, float(scan.width / 8.27));
    TIFFSetField(t.get(), TIFFTAG_YRESOLUTION, float(scan.height / 11.69));
    TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    kexdsm::PictureSpec picture { scan.width, scan.height, scan.rotation, scan.keystone, scan.seed };
    std::vector<uint16_t> row(size_t(scan.width) * 3);
    std::vector<uint8_t> out(size_t(scan.width) * 3 * size_t(scan.bits / 8));
    // The generator depends on the seed alone, so a repeated call with the same values draws the
    // same noise.
    std::mt19937 rng(scan.seed * 2654435761u + 17u);
    // Noise is given in 8-bit units and added in 16-bit ones; 65535 / 255 = 257, so a sigma of 1
    // becomes 257.
    std::normal_distribution<double> gauss(0.0, scan.noise * 257.0);
    for (int32_t y = 0; y < scan.height; ++y) {
        kexdsm::RenderRow(picture, y, row.data());
        for (size_t i = 0; i < row.size(); ++i) {
            double v = row[i];
            if (scan.noise > 0)
                v += gauss(rng);
            // Noise can leave the range, and the narrowing below would wrap: 65600 would turn into
            // 64.
            v = std::clamp(v, 0.0, 65535.0);
            if (scan.bits == 8) {
                // 257 takes the full 16-bit range onto 0 ... 255; 32896 gives exactly 128.
                out[i] = uint8_t(std::lround(v / 257.0));
            } else {
                uint16_t s = uint16_t(std::lround(v));
                // The sample is stored in the machine's byte order, which libtiff expects from its
                // caller.
                std::memcpy(&out[i * 2], &s, 2);
            }
        }
        if (TIFFWriteScanline(t.get(), out.data(), uint32_t(y), 0) != 1)
            return fail(path + ": cannot be written");
    }
    // TIFFClose returns nothing, so flushing first is what lets a late write error be reported.
    if (!TIFFFlush(t.get()))
        return fail(path + ": cannot be written");
    return true;
}

std::array<std::array<double, 2>, 4> ChartCorners(const ChartScan& scan)
{
    // The renderer takes a scan point back to the upright page by undoing the rotation about the
    // centre and then the keystone; here a corner of the page's chart goes the other way.
    const double w = scan.width, h = scan.height, cx = w / 2, cy = h / 2;
    // y grows downwards, so a positive angle turns the page clockwise.
    const double a = scan.rotation * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    auto place = [&](double px, double py) -> std::array<double, 2> {
        double ry = py - cy;
        // The bottom edge keeps its width and the top is narrowed in full. On a 1000 x 1000 scan
        // with keystone 0.1 the factor at py = 100 is 0.91, so px = 100 moves to x = 136 before
        // rotation.
        double squeeze = 1.0 - scan.keystone * (1.0 - py / h);
        double rx = (px - cx) * (squeeze > 0.01 ? squeeze : 1.0);
        return { ca * rx - sa * ry + cx, sa * rx + ca * ry + cy };
    };
    // The chart is inset by a tenth of the page on each side.
    const double l = w / 10, r = w - w / 10, top = h / 10, bottom = h - h / 10;
    return { place(l, top), place(r, top), place(r, bottom), place(l, bottom) };
}

// Joins the corners in their order, x before y. The default scan gives
// 82.70,116.90,744.30,116.90,744.30,1052.10,82.70,1052.10.
std::string CornersText(const ChartScan& scan)
{
    std::string text;
    for (const auto& c : ChartCorners(scan))
        for (double v : c) {
            char b[32];
            std::snprintf(b, sizeof b, "%.2f", v);
            text += (text.empty() ? "" : ",") + std::string(b);
        }
    return text;
}

std::vector<ExactPatch> ExactValues()
{
    kexsynth::Device device;
    std::vector<ExactPatch> out;
    for (const kexchart::Patch& p : kexchart::ChartPatches()) {
        // The chart's XYZ values are divided by 100 for the device model.
        double xyz[3] = { p.xyz[0] / 100.0, p.xyz[1] / 100.0, p.xyz[2] / 100.0 };
        auto d = device.DeviceValue(xyz);
        ExactPatch e;
        e.name = p.name;
        // Rounding to a 16-bit step keeps the result comparable with a 16-bit scan: 100.3 becomes
        // 25777 / 257, about 100.2996.
        for (int k = 0; k < 3; ++k)
            e.rgb[k] = std::lround(d[size_t(k)] / 255.0 * 65535.0) / 257.0; // the renderer's 16-bit value
        out.push_back(e);
    }
    return out;
}

} // namespace kexscan
