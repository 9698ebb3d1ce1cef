#include "colour/kexlcms1.h"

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
