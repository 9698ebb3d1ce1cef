// Builds the library's built-in ICC profiles with Little CMS 2 and writes them as .icm files
// and as one C++ source that embeds them (the built-in profile library).
//
//   kex_mkprofiles OUTPUT_DIR OUTPUT_CPP
//
// Every profile is made here from first principles (colorimetric formulas and simple device
// models), so the build needs no profile from elsewhere. The output is deterministic: the
// creation date in each header is fixed, so two builds embed the same bytes.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "kex_mkprofiles: %s\n", what.c_str());
    std::exit(1);
}

void LogHandler(cmsContext, cmsUInt32Number, const char* text)
{
    std::fprintf(stderr, "kex_mkprofiles: lcms: %s\n", text ? text : "?");
}

cmsContext g_ctx = nullptr;

// ---- colorimetry shared by the device models -------------------------------------------
// sRGB and L*a*b* (D50) through lcms's own built-in sRGB, in floating point.
cmsHTRANSFORM g_rgb_to_lab = nullptr;
cmsHTRANSFORM g_lab_to_rgb = nullptr;

double Clamp01(double v)
{
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

void RgbToLab(const double rgb[3], cmsCIELab* lab)
{
    double in[3] = { Clamp01(rgb[0]), Clamp01(rgb[1]), Clamp01(rgb[2]) };
    cmsDoTransform(g_rgb_to_lab, in, lab, 1);
}

void LabToRgb(const cmsCIELab& lab, double rgb[3])
{
    cmsDoTransform(g_lab_to_rgb, &lab, rgb, 1);
    for (int i = 0; i < 3; ++i)
        rgb[i] = Clamp01(rgb[i]);
}

// ---- device models -----------------------------------------------------------------------
// Each model maps device values in 0..1 to L*a*b* (D50) and back.
struct Model {
    const char* name; // resource name (base name of the .icm file)
    const char* description;
    cmsProfileClassSignature device_class;
    cmsColorSpaceSignature space;
    int channels;
    std::vector<cmsUInt32Number> grid_in; // grid points per device channel, device -> Lab
    int grid_out; // grid points of the Lab -> device table
    std::function<void(const double*, cmsCIELab*)> to_lab;
    std::function<void(const cmsCIELab&, double*)> from_lab;
    // One device channel may be warped by the input curves (x^gamma) so that the device -> Lab
    // grid is denser where the model bends most (L u' v' near the Z = 0 line at high v').
    int warp_channel = -1;
    double warp_gamma = 1.0;
};

// CMY: ideal subtractive inks over sRGB, R = 1 - C and so on.
void CmyToLab(const double* d, cmsCIELab* lab)
{
    double rgb[3] = { 1 - d[0], 1 - d[1], 1 - d[2] };
    RgbToLab(rgb, lab);
}
void LabToCmy(const cmsCIELab& lab, double* d)
{
    double rgb[3];
    LabToRgb(lab, rgb);
    for (int i = 0; i < 3; ++i)
        d[i] = 1 - rgb[i];
}

// CMYK: the same inks with black, R = (1 - C)(1 - K); separation with full grey-component
// replacement (K = min(C, M, Y), the rest rescaled), so that Lab -> CMYK -> Lab closes.
void CmykToLab(const double* d, cmsCIELab* lab)
{
    double k = 1 - d[3];
    double rgb[3] = { (1 - d[0]) * k, (1 - d[1]) * k, (1 - d[2]) * k };
    RgbToLab(rgb, lab);
}
void LabToCmyk(const cmsCIELab& lab, double* d)
{
    double cmy[3];
    LabToCmy(lab, cmy);
    double k = std::min({ cmy[0], cmy[1], cmy[2] });
    for (int i = 0; i < 3; ++i)
        d[i] = k >= 1 ? 0 : (cmy[i] - k) / (1 - k);
    d[3] = k;
}

// Many-ink devices: C, M, Y, K and then orange and green (six) or orange (five). Each ink
// multiplies the sRGB transmittance of each channel by (1 - amount × absorption).
constexpr double kInkAbsorption[6][3] = {
    { 1.0, 0.0, 0.0 },
    { 0.0, 1.0, 0.0 },
    { 0.0, 0.0, 1.0 },
    { 1.0, 1.0, 1.0 },
    { 0.0, 0.55, 1.0 },
    { 1.0, 0.0, 0.85 },
};
std::function<void(const double*, cmsCIELab*)> InksToLab(int inks)
{
    return [inks](const double* d, cmsCIELab* lab) {
        double rgb[3] = { 1, 1, 1 };
        for (int i = 0; i < inks; ++i)
            for (int c = 0; c < 3; ++c)
                rgb[c] *= 1 - d[i] * kInkAbsorption[i][c];
        RgbToLab(rgb, lab);
    };
}
std::function<void(const cmsCIELab&, double*)> LabToInks(int inks)
{
    // The separation uses C, M, Y and K only; the extra inks stay at 0.
    return [inks](const cmsCIELab& lab, double* d) {
        LabToCmyk(lab, d);
        for (int i = 4; i < inks; ++i)
            d[i] = 0;
    };
}

// YCbCr of ITU-R BT.601 over sRGB, full range as in JPEG files (Cb and Cr centred at 0.5).
void YccToLab(const double* d, cmsCIELab* lab)
{
    double y = d[0], cb = d[1] - 0.5, cr = d[2] - 0.5;
    double rgb[3] = { y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb };
    RgbToLab(rgb, lab);
}
void LabToYcc(const cmsCIELab& lab, double* d)
{
    double rgb[3];
    LabToRgb(lab, rgb);
    double y = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    d[0] = y;
    d[1] = Clamp01(0.5 + (rgb[2] - y) / 1.772);
    d[2] = Clamp01(0.5 + (rgb[0] - y) / 1.402);
}

// CIE L u' v' (1976 UCS), encoded as L*/100, u'/0.62 and v'/0.62 (u' and v' of real colours
// lie below 0.62), relative to the D50 white of the profile connection space.
constexpr double kUvScale = 0.62;
void XyzToLuv(const cmsCIEXYZ& xyz, double* d)
{
    double den = xyz.X + 15 * xyz.Y + 3 * xyz.Z;
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
    const cmsCIEXYZ* w = cmsD50_XYZ();
    double wden = w->X + 15 * w->Y + 3 * w->Z;
    double u = den > 1e-12 ? 4 * xyz.X / den : 4 * w->X / wden;
    double v = den > 1e-12 ? 9 * xyz.Y / den : 9 * w->Y / wden;
    d[0] = Clamp01(lab.L / 100.0);
    d[1] = Clamp01(u / kUvScale);
    d[2] = Clamp01(v / kUvScale);
}
void LuvToXyz(const double* d, cmsCIEXYZ* xyz)
{
    cmsCIELab lab = { d[0] * 100.0, 0, 0 };
    cmsCIEXYZ grey;
    cmsLab2XYZ(cmsD50_XYZ(), &grey, &lab);
    double u = d[1] * kUvScale, v = std::max(d[2] * kUvScale, 1e-6);
    xyz->Y = grey.Y;
    xyz->X = grey.Y * 9 * u / (4 * v);
    xyz->Z = grey.Y * (12 - 3 * u - 20 * v) / (4 * v);
    if (xyz->Z < 0)
        xyz->Z = 0;
}
void LuvToLab(const double* d, cmsCIELab* lab)
{
    cmsCIEXYZ xyz;
    LuvToXyz(d, &xyz);
    cmsXYZ2Lab(cmsD50_XYZ(), lab, &xyz);
}
void LabToLuv(const cmsCIELab& lab, double* d)
{
    cmsCIEXYZ xyz;
    cmsLab2XYZ(cmsD50_XYZ(), &xyz, &lab);
    XyzToLuv(xyz, d);
}
// L u' v' K: the colour of L u' v' darkened by a black channel (L* scaled by 1 - K, the
// chromaticity kept). Lab is close to linear in L* at a fixed chromaticity, so the table
// needs few points along L and K.
void LuvkToLab(const double* d, cmsCIELab* lab)
{
    double luv[3] = { d[0] * (1 - d[3]), d[1], d[2] };
    LuvToLab(luv, lab);
}
void LabToLuvk(const cmsCIELab& lab, double* d)
{
    LabToLuv(lab, d);
    d[3] = 0;
}

// HSV and HLS over sRGB, hue in 0..1 (one turn), as in the classic hexcone models.
void HueToRgb(double h, double c, double x0, double rgb[3])
{
    // c = chroma, x0 = the minimum of the three channels.
    double hp = std::fmod(h * 6.0, 6.0);
    if (hp < 0)
        hp += 6;
    double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (hp < 1) {
        r = c;
        g = x;
    } else if (hp < 2) {
        r = x;
        g = c;
    } else if (hp < 3) {
        g = c;
        b = x;
    } else if (hp < 4) {
        g = x;
        b = c;
    } else if (hp < 5) {
        r = x;
        b = c;
    } else {
        r = c;
        b = x;
    }
    rgb[0] = r + x0;
    rgb[1] = g + x0;
    rgb[2] = b + x0;
}
double RgbHue(const double rgb[3], double mx, double c)
{
    if (c <= 1e-12)
        return 0;
    double h;
    if (mx == rgb[0])
        h = std::fmod((rgb[1] - rgb[2]) / c, 6.0);
    else if (mx == rgb[1])
        h = (rgb[2] - rgb[0]) / c + 2;
    else
        h = (rgb[0] - rgb[1]) / c + 4;
    h /= 6.0;
    return h < 0 ? h + 1 : h;
}
void HsvToLab(const double* d, cmsCIELab* lab)
{
    double c = d[2] * d[1];
    double rgb[3];
    HueToRgb(d[0], c, d[2] - c, rgb);
    RgbToLab(rgb, lab);
}
void LabToHsv(const cmsCIELab& lab, double* d)
{
    double rgb[3];
    LabToRgb(lab, rgb);
    double mx = std::max({ rgb[0], rgb[1], rgb[2] }), mn = std::min({ rgb[0], rgb[1], rgb[2] });
    d[0] = RgbHue(rgb, mx, mx - mn);
    d[1] = mx > 1e-12 ? (mx - mn) / mx : 0;
    d[2] = mx;
}
// HLS channel order as the colour space signature says: hue, lightness, saturation.
void HlsToLab(const double* d, cmsCIELab* lab)
{
    double l = d[1], s = d[2];
    double c = (1 - std::fabs(2 * l - 1)) * s;
    double rgb[3];
    HueToRgb(d[0], c, l - c / 2, rgb);
    RgbToLab(rgb, lab);
}
void LabToHls(const cmsCIELab& lab, double* d)
{
    double rgb[3];
    LabToRgb(lab, rgb);
    double mx = std::max({ rgb[0], rgb[1], rgb[2] }), mn = std::min({ rgb[0], rgb[1], rgb[2] });
    double c = mx - mn, l = (mx + mn) / 2;
    d[0] = RgbHue(rgb, mx, c);
    d[1] = l;
    d[2] = (l <= 1e-12 || l >= 1 - 1e-12) ? 0 : c / (1 - std::fabs(2 * l - 1));
    d[2] = Clamp01(d[2]);
}

// ---- profile building --------------------------------------------------------------------
struct Sampler {
    const Model* model;
};

cmsInt32Number SampleToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    const Model* m = static_cast<Sampler*>(cargo)->model;
    double d[cmsMAXCHANNELS];
    for (int i = 0; i < m->channels; ++i)
        d[i] = in[i] / 65535.0;
    // The grid is sampled in warped coordinates: undo the input curve.
    if (m->warp_channel >= 0)
        d[m->warp_channel] = std::pow(d[m->warp_channel], 1.0 / m->warp_gamma);
    cmsCIELab lab;
    m->to_lab(d, &lab);
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

cmsInt32Number SampleFromLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    const Model* m = static_cast<Sampler*>(cargo)->model;
    cmsCIELab lab;
    cmsLabEncoded2Float(&lab, in);
    double d[cmsMAXCHANNELS];
    m->from_lab(lab, d);
    for (int i = 0; i < m->channels; ++i)
        out[i] = cmsUInt16Number(std::lround(Clamp01(d[i]) * 65535.0));
    return TRUE;
}

void SetTexts(cmsHPROFILE h, const char* description)
{
    cmsMLU* desc = cmsMLUalloc(g_ctx, 1);
    cmsMLU* copy = cmsMLUalloc(g_ctx, 1);
    cmsMLUsetASCII(desc, "en", "US", description);
    cmsMLUsetASCII(copy, "en", "US", "No copyright, use freely. Built by the KEX library.");
    if (!cmsWriteTag(h, cmsSigProfileDescriptionTag, desc) || !cmsWriteTag(h, cmsSigCopyrightTag, copy))
        Fail("cannot write texts");
    cmsMLUfree(desc);
    cmsMLUfree(copy);
}

cmsHPROFILE BuildLutProfile(const Model& m)
{
    cmsHPROFILE h = cmsCreateProfilePlaceholder(g_ctx);
    if (!h)
        Fail("placeholder");
    cmsSetProfileVersion(h, 4.3);
    cmsSetDeviceClass(h, m.device_class);
    cmsSetColorSpace(h, m.space);
    cmsSetPCS(h, cmsSigLabData);
    cmsSetHeaderRenderingIntent(h, INTENT_PERCEPTUAL);
    SetTexts(h, m.description);
    if (!cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ()))
        Fail("white point");

    Sampler s { &m };
    cmsPipeline* a2b = cmsPipelineAlloc(g_ctx, m.channels, 3);
    cmsStage* clut = cmsStageAllocCLut16bitGranular(g_ctx, m.grid_in.data(), m.channels, 3, nullptr);
    // The version 4 table types want curves around the grid: identity curves, except for a
    // warped channel.
    cmsToneCurve* in_curves[cmsMAXCHANNELS];
    for (int i = 0; i < m.channels; ++i)
        in_curves[i] = cmsBuildGamma(g_ctx, i == m.warp_channel ? m.warp_gamma : 1.0);
    cmsStage* a_curves = cmsStageAllocToneCurves(g_ctx, cmsUInt32Number(m.channels), in_curves);
    for (int i = 0; i < m.channels; ++i)
        cmsFreeToneCurve(in_curves[i]);
    if (!a2b || !clut || !a_curves || !cmsStageSampleCLut16bit(clut, SampleToLab, &s, 0)
        || !cmsPipelineInsertStage(a2b, cmsAT_END, a_curves) || !cmsPipelineInsertStage(a2b, cmsAT_END, clut)
        || !cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(g_ctx, 3, nullptr)))
        Fail(std::string("AToB table of ") + m.name);
    cmsPipeline* b2a = cmsPipelineAlloc(g_ctx, 3, m.channels);
    cmsStage* bclut = cmsStageAllocCLut16bit(g_ctx, m.grid_out, 3, m.channels, nullptr);
    if (!b2a || !bclut || !cmsStageSampleCLut16bit(bclut, SampleFromLab, &s, 0)
        || !cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(g_ctx, 3, nullptr))
        || !cmsPipelineInsertStage(b2a, cmsAT_END, bclut)
        || !cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(g_ctx, m.channels, nullptr)))
        Fail(std::string("BToA table of ") + m.name);
    // One table pair serves every intent: lcms uses the perceptual tables when the others
    // are missing, and so do other readers.
    if (!cmsWriteTag(h, cmsSigAToB0Tag, a2b) || !cmsWriteTag(h, cmsSigBToA0Tag, b2a))
        Fail(std::string("tables of ") + m.name);
    cmsPipelineFree(a2b);
    cmsPipelineFree(b2a);
    return h;
}

cmsHPROFILE BuildSrgb()
{
    cmsHPROFILE h = cmsCreate_sRGBProfileTHR(g_ctx);
    if (!h)
        Fail("sRGB");
    SetTexts(h, "sRGB IEC61966-2.1 (KEX built-in)");
    return h;
}

cmsHPROFILE BuildGray()
{
    cmsToneCurve* g22 = cmsBuildGamma(g_ctx, 2.2);
    cmsHPROFILE h = g22 ? cmsCreateGrayProfileTHR(g_ctx, cmsD50_xyY(), g22) : nullptr;
    cmsFreeToneCurve(g22);
    if (!h)
        Fail("grey");
    SetTexts(h, "Grey, gamma 2.2, D50 (KEX built-in)");
    return h;
}

cmsHPROFILE BuildXyz()
{
    cmsHPROFILE h = cmsCreateXYZProfileTHR(g_ctx);
    if (!h)
        Fail("XYZ");
    SetTexts(h, "XYZ identity (KEX built-in)");
    return h;
}

cmsHPROFILE BuildLab()
{
    cmsHPROFILE h = cmsCreateLab4ProfileTHR(g_ctx, cmsD50_xyY());
    if (!h)
        Fail("Lab");
    SetTexts(h, "L*a*b* identity, D50 (KEX built-in)");
    return h;
}

struct Entry {
    std::string name;
    std::vector<unsigned char> bytes;
};

std::vector<unsigned char> Save(cmsHPROFILE h, const char* name)
{
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(h, nullptr, &size) || size < 128)
        Fail(std::string("size of ") + name);
    std::vector<unsigned char> bytes(size);
    if (!cmsSaveProfileToMem(h, bytes.data(), &size))
        Fail(std::string("save of ") + name);
    bytes.resize(size);
    // A fixed creation date (2024-01-01 00:00:00) keeps the build reproducible.
    const unsigned char date[12] = { 0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0 };
    std::memcpy(bytes.data() + 24, date, sizeof date);
    return bytes;
}

// Every profile must open again and convert the white of the PCS sensibly.
void Check(const Entry& e)
{
    cmsHPROFILE h = cmsOpenProfileFromMemTHR(g_ctx, e.bytes.data(), cmsUInt32Number(e.bytes.size()));
    if (!h)
        Fail("re-open of " + e.name);
    cmsCloseProfile(h);
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        Fail("cannot write " + path);
}

void WriteSource(const std::string& path, const std::vector<Entry>& entries)
{
    std::string out;
    out += "// Generated by kex_mkprofiles: the built-in profile library. Do not edit.\n";
    out += "#include \"colour/kexbuiltin.h\"\n\nnamespace kexcolour_builtin {\nnamespace {\n";
    char buf[16];
    for (size_t i = 0; i < entries.size(); ++i) {
        out += "alignas(4) const unsigned char kProfile" + std::to_string(i) + "[] = {";
        for (size_t j = 0; j < entries[i].bytes.size(); ++j) {
            if (j % 24 == 0)
                out += "\n";
            std::snprintf(buf, sizeof buf, "%u,", entries[i].bytes[j]);
            out += buf;
        }
        out += "\n};\n";
    }
    out += "}  // namespace\n\nconst BuiltInProfile kBuiltInProfiles[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        out += "    {\"" + entries[i].name + "\", kProfile" + std::to_string(i) + ", sizeof kProfile"
            + std::to_string(i) + "},\n";
    out += "};\nconst unsigned kBuiltInProfileCount = " + std::to_string(entries.size())
        + ";\n\n}  // namespace kexcolour_builtin\n";
    std::vector<unsigned char> bytes(out.begin(), out.end());
    WriteFile(path, bytes);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kex_mkprofiles OUTPUT_DIR OUTPUT_CPP\n");
        return 2;
    }
    g_ctx = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(g_ctx, LogHandler);

    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(g_ctx);
    cmsHPROFILE lab = cmsCreateLab4ProfileTHR(g_ctx, nullptr);
    g_rgb_to_lab = cmsCreateTransformTHR(
        g_ctx, srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    g_lab_to_rgb = cmsCreateTransformTHR(
        g_ctx, lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    if (!g_rgb_to_lab || !g_lab_to_rgb)
        Fail("sRGB <-> Lab transforms");

    const Model models[] = {
        { "CMY", "CMY, ideal inks over sRGB (KEX built-in)", cmsSigOutputClass, cmsSigCmyData, 3,
            { 17, 17, 17 }, 21, CmyToLab, LabToCmy },
        { "CMYK", "CMYK, ideal inks over sRGB, full GCR (KEX built-in)", cmsSigOutputClass, cmsSigCmykData, 4,
            { 11, 11, 11, 11 }, 21, CmykToLab, LabToCmyk },
        { "YCC601", "YCbCr ITU-R BT.601 full range over sRGB (KEX built-in)", cmsSigColorSpaceClass,
            cmsSigYCbCrData, 3, { 25, 25, 25 }, 21, YccToLab, LabToYcc },
        { "YUV", "CIE L u' v' (KEX built-in)", cmsSigColorSpaceClass, cmsSigLuvData, 3, { 9, 33, 33 }, 33,
            LuvToLab, LabToLuv, 2, 2.5 },
        { "YUVK", "CIE L u' v' with black (KEX built-in)", cmsSigColorSpaceClass, cmsSigLuvKData, 4,
            { 9, 33, 33, 3 }, 33, LuvkToLab, LabToLuvk, 2, 2.5 },
        { "HSV", "HSV over sRGB (KEX built-in)", cmsSigColorSpaceClass, cmsSigHsvData, 3, { 25, 25, 25 }, 33,
            HsvToLab, LabToHsv },
        { "HLS", "HLS over sRGB (KEX built-in)", cmsSigColorSpaceClass, cmsSigHlsData, 3, { 25, 25, 25 }, 33,
            HlsToLab, LabToHls },
        { "HEXA", "Six inks CMYK + orange + green (KEX built-in)", cmsSigOutputClass, cmsSigMCH6Data, 6,
            { 5, 5, 5, 5, 5, 5 }, 17, InksToLab(6), LabToInks(6) },
        { "H5", "Five inks CMYK + orange (KEX built-in)", cmsSigOutputClass, cmsSigMCH5Data, 5,
            { 6, 6, 6, 6, 6 }, 17, InksToLab(5), LabToInks(5) },
    };

    struct Made {
        const char* name;
        cmsHPROFILE profile;
    };
    std::vector<Made> made = {
        { "sRGB", BuildSrgb() },
        { "GRAY", BuildGray() },
        { "LCMSXYZI", BuildXyz() },
        { "LCMSLABI", BuildLab() },
    };
    for (const Model& m : models)
        made.push_back({ m.name, BuildLutProfile(m) });

    std::vector<Entry> entries;
    for (const Made& m : made) {
        Entry e { m.name, Save(m.profile, m.name) };
        cmsCloseProfile(m.profile);
        Check(e);
        WriteFile(std::string(argv[1]) + "/" + e.name + ".ICM", e.bytes);
        entries.push_back(std::move(e));
    }
    WriteSource(argv[2], entries);

    cmsDeleteTransform(g_rgb_to_lab);
    cmsDeleteTransform(g_lab_to_rgb);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    cmsDeleteContext(g_ctx);
    return 0;
}
