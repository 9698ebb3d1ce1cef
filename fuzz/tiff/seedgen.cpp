// Writes the seed corpora of the image-reader fuzz targets: small TIFF, PNG and JPEG files of
// every layout the readers handle, made with the same fixture writers as the unit tests.
// Usage: seedgen DIR (creates DIR/image_tiff, DIR/image_png, DIR/image_jpeg).
#include <tiffio.h>

#include <filesystem>
#include <string>

#include "imagefiles/fixtures.h"

namespace fs = std::filesystem;
using kexfix::TiffPage;

// Builds each seed by copying an earlier description and changing the fields that differ, so an
// edit to a base also reaches the copies made from it afterwards. The writer lambdas share the
// root directory and the counter n, which numbers files in call order and restarts at 0 for each
// format. A seed inserted in the middle therefore renumbers those after it. The exit code is 2
// when no directory is given.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const fs::path root = argv[1];
    for (const char* d : { "image_tiff", "image_png", "image_jpeg" })
        fs::create_directories(root / d);
    int n = 0;
    auto tiff = [&](std::vector<TiffPage> pages) {
        kexfix::WriteTiffFile(
            (root / "image_tiff" / ("seed" + std::to_string(n++) + ".tif")).string(), pages);
    };
    // Seven rows at three per strip give strips of 3, 3 and 1 rows, so the last one is short.
    auto small = [](TiffPage p) {
        p.width = 9;
        p.height = 7;
        p.rows_per_strip = 3;
        return p;
    };
    TiffPage rgb = small(TiffPage {});
    tiff({ rgb });
    TiffPage t = rgb;
    // One tile is larger than the 9 by 7 image, so it carries padding on the right and below.
    t.tile_w = t.tile_h = 16;
    t.compression = COMPRESSION_LZW;
    tiff({ t });
    TiffPage planar = rgb;
    planar.planar = 2;
    planar.compression = COMPRESSION_ADOBE_DEFLATE;
    planar.predictor = 2;
    tiff({ planar });
    TiffPage g16 = rgb;
    g16.spp = 1, g16.bps = 16, g16.photometric = 0;
    tiff({ g16 });
    TiffPage bl = rgb;
    bl.spp = 1, bl.bps = 1, bl.photometric = 0, bl.compression = COMPRESSION_CCITTFAX4, bl.rows_per_strip = 7;
    tiff({ bl });
    TiffPage pal = rgb;
    pal.spp = 1, pal.photometric = 3;
    // Three runs of 256 entries, red, green, then blue. Multiplying by 257 spreads 0..255 over the
    // full 16 bits: 255 becomes 65535.
    pal.colormap.assign(768, 0);
    for (int i = 0; i < 256; ++i)
        pal.colormap[size_t(i)] = pal.colormap[256 + size_t(i)] = pal.colormap[512 + size_t(i)]
            = uint16_t(i * 257);
    tiff({ pal });
    TiffPage pal4 = pal;
    pal4.bps = 4;
    pal4.colormap.assign(48, 0);
    // Two pixels share a byte, so a row of 9 takes (9 + 1) / 2 = 5 bytes; 0x37 holds indexes 3 and
    // 7.
    pal4.data.assign(size_t((pal4.width + 1) / 2) * pal4.height, 0x37);
    pal4.tile_w = pal4.tile_h = 16;
    tiff({ pal4 });
    TiffPage ycc = rgb;
    // Strips of 4 rows, not 3, because TIFF wants a multiple of the vertical subsampling.
    ycc.photometric = 6, ycc.ycbcr_h = 2, ycc.ycbcr_v = 2, ycc.rows_per_strip = 4;
    tiff({ ycc });
    TiffPage jpg = small(TiffPage {});
    jpg.width = 16, jpg.height = 16, jpg.rows_per_strip = 16, jpg.photometric = 6,
    jpg.compression = COMPRESSION_JPEG;
    tiff({ jpg });
    TiffPage lab = rgb;
    lab.photometric = 8;
    tiff({ lab });
    TiffPage cmyk = rgb;
    cmyk.spp = 4, cmyk.photometric = 5;
    tiff({ cmyk });
    TiffPage pyr = rgb;
    pyr.width = 32, pyr.height = 24, pyr.rows_per_strip = 8;
    TiffPage lv = rgb;
    lv.width = 8, lv.height = 6, lv.subfile_type = 1;
    pyr.subifds = { lv };
    tiff({ pyr, rgb });
    // Here the reduced level is both a sub-IFD of the first page and a page of its own.
    tiff({ pyr, lv });

    n = 0;
    auto png = [&](kexfix::PngImage im) {
        kexfix::WriteBytes(
            (root / "image_png" / ("seed" + std::to_string(n++) + ".png")).string(), kexfix::PngBytes(im));
    };
    // type is PNG's colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. PNG forbids
    // tRNS with 4 and 6.
    struct P {
        int type, depth;
        bool trns, interlace;
    } pngs[]
        = { { 2, 8, false, false }, { 2, 16, false, true }, { 6, 8, false, false }, { 3, 4, true, false },
              { 0, 2, false, true }, { 4, 8, false, false }, { 2, 8, true, false }, { 0, 16, false, false } };
    for (const P& p : pngs) {
        kexfix::PngImage im;
        im.width = 5, im.height = 4, im.color_type = p.type, im.bit_depth = p.depth, im.trns = p.trns,
        im.interlace = p.interlace;
        png(im);
    }

    n = 0;
    auto jpeg = [&](kexfix::JpegImage im) {
        kexfix::WriteBytes(
            (root / "image_jpeg" / ("seed" + std::to_string(n++) + ".jpg")).string(), kexfix::JpegBytes(im));
    };
    kexfix::JpegImage j;
    j.width = 16, j.height = 8;
    jpeg(j);
    kexfix::JpegImage grey = j;
    grey.components = 1;
    jpeg(grey);
    kexfix::JpegImage cm = j;
    cm.components = 4;
    jpeg(cm);
    kexfix::JpegImage fax = j;
    fax.fax = true;
    jpeg(fax);
    kexfix::JpegImage icc = j;
    icc.icc = kexfix::SampleIccProfile("seed");
    // Splitting the profile in two makes the reader join the pieces.
    icc.icc_chunks = 2;
    icc.jfif = false;
    jpeg(icc);
    return 0;
}
