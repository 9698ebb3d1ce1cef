// The pipe base, orientation mapping, KEXMapping, rectangles, the memory pipe, planes,
// progress, and format-only conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexfilter.h"
#include "pipes/kexformat.h"
#include "pipes/kexmemp.h"
#include "pipes/kexpipe.h"

namespace {

// Turns a raised KEXError into its text so a check can compare the exact wording. The code is
// stored only when something is raised, and a callable that returns normally yields a marker text,
// so a missing error fails the comparison instead of passing unnoticed.
std::string RaisedMessage(const std::function<void()>& f, int* code = nullptr)
{
    try {
        f();
    } catch (const KEXError& e) {
        if (code)
            *code = e.Code();
        return e.Message();
    }
    return "(nothing raised)";
}

// Returns the pipe with its storage already allocated; calling Allocate() on it again raises
// unless Free() comes first.
std::unique_ptr<KEXMemoryPipe> MakeMemory(KEXPixelType t, int32_t w, int32_t h)
{
    auto p = std::make_unique<KEXMemoryPipe>(t, w, h);
    p->Allocate();
    return p;
}

// Fills every sample with a value that tells row, column and sample apart.
void FillPattern(KEXPipe& p)
{
    KEXScanLine line(p.RowType(), p.Width());
    for (int32_t y = 0; y < p.Height(); ++y) {
        // The uint8_t cast keeps the value modulo 256. In row 2, byte 3 holds 3 * 7 + 2 * 13 + 1 =
        // 48. Byte 0 of row 0 holds 1, so the first row is never entirely zero, which lets later
        // checks tell filled rows from cleared ones.
        for (size_t i = 0; i < line.Size(); ++i)
            line.Data()[i] = uint8_t(i * 7 + y * 13 + 1);
        p.Write(line, 0, y);
    }
}

// Copies one row out through Read(), so y is a logical row that follows the pipe's orientation,
// and the result holds just the row's samples without the padding of the storage.
std::vector<uint8_t> ReadRow(KEXPipe& p, int32_t y)
{
    KEXScanLine line(p.RowType(), p.Width());
    p.Read(line, 0, y);
    return std::vector<uint8_t>(line.Data(), line.Data() + line.Size());
}

TEST(PipeBase, BytesPerRowAndBounds)
{
    KEXPipe p(0x40019, 5, 10);
    EXPECT_EQ(p.GetBytesPerRow(), 24);
    EXPECT_EQ(p.GetOrientation(), 2);
    EXPECT_EQ(p.StorageKind(), KEX_STORAGE_NONE);
    KEXRect b = p.GetBounds();
    EXPECT_EQ(b.right, 5);
    EXPECT_EQ(b.bottom, 10);
    double xr = 0, yr = 0;
    p.GetResolution(&xr, &yr);
    EXPECT_EQ(xr, 96.0);
    EXPECT_EQ(yr, 96.0);

    EXPECT_NO_THROW(p.CheckBounds(0, 0, "testing"));
    // Bounds are half-open: width 5 and height 10 allow x from 0 to 4 and y from 0 to 9, so (4,9)
    // is the last valid pixel and (0,10) the first row outside.
    EXPECT_NO_THROW(p.CheckBounds(4, 9, "testing"));
    int code = 0;
    // The caller's third argument ends up in the message, which is how one check can serve reads,
    // writes and other work and still say what failed.
    EXPECT_EQ(
        RaisedMessage([&] { p.CheckBounds(0, 10, "testing"); }, &code), "Out of bounds (0,10) when testing");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(RaisedMessage([&] { p.CheckBounds(-1, 0, "testing"); }), "Out of bounds (-1,0) when testing");
    // A row access must also end inside the row; the error names its last pixel.
    EXPECT_NO_THROW(p.CheckRowBounds(2, 0, 3, "testing"));
    // Four pixels from x = 2 end at 2 + 4 - 1 = 5, one past the last column, while the three
    // pixels above end at 4 and pass.
    EXPECT_EQ(
        RaisedMessage([&] { p.CheckRowBounds(2, 0, 4, "testing"); }), "Out of bounds (5,0) when testing");
}

// Orientation 2, the default, keeps logical and storage rows equal. Orientation 0 stores the
// bottom row first, so row y of 10 lands at 10 - 1 - y: 0 becomes 9 and 9 becomes 0.
TEST(PipeBase, MapRowFollowsOrientation)
{
    KEXPipe p(0x30009, 4, 10);
    EXPECT_EQ(p.MapRow(0), 0);
    p.SetOrientation(0);
    EXPECT_EQ(p.MapRow(0), 9);
    EXPECT_EQ(p.MapRow(9), 0);
}

TEST(PipeBase, DateStampAndTexts)
{
    KEXPipe p(0x30009, 1, 1);
    EXPECT_TRUE(std::regex_match(p.DateTime(), std::regex(R"(\d{4}:\d\d:\d\d \d\d:\d\d:\d\d)")));
    // Month counted from 1.
    std::time_t now = std::time(nullptr);
    // localtime_r counts months from 0, hence the + 1 in the comparison; characters 5 and 6 of the
    // stamp hold the month, after the four-digit year and a colon.
    std::tm tm {};
    localtime_r(&now, &tm);
    EXPECT_EQ(std::stoi(p.DateTime().substr(5, 2)), tm.tm_mon + 1);
    // Long names are cut, not refused: 300 characters go in and 255 remain.
    p.SetPageName(std::string(300, 'x'));
    EXPECT_EQ(p.PageName().size(), 255u);
    p.SetImageDescription("desc");
    p.SetModel("scanner");
    KEXPipe q(0x30009, 1, 1);
    p.CopyTextsTo(q);
    EXPECT_EQ(q.ImageDescription(), "desc");
    EXPECT_EQ(q.Model(), "scanner");
    // A negative width is refused by the constructor itself, so no pipe with such a size comes
    // into being.
    EXPECT_THROW(KEXPipe(0x30009, -1, 5), KEXError);
}

TEST(PipeBase, ComputeFit)
{
    KEXPipe s(0x40019, 200, 100), d(0x40019, 100, 100);
    double tx, ty, sc;
    // The scale is the smaller of 100 / 200 and 100 / 100, so the picture becomes 100 x 50. It
    // fills the width, and the 50 spare rows are split evenly, which gives ty = 25.
    KEXPipe::ComputeFit(s, d, 1.0, false, &tx, &ty, &sc);
    EXPECT_DOUBLE_EQ(sc, 0.5);
    EXPECT_DOUBLE_EQ(tx, 0.0);
    EXPECT_DOUBLE_EQ(ty, 25.0);
    // With the flag set the spare height is no longer halved: the whole 100 - 50 = 50 goes into
    // ty.
    KEXPipe::ComputeFit(s, d, 1.0, true, &tx, &ty, &sc);
    EXPECT_DOUBLE_EQ(ty, 50.0);
    // A tall source fits by height.
    KEXPipe tall(0x40019, 50, 200);
    // Here 100 / 200 comes from the height. The picture is 50 * 0.5 = 25 wide, so tx is (100 - 25)
    // / 2 = 37.5; offsets may be fractional.
    KEXPipe::ComputeFit(tall, d, 1.0, false, &tx, &ty, &sc);
    EXPECT_DOUBLE_EQ(sc, 0.5);
    EXPECT_DOUBLE_EQ(tx, 37.5);
}

TEST(Mapping, RoundTripsAndOrientations)
{
    KEXMapping m;
    KEXRect r { 0, 0, 50, 100 };
    // Orientation 0 measures y from the bottom of the rectangle: MapY(10) is 100 - 2 * 10 = 80. A
    // vertical distance therefore changes sign, and 10 mapped units come back as -5, while x is
    // only scaled.
    m.Init(0, 0, 2.0, r, 0);
    EXPECT_EQ(m.MapY(10), 80);
    EXPECT_EQ(m.UnmapY(80), 10);
    EXPECT_EQ(m.UnmapDY(10), -5);
    EXPECT_EQ(m.MapX(3), 6);
    EXPECT_EQ(m.UnmapX(6), 3);
    EXPECT_EQ(m.UnmapDX(10), 5);
    m.Init(5, 7, 0.5, r, 2);
    // At scale 0.5 two neighbouring rows share one mapped row, so the round trip is checked for
    // even rows only.
    for (int y = 0; y < 100; y += 2)
        EXPECT_EQ(m.UnmapY(m.MapY(y)), y);
    // Orientation 2 keeps the direction of y, so the distance stays positive: 10 / 0.5 = 20.
    EXPECT_EQ(m.UnmapDY(10), 20);
    // The orientation is looked at when a y value is mapped, not only in Init(), so changing the
    // field afterwards is enough to raise. MapX() does not depend on it and keeps working.
    m.orientation = 1;
    EXPECT_EQ(RaisedMessage([&] { m.MapY(1); }), "KEXMapping:MapY() - unhandled orientation 1");
    EXPECT_EQ(RaisedMessage([&] { m.UnmapY(1); }), "KEXMapping:UnmapY() - unhandled orientation 1");
    EXPECT_EQ(RaisedMessage([&] { m.UnmapDY(1); }), "KEXMapping:UnmapDY() - unhandled orientation 1");
    EXPECT_NO_THROW(m.MapX(1));
}

TEST(Rect, Helpers)
{
    KEXRect r;
    // Both pairs go in reversed, 10 before 0 and 20 before 5; RectNormalize() swaps them so that
    // left <= right and top <= bottom.
    RectSet(r, 10, 20, 0, 5);
    RectNormalize(r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 10);
    EXPECT_EQ(r.top, 5);
    EXPECT_EQ(r.bottom, 20);
    RectOffset(r, 1, 2);
    EXPECT_EQ(r.left, 1);
    EXPECT_EQ(r.bottom, 22);
    // Each edge becomes 100 minus itself without trading places: top 7 turns into 93 and bottom 22
    // into 78. The result has top > bottom and needs RectNormalize() again before code that
    // expects ordered edges.
    RectFlip(r, 100);
    EXPECT_EQ(r.top, 93);
    EXPECT_EQ(r.bottom, 78);
    KEXRect s { 0, 0, 4, 4 };
    EXPECT_TRUE(RectIsSmall(s, 5)); // 16 < 32
    EXPECT_FALSE(RectIsSmall(s, 4)); // 16 < 16 is false
    // The second argument is a power of two: 0 means an area below 1, which only an empty
    // rectangle meets.
    EXPECT_FALSE(RectIsSmall(s, 0));
    RectSetEmpty(s);
    EXPECT_TRUE(RectIsSmall(s, 0));
    // Areas beyond 32 bits do not wrap.
    KEXRect huge { 0, 0, 100000, 100000 };
    // The area is 10,000,000,000. Cut to 32 bits it would be 1,410,065,408, which is below 2^31
    // and would make this rectangle count as small.
    EXPECT_FALSE(RectIsSmall(huge, 31));
}

TEST(MemoryPipe, AllocationLayout)
{
    auto p = MakeMemory(0x40419, 10, 3);
    // Ten pixels of 3 bytes need 30 bytes, but a row takes 36, room for 12 pixels. Code that walks
    // the block must step by Stride(), not by width times pixel size.
    EXPECT_EQ(p->Stride(), 36);
    EXPECT_EQ(p->StorageKind(), KEX_STORAGE_ROWS);
    EXPECT_EQ(p->StorageRow(1) - p->StorageRow(0), 36);
    // 108 is 3 rows of 36 bytes, so the padding at the end of the rows is checked for zero as
    // well.
    for (int i = 0; i < 108; ++i)
        ASSERT_EQ(p->Block()[i], 0);
    // A second Allocate() raises instead of replacing the block, which would leave pointers from
    // StorageRow() dangling; after Free() it is allowed again.
    EXPECT_EQ(RaisedMessage([&] { p->Allocate(); }), "Checkpoint on KEXMemoryPipe: double allocate!");
    p->Free();
    EXPECT_NO_THROW(p->Allocate());
}

TEST(MemoryPipe, RowsLandByOrientation)
{
    auto p = MakeMemory(0x30009, 4, 3);
    KEXScanLine line(0x30009, 4);
    std::memcpy(line.Data(), "\x01\x02\x03\x04", 4);
    p->Write(line, 0, 0);
    EXPECT_EQ(0, std::memcmp(p->StorageRow(0), "\x01\x02\x03\x04", 4));
    // Changing the orientation moves no stored bytes, only the mapping of later accesses: logical
    // row 0 of 3 now means storage row 3 - 1 - 0 = 2. Read() uses the same mapping, so it returns
    // what Write() stored.
    p->SetOrientation(0);
    std::memcpy(line.Data(), "\x05\x06\x07\x08", 4);
    p->Write(line, 0, 0);
    EXPECT_EQ(0, std::memcmp(p->StorageRow(2), "\x05\x06\x07\x08", 4));
    KEXScanLine back(0x30009, 4);
    p->Read(back, 0, 0);
    EXPECT_EQ(0, std::memcmp(back.Data(), "\x05\x06\x07\x08", 4));
    // A partial row at x = 1.
    KEXScanLine two(0x30009, 2);
    std::memcpy(two.Data(), "\x0a\x0b", 2);
    // Two pixels from x = 2 fill columns 2 and 3, exactly up to the row's end. Row 1 is the middle
    // of three, so it maps to storage row 1 even though orientation 0 is still set.
    p->Write(two, 2, 1);
    EXPECT_EQ(0, std::memcmp(p->StorageRow(1) + 2, "\x0a\x0b", 2));
}

TEST(MemoryPipe, PlanarRowLayout)
{
    const KEXPixelType planar_rgb = 0x40019 | PixelPlanarField(true);
    auto p = MakeMemory(planar_rgb, 4, 2);
    EXPECT_EQ(p->Stride(), 12);
    KEXScanLine line(planar_rgb, 4);
    for (int i = 0; i < 12; ++i)
        line.Data()[i] = uint8_t(i + 1); // 4 red, 4 green, 4 blue
    p->Write(line, 0, 0);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(p->StorageRow(0)[i], i + 1);
    // Two pixels at x = 2 land in each plane at column 2.
    KEXScanLine part(planar_rgb, 2);
    // The short line has planes of 2 bytes, the pipe planes of 4. The pairs therefore go to bytes
    // 2, 6 and 10 of the row; copying the six bytes as one run would put green into the red
    // plane's neighbour at the wrong column.
    std::memcpy(part.Data(), "\x51\x52\x61\x62\x71\x72", 6);
    p->Write(part, 2, 1);
    // The length is given because the literal contains zero bytes. Those zeros also prove that
    // columns 0 and 1 of each plane were left alone.
    EXPECT_EQ(0, std::memcmp(p->StorageRow(1), "\0\0\x51\x52\0\0\x61\x62\0\0\x71\x72", 12));
}

TEST(MemoryPipe, BadAccessesRaiseBeforeAnyByteMoves)
{
    auto p = MakeMemory(0x40019, 4, 4);
    KEXScanLine wide(0x40019, 5), line(0x40019, 2);
    // A non-zero fill makes a partial write visible: if the refused Write() had copied even one
    // byte, the zero check on the block below would fail.
    std::memset(wide.Data(), 0xAB, wide.Size());
    EXPECT_EQ(
        RaisedMessage([&] { p->Write(wide, 0, 0); }), "Out of bounds (4,0) when writting to memory pipe");
    EXPECT_EQ(
        RaisedMessage([&] { p->Read(line, 3, 0); }), "Out of bounds (4,0) when reading from memory pipe");
    // The start is tested before the end of the row, so the error names (0,4) and not the last
    // pixel (1,4).
    EXPECT_EQ(
        RaisedMessage([&] { p->Read(line, 0, 4); }), "Out of bounds (0,4) when reading from memory pipe");
    for (int i = 0; i < 4 * 12; ++i)
        ASSERT_EQ(p->Block()[i], 0);
    // Width and height are set here but there is no storage yet, so a read within bounds must
    // raise too.
    KEXMemoryPipe unallocated(0x40019, 4, 4);
    EXPECT_THROW(unallocated.Read(line, 0, 0), KEXError);
}

TEST(MemoryPipe, HostileSizeRaisesOutOfMemory)
{
    // 2^31 - 1 square of 16-bit CMYK with extras: far beyond any address space.
    KEXMemoryPipe p(MakePixelType(KEX_CS_HIFI, 15, 2, 7), 0x7FFFFFFF, 0x7FFFFFFF);
    // One pixel has 15 + 7 samples of 2 bytes, 44 bytes, and there are nearly 2^62 pixels. The
    // product does not fit in 64 bits, so a size calculation that wrapped could ask for a small
    // block and appear to succeed.
    EXPECT_THROW(p.Allocate(), KEXOutOfMemory);
}

TEST(PipeBase, ClearCopyAndProgress)
{
    auto a = MakeMemory(0x40019, 7, 120);
    auto b = MakeMemory(0x40019, 7, 120);
    FillPattern(*a);
    std::vector<std::vector<int>> calls;
    // The callback belongs to the pipe Copy() is called on, here the source; each call is kept as
    // a triple in order of arrival.
    a->SetProgress([&](int32_t p, int32_t t, int32_t c) { calls.push_back({ p, t, c }); });
    a->Copy(*b);
    for (int y = 0; y < 120; ++y)
        ASSERT_EQ(ReadRow(*a, y), ReadRow(*b, y));
    // The triples with -1, -1 open and close the run, with 0 and then 1 as last value. Between
    // them the row number is reported every 50 rows: 0, 50 and 100 of 120.
    const std::vector<std::vector<int>> expected
        = { { -1, -1, 0 }, { 1, 120, 0 }, { 1, 120, 50 }, { 1, 120, 100 }, { -1, -1, 1 } };
    EXPECT_EQ(calls, expected);
    b->Clear();
    for (int y = 0; y < 120; ++y)
        ASSERT_EQ(ReadRow(*b, y), std::vector<uint8_t>(21, 0));
}

TEST(PipeBase, ResizeToEqualSizeCopiesAndOtherResolutionResamples)
{
    auto a = MakeMemory(0x30009, 4, 4);
    FillPattern(*a);
    auto b = MakeMemory(0x30009, 4, 4);
    // Mitchell would alter the pixels if it were applied, so identical rows show that equal sizes
    // lead to a plain copy. The filters must still be given: a null one raises below although the
    // sizes match.
    EXPECT_EQ(a->ResizeTo(*b, CreateFilter("mitchell"), CreateFilter("mitchell")), 1);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(ReadRow(*a, y), ReadRow(*b, y));
    EXPECT_EQ(RaisedMessage([&] { a->ResizeTo(*b, nullptr, PointFilter()); }),
        "KEXPipe:ResizeTo(): Undefined filter");
    // A destination of twice the vertical resolution: Copy resamples with point filters, so
    // every source row appears twice... within a 4 x 4 destination, the first two rows fill it.
    auto c = MakeMemory(0x30009, 4, 8);
    // At 96 against 192 vertically, 4 source rows cover 8 destination rows.
    c->SetResolution(96, 192);
    a->Copy(*c);
    int nonzero_rows = 0;
    for (int y = 0; y < 8; ++y)
        nonzero_rows += ReadRow(*c, y) != std::vector<uint8_t>(4, 0);
    // A plain copy could fill 4 rows at most, so more than 4 non-zero rows mean that Copy() took
    // the resolutions into account.
    EXPECT_GT(nonzero_rows, 4);
}

TEST(PipeBase, GetPlaneAndSetPlane)
{
    const KEXPixelType rgb16 = 0x4001A;
    auto src = MakeMemory(rgb16, 3, 2);
    KEXScanLine line(rgb16, 3);
    auto* s = reinterpret_cast<uint16_t*>(line.Data());
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 3; ++i) {
            // Thousands give the channel, tens the row and units the column, so 2012 can only be
            // green, row 1, column 2.
            s[i * 3 + 0] = uint16_t(1000 + i + y * 10);
            s[i * 3 + 1] = uint16_t(2000 + i + y * 10);
            s[i * 3 + 2] = uint16_t(3000 + i + y * 10);
        }
        src->Write(line, 0, y);
    }
    auto grey = MakeMemory(0x3000A, 3, 2);
    src->GetPlane(*grey, 1);
    KEXScanLine g(0x3000A, 3);
    grey->Read(g, 0, 1);
    auto* gv = reinterpret_cast<uint16_t*>(g.Data());
    EXPECT_EQ(gv[0], 2010);
    EXPECT_EQ(gv[2], 2012);

    // Errors, in their order.
    auto rgb_target = MakeMemory(rgb16, 3, 2);
    auto grey8 = MakeMemory(0x30009, 3, 2);
    EXPECT_EQ(RaisedMessage([&] { src->GetPlane(*rgb_target, 0); }),
        "GetPlane: bad target (3 channels found, 1 expected)");
    EXPECT_EQ(
        RaisedMessage([&] { src->GetPlane(*grey8, 0); }), "GetPlane: bad target (bpp source=2, bpp dest=1)");
    // Planes count from 0, so a three-channel pipe has 0 to 2 and 3 is the first refused.
    EXPECT_EQ(RaisedMessage([&] { src->GetPlane(*grey, 3); }), "GetPlane: bad plane (source=3, asked=3)");
    EXPECT_EQ(RaisedMessage([&] { src->SetPlane(*grey, 3); }), "GetPlane: bad plane (dest=3, asked=3)");
    auto small = MakeMemory(0x3000A, 2, 2);
    EXPECT_EQ(RaisedMessage([&] { src->SetPlane(*small, 0); }), "SetPlane: dimension mismatch");
    auto acc = MakeMemory(0x3000C, 3, 2);
    auto rgb32 = MakeMemory(0x4001C, 3, 2);
    // Target channels and sample size match here, both 4 bytes, so the earlier checks pass and the
    // depth itself is what raises.
    EXPECT_EQ(RaisedMessage([&] { rgb32->GetPlane(*acc, 0); }), "GetPlane: unknown bytedepth of 4");

    // SetPlane writes the grey values into plane 2 only.
    src->SetPlane(*grey, 2);
    KEXScanLine back(rgb16, 3);
    src->Read(back, 0, 0);
    auto* bv = reinterpret_cast<uint16_t*>(back.Data());
    EXPECT_EQ(bv[0], 1000);
    EXPECT_EQ(bv[1], 2000);
    EXPECT_EQ(bv[2], 2000);
    EXPECT_EQ(bv[5], 2001);
}

TEST(PipeBase, PlanesOfAPlanarPipe)
{
    // Plane p of a planar pipe lies at p × width samples: the green plane of a planar RGB row.
    const KEXPixelType planar = 0x40019 | PixelPlanarField(true);
    auto src = MakeMemory(planar, 4, 1);
    KEXScanLine line(planar, 4);
    for (int i = 0; i < 12; ++i)
        line.Data()[i] = uint8_t(10 * (i / 4) + i % 4); // R 0..3, G 10..13, B 20..23
    src->Write(line, 0, 0);
    auto grey = MakeMemory(0x30009, 4, 1);
    src->GetPlane(*grey, 1);
    EXPECT_EQ(ReadRow(*grey, 0), (std::vector<uint8_t> { 10, 11, 12, 13 }));
    // Plane 2 starts at 2 * 4 = 8, so bytes 8 to 11 take the green values 10 to 13 and the first
    // eight bytes stay.
    src->SetPlane(*grey, 2);
    EXPECT_EQ(ReadRow(*src, 0), (std::vector<uint8_t> { 0, 1, 2, 3, 10, 11, 12, 13, 10, 11, 12, 13 }));
}

// One pixel before and after a conversion, as raw bytes in memory order; the length of out_pixel
// also sets the size of the output buffer.
struct FormatCase {
    const char* name;
    KEXPixelType in, out;
    std::vector<uint8_t> in_pixel, out_pixel;
};

// Some values worth knowing: pure red gives 0.299 * 255 = 76 as grey; an added fourth sample is
// filled with 255, and a dropped one (99) is ignored. Widening repeats the byte, 0x12 to 0x1212.
// Narrowing divides by 257 with rounding: 0x7F80 / 257 is 127, where adding half and dropping the
// low byte would give 128.
const FormatCase kFormatCases[] = {
    { "RGB to BGR", 0x40019, 0x40419, { 10, 20, 30 }, { 30, 20, 10 } },
    { "RGB to BGRX", 0x40019, 0x44499, { 10, 20, 30 }, { 30, 20, 10, 255 } },
    { "BGRX to RGB", 0x44499, 0x40019, { 30, 20, 10, 99 }, { 10, 20, 30 } },
    { "RGBA to ARGB", 0x40099, 0x40099 | PixelSwapFirstField(true), { 1, 2, 3, 4 }, { 4, 1, 2, 3 } },
    { "grey to RGB", 0x30009, 0x40019, { 77 }, { 77, 77, 77 } },
    { "RGB to grey (luma)", 0x40019, 0x30009, { 255, 0, 0 }, { 76 } },
    { "8 to 16 bits", 0x30009, 0x3000A, { 0x12 }, { 0x12, 0x12 } },
    { "16 to 8 bits", 0x3000A, 0x30009, { 0x80, 0x7F }, { 0x7F } },
    { "16-bit big-endian", 0x3000A, 0x3000A | PixelEndian16Field(true), { 0x34, 0x12 }, { 0x12, 0x34 } },
    { "min-is-white grey", 0x30009, 0x30009 | PixelFlavorField(true), { 0 }, { 255 } },
    { "planar to interleaved", 0x40019 | PixelPlanarField(true), 0x40019, { 1, 2, 3 }, { 1, 2, 3 } },
};

TEST(FormatTransform, CaseTable)
{
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        // The 0xEE fill exposes output bytes that the conversion leaves unwritten.
        std::vector<uint8_t> out(c.out_pixel.size(), 0xEE);
        ConvertRowFormat(c.in_pixel.data(), c.in, out.data(), c.out, 1);
        EXPECT_EQ(out, c.out_pixel);
    }
    uint8_t buf[8] = {};
    // Palette indices are not colours, so a row conversion, which is given no palette, raises.
    EXPECT_THROW(ConvertRowFormat(buf, 0x20009, buf, 0x40019, 1), KEXError);
}

TEST(FormatTransform, ByteShufflesAgreeWithTheGeneralPath)
{
    // 8-bit to 8-bit conversions take a byte-shuffle path; going through 16 bits takes the
    // general one. Both must give the same bytes (8 → 16 → 8 bits is exact).
    const KEXPixelType types[] = { 0x40019, 0x40419, 0x44499, 0x40099, 0x40099 | PixelSwapFirstField(true),
        0x40499, 0x30009, 0x30089 };
    uint8_t in[64 * 4], direct[64 * 4], wide[64 * 8], back[64 * 4];
    // 37 is odd, so over the 256 input bytes each byte value occurs exactly once.
    for (size_t i = 0; i < sizeof in; ++i)
        in[i] = uint8_t(i * 37 + 11);
    for (KEXPixelType a : types)
        for (KEXPixelType b : types) {
            // Grey into colour stays in the test because it only repeats a sample.
            if (PixelChannels(a) != PixelChannels(b) && PixelChannels(a) != 1)
                continue; // colour into grey is a luma, not a shuffle
            ConvertRowFormat(in, a, direct, b, 64);
            ConvertRowFormat(in, a, wide, WithPixelBytes(b, 2), 64);
            ConvertRowFormat(wide, WithPixelBytes(b, 2), back, b, 64);
            // With 8-bit samples the sample count equals the byte count. Extra samples are
            // included, so filled or copied alpha bytes must agree too.
            ASSERT_EQ(0, std::memcmp(direct, back, 64 * PixelSamples(b)))
                << DescribePixelType(a) << " 0x" << std::hex << a << " -> 0x" << b;
        }
}

TEST(FormatTransform, PlanarRowsOfSeveralPixels)
{
    // Two pixels are needed to test the plane step: with one pixel a planar row has the same bytes
    // as an interleaved one. Pixel 0 is made of bytes 0, 2 and 4, that is 1, 10, 100, and leaves
    // as 100, 10, 1.
    const uint8_t planar[6] = { 1, 2, 10, 20, 100, 200 };
    uint8_t out[6] = {};
    ConvertRowFormat(planar, 0x40019 | PixelPlanarField(true), out, 0x40419, 2);
    const uint8_t expected[6] = { 100, 10, 1, 200, 20, 2 };
    EXPECT_EQ(0, std::memcmp(out, expected, 6));
}

TEST(PipeBase, ApplyCMSAndConvertToWithoutTransform)
{
    auto rgb = MakeMemory(0x40019, 60, 3);
    FillPattern(*rgb);
    auto bgr = MakeMemory(0x40419, 60, 3);
    std::vector<std::vector<int>> calls;
    rgb->SetProgress([&](int32_t p, int32_t t, int32_t c) { calls.push_back({ p, t, c }); });
    EXPECT_EQ(rgb->ApplyCMS(*bgr, nullptr), 1);
    EXPECT_EQ(calls.front(), (std::vector<int> { -1, -1, 0 }));
    EXPECT_EQ(calls.back(), (std::vector<int> { -1, -1, 1 }));
    auto a = ReadRow(*rgb, 2), b = ReadRow(*bgr, 2);
    EXPECT_EQ(a[0], b[2]);
    EXPECT_EQ(a[2], b[0]);
    auto wrong = MakeMemory(0x40419, 59, 3);
    EXPECT_EQ(RaisedMessage([&] { rgb->ApplyCMS(*wrong, nullptr); }), "ApplyCMS: Pipe size mismatch");

    // ConvertTo of another type at another size: converted and resized, texts copied.
    rgb->SetPageName("page 1");
    auto small = MakeMemory(0x40419, 30, 3);
    small->SetResolution(48, 96); // keeps the vertical scale at 1 with scale 0.5
    EXPECT_EQ(rgb->ConvertTo(*small, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(small->PageName(), "page 1");
    // The resized intermediate is kept by the destination as its scratch pipe and is still there
    // after the call.
    ASSERT_NE(small->ScratchPipe(), nullptr);
}

// A transform that records what it was given, as the colour library's transforms will be.
class CountingTransform : public KEXPipeTransform, public KEXRowTransform {
public:
    // Passes itself as the row transform: RunRowTransform() binds the two pixel types and then
    // calls ConvertRow() for the rows.
    int Convert(KEXPipe& in, KEXPipe& out) override { return RunRowTransform(*this, in, out); }
    // Must come before the first ConvertRow(), which has no types of its own and converts with the
    // ones stored here.
    void Bind(KEXPixelType in, KEXPixelType out) override
    {
        in_ = in;
        out_ = out;
    }
    void ConvertRow(const void* in, void* out, uint32_t pixels) override
    {
        ++rows;
        ConvertRowFormat(in, in_, out, out_, pixels);
        // Overwrites the first byte of each row with a mark, so a test can tell from the pixels
        // that this transform ran.
        static_cast<uint8_t*>(out)[0] = 42;
    }
    int rows = 0;
    KEXPixelType in_ = 0, out_ = 0;
};

// A transform that remembers the pipes it converted into.
class TargetRecorder : public KEXPipeTransform {
public:
    int Convert(KEXPipe& in, KEXPipe& out) override
    {
        targets.push_back(&out);
        KEXFormatTransform format;
        return format.Convert(in, out);
    }
    // Addresses only, not owned. A recorded pipe may be a temporary that is gone after
    // ConvertTo(), so compare these pointers and never follow them.
    std::vector<KEXPipe*> targets;
};

TEST(PipeBase, ConvertToAtTheSameSizeConvertsStraightIntoTheDestination)
{
    // RGB into grey: converted first. At the same size nothing is left to resample, so the
    // destination is written directly, with the pixels of the conversion.
    auto rgb = MakeMemory(0x40019, 9, 7);
    FillPattern(*rgb);
    auto grey = MakeMemory(0x30009, 9, 7);
    TargetRecorder t;
    ASSERT_EQ(rgb->ConvertTo(*grey, &t, nullptr, nullptr), 1);
    ASSERT_EQ(t.targets.size(), 1u);
    EXPECT_EQ(t.targets[0], grey.get());
    auto expected = MakeMemory(0x30009, 9, 7);
    rgb->ApplyCMS(*expected, nullptr);
    for (int32_t y = 0; y < 7; ++y)
        EXPECT_EQ(ReadRow(*grey, y), ReadRow(*expected, y)) << "row " << y;
    // Another resolution still resamples through a converted copy.
    auto other = MakeMemory(0x30009, 9, 7);
    // The destination has the same pixel size but half the vertical resolution, so the scale is no
    // longer 1 and the conversion must go into another pipe before resampling.
    other->SetResolution(96.0, 48.0);
    ASSERT_EQ(rgb->ConvertTo(*other, &t, nullptr, nullptr), 1);
    ASSERT_EQ(t.targets.size(), 2u);
    EXPECT_NE(t.targets[1], other.get());
}

TEST(PipeBase, ConvertToConvertsFirstWhenResizingMayNotPrecede)
{
    // RGB 8-bit into 16-bit grey at twice the size: converted at the source size, then resized
    // (point sampling, which works for 16-bit rows).
    auto rgb = MakeMemory(0x40019, 2, 1);
    KEXScanLine line(0x40019, 2);
    // One white and one black pixel: as 16-bit grey they are 65535 and 0, and doubling the width
    // by point sampling gives two of each. Reading row 1 of the result also proves that the single
    // source row was repeated.
    std::memcpy(line.Data(), "\xff\xff\xff\x00\x00\x00", 6);
    rgb->Write(line, 0, 0);
    auto grey = MakeMemory(0x3000A, 4, 2);
    EXPECT_EQ(rgb->ConvertTo(*grey, nullptr, nullptr, nullptr, 1.0, 0.0, 0.0, 2.0, 0), 1);
    KEXScanLine out(0x3000A, 4);
    grey->Read(out, 0, 1);
    auto* v = reinterpret_cast<uint16_t*>(out.Data());
    EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t> { 65535, 65535, 0, 0 }));
    EXPECT_EQ(grey->ScratchPipe(), nullptr); // no scratch pipe on this path
}

TEST(MemoryPipe, SetSizeMakesNewZeroStorage)
{
    auto p = MakeMemory(0x40019, 4, 4);
    FillPattern(*p);
    p->SetSize(4, 4); // same size: nothing happens
    EXPECT_NE(ReadRow(*p, 0), std::vector<uint8_t>(12, 0));
    // A real size change drops the old pixels: 9 pixels of 3 bytes read back as 27 zeros, in rows
    // of 36 bytes.
    p->SetSize(9, 2);
    EXPECT_EQ(p->Width(), 9);
    EXPECT_EQ(p->Stride(), 36);
    EXPECT_EQ(ReadRow(*p, 1), std::vector<uint8_t>(27, 0));
    EXPECT_THROW(p->SetSize(-1, 2), KEXError);
}

TEST(PipeBase, ConvertToCallsTheGivenTransform)
{
    auto a = MakeMemory(0x40019, 8, 5);
    auto b = MakeMemory(0x40019, 8, 5);
    CountingTransform t;
    a->ConvertTo(*b, &t, nullptr, nullptr);
    // Source and destination have the same type and size, yet the given transform is still called,
    // once for each of the 5 rows, and is not replaced by a copy.
    EXPECT_EQ(t.rows, 5);
    EXPECT_EQ(t.in_, 0x40019u);
    EXPECT_EQ(ReadRow(*b, 0)[0], 42);
}

TEST(PipeBase, ApplyCMSWithoutTransformUsesTheInstalledDefault)
{
    // Static, so that the lambda can count without capturing.
    static int made = 0;
    auto maker = []() -> std::unique_ptr<KEXPipeTransform> {
        ++made;
        return std::make_unique<CountingTransform>();
    };
    // The maker is shared by the whole process. The previous one is put back right after the call,
    // or later tests that pass a null transform would get the counting one.
    KEXDefaultTransformMaker previous = SetDefaultTransformMaker(maker);
    auto a = MakeMemory(0x40019, 4, 2);
    auto b = MakeMemory(0x40419, 4, 2);
    a->ApplyCMS(*b, nullptr);
    SetDefaultTransformMaker(previous);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(ReadRow(*b, 0)[0], 42);
    // Without a maker the format-only path runs again.
    a->ApplyCMS(*b, nullptr);
    // The source is still zeroed, so 0 in place of the mark 42 shows that the row was written
    // again without the counting transform.
    EXPECT_EQ(ReadRow(*b, 0)[0], 0);
}

TEST(PipeBase, PaletteImagesExpandThroughTheConvertedPalette)
{
    auto idx = MakeMemory(0x20009, 3, 1);
    auto none = MakeMemory(0x40019, 3, 1);
    // A missing palette is reported by the return value 0, not by an error, so callers have to
    // check the result.
    EXPECT_EQ(idx->ConvertTo(*none, nullptr, nullptr, nullptr), 0); // no palette
    auto pal = std::make_unique<KEXPalette>(KEX_PT_BGR_8);
    // Entries are three bytes in blue, green, red order. Index 1 holds 1, 254, 7 and must come out
    // as RGB 7, 254, 1, which checks both the lookup and the reordering.
    for (int i = 0; i < 256; ++i) {
        pal->entries.Data()[i * 3 + 0] = uint8_t(i); // blue
        pal->entries.Data()[i * 3 + 1] = uint8_t(255 - i); // green
        pal->entries.Data()[i * 3 + 2] = 7; // red
    }
    idx->SetPalette(std::move(pal));
    KEXScanLine line(0x20009, 3);
    std::memcpy(line.Data(), "\x00\x01\xff", 3);
    idx->Write(line, 0, 0);
    auto rgb = MakeMemory(0x40019, 3, 1);
    EXPECT_EQ(idx->ConvertTo(*rgb, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ReadRow(*rgb, 0), (std::vector<uint8_t> { 7, 255, 0, 7, 254, 1, 7, 0, 255 }));
}

} // namespace
