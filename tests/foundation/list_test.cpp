/*
 * Tests the block-based list and the numbered text table. The list hands out raw slots of a fixed
 * element size, so the letter helpers work only on lists of 4-byte elements. They let a test state
 * contents before and after an operation as a short string.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/kexerror.h"
#include "foundation/kexlist.h"

namespace {

std::string Letters(KEXList& l)
{
    std::string s;
    for (int i = 0; i < l.Count(); ++i)
        s += static_cast<char>(l.Item<uint32_t>(i));
    return s;
}

void Fill(KEXList& l, const std::string& s)
{
    l.Clear();
    for (char c : s)
        l.Append(static_cast<uintptr_t>(c));
}

TEST(KEXList, GrowsInWholeBlocks)
{
    // A block holds 16384 / 4 = 4096 elements, so index 4095 is the last in the first block and
    // 4096 opens the second. At extends the count to the index plus one.
    KEXList l(4);
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Blocks(), 0);
    l.At(0);
    EXPECT_EQ(l.Count(), 1);
    EXPECT_EQ(l.Blocks(), 1);
    l.At(4095);
    EXPECT_EQ(l.Blocks(), 1);
    l.Item<uint32_t>(17) = 1234;
    l.At(4096);
    EXPECT_EQ(l.Blocks(), 2);
    EXPECT_EQ(l.Count(), 4097);
    EXPECT_EQ(l.Item<uint32_t>(17), 1234u); // kept across growth
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Blocks(), 0);
}

TEST(KEXList, NegativeIndexRaises)
{
    KEXList l(4);
    try {
        l.At(-3);
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "List out of bounds (-3)");
    }
}

TEST(KEXList, InsertRemoveBounds)
{
    KEXList l(4);
    Fill(l, "ABC");
    // An index equal to the count is refused, so InsertAt can't append; the list stays unchanged.
    EXPECT_EQ(l.InsertAt(3), nullptr);
    EXPECT_EQ(Letters(l), "ABC");
    EXPECT_EQ(l.RemoveAt(-1), 0);
    EXPECT_EQ(l.RemoveAt(3), 0);
    EXPECT_EQ(l.RemoveAt(1), 1);
    EXPECT_EQ(Letters(l), "AC");
    // InsertAt only opens the slot; the caller fills it through the returned pointer.
    void* slot = l.InsertAt(0);
    ASSERT_NE(slot, nullptr);
    *static_cast<uint32_t*>(slot) = 'Z';
    EXPECT_EQ(Letters(l), "ZAC");
}

TEST(KEXList, MoveTo)
{
    struct Case {
        int a, b;
        const char* before;
        const char* after;
    };
    // The first argument is the destination and the second the source: MoveTo(0, 2) takes C out of
    // ABC and puts it in front, giving CAB.
    const Case cases[] = {
        { 0, 2, "ABC", "CAB" },
        { 2, 0, "ABC", "BCA" },
        { 1, 3, "ABCD", "ADBC" },
        { 3, 1, "ABCD", "ACDB" },
        { 1, 1, "ABC", "ABC" },
        { 0, 1, "AB", "BA" },
        { 1, 0, "AB", "BA" },
    };
    KEXList l(4);
    for (const Case& c : cases) {
        Fill(l, c.before);
        l.MoveTo(c.a, c.b);
        EXPECT_EQ(Letters(l), c.after) << c.before << " MoveTo(" << c.a << "," << c.b << ")";
    }
}

TEST(KEXList, LargeElements)
{
    KEXList l(5000);
    l.At(3); // 16384 / 5000 = 3 elements per block
    // Indices 0 to 2 fill the first block; its last 1384 bytes are too few for another element.
    EXPECT_EQ(l.Blocks(), 2);
}

TEST(LoadText, KnownAndMissingNumbers)
{
    EXPECT_STREQ(LoadText(28), "Imaging options");
    EXPECT_STREQ(LoadText(1), "6.1");
    EXPECT_STREQ(LoadText(32), "Data has been acquired. Press 'Next' to begin profiling.");
    // 0 and 33 lie just outside the numbers 1 and 32 loaded above.
    for (int n : { 0, 33, -1 }) {
        try {
            LoadText(n);
            FAIL() << n;
        } catch (const KEXError& e) {
            EXPECT_EQ(e.Message(), "String " + std::to_string(n) + " not found");
        }
    }
}

} // namespace
