#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box_recorder.h"
#include "colour/kexcatalog.h"
#include "colour/kexcolor.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "foundation/kexthreads.h"
#include "pipes/kexmemp.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

constexpr KEXPixelType kRgb8 = 0x40019;
constexpr KEXPixelType kBgr8 = 0x40419;
constexpr KEXPixelType kRgb16 = 0x4001A;
constexpr KEXPixelType kGray8 = 0x30009;
constexpr KEXPixelType kCmyk8 = 0x60021;
constexpr KEXPixelType kLab16 = 0xA001A;

std::unique_ptr<KEXMemoryPipe> MakePipe(KEXPixelType type, int32_t w, int32_t h)
{
    auto p = std::make_unique<KEXMemoryPipe>(type, w, h);
    p->Allocate();
    return p;
}

// Fills a pipe with the samples given for its pixels, in row order, repeating them.
template <typename T> void Fill(KEXPipe& pipe, const std::vector<T>& samples)
{
    KEXScanLine line(pipe.RowType(), pipe.Width());
    const size_t n = line.Size() / sizeof(T);
    size_t k = 0;
    pipe.BeginWrite();
    for (int32_t y = 0; y < pipe.Height(); ++y) {
        T* d = reinterpret_cast<T*>(line.Data());
        for (size_t i = 0; i < n; ++i)
            d[i] = samples[k++ % samples.size()];
        pipe.Write(line, 0, y);
    }
    pipe.EndWrite();
}

template <typename T> std::vector<T> Row(KEXPipe& pipe, int32_t y)
{
    KEXScanLine line(pipe.RowType(), pipe.Width());
    pipe.BeginRead();
    pipe.Read(line, 0, y);
    pipe.EndRead();
    const T* d = reinterpret_cast<const T*>(line.Data());
    return std::vector<T>(d, d + line.Size() / sizeof(T));
}

// Corrupt profiles under the built-in names in the colour directory: a conversion that looks
// any profile up would report an error of the colour library.
class PoisonedColorDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : { "sRGB.ICM", "GRAY.ICM", "CMYK.ICM" })
            kextest::WriteFile(fs::path(ColorDirectory()) / name, std::string(200, '?'));
    }
    void TearDown() override
    {
        for (const char* name : { "sRGB.ICM", "GRAY.ICM", "CMYK.ICM" })
            fs::remove(fs::path(ColorDirectory()) / name);
    }
};

struct NullCase {
    const char* what;
    KEXPixelType out;
    std::vector<uint16_t> expected; // first pixel of the output for input RGB (10, 20, 30)
};

TEST_F(PoisonedColorDir, NullTransformOnlyConvertsTheFormat)
{
    const NullCase cases[] = {
        { "RGB to BGR swaps the channels", kBgr8, { 30, 20, 10 } },
        { "RGB to grey takes the first channel, no profile", kGray8, { 10 } },
        { "RGB 8 to 16 bits scales by 257", kRgb16, { 2570, 5140, 7710 } },
    };
    for (const NullCase& c : cases) {
        kextest::BoxRecorder boxes;
        const uint64_t errors = kexlcms::ErrorCount();
        auto in = MakePipe(kRgb8, 7, 3);
        auto out = MakePipe(c.out, 7, 3);
        Fill<uint8_t>(*in, { 10, 20, 30 });
        KEXColorTransform t;
        t.SetFlags(0x200);
        EXPECT_EQ(in->ApplyCMS(*out, &t), 1);
        std::vector<uint16_t> got;
        if (PixelBytes(c.out) == 1)
            for (uint8_t v : Row<uint8_t>(*out, 2))
                got.push_back(v);
        else
            got = Row<uint16_t>(*out, 2);
        got.resize(c.expected.size());
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(kexlcms::ErrorCount(), errors) << c.what << ": a profile was looked up";
        EXPECT_TRUE(boxes.boxes.empty()) << c.what;
        EXPECT_EQ(t.InputProfile(), nullptr);
        EXPECT_EQ(t.KeptParts(), 0u) << "a transform made for one call is released";
    }
}

TEST(ColorTransform, NullTransformBetweenColourspacesUsesTheBuiltInProfiles)
{
    // RGB to CMYK with 0x200: the colours must really be converted (white has no ink, black is
    // mostly K), not the samples repacked (white would be C = M = Y = 255).
    auto in = MakePipe(kRgb8, 2, 1);
    auto out = MakePipe(kCmyk8, 2, 1);
    Fill<uint8_t>(*in, { 255, 255, 255, 0, 0, 0 });
    KEXColorTransform t;
    t.SetFlags(0x200);
    in->ApplyCMS(*out, &t);
    std::vector<uint8_t> px = Row<uint8_t>(*out, 0);
    EXPECT_LE(std::max({ px[0], px[1], px[2], px[3] }), 2) << "white";
    EXPECT_GE(px[7], 200) << "black is carried by K";
}

// ApplyCMS and ConvertTo without a transform stand for the null-transform object: between two
// colourspaces with built-in profiles the colours are converted, not the samples repacked.
// Reference: sRGB red (255, 0, 0) is L* 54.29, a* 80.80, b* 69.89 under D50 (IEC 61966-2-1
// primaries, Bradford-adapted, as in Lindbloom's tables); the format-only path would give
// the 16-bit samples of 255, 0, 0 read as L*a*b* (L* 100, a* -128, b* -128).
TEST(ColorTransform, ApplyCMSWithoutATransformConvertsBetweenColourspaces)
{
    auto in = MakePipe(kRgb8, 4, 2);
    Fill<uint8_t>(*in, { 255, 0, 0 });
    auto lab = MakePipe(kLab16, 4, 2);
    EXPECT_EQ(in->ApplyCMS(*lab, nullptr), 1);
    const std::vector<uint16_t> px = Row<uint16_t>(*lab, 1);
    const double L = px[0] * 100.0 / 65280.0, a = px[1] / 256.0 - 128.0, b = px[2] / 256.0 - 128.0;
    EXPECT_LT(
        std::sqrt((L - 54.29) * (L - 54.29) + (a - 80.80) * (a - 80.80) + (b - 69.89) * (b - 69.89)), 1.0)
        << L << " " << a << " " << b;

    // White into CMYK needs no ink, also when ConvertTo resizes on the way.
    Fill<uint8_t>(*in, { 255, 255, 255 });
    auto cmyk = MakePipe(kCmyk8, 8, 4);
    EXPECT_EQ(in->ConvertTo(*cmyk, nullptr, nullptr, nullptr), 1);
    for (uint8_t v : Row<uint8_t>(*cmyk, 3))
        EXPECT_LE(v, 2);

    // Within one colourspace, and into grey, only the format changes.
    Fill<uint8_t>(*in, { 10, 20, 30 });
    auto bgr = MakePipe(kBgr8, 4, 2);
    in->ApplyCMS(*bgr, nullptr);
    EXPECT_EQ(Row<uint8_t>(*bgr, 0)[0], 30);
    EXPECT_EQ(Row<uint8_t>(*bgr, 0)[2], 10);

    // A colourspace whose built-in profile has another channel count (a five-colour pipe, the
    // built-in HiFi profile has six) keeps the format-only path instead of failing.
    auto five = MakePipe(0xF0029, 4, 2);
    EXPECT_EQ(in->ApplyCMS(*five, nullptr), 1);
    // Six colours go through it: white needs no ink.
    Fill<uint8_t>(*in, { 255, 255, 255 });
    auto six = MakePipe(0xF0031, 4, 2);
    EXPECT_EQ(in->ApplyCMS(*six, nullptr), 1);
    for (uint8_t v : Row<uint8_t>(*six, 1))
        EXPECT_LE(v, 2);
}

// ---- the small-image rule ----------------------------------------------------------------
TEST(SmallImageRule, ThresholdsPerChannelCountIn64Bits)
{
    struct {
        KEXPixelType type;
        int64_t bytes_per_row, height;
        bool small;
    } cases[] = {
        { kRgb8, 300, 100, true }, // 100 x 100 RGB: 30000 bytes
        { kRgb8, 3000, 1000, false }, // 1000 x 1000 RGB
        { kRgb8, 215621, 1, true }, { kRgb8, 215622, 1, false }, { kCmyk8, 668167, 1, true },
        { kCmyk8, 668168, 1, false }, { 0xF0031, 559871, 1, true },
        { 0xF0031, 559872, 1, false }, // six channels
        { kGray8, 10, 10, false }, // one channel: never
        { kRgb8, 2147483648LL, 2, false }, // 2^32 bytes: zero if counted in 32 bits
        { kRgb8, 1LL << 40, 1LL << 40, false }, // beyond 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSmallImage(c.type, c.bytes_per_row, c.height), c.small)
            << std::hex << c.type << std::dec << " " << c.bytes_per_row << " x " << c.height;
}

TEST(SmallImageRule, DecidesPrecalculationOfTheBoundTransform)
{
    // Precalculated always (as tificc does), only the flag turns precalculation off.
    struct {
        int32_t side;
        uint32_t flags;
        bool always;
        bool no_precalc;
    } cases[] = { { 100, 0, false, true }, { 1000, 0, false, false }, { 1000, 0x100, false, true },
        { 100, 0, true, false }, { 100, 0x100, true, true } };
    for (const auto& c : cases) {
        auto in = MakePipe(kRgb8, c.side, c.side);
        auto out = MakePipe(kRgb8, c.side, c.side);
        KEXColorTransform t;
        t.SetFlags(c.flags);
        t.SetAlwaysPrecalculate(c.always);
        t.BindFormats(*in, *out);
        EXPECT_EQ((t.TransformFlags() & 0x100) != 0, c.no_precalc) << c.side << " " << c.always;
        EXPECT_EQ(t.KeptParts(), 7u);
        t.UnbindFormats();
        EXPECT_EQ(t.KeptParts(), 0u);
        EXPECT_EQ(t.InputProfile(), nullptr);
    }
}

// ---- colour-space checks -------------------------------------------------------------------
TEST(ColorTransform, ProfilesMustFitThePixelTypes)
{
    struct {
        const char* input;
        const char* output;
        KEXPixelType in_type, out_type;
        const char* message;
    } cases[] = {
        { "CMYK.ICM", "", kRgb8, kRgb8, "Not a valid colorspace input profile" },
        { "", "sRGB.ICM", kRgb8, kCmyk8, "Not a valid colorspace output profile" },
        { "GRAY.ICM", "", kLab16, kRgb8, "Not a valid colorspace input profile" },
    };
    for (const auto& c : cases) {
        auto in = MakePipe(c.in_type, 4, 4);
        auto out = MakePipe(c.out_type, 4, 4);
        KEXColorTransform t;
        t.SetInputProfileName(c.input);
        t.SetOutputProfileName(c.output);
        try {
            in->ApplyCMS(*out, &t);
            ADD_FAILURE() << c.message << " not raised";
        } catch (const KEXError& e) {
            EXPECT_EQ(e.Code(), 0);
            EXPECT_EQ(e.Message(), c.message);
        }
        // Profiles opened before the failure stay in the object.
        EXPECT_NE(t.InputProfile(), nullptr);
    }
}

TEST(ColorTransform, CorruptProfileIsShownAndTheConversionRefused)
{
    kextest::WriteFile(fs::path(ColorDirectory()) / "bad.icc", std::string(500, 'z'));
    kextest::BoxRecorder boxes;
    auto in = MakePipe(kRgb8, 4, 4);
    auto out = MakePipe(kRgb8, 4, 4);
    KEXColorTransform t;
    t.SetInputProfileName("bad.icc");
    try {
        in->ApplyCMS(*out, &t);
        ADD_FAILURE() << "converted with a corrupt profile";
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_EQ(boxes.boxes.size(), 1u) << "the colour library's own error is shown once";
    fs::remove(fs::path(ColorDirectory()) / "bad.icc");
}

// ---- real conversions ----------------------------------------------------------------------
// Reference: sRGB (IEC 61966-2-1) decoded with its piecewise curve, to XYZ with the sRGB
// matrix chromatically adapted to D50 by Bradford (B. Lindbloom's published "sRGB, D50"
// matrix), then CIE 1976 L*a*b* with the ICC D50 white (0.9642, 1, 0.8249). Nothing of
// lcms is used.
cmsCIELab ReferenceLab(const uint8_t rgb[3])
{
    double lin[3];
    for (int i = 0; i < 3; ++i) {
        double v = rgb[i] / 255.0;
        lin[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    const double m[3][3] = { { 0.4360747, 0.3850649, 0.1430804 }, { 0.2225045, 0.7168786, 0.0606169 },
        { 0.0139322, 0.0971045, 0.7141733 } };
    const double white[3] = { 0.9642, 1.0, 0.8249 };
    double f[3];
    for (int i = 0; i < 3; ++i) {
        double t = (m[i][0] * lin[0] + m[i][1] * lin[1] + m[i][2] * lin[2]) / white[i];
        f[i] = t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116;
    }
    return { 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2]) };
}

// 16-bit L*a*b* samples of the library are the version 1 (ICC v2) encoding.
cmsCIELab DecodeLabV2(const uint16_t* s)
{
    return { s[0] * 100.0 / 65280.0, s[1] / 256.0 - 128.0, s[2] / 256.0 - 128.0 };
}
void EncodeLabV2(const cmsCIELab& lab, uint16_t* s)
{
    s[0] = uint16_t(std::lround(lab.L * 65280.0 / 100.0));
    s[1] = uint16_t(std::lround((lab.a + 128.0) * 256.0));
    s[2] = uint16_t(std::lround((lab.b + 128.0) * 256.0));
}

double DeltaE(const cmsCIELab& a, const cmsCIELab& b)
{
    return std::sqrt((a.L - b.L) * (a.L - b.L) + (a.a - b.a) * (a.a - b.a) + (a.b - b.b) * (a.b - b.b));
}

TEST(ColorTransform, SrgbToLabMatchesTheIndependentFormulas)
{
    const std::vector<uint8_t> colours = { 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128,
        128, 230, 180, 150, 40, 90, 200 };
    const int32_t n = int32_t(colours.size() / 3);
    auto in = MakePipe(kRgb8, n, 1);
    auto out = MakePipe(kLab16, n, 1);
    Fill<uint8_t>(*in, colours);
    KEXColorTransform t; // no names: sRGB and the Lab identity, the built-ins of the spaces
    t.SetIntent(INTENT_RELATIVE_COLORIMETRIC);
    in->ApplyCMS(*out, &t);
    std::vector<uint16_t> lab = Row<uint16_t>(*out, 0);
    EXPECT_NEAR(lab[0], 0xFF00, 1) << "L* 100 in the version 1 encoding";
    for (int32_t i = 0; i < n; ++i) {
        cmsCIELab want = ReferenceLab(&colours[size_t(i) * 3]);
        cmsCIELab got = DecodeLabV2(&lab[size_t(i) * 3]);
        EXPECT_LT(DeltaE(want, got), 0.5) << "colour " << i << ": " << got.L << " " << got.a << " " << got.b
                                          << " against " << want.L << " " << want.a << " " << want.b;
    }
}

TEST(ColorTransform, Lab16RoundTripsThroughRgb16)
{
    const cmsCIELab colours[]
        = { { 50, 20, -30 }, { 75, -10, 40 }, { 30, 5, 5 }, { 90, 0, 0 }, { 62.5, 33, 12 } };
    std::vector<uint16_t> samples;
    for (const cmsCIELab& c : colours) {
        uint16_t s[3];
        EncodeLabV2(c, s);
        samples.insert(samples.end(), s, s + 3);
    }
    const int32_t n = int32_t(std::size(colours));
    auto lab = MakePipe(kLab16, n, 2);
    auto rgb = MakePipe(kRgb16, n, 2);
    auto back = MakePipe(kLab16, n, 2);
    Fill<uint16_t>(*lab, samples);
    KEXColorTransform to_rgb, to_lab;
    to_rgb.SetIntent(INTENT_RELATIVE_COLORIMETRIC);
    to_lab.SetIntent(INTENT_RELATIVE_COLORIMETRIC);
    lab->ApplyCMS(*rgb, &to_rgb);
    rgb->ApplyCMS(*back, &to_lab);
    std::vector<uint16_t> got = Row<uint16_t>(*back, 1);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_LT(DeltaE(colours[i], DecodeLabV2(&got[size_t(i) * 3])), 0.1) << "colour " << i;
    // Through the Lab identity alone the samples stay as they were.
    auto same = MakePipe(kLab16, n, 2);
    KEXColorTransform identity;
    lab->ApplyCMS(*same, &identity);
    std::vector<uint16_t> ident = Row<uint16_t>(*same, 0);
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_NEAR(ident[i], samples[i], 1) << i;
}

TEST(ColorTransform, ProofingBitProofsThroughTheProofingProfile)
{
    // sRGB to sRGB proofed on the grey built-in: red becomes a neutral, and only with the
    // library's proofing bit set.
    for (uint32_t flags : { 0u, 0x20000u }) {
        auto in = MakePipe(kRgb8, 1, 1);
        auto out = MakePipe(kRgb8, 1, 1);
        Fill<uint8_t>(*in, { 255, 0, 0 });
        KEXColorTransform t;
        t.SetFlags(flags);
        t.SetProofingProfileName("GRAY.ICM");
        in->ApplyCMS(*out, &t);
        std::vector<uint8_t> px = Row<uint8_t>(*out, 0);
        if (flags) {
            EXPECT_NEAR(px[0], px[1], 3);
            EXPECT_NEAR(px[1], px[2], 3);
        } else {
            EXPECT_GE(px[0], 250);
            EXPECT_LE(px[1], 5);
        }
    }
}

TEST(ColorTransform, GamutCheckWithProofingTurnsPrecalculationOff)
{
    struct {
        uint32_t flags;
        const char* proofing;
        bool no_precalc;
        bool always = false;
    } cases[] = {
        { 0x20000 | 0x1000, "CMYK.ICM", true },
        { 0x1000, "CMYK.ICM", false }, // no proofing bit: no proofing profile used
        { 0x20000, "CMYK.ICM", false }, { 0x20000 | 0x1000, "", false }, // no proofing profile named
        { 0x20000 | 0x1000, "CMYK.ICM", false, true }, // precalculated always
    };
    for (const auto& c : cases) {
        KEXColorTransform t;
        t.SetFlags(c.flags);
        t.SetAlwaysPrecalculate(c.always);
        t.SetProofingProfileName(c.proofing);
        t.BindFormats(kRgb8, kRgb8); // of unknown size: large
        EXPECT_EQ((t.TransformFlags() & 0x100) != 0, c.no_precalc) << std::hex << c.flags;
        EXPECT_EQ(t.ProofingProfile() != nullptr, (c.flags & 0x20000) && *c.proofing);
    }
}

TEST(ColorTransform, AbsoluteColorimetricKeepsTheMediaWhite)
{
    // With the adaptation state of version 1 (0) the D65 white of sRGB stays bluish in the D50
    // connection space (b* near -20); lcms2's default (1) would adapt it to L* 100, b* 0.
    auto in = MakePipe(kRgb8, 1, 1);
    auto out = MakePipe(kLab16, 1, 1);
    Fill<uint8_t>(*in, { 255, 255, 255 });
    KEXColorTransform t;
    t.SetIntent(INTENT_ABSOLUTE_COLORIMETRIC);
    in->ApplyCMS(*out, &t);
    cmsCIELab lab = DecodeLabV2(Row<uint16_t>(*out, 0).data());
    EXPECT_LT(lab.b, -10.0) << lab.L << " " << lab.a << " " << lab.b;
}

// A white of the built-in sRGB into the built-in L*a*b* (version 2 encoding), absolute
// colorimetric, through a transform made by lcms itself in a fresh context with the adaptation
// state given (not precalculated, as the library's transform of one pixel).
cmsCIELab AbsoluteWhiteByLcms(double state)
{
    kexlcms::ContextPtr c(cmsCreateContext(nullptr, nullptr));
    cmsSetAdaptationStateTHR(c.get(), state);
    kexlcms::ProfilePtr srgb = OpenProfileByName(BuiltInProfileName(PixelColorSpace(kRgb8)));
    kexlcms::ProfilePtr lab = OpenProfileByName(BuiltInProfileName(PixelColorSpace(kLab16)));
    kexlcms::TransformPtr t(cmsCreateTransformTHR(c.get(), srgb.get(), TYPE_RGB_8, lab.get(), TYPE_LabV2_16,
        INTENT_ABSOLUTE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    const uint8_t white[3] = { 255, 255, 255 };
    uint16_t out[3] = {};
    cmsDoTransform(t.get(), white, out, 1);
    return DecodeLabV2(out);
}

// An adaptation state of the transform's own reaches its transform, and its copies, and no other:
// the library's context (and the colour library's global default) keep 0, also while threads make
// transforms with different states at once.
TEST(ColorTransform, AdaptationStateOfItsOwn)
{
    auto white = [](double state, bool copy) {
        auto in = MakePipe(kRgb8, 1, 1);
        auto out = MakePipe(kLab16, 1, 1);
        Fill<uint8_t>(*in, { 255, 255, 255 });
        KEXColorTransform t;
        t.SetIntent(INTENT_ABSOLUTE_COLORIMETRIC);
        t.SetAdaptationState(state);
        if (copy) {
            KEXColorTransform c;
            t.CopyTo(c);
            in->ApplyCMS(*out, &c);
        } else {
            in->ApplyCMS(*out, &t);
        }
        return DecodeLabV2(Row<uint16_t>(*out, 0).data());
    };
    struct {
        double state;
        double lcms_state; // the state of lcms's own transform that gives the same
    } cases[] = { { -1, 0 }, { 0, 0 }, { 0.5, 0.5 }, { 1, 1 }, { 7, 1 } };
    for (const auto& c : cases) {
        for (bool copy : { false, true }) {
            const cmsCIELab got = white(c.state, copy), want = AbsoluteWhiteByLcms(c.lcms_state);
            EXPECT_NEAR(got.L, want.L, 0.01) << c.state << " " << copy;
            EXPECT_NEAR(got.a, want.a, 0.01) << c.state << " " << copy;
            EXPECT_NEAR(got.b, want.b, 0.01) << c.state << " " << copy;
        }
        EXPECT_EQ(cmsSetAdaptationStateTHR(kexlcms::Context(), -1), 0.0);
        EXPECT_EQ(cmsSetAdaptationState(-1), 0.0);
    }
    // Adapted, the white is the connection space's (b* 0); not adapted it stays bluish.
    EXPECT_NEAR(white(1, false).b, 0.0, 0.5);
    EXPECT_LT(white(0, false).b, -10.0);

    const cmsCIELab at0 = white(0, false), at1 = white(1, false);
    std::vector<std::thread> threads;
    std::atomic<int> wrong { 0 };
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 20; ++i) {
                const bool adapted = (k + i) % 2 == 1;
                const cmsCIELab w = white(adapted ? 1 : 0, false);
                if (std::abs(w.b - (adapted ? at1.b : at0.b)) > 1e-9)
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cmsSetAdaptationStateTHR(kexlcms::Context(), -1), 0.0);
}

TEST(ColorTransform, ProgressProtocolOfConvert)
{
    auto in = MakePipe(kRgb8, 3, 120);
    auto out = MakePipe(kBgr8, 3, 120);
    std::vector<std::array<int32_t, 3>> calls;
    in->SetProgress([&](int32_t a, int32_t b, int32_t c) { calls.push_back({ a, b, c }); });
    KEXColorTransform t;
    t.SetFlags(0x200);
    in->ApplyCMS(*out, &t);
    const std::vector<std::array<int32_t, 3>> expected
        = { { -1, -1, 0 }, { 1, 120, 0 }, { 1, 120, 50 }, { 1, 120, 100 }, { 1, 120, 120 }, { -1, -1, 1 } };
    EXPECT_EQ(calls, expected);
}

TEST(ColorTransform, ABindingForOtherRowTypesIsNotMisused)
{
    // Bound for 8-bit rows, then given 16-bit pipes: the rows must be converted as 16-bit (a
    // transform for 8-bit rows would misread them) and the binding kept.
    KEXColorTransform t;
    t.SetFlags(0x200);
    t.BindFormats(kRgb8, kBgr8);
    auto in = MakePipe(kRgb16, 2, 2);
    auto out = MakePipe(0x4041A, 2, 2);
    Fill<uint16_t>(*in, { 1000, 2000, 3000 });
    in->ApplyCMS(*out, &t);
    std::vector<uint16_t> px = Row<uint16_t>(*out, 1);
    EXPECT_EQ(px[0], 3000);
    EXPECT_EQ(px[2], 1000);
    EXPECT_TRUE(t.IsBound());
    EXPECT_EQ(t.BoundInput(), kRgb8);
}

// A memory pipe of another class: conversions must take the row-by-row path through Read and
// Write for it, while plain memory pipes are converted in their storage.
class RowOnlyPipe : public KEXMemoryPipe {
public:
    using KEXMemoryPipe::KEXMemoryPipe;
    KEXRowBlock RowBlock(int32_t, int32_t) override { return {}; }
};

TEST(ColorTransform, StorageAndRowPathsGiveTheSameRows)
{
    struct {
        const char* what;
        KEXPixelType in, out;
        int32_t in_orientation, out_orientation;
    } cases[] = {
        { "bottom-up RGB to CMYK", kRgb8, kCmyk8, 2, 2 },
        { "top-down RGB to CMYK", kRgb8, kCmyk8, 0, 0 },
        { "mixed orientations", kRgb8, kCmyk8, 0, 2 },
        { "planar RGB to planar Lab 16", 0x41019, 0xA101A, 2, 2 },
        { "odd width, 16 bits", kRgb16, kRgb8, 2, 2 },
    };
    for (const auto& c : cases) {
        const int32_t w = 37, h = 120; // more rows than one chunk, a width not a multiple of 4
        std::vector<uint16_t> samples;
        for (int i = 0; i < 997; ++i)
            samples.push_back(uint16_t((i * 7919) % (PixelBytes(c.in) == 1 ? 256 : 65536)));
        auto plain_in = MakePipe(c.in, w, h);
        auto plain_out = MakePipe(c.out, w, h);
        RowOnlyPipe rows_in(c.in, w, h), rows_out(c.out, w, h);
        rows_in.Allocate();
        rows_out.Allocate();
        for (KEXPipe* p : { static_cast<KEXPipe*>(plain_in.get()), static_cast<KEXPipe*>(&rows_in) }) {
            p->SetOrientation(c.in_orientation);
            if (PixelBytes(c.in) == 1)
                Fill<uint8_t>(*p, std::vector<uint8_t>(samples.begin(), samples.end()));
            else
                Fill<uint16_t>(*p, samples);
        }
        plain_out->SetOrientation(c.out_orientation);
        rows_out.SetOrientation(c.out_orientation);
        KEXColorTransform t;
        plain_in->ApplyCMS(*plain_out, &t);
        rows_in.ApplyCMS(rows_out, &t);
        for (int32_t y : { 0, 49, 50, 119 })
            EXPECT_EQ(Row<uint8_t>(*plain_out, y), Row<uint8_t>(rows_out, y)) << c.what << " row " << y;
    }
}

// Rows fan out over the worker threads: the result is the same for every thread count, with
// the transform bound or made for the call, through stored rows and through Read and Write.
TEST(ColorTransform, EveryThreadCountGivesTheSameBytes)
{
    struct {
        const char* what;
        KEXPixelType in, out;
        int32_t in_orientation, out_orientation;
        bool bind;
    } cases[] = {
        { "RGB to CMYK", kRgb8, kCmyk8, 2, 2, false },
        { "RGB to CMYK, bound, mixed orientations", kRgb8, kCmyk8, 0, 2, true },
        { "RGB 16 to Lab 16", kRgb16, kLab16, 2, 0, false },
        { "Lab 16 (converted in copies) to RGB", kLab16, kRgb8, 2, 2, false },
        { "planar RGB to grey", 0x41019, kGray8, 2, 2, true },
    };
    const int32_t w = 1001, h = 263; // several ranges per batch, a width not a multiple of 4
    std::vector<uint16_t> samples;
    for (int i = 0; i < 4999; ++i)
        samples.push_back(uint16_t((i * 7919u + (i >> 5) * 104729u) % 65536));
    for (const auto& c : cases) {
        for (bool plain : { true, false }) {
            std::vector<std::vector<uint8_t>> results;
            for (unsigned threads : { 1u, 2u, 8u }) {
                SetThreadCount(threads);
                std::unique_ptr<KEXMemoryPipe> in, out;
                if (plain) {
                    in = MakePipe(c.in, w, h);
                    out = MakePipe(c.out, w, h);
                } else {
                    in = std::make_unique<RowOnlyPipe>(c.in, w, h);
                    out = std::make_unique<RowOnlyPipe>(c.out, w, h);
                    in->Allocate();
                    out->Allocate();
                }
                in->SetOrientation(c.in_orientation);
                out->SetOrientation(c.out_orientation);
                if (PixelBytes(c.in) == 1) {
                    std::vector<uint8_t> bytes;
                    for (uint16_t v : samples)
                        bytes.push_back(uint8_t(v >> 8));
                    Fill<uint8_t>(*in, bytes);
                } else {
                    Fill<uint16_t>(*in, samples);
                }
                std::vector<int32_t> steps;
                // Begin as -1, end as -2, steps as their row.
                in->SetProgress([&](int32_t phase, int32_t, int32_t current) {
                    steps.push_back(phase == 1 ? current : (current == 0 ? -1 : -2));
                });
                KEXColorTransform t;
                if (c.bind)
                    t.BindFormats(*in, *out);
                in->ApplyCMS(*out, &t);
                std::vector<uint8_t> all;
                for (int32_t y = 0; y < h; ++y) {
                    std::vector<uint8_t> row = Row<uint8_t>(*out, y);
                    all.insert(all.end(), row.begin(), row.end());
                }
                results.push_back(std::move(all));
                // Begin, every 50th row in order, the closing step, end.
                std::vector<int32_t> expected { -1 };
                for (int32_t y = 0; y < h; y += 50)
                    expected.push_back(y);
                expected.push_back(h);
                expected.push_back(-2);
                EXPECT_EQ(steps, expected) << c.what;
            }
            SetThreadCount(0);
            for (size_t i = 1; i < results.size(); ++i)
                EXPECT_EQ(results[0], results[i])
                    << c.what << (plain ? ", stored rows" : ", rows") << ", run " << i;
        }
    }
}

// Transforms for large 8-bit RGB images answer from a table of their results for every input
// value, which must be the results of the transform evaluated pixel by pixel, through
// TransformPixels and through the rows of a conversion, for every thread count.
TEST(ColorTransform, ATableOfEveryInputValueGivesTheTransformsOwnResults)
{
    struct {
        const char* what;
        KEXPixelType in, out;
    } cases[] = {
        { "RGB to CMYK", kRgb8, kCmyk8 },
        { "BGR to RGB", kBgr8, kRgb8 },
        { "RGB to grey", kRgb8, kGray8 },
        { "RGB to grey 16", kRgb8, 0x3000A },
    };
    // Every 7th input value, and the corners of the cube.
    std::vector<uint8_t> in;
    for (uint32_t v = 0; v < (1u << 24); v += 7)
        for (int k = 2; k >= 0; --k)
            in.push_back(uint8_t(v >> (8 * k)));
    for (uint8_t a : { 0, 255 })
        for (uint8_t b : { 0, 255 })
            for (uint8_t c : { 0, 255 })
                in.insert(in.end(), { a, b, c });
    const uint32_t n = uint32_t(in.size() / 3);
    for (const auto& c : cases) {
        const size_t step = PixelBytesPerStep(c.out);
        KEXColorTransform direct;
        direct.BindFormats(c.in, c.out, 3 * KEXColorTransform::kTablePixels - 1);
        ASSERT_FALSE(direct.HasLookupTable()) << c.what;
        std::vector<uint8_t> expected(n * step);
        direct.TransformPixels(in.data(), expected.data(), n);
        // The first case also builds its table on one thread alone.
        const std::vector<unsigned> counts
            = &c == &cases[0] ? std::vector<unsigned> { 1, 8 } : std::vector<unsigned> { 8 };
        for (unsigned threads : counts) {
            SetThreadCount(threads);
            KEXColorTransform table;
            table.BindFormats(c.in, c.out, 3 * KEXColorTransform::kTablePixels);
            ASSERT_TRUE(table.HasLookupTable()) << c.what;
            std::vector<uint8_t> got(n * step, 0xAA);
            table.TransformPixels(in.data(), got.data(), n);
            EXPECT_EQ(got, expected) << c.what << ", " << threads << " threads";
            // The rows of a conversion through the bound transform.
            auto src = MakePipe(c.in, 1001, 7);
            auto dst = MakePipe(c.out, 1001, 7);
            auto ref = MakePipe(c.out, 1001, 7);
            Fill<uint8_t>(*src, std::vector<uint8_t>(in.begin(), in.begin() + 3 * 1001 * 7));
            src->ApplyCMS(*dst, &table);
            src->ApplyCMS(*ref, &direct);
            for (int32_t y = 0; y < 7; ++y)
                EXPECT_EQ(Row<uint8_t>(*dst, y), Row<uint8_t>(*ref, y)) << c.what << " row " << y;
        }
        SetThreadCount(0);
    }
    // Extra channels or more than four bytes per pixel: evaluated pixel by pixel.
    KEXColorTransform wide;
    wide.BindFormats(kRgb8, kRgb16, 3 * KEXColorTransform::kTablePixels);
    EXPECT_FALSE(wide.HasLookupTable());
    KEXColorTransform alpha;
    alpha.BindFormats(kRgb8, 0x40099, 3 * KEXColorTransform::kTablePixels);
    EXPECT_FALSE(alpha.HasLookupTable());
}

// The table is filled as values are met, by whichever thread meets them first: rows converted
// at once on many threads, each holding the same few thousand values in its own order (so that
// threads claim and wait for each other's values), give the transform's own results.
TEST(ColorTransform, ATableFilledByManyThreadsAtOnceGivesTheTransformsOwnResults)
{
    constexpr uint32_t kWidth = 3000, kRows = 64;
    std::vector<uint8_t> in(size_t(kWidth) * 3 * kRows);
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t x = 0; x < kWidth; ++x) {
            // 2000 values, each met in every row at another place, some twice in a row.
            const uint32_t v = ((x * 7 + r * 131) % 2000) * 8363;
            uint8_t* p = in.data() + (size_t(r) * kWidth + x) * 3;
            p[0] = uint8_t(v >> 16);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v);
        }
    for (KEXPixelType out : { kCmyk8, kRgb8, kGray8 }) {
        const size_t step = PixelBytesPerStep(out);
        KEXColorTransform direct;
        direct.BindFormats(kRgb8, out, 3 * KEXColorTransform::kTablePixels - 1);
        std::vector<uint8_t> expected(in.size() / 3 * step);
        direct.TransformPixels(in.data(), expected.data(), kWidth * kRows);
        for (int run = 0; run < 3; ++run) {
            SetThreadCount(16);
            KEXColorTransform table;
            table.BindFormats(kRgb8, out, 3 * KEXColorTransform::kTablePixels);
            ASSERT_TRUE(table.HasLookupTable());
            std::vector<uint8_t> got(expected.size(), 0xAA);
            ParallelFor(kRows, 1, [&](int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; ++r)
                    table.TransformPixels(
                        in.data() + size_t(r) * kWidth * 3, got.data() + size_t(r) * kWidth * step, kWidth);
            });
            EXPECT_EQ(got, expected) << "output type " << std::hex << out << ", run " << run;
            // Converted again, every value is found in the table.
            std::vector<uint8_t> again(expected.size(), 0x55);
            table.TransformPixels(in.data(), again.data(), kWidth * kRows);
            EXPECT_EQ(again, expected) << "output type " << std::hex << out << ", run " << run;
        }
        SetThreadCount(0);
    }
}

// A conversion whose output cannot be opened for writing still ends the read it began; a row
// that fails ends both brackets.
class BracketLog : public KEXMemoryPipe {
public:
    BracketLog(KEXPixelType type, std::vector<std::string>& log, const char* fail)
        : KEXMemoryPipe(type, 8, 4)
        , log_(log)
        , fail_(fail)
    {
        Allocate();
    }
    int BeginRead() override { return Step("BeginRead"); }
    int EndRead() override { return Step("EndRead"); }
    int BeginWrite() override { return Step("BeginWrite"); }
    int EndWrite() override { return Step("EndWrite"); }
    int Read(KEXScanLine& line, int32_t x, int32_t y) override
    {
        if (y == 2)
            Step("Read");
        return KEXMemoryPipe::Read(line, x, y);
    }
    // Rows move through Read and Write, not by a copy of the storage.
    KEXRowBlock RowBlock(int32_t, int32_t) override { return {}; }

private:
    int Step(const char* what)
    {
        log_.push_back(what);
        if (std::string(what) == fail_)
            KEX_RAISE(-1, "%s failed", what);
        return 1;
    }
    std::vector<std::string>& log_;
    std::string fail_;
};

TEST(ColorTransform, AFailedConversionEndsTheBracketsItBegan)
{
    struct {
        const char* in_fail;
        const char* out_fail;
        std::vector<std::string> log;
    } cases[] = {
        { "", "BeginWrite", { "BeginRead", "BeginWrite", "EndRead" } },
        { "Read", "", { "BeginRead", "BeginWrite", "Read", "EndWrite", "EndRead" } },
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        BracketLog in(kRgb8, log, c.in_fail), out(kCmyk8, log, c.out_fail);
        KEXColorTransform t;
        std::string raised;
        try {
            t.Convert(in, out);
        } catch (const KEXError& e) {
            raised = e.Message();
        }
        EXPECT_EQ(raised, std::string(*c.in_fail ? c.in_fail : c.out_fail) + " failed");
        EXPECT_EQ(log, c.log) << c.in_fail << c.out_fail;
    }
}

// ---- copies share what they hold -----------------------------------------------------------
class CopiesDestroyed : public ::testing::TestWithParam<std::array<int, 3>> { };

TEST_P(CopiesDestroyed, InAnyOrderWhileTheOthersStillConvert)
{
    auto in = MakePipe(kRgb8, 4, 2);
    Fill<uint8_t>(*in, { 200, 100, 50 });
    std::array<std::unique_ptr<KEXColorTransform>, 3> objects;
    objects[0] = std::make_unique<KEXColorTransform>();
    // Owned handles (not shared): the first object must close them, the copies never.
    objects[0]->SetInputProfile(OpenProfileByName("sRGB.ICM").release(), false);
    objects[0]->SetOutputProfile(OpenProfileByName("CMYK.ICM").release(), false);
    objects[0]->BindFormats(kRgb8, kCmyk8);
    for (int i = 1; i < 3; ++i) {
        objects[size_t(i)] = std::make_unique<KEXColorTransform>();
        objects[0]->CopyTo(*objects[size_t(i)]);
        EXPECT_TRUE(objects[size_t(i)]->InputShared());
        EXPECT_EQ(objects[size_t(i)]->Transform(), objects[0]->Transform());
    }
    std::vector<uint8_t> first;
    for (int victim : GetParam()) {
        for (auto& o : objects) {
            if (!o)
                continue;
            auto out = MakePipe(kCmyk8, 4, 2);
            in->ApplyCMS(*out, o.get());
            std::vector<uint8_t> px = Row<uint8_t>(*out, 0);
            if (first.empty())
                first = px;
            EXPECT_EQ(px, first);
        }
        objects[size_t(victim)].reset();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, CopiesDestroyed,
    ::testing::Values(std::array<int, 3> { 0, 1, 2 }, std::array<int, 3> { 0, 2, 1 },
        std::array<int, 3> { 1, 0, 2 }, std::array<int, 3> { 1, 2, 0 }, std::array<int, 3> { 2, 0, 1 },
        std::array<int, 3> { 2, 1, 0 }));

TEST(ColorTransform, SharedHandlesStayTheCallersAndChangesReleaseOnlyOneSide)
{
    kexlcms::ProfilePtr mine = OpenProfileByName("sRGB.ICM");
    {
        KEXColorTransform t;
        t.SetInputProfile(mine.get(), true);
        t.SetOutputProfileName("LCMSLABI.ICM");
        t.BindFormats(kRgb8, kLab16);
        EXPECT_EQ(t.KeptParts(), 1u | 4u);
        t.SetOutputProfileName("LCMSXYZI.ICM");
        EXPECT_FALSE(t.IsBound());
        EXPECT_EQ(t.OutputProfile(), nullptr);
        EXPECT_EQ(t.InputProfile(), mine.get());
    }
    // Still open and usable after the object is gone.
    EXPECT_EQ(cmsGetColorSpace(mine.get()), cmsSigRgbData);
}

} // namespace
