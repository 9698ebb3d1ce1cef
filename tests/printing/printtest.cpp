/*
 * Makes the inputs of printing tests and reads back their results: pixel charts, TIFF files, two
 * ICC profiles with red and blue exchanged, reference conversions and rendered PDF pages. Chart's
 * interleaved bytes have the layout WriteTiff and Convert take. Both conversion functions open
 * their source differently and meet in ConvertWith, whose result can be compared with a printed
 * page. RenderPdf quotes its paths, runs an external renderer through Run and loads the image it
 * leaves. Failures to write or convert throw, while the shell and PDF helpers report through their
 * results.
 */
#include "printtest.h"

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace printtest {

namespace fs = std::filesystem;

void WriteTiff(const fs::path& path, int width, int height, int samples, const std::vector<uint8_t>& pixels,
    const std::vector<uint8_t>& icc)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        throw std::runtime_error("cannot write " + path.string());
    // TIFFSetField is variadic, so the casts give each value the type libtiff reads for that tag.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Any sample count other than 1 or 4 is tagged as RGB.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
        samples == 1       ? PHOTOMETRIC_MINISBLACK
            : samples == 4 ? PHOTOMETRIC_SEPARATED
                           : PHOTOMETRIC_RGB);
    if (samples == 4)
        TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    if (!icc.empty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    // pixels must hold width * height * samples bytes. With width 10 and 3 samples a row is 30
    // bytes, so row 2 starts at byte 60.
    std::vector<uint8_t> row(size_t(width) * size_t(samples));
    for (int y = 0; y < height; ++y) {
        std::copy_n(pixels.begin() + ptrdiff_t(row.size()) * y, row.size(), row.begin());
        TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    TIFFClose(t);
}

std::vector<uint8_t> Chart(
    const std::vector<std::vector<std::vector<uint8_t>>>& colours, int size, int samples)
{
    // The first row sets the column count, so colours must not be empty and the other rows need at
    // least as many columns. Two rows of three colours at size 4 make 12 x 8 pixels, and pixel x =
    // 5, y = 2 takes colours[0][1].
    int rows = int(colours.size()), cols = int(colours[0].size());
    std::vector<uint8_t> px;
    for (int y = 0; y < rows * size; ++y)
        for (int x = 0; x < cols * size; ++x)
            for (int s = 0; s < samples; ++s)
                px.push_back(colours[size_t(y / size)][size_t(x / size)][size_t(s)]);
    return px;
}

namespace {

// Owns a profile handle and closes it when the scope ends, also when an exception leaves it. Null
// is allowed, so a caller can wrap the result first and test it afterwards. A copy would close the
// same handle twice.
struct Profile {
    cmsHPROFILE h = nullptr;
    explicit Profile(cmsHPROFILE p)
        : h(p)
    {
    }
    ~Profile()
    {
        if (h)
            cmsCloseProfile(h);
    }
};
struct Transform {
    cmsHTRANSFORM h = nullptr;
    explicit Transform(cmsHTRANSFORM t)
        : h(t)
    {
    }
    ~Transform()
    {
        if (h)
            cmsDeleteTransform(h);
    }
};

// The caller owns the handle and gets null when the file can't be opened, which ConvertWith
// checks.
cmsHPROFILE Open(const std::string& path)
{
    return path.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromFile(path.c_str(), "r");
}

// Picks the 8-bit layout that matches the profile's colour space; anything but grey and CMYK is
// handled as three RGB bytes.
uint32_t FormatOf(cmsHPROFILE p)
{
    switch (cmsGetColorSpace(p)) {
    case cmsSigGrayData:
        return TYPE_GRAY_8;
    case cmsSigCmykData:
        return TYPE_CMYK_8;
    default:
        return TYPE_RGB_8;
    }
}

// Samples a transform from Lab into RGB (optionally red and blue exchanged) into a table.
struct LabToRgb {
    cmsHTRANSFORM t;
    bool swap;
};
// lcms2 calls this for each grid node with 16-bit Lab and stores what it puts in out. Returning
// zero would stop the sampling.
int SampleLabToRgb(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    auto* c = static_cast<LabToRgb*>(cargo);
    cmsUInt16Number rgb[3];
    cmsDoTransform(c->t, in, rgb, 1);
    out[0] = c->swap ? rgb[2] : rgb[0];
    out[1] = rgb[1];
    out[2] = c->swap ? rgb[0] : rgb[2];
    return 1;
}
int SampleRgbToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    // Here the cargo is the transform itself, not a LabToRgb.
    cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), in, out, 1);
    return 1;
}

// Builds a pipeline of one 16-bit lookup table with 17 nodes per input, 17 * 17 * 17 = 4913 for
// three inputs. The sampler runs before this returns, so the cargo need only live that long. The
// pipeline takes over the stage, and the caller frees the pipeline.
cmsPipeline* Table(cmsSAMPLER16 sampler, void* cargo, int in, int out)
{
    cmsPipeline* p = cmsPipelineAlloc(nullptr, cmsUInt32Number(in), cmsUInt32Number(out));
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, cmsUInt32Number(in), cmsUInt32Number(out), nullptr);
    cmsStageSampleCLut16bit(clut, sampler, cargo, 0);
    cmsPipelineInsertStage(p, cmsAT_END, clut);
    return p;
}

} // namespace

void WriteSwapProfile(const fs::path& path)
{
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    white = { 0.3127, 0.3290, 1.0 };
    // The triple is ordered red, green, blue, so the first entry gives red the chromaticity of
    // sRGB's blue, and the last gives blue that of red.
    cmsCIExyYTRIPLE primaries { { 0.15, 0.06, 1.0 }, { 0.30, 0.60, 1.0 }, { 0.64, 0.33, 1.0 } };
    // Type 4 takes gamma, a, b, c, d: (a * x + b) ^ gamma from d upwards and c * x below it. An
    // input of 0.5 gives about 0.214.
    cmsFloat64Number params[5] = { 2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045 };
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    // One curve serves all three channels; the profile keeps its own copies, so it is freed once
    // after the profile is made.
    cmsToneCurve* curves[3] = { curve, curve, curve };
    Profile p(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(curve);
    cmsMLU* d = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(d, "en", "US", "KEX swapped red and blue");
    cmsWriteTag(p.h, cmsSigProfileDescriptionTag, d);
    cmsMLUfree(d);
    // cmsCreateRGBProfile marks the profile as a display; this changes the class to output while
    // the data stay primaries and curves.
    cmsSetDeviceClass(p.h, cmsSigOutputClass);
    if (!cmsSaveProfileToFile(p.h, path.c_str()))
        throw std::runtime_error("cannot write " + path.string());
}

void WriteIntentProfile(const fs::path& path)
{
    Profile srgb(cmsCreate_sRGBProfile());
    Profile lab(cmsCreateLab4Profile(nullptr));
    Transform toRgb(
        cmsCreateTransform(lab.h, TYPE_Lab_16, srgb.h, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0));
    Transform toLab(
        cmsCreateTransform(srgb.h, TYPE_RGB_16, lab.h, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0));
    Profile p(cmsCreateProfilePlaceholder(nullptr));
    cmsSetProfileVersion(p.h, 2.1); // lut16Type tables
    cmsSetDeviceClass(p.h, cmsSigOutputClass);
    cmsSetColorSpace(p.h, cmsSigRgbData);
    cmsSetPCS(p.h, cmsSigLabData);
    cmsMLU* d = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(d, "en", "US", "KEX intent test");
    cmsWriteTag(p.h, cmsSigProfileDescriptionTag, d);
    cmsMLUfree(d);
    cmsWriteTag(p.h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // Both share one transform and differ only in the exchange of the output channels.
    LabToRgb plain { toRgb.h, false }, swapped { toRgb.h, true };
    cmsPipeline* a0 = Table(SampleRgbToLab, toLab.h, 3, 3);
    cmsPipeline* b0 = Table(SampleLabToRgb, &plain, 3, 3);
    cmsPipeline* b1 = Table(SampleLabToRgb, &swapped, 3, 3);
    cmsWriteTag(p.h, cmsSigAToB0Tag, a0);
    // Both intents read device colours through the same table, so the profile as a source behaves
    // alike for them. Only BToA1 exchanges channels: Lab of sRGB red comes out near (255, 0, 0)
    // with the perceptual intent and near (0, 0, 255) with the relative colorimetric one.
    cmsWriteTag(p.h, cmsSigAToB1Tag, a0);
    cmsWriteTag(p.h, cmsSigBToA0Tag, b0);
    cmsWriteTag(p.h, cmsSigBToA1Tag, b1);
    cmsPipelineFree(a0);
    cmsPipelineFree(b0);
    cmsPipelineFree(b1);
    if (!cmsSaveProfileToFile(p.h, path.c_str()))
        throw std::runtime_error("cannot write " + path.string());
}

// Borrows the source handle, which the caller still closes, and owns the destination. The output
// has the channel count of the destination's colour space.
static std::vector<uint8_t> ConvertWith(cmsHPROFILE in, uint32_t from_format, const std::string& to,
    const std::vector<uint8_t>& pixels, int intent)
{
    Profile out(Open(to));
    if (!in || !out.h)
        throw std::runtime_error("cannot open a profile");
    uint32_t out_format = FormatOf(out.h);
    Transform t(
        cmsCreateTransform(in, from_format, out.h, out_format, cmsUInt32Number(intent), cmsFLAGS_NOCACHE));
    if (!t.h)
        throw std::runtime_error("cannot make a transform");
    // Extra channels such as alpha take space in the input but not in the output. Twelve bytes of
    // RGBA are three pixels and become nine bytes of RGB. The division counts one byte per
    // channel, so from_format must be an 8-bit format.
    size_t in_px = size_t(T_CHANNELS(from_format) + T_EXTRA(from_format));
    size_t n = pixels.size() / in_px;
    std::vector<uint8_t> out_px(n * size_t(T_CHANNELS(out_format)));
    cmsDoTransform(t.h, pixels.data(), out_px.data(), cmsUInt32Number(n));
    return out_px;
}

std::vector<uint8_t> Convert(const std::string& from, uint32_t from_format, const std::string& to,
    const std::vector<uint8_t>& pixels, int intent)
{
    Profile in(Open(from));
    return ConvertWith(in.h, from_format, to, pixels, intent);
}

std::vector<uint8_t> ConvertFromProfileBytes(const std::vector<uint8_t>& from, uint32_t from_format,
    const std::string& to, const std::vector<uint8_t>& pixels, int intent)
{
    Profile in(cmsOpenProfileFromMem(from.data(), cmsUInt32Number(from.size())));
    return ConvertWith(in.h, from_format, to, pixels, intent);
}

std::string Quote(const std::string& text)
{
    std::string q = "'";
    // Within single quotes only the quote itself is special to the shell, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int Run(const std::string& command)
{
    int rc = std::system(command.c_str());
    // system returns a wait status, not the exit code; -1 stands for a shell that did not exit
    // normally.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// An empty result can mean that the command did not start or that it printed nothing. The exit
// status is dropped and a trailing newline is kept.
std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool RenderPdf(const fs::path& pdf, int dpi, kexplat::Picture* picture, int page)
{
    // -singlefile leaves the page number out of the output name, so the image's path is known
    // beforehand. Every render of one PDF uses that same path, so such renders must not overlap.
    fs::path base = pdf.parent_path() / (pdf.stem().string() + "-render");
    std::string cmd = "pdftoppm -png -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page)
        + " -r " + std::to_string(dpi) + " " + Quote(pdf.string()) + " " + Quote(base.string());
    if (Run(cmd) != 0)
        return false;
    // Appending keeps dots in the name: for a.b.pdf the base is a.b-render, and replacing the
    // extension would cut it to a.png.
    fs::path png = base.string() + ".png";
    bool ok = kexplat::ReadPicturePng(png.string(), picture);
    fs::remove(png);
    return ok;
}

std::vector<fs::path> PdfFiles(const fs::path& dir)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a directory that can't be opened gives an empty list instead of an
    // exception. The extension must be lower case.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".pdf")
            files.push_back(e.path());
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace printtest
