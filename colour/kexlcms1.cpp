#include "colour/kexlcms1.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/kexerror.h"

namespace kexlcms {

namespace {

constexpr uint32_t kCsBilevel = 1;
constexpr uint32_t kCsPalette = 2;
constexpr uint32_t kCsLab = 10;
constexpr uint32_t kCsHiFi = 15;

uint32_t ColorSpaceField(uint32_t t)
{
    return (t >> 16) & 31u;
}

struct SignatureCode {
    cmsColorSpaceSignature sig;
    uint32_t code;
};

// The library's colourspace codes are those of Little CMS 1; this table is ours so that it
// does not depend on lcms2's renumbering.
constexpr SignatureCode kSignatureCodes[] = {
    { cmsSigGrayData, 3 },
    { cmsSigRgbData, 4 },
    { cmsSigCmyData, 5 },
    { cmsSigCmykData, 6 },
    { cmsSigYCbCrData, 7 },
    { cmsSigLuvData, 8 },
    { cmsSigXYZData, 9 },
    { cmsSigLabData, 10 },
    { cmsSigLuvKData, 11 },
    { cmsSigHsvData, 12 },
    { cmsSigHlsData, 13 },
    { cmsSigYxyData, 14 },
    { cmsSigMCH5Data, 15 },
    { cmsSigMCH6Data, 15 },
    { cmsSigMCH7Data, 15 },
    { cmsSigMCH8Data, 15 },
    { cmsSigMCH9Data, 15 },
    { cmsSigMCHAData, 15 },
    { cmsSigMCHBData, 15 },
    { cmsSigMCHCData, 15 },
    { cmsSigMCHDData, 15 },
    { cmsSigMCHEData, 15 },
    { cmsSigMCHFData, 15 },
    { cmsSig5colorData, 15 },
    { cmsSig6colorData, 15 },
    { cmsSig7colorData, 15 },
    { cmsSig8colorData, 15 },
    { cmsSig9colorData, 15 },
    { cmsSig10colorData, 15 },
    { cmsSig11colorData, 15 },
    { cmsSig12colorData, 15 },
    { cmsSig13colorData, 15 },
    { cmsSig14colorData, 15 },
    { cmsSig15colorData, 15 },
};

} // namespace

cmsUInt32Number ToLcmsFormat(uint32_t t)
{
    uint32_t cs = ColorSpaceField(t);
    if (cs == kCsBilevel || cs == kCsPalette)
        KEX_RAISE(-1, "Colour transform: pixel type 0x%x (colourspace %u) cannot be colour managed", t, cs);
    uint32_t bytes = T_BYTES(t);
    if (bytes != 1 && bytes != 2)
        KEX_RAISE(-1, "Colour transform: pixel type 0x%x has %u bytes per sample", t, bytes);

    // The layout bits pass unchanged. The colourspace field passes too: codes 3 to 14 are the
    // same in both versions, and lcms2 chooses its optimised paths by it (with the field 0 an
    // 8-bit sRGB to CMYK transform runs ten times slower). The profiles have been checked
    // against the pixel types before, so lcms's own check agrees.
    cmsUInt32Number format = t & 0xFFFFu;
    if (cs == kCsLab && bytes == 2) {
        format |= COLORSPACE_SH(PT_LabV2);
    } else if (cs == kCsHiFi) {
        uint32_t n = T_CHANNELS(t);
        if (n < 1 || n > 15)
            KEX_RAISE(-1, "Colour transform: HiFi pixel type 0x%x with %u channels", t, n);
        format |= COLORSPACE_SH(PT_MCH1 + n - 1);
    } else if (cs <= 14) {
        format |= COLORSPACE_SH(cs);
    }
    return format;
}

cmsUInt32Number ToLcmsInputFormat(uint32_t t)
{
    cmsUInt32Number format = ToLcmsFormat(t);
    if (NeedsLabV2ToV4(t))
        format = (format & ~COLORSPACE_SH(31u)) | COLORSPACE_SH(PT_Lab);
    return format;
}

bool NeedsLabV2ToV4(uint32_t t)
{
    return ColorSpaceField(t) == kCsLab && T_BYTES(t) == 2;
}

void LabV2ToV4(uint16_t* samples, size_t count, bool big_endian)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = samples[i];
        if (big_endian)
            v = ((v & 0xFF) << 8) | (v >> 8);
        v = (v * 257u + 128u) >> 8;
        if (v > 0xFFFF)
            v = 0xFFFF;
        if (big_endian)
            v = ((v & 0xFF) << 8) | (v >> 8);
        samples[i] = uint16_t(v);
    }
}

cmsUInt32Number ToLcmsFlags(uint32_t flags, bool proofing, bool profiles_given)
{
    cmsUInt32Number out = flags & kKeptV1Flags;
    // lcms2 refuses to make any transform that asks for soft proofing or a gamut check
    // without a proofing profile; version 1 ignored the request.
    if (proofing)
        out |= kFlagSoftProofing;
    else
        out &= ~(kFlagSoftProofing | kFlagGamutCheck);
    if (profiles_given)
        out &= ~kFlagNullTransform;
    return out;
}

uint32_t ColorSpaceCodeOf(cmsColorSpaceSignature sig)
{
    for (const SignatureCode& e : kSignatureCodes)
        if (e.sig == sig)
            return e.code;
    return 0;
}

uint32_t ColorSpaceCodeOfField(uint32_t field)
{
    for (const SignatureCode& e : kSignatureCodes)
        if (static_cast<uint32_t>(e.sig) == field)
            return e.code;
    return 0;
}

bool ColorSpaceFits(cmsColorSpaceSignature sig, uint32_t pixel_type)
{
    uint32_t code = ColorSpaceField(pixel_type);
    if (code == 0 || ColorSpaceCodeOf(sig) != code)
        return false;
    if (code == kCsHiFi)
        return cmsChannelsOf(sig) == T_CHANNELS(pixel_type);
    return true;
}

void ConfigureContext(cmsContext context)
{
    cmsSetAdaptationStateTHR(context, 0.0);
    // Calls made without a context use the global default; keep it the same.
    cmsSetAdaptationState(0.0);
}

} // namespace kexlcms

namespace kexlcms {

namespace {

// A text tag of a profile as Little CMS 1 read it (cmsReadICCTextEx): the ASCII form of a
// 'text', 'desc' or 'mluc' tag; "" when the tag is missing or holds no text.
std::string ReadText(cmsHPROFILE profile, cmsInfoType info)
{
    cmsUInt32Number size = cmsGetProfileInfoASCII(profile, info, "en", "US", nullptr, 0);
    if (size == 0)
        return "";
    std::string text(size, '\0');
    cmsGetProfileInfoASCII(profile, info, "en", "US", text.data(), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

uint32_t BigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The private tag 'K007' of monitor profiles made by the calibration of Little CMS 1's days: a
// 'text' or 'desc' tag whose signature lcms2 does not know, so it is read raw.
std::string ReadCalibrationText(cmsHPROFILE profile)
{
    const auto sig = static_cast<cmsTagSignature>(0x4B303037);
    if (!cmsIsTag(profile, sig))
        return "";
    cmsUInt32Number size = cmsReadRawTag(profile, sig, nullptr, 0);
    if (size < 8 || size > (1u << 20))
        return "";
    std::vector<unsigned char> raw(size);
    if (cmsReadRawTag(profile, sig, raw.data(), size) != size)
        return "";
    const uint32_t type = BigEndian32(raw.data());
    size_t start = 8, length = size - 8;
    if (type == cmsSigTextDescriptionType) {
        if (size < 12)
            return "";
        start = 12;
        length = std::min<size_t>(BigEndian32(raw.data() + 8), size - 12);
    } else if (type != cmsSigTextType) {
        return "";
    }
    std::string text(reinterpret_cast<const char*>(raw.data() + start), length);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

} // namespace

std::string TakeProductName(cmsHPROFILE profile)
{
    const std::string manufacturer = ReadText(profile, cmsInfoManufacturer);
    const std::string model = ReadText(profile, cmsInfoModel);
    if (manufacturer.empty() && model.empty()) {
        if (cmsIsTag(profile, cmsSigProfileDescriptionTag))
            return ReadText(profile, cmsInfoDescription);
        return "{no name}";
    }
    if (manufacturer.empty() || model.compare(0, 8, manufacturer, 0, 8) == 0 || model.size() > 30)
        return model;
    return model + " - " + manufacturer;
}

std::string IdentifyWhitePoint(const cmsCIEXYZ& white)
{
    struct Illuminant {
        const char* name;
        double x, y;
    };
    // The illuminants Little CMS 1 named, by their chromaticities.
    static constexpr Illuminant kIlluminants[] = {
        { "CIE illuminant A", 0.4476, 0.4074 },
        { "CIE illuminant C", 0.3101, 0.3162 },
        { "D50", 0.3457, 0.3585 },
        { "D60", 0.3217, 0.3378 },
        { "D65", 0.3127, 0.3291 },
        { "D93", 0.2848, 0.2932 },
        { "F2", 0.3721, 0.3751 },
        { "F7", 0.3129, 0.3292 },
        { "F11", 0.3805, 0.3769 },
    };
    const double sum = white.X + white.Y + white.Z;
    if (sum > 0 && std::isfinite(sum)) {
        cmsCIExyY xyY;
        cmsXYZ2xyY(&xyY, &white);
        // Within the precision of the chromaticities above (a white point stored as
        // s15Fixed16 numbers never hits them exactly).
        for (const Illuminant& i : kIlluminants)
            if (std::fabs(xyY.x - i.x) <= 0.0005 && std::fabs(xyY.y - i.y) <= 0.0005)
                return std::string("WhitePoint : ") + i.name;
        cmsFloat64Number t = 0;
        if (cmsTempFromWhitePoint(&t, &xyY) && t > 0 && t < 1e6)
            return KexFormat("White point near %dK", static_cast<int>(t));
    }
    return KexFormat("Unknown white point (X:%1.2g, Y:%1.2g, Z:%1.2g)", white.X, white.Y, white.Z);
}

std::string TakeProductInfo(cmsHPROFILE profile)
{
    std::string info;
    if (cmsIsTag(profile, cmsSigProfileDescriptionTag))
        info += ReadText(profile, cmsInfoDescription) + "\r\n\r\n";
    if (cmsIsTag(profile, cmsSigCopyrightTag))
        info += ReadText(profile, cmsInfoCopyright) + "\r\n\r\n";
    std::string calibration = ReadCalibrationText(profile);
    if (!calibration.empty()) {
        info += calibration + "\r\n\r\n";
    } else {
        // Little CMS 1 took D50 for a profile without a media white point.
        cmsCIEXYZ white = *cmsD50_XYZ();
        if (const auto* wp = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigMediaWhitePointTag)))
            white = *wp;
        info += IdentifyWhitePoint(white) + "\r\n\r\n";
    }
    return info;
}

} // namespace kexlcms
