/*
 * Checks that KEXUpsampler turns subsampled units into full pixels, using small blocks whose
 * results are written out by hand. A unit holds h * v luma samples followed by one Cb and one Cr,
 * and each luma sample comes out with a copy of its unit's pair. Expand works in place, so every
 * buffer is made large enough for the expanded pixels before the call. The last test covers the
 * constructor, which refuses a pixel type without three channels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/kexerror.h"
#include "imagefiles/kexups.h"

namespace {

TEST(Upsampler, TwoByTwoUnitsExpandWithReplicatedChroma)
{
    // Y0 Y1 Y2 Y3 Cb0 Cr0 Y4 Y5 Y6 Y7 Cb1 Cr1 (h = v = 2, W = 4, H = 2)
    std::vector<uint8_t> block = { 10, 11, 12, 13, 100, 200, 14, 15, 16, 17, 101, 201 };
    // The two units take 12 bytes but the 4 x 2 pixels need 24, so the buffer has to grow before
    // Expand writes into it.
    block.resize(4 * 2 * 3);
    KEXUpsampler up(0x70019, 4, 2, 2, 2);
    up.Expand(block.data());
    const std::vector<uint8_t> want = { 10, 100, 200, 11, 100, 200, 14, 101, 201, 15, 101, 201, 12, 100, 200,
        13, 100, 200, 16, 101, 201, 17, 101, 201 };
    EXPECT_EQ(block, want);
}

TEST(Upsampler, TwoByOneUnitHoldsFourSamples)
{
    KEXUpsampler up(0x70019, 4, 1, 2, 1);
    EXPECT_EQ(up.InputBytes(), 2u * 4u);
    std::vector<uint8_t> block = { 1, 2, 50, 60, 3, 4, 51, 61, 0, 0, 0, 0 };
    up.Expand(block.data());
    EXPECT_EQ(block, (std::vector<uint8_t> { 1, 50, 60, 2, 50, 60, 3, 51, 61, 4, 51, 61 }));
}

TEST(Upsampler, OddSizesUseWholeUnitsAndDropThePadding)
{
    // 3 x 3 pixels in 2 x 2 units: 2 units per row, 2 unit rows.
    KEXUpsampler up(0x70019, 3, 3, 2, 2);
    // Input counts whole units, 4 of 6 bytes or 24 in all; output counts real pixels, 3 * 3 * 3 =
    // 27.
    EXPECT_EQ(up.InputBytes(), 4u * 6u);
    EXPECT_EQ(up.OutputBytes(), 27u);
    std::vector<uint8_t> block(up.BlockBytes(), 0);
    const uint8_t units[]
        = { 1, 2, 4, 5, 90, 91, 3, 0, 6, 0, 92, 93, 7, 8, 0, 0, 94, 95, 9, 0, 0, 0, 96, 97 };
    std::copy(std::begin(units), std::end(units), block.begin());
    up.Expand(block.data());
    // The second unit (3, 0, 6, 0) straddles the right edge, so only 3 and 6 appear; the last unit
    // supplies just the pixel 9.
    const uint8_t want[] = { 1, 90, 91, 2, 90, 91, 3, 92, 93, 4, 90, 91, 5, 90, 91, 6, 92, 93, 7, 94, 95, 8,
        94, 95, 9, 96, 97 };
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), block.begin()));
}

TEST(Upsampler, SixteenBitSamples)
{
    KEXUpsampler up(0x7001A, 2, 1, 2, 1);
    std::vector<uint16_t> block = { 1000, 2000, 30000, 40000, 0, 0 };
    up.Expand(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(block, (std::vector<uint16_t> { 1000, 30000, 40000, 2000, 30000, 40000 }));
}

TEST(Upsampler, RefusesAnythingButThreeChannels)
{
    try {
        // The constructor itself must throw, before there is a block to expand.
        KEXUpsampler up(0x30009, 4, 4, 2, 2);
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Code(), -1);
        EXPECT_EQ(e.Message(), "Bad number of channels in subsampled space: expected 3, got 1");
    }
}

} // namespace
