// Pixel-type words, their described names, and the scanline with its three row operations.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexpixel.h"
#include "pipes/kexscan.h"

namespace {

// A pixel-type word with the value each field reader should extract from it, and its described
// name.
struct FieldCase {
    KEXPixelType t;
    uint32_t bytes, channels, extra;
    bool doswap, planar, flavor, swapfirst;
    uint32_t colorspace;
    const char* described;
};

// The last digits hold the sample layout, the flags sit above them and the colour space starts at
// bit 16. 0x44499 reads as 1 byte in bits 0 to 2, 3 channels from bit 3, 1 extra from bit 7, the
// swap flag 0x400, the swap-first flag 0x4000 and colour space 4. Code 0 is named by a single
// blank, hence the two leading blanks in the last row.
const FieldCase kFieldCases[] = {
    { 0x10000, 0, 0, 0, false, false, false, false, 1, "Mono 0bps" },
    { 0x12000, 0, 0, 0, false, false, true, false, 1, "Mono 0bps" },
    { 0x20009, 1, 1, 0, false, false, false, false, 2, "Palette 8bps" },
    { 0x30009, 1, 1, 0, false, false, false, false, 3, "Gray scale 8bps" },
    { 0x40019, 1, 3, 0, false, false, false, false, 4, "RGB Color 8bps" },
    { 0x40099, 1, 3, 1, false, false, false, false, 4, "RGB Color (w/Alpha) 8bps" },
    { 0x40419, 1, 3, 0, true, false, false, false, 4, "RGB Color 8bps" },
    { 0x4041A, 2, 3, 0, true, false, false, false, 4, "RGB Color 16bps" },
    { 0x44499, 1, 3, 1, true, false, false, true, 4, "RGB Color (w/Alpha) 8bps" },
    { 0x41019, 1, 3, 0, false, true, false, false, 4, "RGB Color 8bps" },
    { 0x60021, 1, 4, 0, false, false, false, false, 6, "CMYK Separation 8bps" },
    { 0xA001A, 2, 3, 0, false, false, false, false, 10, "Colorimetric (Lab) 16bps" },
    { 0x00019, 1, 3, 0, false, false, false, false, 0, "  8bps" },
};

TEST(PixelType, FieldsAndDescribedNames)
{
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.described);
        EXPECT_EQ(PixelBytes(c.t), c.bytes);
        EXPECT_EQ(PixelChannels(c.t), c.channels);
        EXPECT_EQ(PixelExtra(c.t), c.extra);
        EXPECT_EQ(PixelDoSwap(c.t), c.doswap);
        EXPECT_EQ(PixelPlanar(c.t), c.planar);
        EXPECT_EQ(PixelFlavor(c.t), c.flavor);
        EXPECT_EQ(PixelSwapFirst(c.t), c.swapfirst);
        EXPECT_EQ(PixelColorSpace(c.t), c.colorspace);
        EXPECT_EQ(DescribePixelType(c.t), c.described);
        // Composing the fields gives the word back.
        const KEXPixelType made = MakePixelType(c.colorspace, c.channels, c.bytes, c.extra)
            | PixelDoSwapField(c.doswap) | PixelPlanarField(c.planar) | PixelFlavorField(c.flavor)
            | PixelSwapFirstField(c.swapfirst);
        // Works only if the fields do not overlap and the table's words set no bits outside them,
        // so a new row with another flag needs that flag added to the composition.
        EXPECT_EQ(made, c.t);
    }
}

TEST(PixelType, ColorSpaceNamesOnlyForCodes0To15)
{
    EXPECT_STREQ(ColorSpaceName(0), " ");
    EXPECT_STREQ(ColorSpaceName(13), "Hue/Luma/Sat");
    EXPECT_STREQ(ColorSpaceName(15), "HiFi separation");
    // The codes tested go up to 31, but names end at 15; beyond that the result is an empty string
    // and not a null pointer, so it can be printed or compared directly.
    EXPECT_STREQ(ColorSpaceName(16), "");
    EXPECT_STREQ(ColorSpaceName(31), "");
}

TEST(ScanLine, DerivedSizes)
{
    // Three channels and one extra make 4 bytes per pixel in one plane. The planar line below
    // steps by 1 byte over 4 planes instead, and both need 40 bytes for 10 pixels.
    KEXScanLine a(0x40099, 10);
    EXPECT_EQ(a.BytesPerStep(), 4);
    EXPECT_EQ(a.Planes(), 1);
    EXPECT_EQ(a.Size(), 40u);
    EXPECT_EQ(a.row_tag, -1);
    KEXScanLine p(0x40099 | PixelPlanarField(true), 10);
    EXPECT_EQ(p.BytesPerStep(), 1);
    EXPECT_EQ(p.Planes(), 4);
    EXPECT_EQ(p.Size(), 40u);
    // This word has 0 bytes per sample, so the size comes out as 0 whatever the width; a line of
    // this type has no bytes to read or write.
    KEXScanLine bilevel(0x10000, 100);
    EXPECT_EQ(bilevel.Size(), 0u);
    KEXScanLine z(0x40019, 7);
    for (size_t i = 0; i < z.Size(); ++i)
        ASSERT_EQ(z.Data()[i], 0);
}

TEST(ScanLine, BadWidthsRaise)
{
    EXPECT_THROW(KEXScanLine(0x40019, -1), KEXError);
}

// Gives the text of the raised error, or a marker text when f returns normally, so a missing error
// cannot match an expected message.
std::string RaisedMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

TEST(ScanLine, RowOperationChecksInOrder)
{
    KEXScanLine b8(0x40019, 4), b8b(0x40019, 4), grey(0x30009, 4), acc(0x4001C, 4), acc16(0x4001A, 4),
        grey_acc(0x3000C, 4);
    // Left unfilled on purpose of the checks: the types are refused before an entry is read.
    KEXWeightEntry e[4];
    EXPECT_EQ(RaisedMessage([&] { b8.Filter(8, e, b8b); }), "KEXScanline: Filter(): Unrecognized pixel type");
    EXPECT_EQ(
        RaisedMessage([&] { grey.Accum(1, acc); }), "KEXScanline: Accum(): Num of channels doesn't match");
    // The accumulator check comes first, even when the channels differ too.
    EXPECT_EQ(
        RaisedMessage([&] { grey.Accum(1, acc16); }), "KEXScanline: Accum(): Need long buffer as result");
    // The result is a valid accumulator with matching channels, so both earlier checks pass and
    // only the 4-byte source is left to refuse.
    EXPECT_EQ(RaisedMessage([&] { acc.Accum(1, acc); }), "KEXScanline: Accum(): Unrecognized pixel type");
    EXPECT_EQ(RaisedMessage([&] { b8.Shift(20, b8b); }), "KEXScanline: Shift(): Need long buffer as source");
    EXPECT_EQ(RaisedMessage([&] { acc.Shift(20, acc16); }), "KEXScanline: Shift(): Need byte buffer as dest");
    // Source and destination have the right sample sizes here, which leaves the channel counts, 1
    // against 3, as the reason.
    EXPECT_EQ(RaisedMessage([&] { grey_acc.Shift(20, b8); }),
        "KEXScanline: Shift(): Num of channels doesn't match");
    // Pixels of more than 16 samples are refused rather than overrunning the accumulators.
    const KEXPixelType wide = MakePixelType(15, 15, 1, 2);
    KEXScanLine w1(wide, 2), w2(WithPixelBytes(wide, 2), 2);
    // Bytes into 16 bits is a supported pair, so the refusal comes from the 15 + 2 = 17 samples,
    // one more than the limit.
    EXPECT_EQ(RaisedMessage([&] { w1.Filter(8, e, w2); }), "KEXScanline: Filter(): Unrecognized pixel type");
}

TEST(ScanLine, ShiftRoundsAndClamps)
{
    KEXScanLine acc(0x3000C, 4), out(0x30009, 4);
    auto* a = reinterpret_cast<int32_t*>(acc.Data());
    // Shift() adds half a unit, 1 << 19, before it drops 20 bits. So 1 << 19 rounds up to 1, one
    // less gives 0, and -5000 + 524288 is still below 1 << 20 and gives 0 as well.
    a[0] = 255 << 20;
    a[1] = 1 << 19;
    a[2] = (1 << 19) - 1;
    a[3] = -5000;
    acc.Shift(20, out);
    EXPECT_EQ(out.Data()[0], 255);
    EXPECT_EQ(out.Data()[1], 1);
    EXPECT_EQ(out.Data()[2], 0);
    EXPECT_EQ(out.Data()[3], 0);
}

TEST(ScanLine, FilterByteToShortAndBack)
{
    // A single weight of 16384 with shift 8 turns byte v into v × 64.
    KEXScanLine src(0x30009, 3), mid(0x3000A, 3), acc(0x3000C, 3), out(0x30009, 3);
    const uint8_t v[3] = { 0, 100, 255 };
    std::memcpy(src.Data(), v, 3);
    const int16_t one = 16384;
    // An entry is the first source pixel, the one after the last, and a weight for each pixel
    // between them. The weights are only pointed to, so the arrays must outlive the call.
    KEXWeightEntry e[3] = { { 0, 1, &one }, { 1, 2, &one }, { 2, 3, &one } };
    src.Filter(8, e, mid);
    auto* m = reinterpret_cast<uint16_t*>(mid.Data());
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(m[1], 6400);
    EXPECT_EQ(m[2], 255 * 64);
    // Accum with weight 16384, then a 20-bit shift: the byte values come back.
    mid.Accum(16384, acc);
    // For the byte 100: 6400 * 16384 is 100 << 20, so shifting by 20 restores it exactly.
    acc.Shift(20, out);
    EXPECT_EQ(0, std::memcmp(out.Data(), v, 3));
    // From accumulators into bytes: (v >> 8) weighted by two halves of 8192 each.
    KEXScanLine acc2(0x3000C, 2), out2(0x30009, 1);
    auto* a2 = reinterpret_cast<int32_t*>(acc2.Data());
    a2[0] = 100 << 14; // >> 8 gives 6400
    a2[1] = 200 << 14;
    const int16_t halves[2] = { 8192, 8192 };
    // The entry covers both source pixels: 6400 * 8192 + 12800 * 8192 = 157286400, and shifted
    // right by 20 that is 150, the mean of 100 and 200.
    KEXWeightEntry e2 = { 0, 2, halves };
    acc2.Filter(20, &e2, out2);
    EXPECT_EQ(out2.Data()[0], 150);
}

TEST(ScanLine, FilterClampsTo16Bits)
{
    KEXScanLine src(0x30009, 1), mid(0x3000A, 1);
    src.Data()[0] = 255;
    const int16_t big = 32767;
    KEXWeightEntry e = { 0, 1, &big };
    // The product is 8355585. Keeping only its low 16 bits would store 32513, a mid tone in place
    // of full brightness.
    src.Filter(0, &e, mid); // 255 × 32767 > 65535
    EXPECT_EQ(reinterpret_cast<uint16_t*>(mid.Data())[0], 65535);
}

} // namespace

// AccumRows against Accum row by row: the same accumulators (wrapping included) for byte rows of
// 8-bit RGBX at widths around the 16-sample step, odd and even row counts, negative and extreme
// weights, accumulators that start non-zero; 16-bit rows take Accum's path.
TEST(ScanLine, AccumRowsEqualsAccumRowByRow)
{
    // A fixed seed gives the same data on each run, so a failure can be repeated. The low 8 bits
    // are dropped because in this kind of generator they repeat after short cycles.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (const KEXPixelType t : { KEXPixelType(0x44499), KEXPixelType(0x4041A) }) {
        // Replaces the three bits of the sample size by 4 and keeps the channels, extras and
        // flags, so the accumulators match the source rows sample by sample.
        const KEXPixelType wide = (t & ~KEXPixelType(7)) | 4;
        const size_t samples = PixelSamples(t);
        // With 4 samples per pixel these widths give 4, 12, 16, 20 and 68 samples: below, exactly
        // at and past a step of 16, with a remainder to finish.
        for (const int32_t width : { 1, 3, 4, 5, 17 }) {
            for (const int32_t count : { 0, 1, 2, 3, 8, 21 }) {
                // The lines are held by pointer so that the addresses collected in pointers stay
                // valid when this vector grows.
                std::vector<std::unique_ptr<KEXScanLine>> rows;
                std::vector<const KEXScanLine*> pointers;
                std::vector<int16_t> weights;
                for (int32_t r = 0; r < count; ++r) {
                    rows.push_back(std::make_unique<KEXScanLine>(t, width));
                    for (size_t i = 0; i < size_t(width) * samples * PixelBytes(t); ++i)
                        rows.back()->Data()[i] = uint8_t(next());
                    pointers.push_back(rows.back().get());
                    // The first four rows take the limits of int16_t, -1 and 0; later rows get
                    // random weights of either sign.
                    const int16_t extremes[] = { 32767, -32768, -1, 0 };
                    weights.push_back(r < 4 ? extremes[r] : int16_t(next()));
                }
                KEXScanLine expected(wide, width), got(wide, width);
                for (size_t i = 0; i < size_t(width) * samples; ++i) {
                    // The shift moves the random bits to the top of the word, so starting values
                    // spread over the whole int32_t range and sums can pass its ends. Both lines
                    // must start equal.
                    const int32_t start = int32_t(next() << 8);
                    reinterpret_cast<int32_t*>(expected.Data())[i] = start;
                    reinterpret_cast<int32_t*>(got.Data())[i] = start;
                }
                for (int32_t r = 0; r < count; ++r)
                    rows[size_t(r)]->Accum(weights[size_t(r)], expected);
                // With count 0 nothing may be added, so the accumulators must keep their starting
                // values.
                KEXScanLine::AccumRows(pointers.data(), weights.data(), count, got);
                EXPECT_EQ(0, std::memcmp(expected.Data(), got.Data(), size_t(width) * samples * 4))
                    << "type " << t << ", width " << width << ", rows " << count;
            }
        }
    }
}
