/*
 * Checks how pixel types, flag words, colourspace signatures and profile texts are translated
 * between the library and lcms2. The first half is table-driven: an input word, the word expected
 * for it and mostly a text that a failure prints. The second half builds profiles in memory with
 * TextProfile, so it needs no profile files, and checks the names, information texts and white
 * points reported.
 */
#include <gtest/gtest.h>

#include "colour/kexlcms.h"
#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"

namespace {

using kexlcms::ToLcmsFlags;
using kexlcms::ToLcmsFormat;

struct FormatCase {
    uint32_t pixel_type;
    cmsUInt32Number expected;
    const char* what;
};

// A pixel type packs bytes per sample in bits 0-2, channels in bits 3-6, extra channels from bit
// 7, layout flags from bit 10 and the colourspace from bit 16. So 0x40019 is colourspace 4 with
// three one-byte channels, and 0x44499 adds one extra channel (0x80), swap (0x400) and swap-first
// (0x4000).
TEST(Lcms1Adapter, PixelTypesKeepTheirLayoutWithTheNamedExceptions)
{
    // Colourspace 15 takes its lcms code from the channel count: 0x31 is six one-byte channels and
    // gives PT_MCH6, 0x2A is five two-byte channels and gives PT_MCH5.
    const FormatCase cases[] = {
        { 0x40019, TYPE_RGB_8, "8-bit RGB is lcms's own" },
        { 0x40419, TYPE_BGR_8, "BGR keeps its swap bit" },
        { 0x44499, 0x44499, "BGRX keeps swap-first and the extra channel" },
        { 0x3000A, TYPE_GRAY_16, "16-bit grey" },
        { 0x32009, 0x32009, "grey with min-is-white keeps its flavour" },
        { 0x6003A | 0x800, 0x6083A, "big-endian 16-bit CMYK keeps endian16" },
        { 0x41019, 0x41019, "planar RGB keeps the planar bit" },
        { 0xA0019, TYPE_Lab_8, "8-bit Lab needs no version mark" },
        { 0xE0019, COLORSPACE_SH(PT_Yxy) | 0x0019, "xyY, the last code both number alike" },
        { 0x00019, 0x0019, "colourspace 0 stays 'any'" },
        { 0xA001A, COLORSPACE_SH(PT_LabV2) | 0x001A, "16-bit Lab is the version 1 encoding" },
        { 0xF0031, COLORSPACE_SH(PT_MCH6) | 0x0031, "HiFi with six channels is MCH6" },
        { 0xF002A, COLORSPACE_SH(PT_MCH5) | 0x002A, "HiFi with five channels is MCH5" },
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(ToLcmsFormat(c.pixel_type), c.expected) << c.what;
}

TEST(Lcms1Adapter, Lab16InputGoesAsVersion4AfterItsSamplesAreConverted)
{
    // As an input format 0xA001A maps to PT_Lab, not PT_LabV2, so its samples must go through
    // LabV2ToV4 before lcms reads them.
    EXPECT_EQ(kexlcms::ToLcmsInputFormat(0xA001A), COLORSPACE_SH(PT_Lab) | 0x001A);
    EXPECT_EQ(kexlcms::ToLcmsInputFormat(0x40019), cmsUInt32Number(TYPE_RGB_8));
    EXPECT_TRUE(kexlcms::NeedsLabV2ToV4(0xA001A));
    EXPECT_FALSE(kexlcms::NeedsLabV2ToV4(0xA0019));
    // L* 100, a* 0 and b* 0 in the version 1 encoding, then the same big-endian.
    uint16_t s[6] = { 0xFF00, 0x8000, 0x0000, 0x00FF, 0x0080, 0xFFFF };
    // The count is in samples. The scale is 65535/65280, or 257/256: 0xFF00 becomes 0xFFFF, and
    // 0x8000 (32768) becomes 32896, which is 0x8080.
    kexlcms::LabV2ToV4(s, 3, false);
    // Here the values are byte-swapped: 0x0080 stands for 0x8000, and its result 0x8080 looks the
    // same in both orders. 0xFFFF would scale to about 65791, past 16 bits, hence the clamp.
    kexlcms::LabV2ToV4(s + 3, 3, true);
    EXPECT_EQ(s[0], 0xFFFF);
    EXPECT_EQ(s[1], 0x8080);
    EXPECT_EQ(s[2], 0x0000);
    EXPECT_EQ(s[3], 0xFFFF);
    EXPECT_EQ(s[4], 0x8080);
    EXPECT_EQ(s[5], 0xFFFF) << "clamped";
}

TEST(Lcms1Adapter, RefusesTheLibrarysOwnColourspacesAndOddSampleSizes)
{
    // Colourspaces 1 and 2 come first, then four bytes per sample (0x1C), a byte count of 0
    // (0x18), and HiFi without channels (0xF0001).
    for (uint32_t t : { 0x10000u, 0x12000u, 0x20009u, 0x4001Cu, 0x40018u, 0xF0001u }) {
        try {
            ToLcmsFormat(t);
            ADD_FAILURE() << std::hex << t << " reached lcms";
        } catch (const KEXError& e) {
            EXPECT_EQ(e.Code(), -1);
        }
    }
}

struct FlagCase {
    uint32_t flags;
    bool proofing;
    bool profiles;
    cmsUInt32Number expected;
    const char* what;
};

// Without a proofing profile 0x4000 and 0x1000 are cleared, so 0x7F64 leaves 0x2F64. With one, a
// gamut check brings in 0x4000, so 0x1000 gives 0x5000.
TEST(Lcms1Adapter, FlagWordsKeepOnlyTheBitsWhoseMeaningStayed)
{
    const FlagCase cases[] = {
        { 0x7F64, true, false, 0x7F64, "every kept bit passes" },
        { 0x7F64, false, false, 0x2F64, "no proofing profile: no proofing, no gamut check" },
        { 0x1000, true, true, 0x5000, "a gamut check with a proofing profile" },
        { 0x0001 | 0x0002 | 0x0010 | 0x8000, false, true, 0, "bits that changed meaning drop" },
        { 0x20000, false, true, 0, "the library's proofing bit never reaches lcms" },
        { 0x20000 | 0x1000, true, true, 0x1000 | 0x4000, "proofing adds soft proofing" },
        { 0x20000 | 0x0100, true, true, 0x0100 | 0x4000, "no precalculation survives proofing" },
        { 0x0200, false, false, 0x0200, "a null transform without profiles stays" },
        { 0x0200 | 0x2000, false, true, 0x2000, "null transform cleared when profiles are given" },
        { 0x00FF0000, false, true, 0, "grid points of a stored word are dropped" },
    };
    for (const FlagCase& c : cases)
        EXPECT_EQ(ToLcmsFlags(c.flags, c.proofing, c.profiles), c.expected) << c.what;
}

TEST(Lcms1Adapter, SignatureTableGivesTheLibrarysCodes)
{
    struct {
        cmsColorSpaceSignature sig;
        uint32_t code;
    } cases[] = {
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
        { cmsSigMCH6Data, 15 },
        { cmsSig6colorData, 15 },
        { cmsSigMCH2Data, 0 },
        { cmsSigNamedData, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kexlcms::ColorSpaceCodeOf(c.sig), c.code) << std::hex << c.sig;
    // For HiFi the channel count must agree as well as the colourspace: 0xF0031 has six channels,
    // so MCH6 fits and MCH5 does not.
    EXPECT_TRUE(kexlcms::ColorSpaceFits(cmsSigMCH6Data, 0xF0031));
    EXPECT_FALSE(kexlcms::ColorSpaceFits(cmsSigMCH5Data, 0xF0031));
    EXPECT_FALSE(kexlcms::ColorSpaceFits(cmsSigCmykData, 0x40019));
    EXPECT_FALSE(kexlcms::ColorSpaceFits(cmsSigRgbData, 0x00019));
}

} // namespace

namespace {

// A profile with the given text tags (null: no such tag), as any profile maker writes them.
kexlcms::ProfilePtr TextProfile(const char* description, const char* manufacturer, const char* model)
{
    kexlcms::ProfilePtr h(cmsCreate_sRGBProfile());
    auto text = [&](cmsTagSignature sig, const char* t) {
        cmsWriteTag(h.get(), sig, nullptr); // drop what lcms wrote itself
        if (!t)
            return;
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", t);
        // cmsWriteTag stores its own copy, so the MLU can be freed right after.
        cmsWriteTag(h.get(), sig, mlu);
        cmsMLUfree(mlu);
    };
    text(cmsSigProfileDescriptionTag, description);
    text(cmsSigDeviceMfgDescTag, manufacturer);
    text(cmsSigDeviceModelDescTag, model);
    text(cmsSigCopyrightTag, nullptr);
    return h;
}

// The name is the model, " - " and the maker. The model stands alone when it is longer than 30
// characters or shares its first 8 with the maker ("Scanners" in both rows); one of exactly 30
// still gets the maker. The description serves only when both are absent.
TEST(Lcms1Adapter, ProductNameAsLittleCms1ComposedIt)
{
    const struct {
        const char *description, *manufacturer, *model, *expected;
    } cases[] = {
        { "Office monitor", nullptr, nullptr, "Office monitor" },
        { nullptr, nullptr, nullptr, "{no name}" },
        { "ignored", "Acme", "FB-9", "FB-9 - Acme" },
        { "ignored", nullptr, "FB-9", "FB-9" },
        { "ignored", "Acme", nullptr, " - Acme" },
        { "ignored", "Scanners Inc", "Scanners Inc FB-1", "Scanners Inc FB-1" }, // the maker's first 8
        { "ignored", "Scanners Ltd", "Scanners Inc FB-1", "Scanners Inc FB-1" },
        { "ignored", "Acme", "A model name of more than thirty chars",
            "A model name of more than thirty chars" },
        { "ignored", "Acme", "A model name of thirty chars..", "A model name of thirty chars.. - Acme" },
    };
    for (const auto& c : cases) {
        kexlcms::ProfilePtr p = TextProfile(c.description, c.manufacturer, c.model);
        EXPECT_EQ(kexlcms::TakeProductName(p.get()), c.expected)
            << (c.manufacturer ? c.manufacturer : "-") << " / " << (c.model ? c.model : "-");
    }
}

TEST(Lcms1Adapter, ProductInfoIsDescriptionCopyrightAndWhitePoint)
{
    kexlcms::ProfilePtr p = TextProfile("Office monitor", nullptr, nullptr);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", "(c) nobody");
    cmsWriteTag(p.get(), cmsSigCopyrightTag, mlu);
    cmsMLUfree(mlu);
    cmsCIEXYZ d65 { 0.9505, 1.0, 1.0890 };
    cmsWriteTag(p.get(), cmsSigMediaWhitePointTag, &d65);
    EXPECT_EQ(kexlcms::TakeProductInfo(p.get()),
        "Office monitor\r\n\r\n(c) nobody\r\n\r\nWhitePoint : D65\r\n\r\n");

    kexlcms::ProfilePtr bare = TextProfile(nullptr, nullptr, nullptr);
    // With every text and the white point removed, no blank separators remain for the absent
    // parts.
    cmsWriteTag(bare.get(), cmsSigMediaWhitePointTag, nullptr);
    EXPECT_EQ(kexlcms::TakeProductInfo(bare.get()), "WhitePoint : D50\r\n\r\n")
        << "D50 without a white point";
}

TEST(Lcms1Adapter, WhitePointsAreNamedOrPlacedOnTheDaylightLocus)
{
    EXPECT_EQ(kexlcms::IdentifyWhitePoint(*cmsD50_XYZ()), "WhitePoint : D50");
    cmsCIExyY a { 0.4476, 0.4074, 1.0 };
    cmsCIEXYZ ax;
    cmsxyY2XYZ(&ax, &a);
    EXPECT_EQ(kexlcms::IdentifyWhitePoint(ax), "WhitePoint : CIE illuminant A");
    // 5500 K, which the table does not name.
    cmsCIExyY t;
    // cmsWhitePointFromTemp fails outside its daylight range, and t would then be used unset.
    ASSERT_TRUE(cmsWhitePointFromTemp(&t, 5500));
    cmsCIEXYZ tx;
    cmsxyY2XYZ(&tx, &t);
    std::string near = kexlcms::IdentifyWhitePoint(tx);
    int kelvin = 0;
    ASSERT_EQ(sscanf(near.c_str(), "White point near %dK", &kelvin), 1) << near;
    EXPECT_NEAR(kelvin, 5500, 10) << near;
    // An all-zero XYZ has no chromaticity, since x is X / (X + Y + Z), so it is reported by its
    // values.
    EXPECT_EQ(kexlcms::IdentifyWhitePoint(cmsCIEXYZ { 0, 0, 0 }), "Unknown white point (X:0, Y:0, Z:0)");
}

} // namespace
