// Containers against hand-written blocks at the protocol's offsets, and hostile blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/kextwlayer.h"
#include "platform/mem/kexmem.h"

using namespace twain;

namespace {

// Owns one global block filled with the given bytes and frees it at the end of its scope. A
// TW_CAPABILITY that borrows h must not outlive it, and h must not also be passed to
// TWReleaseContainer, or the block would be freed twice.
struct Block {
    explicit Block(const std::vector<uint8_t>& bytes)
    {
        h = kexplat::GlobalAlloc(kexplat::GHND, bytes.size());
        auto* p = static_cast<uint8_t*>(kexplat::GlobalLock(h));
        // The data() of an empty vector may be null, and memcpy must not be given a null pointer
        // even for zero bytes. The "empty block" case below comes through here.
        if (!bytes.empty())
            std::memcpy(p, bytes.data(), bytes.size());
        kexplat::GlobalUnlock(h);
    }
    ~Block() { kexplat::GlobalFree(h); }
    TW_HANDLE h;
};

// Builds a packed block from pairs of value and width in bytes, low byte first and with no
// padding: { 0xFFFD, 2 } becomes FD FF. Negative numbers are therefore written as their two's
// complement bits. A width may not exceed 4, since shifting a uint32_t by 32 bits is undefined.
std::vector<uint8_t> LE(std::initializer_list<std::pair<uint32_t, int>> fields)
{
    std::vector<uint8_t> out;
    for (auto [v, n] : fields)
        for (int i = 0; i < n; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// Copies as many bytes as GlobalSize reports, not just those the fields need, so the caller can
// check the size of the allocation as well as its contents.
std::vector<uint8_t> Bytes(const TW_HANDLE h)
{
    auto* p = static_cast<uint8_t*>(kexplat::GlobalLock(h));
    std::vector<uint8_t> out(p, p + kexplat::GlobalSize(h));
    kexplat::GlobalUnlock(h);
    return out;
}

} // namespace

TEST(TWValue, ConversionsByType)
{
    TWValue fix(TWTY_FIX32);
    int16_t whole = 2;
    uint16_t frac = 32768;
    // A fix32 is a signed whole part followed by an unsigned fraction in 65536ths: 2 + 32768 /
    // 65536 = 2.5. The fraction is added for negative numbers too, so -2.5 is stored as -3 and the
    // same 32768. AsInt takes both halves upward, 2.5 to 3 and -2.5 to -2.
    std::memcpy(fix.data(), &whole, 2);
    std::memcpy(fix.data() + 2, &frac, 2);
    EXPECT_DOUBLE_EQ(fix.AsDouble(), 2.5);
    EXPECT_EQ(fix.AsInt(), 3);
    EXPECT_EQ(fix.AsString(), "2.500000");
    whole = -3;
    std::memcpy(fix.data(), &whole, 2);
    EXPECT_DOUBLE_EQ(fix.AsDouble(), -2.5);
    EXPECT_EQ(fix.AsInt(), -2);

    TWValue i8(TWTY_INT8);
    // The same 0xFF bytes must be sign-extended for a signed type and zero-extended for an
    // unsigned one: -1 here, 65535 for the uint16 below.
    i8.data()[0] = 0xFF;
    EXPECT_EQ(i8.AsInt(), -1);
    TWValue u16(TWTY_UINT16);
    u16.data()[0] = 0xFF;
    u16.data()[1] = 0xFF;
    EXPECT_EQ(u16.AsInt(), 65535);
    EXPECT_EQ(u16.AsString(), "65535");

    TWValue str(TWTY_STR32);
    std::strcpy(reinterpret_cast<char*>(str.data()), "42 dpi");
    // The number is read from the leading digits and the text after them is ignored.
    EXPECT_EQ(str.AsInt(), 42);
    EXPECT_EQ(str.AsString(), "42 dpi");
    // A string without a terminator stops at 1024 characters.
    TWValue big(TWTY_STR1024);
    std::memset(big.data(), 'x', 1026);
    EXPECT_EQ(big.AsString().size(), 1024u);

    // A value of these types can be constructed; the exception comes when it is converted. The
    // first two are types of the protocol that have no numeric form here, while 99 is no type that
    // TWValue knows, so even its size() throws.
    for (TW_UINT16 bad : { TW_UINT16(TWTY_FRAME), TW_UINT16(TWTY_UNI512), TW_UINT16(99) }) {
        TWValue v(bad);
        EXPECT_THROW(v.AsInt(), TWTypeMismatchException);
        EXPECT_THROW(v.AsDouble(), TWTypeMismatchException);
    }
    EXPECT_THROW(TWValue(99).size(), TWTypeMismatchException);
    TWValue set;
    // A default-constructed value takes its type from the setter, so SetInt needs no type chosen
    // beforehand.
    set.SetInt(-7);
    EXPECT_EQ(set.Type(), TWTY_INT32);
    EXPECT_EQ(set.AsInt(), -7);
}

// Decoding hand-written blocks, and encoding back to the same bytes.
struct DecodeCase {
    const char* what;
    TW_UINT16 contype;
    std::vector<uint8_t> bytes;
    TW_UINT16 type;
    std::vector<int32_t> items; // AsInt of each item
    // For an enumeration these are indexes into the items, for a range they are the values
    // themselves. The one-value cases leave them at 0 and the test does not compare them.
    uint32_t current, def;
};

TEST(TWContainer, DecodesAndEncodesTheProtocolLayouts)
{
    // An enumeration's header is type, count, current index and default index, so its items start
    // at byte 14. A range holds minimum, maximum, step, default and current in that order: the
    // default 75 comes before the current 300, the reverse of the enumeration.
    std::vector<DecodeCase> cases = {
        { "one uint16", TWON_ONEVALUE, LE({ { TWTY_UINT16, 2 }, { 7, 4 } }), TWTY_UINT16, { 7 }, 0, 0 },
        { "one fix32 2.5", TWON_ONEVALUE, LE({ { TWTY_FIX32, 2 }, { 2, 2 }, { 32768, 2 } }), TWTY_FIX32,
            { 3 }, 0, 0 },
        { "one fix32 -2.5", TWON_ONEVALUE, LE({ { TWTY_FIX32, 2 }, { 0xFFFD, 2 }, { 32768, 2 } }), TWTY_FIX32,
            { -2 }, 0, 0 },
        { "array of int16", TWON_ARRAY,
            LE({ { TWTY_INT16, 2 }, { 3, 4 }, { 1, 2 }, { 0xFFFF, 2 }, { 5, 2 } }), TWTY_INT16, { 1, -1, 5 },
            0, 0 },
        { "enumeration", TWON_ENUMERATION,
            LE({ { TWTY_UINT16, 2 }, { 3, 4 }, { 2, 4 }, { 1, 4 }, { 0, 2 }, { 1, 2 }, { 2, 2 } }),
            TWTY_UINT16, { 0, 1, 2 }, 2, 1 },
        { "range of uint32", TWON_RANGE,
            LE({ { TWTY_UINT32, 2 }, { 50, 4 }, { 600, 4 }, { 1, 4 }, { 75, 4 }, { 300, 4 } }), TWTY_UINT32,
            {}, 300, 75 },
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Block block(c.bytes);
        TW_CAPABILITY cap { ICAP_PIXELTYPE, c.contype, block.h };
        TWContainer container;
        container.Decode(cap);
        EXPECT_EQ(container.ContainerType(), c.contype);
        EXPECT_EQ(container.ItemType(), c.type);
        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ(container.Item(int32_t(i)).AsInt(), c.items[i]);
        // The index lies well past the end for each case. A range lists no items in this table, so
        // there the call is Item(5).
        EXPECT_THROW(container.Item(int32_t(c.items.size()) + 5), TWException);
        if (c.contype == TWON_RANGE) {
            EXPECT_EQ(container.Minimum(), 50u);
            EXPECT_EQ(container.Maximum(), 600u);
            EXPECT_EQ(container.Step(), 1u);
        }
        if (c.contype != TWON_ONEVALUE) {
            EXPECT_EQ(container.Current(), c.current);
            EXPECT_EQ(container.Default(), c.def);
        }
        // Encode has to fill in both the container type and the handle, which start out as 0 and
        // null. The new block then belongs to the test, which releases it at the end of the loop
        // body.
        TW_CAPABILITY out { ICAP_PIXELTYPE, 0, nullptr };
        container.Encode(out);
        EXPECT_EQ(out.ConType, c.contype);
        std::vector<uint8_t> encoded = Bytes(out.hContainer);
        // The protocol's allocation sizes: a one-value holds at least 4 bytes of item, lists
        // one spare byte.
        size_t expected = c.contype == TWON_ARRAY ? c.bytes.size() + 1
            : c.contype == TWON_ENUMERATION       ? c.bytes.size() + 1
                                                  : c.bytes.size();
        ASSERT_EQ(encoded.size(), expected);
        // Compares as many bytes as the case supplied; the spare byte after a list may hold
        // anything.
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), encoded.begin()));
        TWReleaseContainer(out.hContainer);
    }
}

TEST(TWContainer, StringsAndMasks)
{
    std::vector<uint8_t> bytes = LE({ { TWTY_STR32, 2 } });
    const char* text = "Scanner 9";
    // Ten bytes are the nine characters and their terminator. The block is then padded to the full
    // 34 bytes of a STR32 item, because a one-value block shorter than its item type is refused as
    // a bad container.
    bytes.insert(bytes.end(), text, text + 10);
    bytes.resize(2 + 34, 0);
    Block block(bytes);
    TW_CAPABILITY cap { CAP_AUTHOR, TWON_ONEVALUE, block.h };
    TWContainer c;
    c.Decode(cap);
    EXPECT_EQ(c.Item(0).AsString(), "Scanner 9");

    TWContainer m;
    // Each set bit becomes one item holding the bit's number: 0x13F has bits 0 to 5 and bit 8 set,
    // which gives seven items. Mask() goes the other way and must return the same bits.
    EXPECT_EQ(m.FromBitMask(0x13F), 7);
    EXPECT_EQ(m.ContainerType(), TWON_ENUMERATION);
    std::vector<int32_t> items;
    for (int i = 0; i < 7; ++i)
        items.push_back(m.Item(i).AsInt());
    EXPECT_EQ(items, (std::vector<int32_t> { 0, 1, 2, 3, 4, 5, 8 }));
    EXPECT_EQ(m.Mask(), 0x13F);
    TWContainer empty;
    // An array of no items can be set up, but Encode refuses to write it.
    empty.Reset(TWON_ARRAY, TWTY_UINT16, 0);
    TW_CAPABILITY out {};
    EXPECT_THROW(empty.Encode(out), TWException);
}

// Counts a source cannot back with bytes: every one fails as "bad container", never reading past
// the block (ASan watches).
TEST(TWContainer, HostileBlocksFailCleanly)
{
    struct Hostile {
        const char* what;
        TW_UINT16 contype;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // The message shows which check stopped the decoding. The count 0x7fffffff tests the
    // arithmetic: at 2 bytes an item plus the 6-byte header the need is 0x100000004 bytes, which
    // would wrap to 4 in 32 bits and seem to fit the block. The enumeration of 0 items has its
    // whole header, so it gets past the size check and fails on its count.
    std::vector<Hostile> cases = {
        { "one-value string in 6 bytes", TWON_ONEVALUE, LE({ { TWTY_STR255, 2 }, { 0, 4 } }),
            "bad container" },
        { "array counting more than it holds", TWON_ARRAY, LE({ { TWTY_UINT32, 2 }, { 1000, 4 }, { 1, 4 } }),
            "bad container" },
        { "array count 0x7fffffff", TWON_ARRAY, LE({ { TWTY_UINT16, 2 }, { 0x7fffffff, 4 } }),
            "bad container" },
        { "enumeration header cut", TWON_ENUMERATION, LE({ { TWTY_UINT16, 2 }, { 3, 4 } }), "bad container" },
        { "enumeration of 0 items", TWON_ENUMERATION,
            LE({ { TWTY_UINT16, 2 }, { 0, 4 }, { 0, 4 }, { 0, 4 } }), "Enumeration size is 0 or less" },
        { "range cut", TWON_RANGE, LE({ { TWTY_UINT32, 2 }, { 1, 4 } }), "bad container" },
        { "empty block", TWON_ONEVALUE, {}, "Couldn't lock container for OneValue" },
        { "unknown container type", 9, LE({ { TWTY_UINT16, 2 }, { 0, 4 } }), "Bogus contype on Decode" },
        { "unknown item type", TWON_ONEVALUE, LE({ { 77, 2 }, { 0, 4 } }), "Type mismatch" },
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        Block block(c.bytes);
        TW_CAPABILITY cap { ICAP_PIXELTYPE, c.contype, block.h };
        TWContainer container;
        // The message is compared as well as the type, hence the catch instead of EXPECT_THROW.
        // ADD_FAILURE is needed because a block that decoded without an exception would otherwise
        // pass unnoticed.
        try {
            container.Decode(cap);
            ADD_FAILURE() << "decoded";
        } catch (const TWException& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    // A bad handle is left alone when released.
    TWReleaseContainer(reinterpret_cast<TW_HANDLE>(uintptr_t(0x999)));
}
