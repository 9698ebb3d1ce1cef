// The DIB section pipe and BMP reading: sections of each pixel type, BMP files written here in
// every depth and orientation, and hostile files (sizes past the data, colour counts over 256,
// compressed data).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexdib.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"
#include "support/testenv.h"

using namespace kexplat;

namespace {

// Runs f and returns the text of its KEXError, so a test can compare messages in one expression.
// If nothing is thrown it returns a marker that matches none of the expected texts. Other
// exceptions pass through.
std::string RaisedMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

// Copies the bytes in the machine's own order, which matches the little-endian BMP format only on
// a little-endian machine. The vector must already reach past at + 1, as nothing is grown here.
// memcpy also allows offsets that are not aligned.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    std::memcpy(&v[at], &x, 2);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    std::memcpy(&v[at], &x, 4);
}

// The colour of picture pixel (x, y), y counted from the TOP, as B, G, R.
struct Rgb {
    uint8_t b, g, r;
};
// Each channel depends on the position in its own way, so swapped channels or misplaced rows give
// other values. Pixel (3, 1) is blue 10, green 7, red 9.
Rgb Colour(int x, int y)
{
    return Rgb { uint8_t(x * 3 + 1), uint8_t(y * 5 + 2), uint8_t((x ^ y) + 7) };
}
// The result stays within 0 to 2, so a colour table of three entries is enough.
uint8_t Index(int x, int y)
{
    return uint8_t((x * 7 + y * 3) % 3);
} // 8-bit files use 3 colours
bool Bit(int x, int y)
{
    return ((x + 2 * y) % 3) == 0;
}

// A BMP as a writer of the format lays it out: optional file header, info (or core) header,
// colour table, rows padded to 4 bytes, bottom row first unless top-down.
struct BmpSpec {
    int bits = 24;
    int width = 5, height = 3;
    bool topDown = false;
    bool core = false;
    bool fileHeader = true;
    // Goes into the info header as it is; 0 stands for the full table of the depth.
    uint32_t clrUsed = 0;
    // Set apart from clrUsed so that a file can claim more colours than it holds.
    uint32_t tableEntries = 0; // entries actually written (defaults by depth)
    uint32_t compression = BI_RGB;
};

// Works out the sizes first, then fills in headers, table and rows. The default spec gives rows of
// 15 bytes padded to 16, pixels at offset 14 + 40 = 54 and a file of 54 + 3 * 16 = 102 bytes.
std::vector<uint8_t> MakeBmp(const BmpSpec& s)
{
    const size_t header = s.core ? 12 : 40;
    uint32_t entries = s.tableEntries;
    // An explicit tableEntries wins, then clrUsed, then the full table of the depth: 2 entries at
    // 1 bit, 256 at 8. Depths over 8 bits get no table unless tableEntries asks for one.
    if (!entries && s.bits <= 8)
        entries = s.clrUsed ? s.clrUsed : (1u << s.bits);
    const size_t entryBytes = s.core ? 3 : 4;
    const size_t rowBytes = size_t(DibStride(s.width, s.bits));
    const size_t fh = s.fileHeader ? 14 : 0;
    const size_t pixels = fh + header + entries * entryBytes;
    // The zero fill matters: row padding, header fields not set below and the fourth byte of info
    // table entries stay 0, and the 1-bit rows are built by OR-ing into cleared bytes.
    std::vector<uint8_t> v(pixels + rowBytes * size_t(s.height), 0);
    if (s.fileHeader) {
        v[0] = 'B';
        v[1] = 'M';
        Put32(v, 2, uint32_t(v.size()));
        Put32(v, 10, uint32_t(pixels));
    }
    size_t h = fh;
    Put32(v, h, uint32_t(header));
    // A core header has 16-bit sizes and no fields for compression, colours used or a top-down
    // mark. A spec with core should therefore leave topDown false, or the row order would
    // contradict the header.
    if (s.core) {
        Put16(v, h + 4, uint16_t(s.width));
        Put16(v, h + 6, uint16_t(s.height));
        Put16(v, h + 8, 1);
        Put16(v, h + 10, uint16_t(s.bits));
    } else {
        Put32(v, h + 4, uint32_t(s.width));
        // A negative height marks a top-down file; the cast keeps its two's complement bits, so -4
        // is stored as 0xFFFFFFFC.
        Put32(v, h + 8, uint32_t(s.topDown ? -s.height : s.height));
        Put16(v, h + 12, 1);
        Put16(v, h + 14, uint16_t(s.bits));
        Put32(v, h + 16, s.compression);
        Put32(v, h + 32, s.clrUsed);
    }
    for (uint32_t i = 0; i < entries; ++i) {
        // Entry 1 becomes blue 11, green 101, red 199, the values the reading test looks for.
        uint8_t* e = &v[fh + header + i * entryBytes];
        e[0] = uint8_t(10 + i); // blue
        e[1] = uint8_t(100 + i); // green
        e[2] = uint8_t(200 - i); // red
    }
    for (int k = 0; k < s.height; ++k) {
        // In a bottom-up file of three rows, file row 0 holds picture row 2.
        int y = s.topDown ? k : s.height - 1 - k; // picture row of file row k
        uint8_t* row = &v[pixels + rowBytes * size_t(k)];
        for (int x = 0; x < s.width; ++x) {
            // Depths without a case, such as 4 and 16, keep rows of zeros. That is enough for the
            // tests that expect the header to be refused.
            switch (s.bits) {
            case 1:
                // The leftmost pixel is the highest bit: x = 9 goes into byte 1 with mask 0x40.
                if (Bit(x, y))
                    row[x / 8] |= uint8_t(0x80 >> (x % 8));
                break;
            case 8:
                row[x] = Index(x, y);
                break;
            case 24:
            case 32: {
                Rgb c = Colour(x, y);
                uint8_t* p = row + x * (s.bits / 8);
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
                break;
            }
            }
        }
    }
    return v;
}

// Resetting on both sides keeps window system state, such as a registered module, from passing
// between tests.
class DibPipeTest : public ::testing::Test {
protected:
    void SetUp() override { ResetWindowSystem(); }
    void TearDown() override { ResetWindowSystem(); }
};

// Pipe row y = 0 is the bottom of the picture.
const uint8_t* PixelOf(const KEXDIBSectionPipe& p, int x, int yTop)
{
    // Turns a row counted from the top into a storage row: with height 4, yTop 0 is storage row 3.
    return p.StorageRow(p.Height() - 1 - yTop) + size_t(x) * size_t(p.BytesPerStep());
}

TEST_F(DibPipeTest, SectionsAreMadeWithTheMemoryPipesStride)
{
    KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 5, 2);
    ASSERT_EQ(p.Allocate(), 1);
    // Five BGR pixels would fit a 16-byte DIB row, but the pipe's rows take 24 bytes. The header
    // therefore states a width of 24 / 3 = 8 pixels so that the section has the same stride, and
    // the image size is 2 * 24 = 48. Width() is still the place to get the picture's own width.
    EXPECT_EQ(p.Info().bmiHeader.biWidth, 8);
    EXPECT_EQ(p.Info().bmiHeader.biHeight, 2);
    EXPECT_EQ(p.Info().bmiHeader.biBitCount, 24);
    EXPECT_EQ(p.GetBytesPerRow(), 24);
    EXPECT_EQ(p.Info().bmiHeader.biSizeImage, 48u);
    EXPECT_EQ(p.StorageRow(1) - p.StorageRow(0), 24);
    EXPECT_EQ(p.StorageRow(0), p.Bits()); // row 0 is the first row of the section: the bottom
    EXPECT_EQ(p.GetOrientation(), 2);
    EXPECT_NE(p.Bitmap(), 0u);
    p.Free();
    EXPECT_EQ(p.Bitmap(), 0u);
    EXPECT_EQ(p.Width(), 0);
    EXPECT_EQ(p.Height(), 0);
}

TEST_F(DibPipeTest, EachPixelTypeGetsItsHeaderAndColourTable)
{
    struct Case {
        KEXPixelType type;
        int bits;
        uint32_t compression, used;
    };
    // The 32-bit type is described by channel masks instead of a colour table, so it uses
    // BI_BITFIELDS with no colours counted.
    for (Case c : { Case { KEX_PT_BILEVEL, 1, BI_RGB, 2 }, Case { KEX_PT_BILEVEL_MINWHITE, 1, BI_RGB, 2 },
             Case { KEX_PT_GRAY_8, 8, BI_RGB, 256 }, Case { KEX_PT_BGR_8, 24, BI_RGB, 0 },
             Case { KEX_PT_BGRX_8, 32, BI_BITFIELDS, 0 } }) {
        KEXDIBSectionPipe p(0, c.type, 6, 3);
        ASSERT_EQ(p.Allocate(), 1) << std::hex << c.type;
        const BITMAPINFOHEADER& h = p.Info().bmiHeader;
        EXPECT_EQ(h.biBitCount, c.bits);
        EXPECT_EQ(h.biCompression, c.compression);
        EXPECT_EQ(h.biClrUsed, c.used);
        EXPECT_EQ(h.biXPelsPerMeter, 3780); // 96 pixels per inch
    }
    KEXDIBSectionPipe white(0, KEX_PT_BILEVEL, 4, 1), black(0, KEX_PT_BILEVEL_MINWHITE, 4, 1);
    white.Allocate();
    black.Allocate();
    // A 0 bit takes its colour from entry 0, so the two bilevel types differ in the table: black
    // first for KEX_PT_BILEVEL, white first for the min-is-white type.
    EXPECT_EQ(white.Info().bmiColors[0].rgbRed, 0);
    EXPECT_EQ(black.Info().bmiColors[0].rgbRed, 255);
    KEXDIBSectionPipe grey(0, KEX_PT_GRAY_8, 4, 1);
    grey.Allocate();
    EXPECT_EQ(grey.Info().bmiColors[77].rgbGreen, 77);
    KEXDIBSectionPipe bits32(0, KEX_PT_BGRX_8, 4, 1);
    bits32.Allocate();
    // With BI_BITFIELDS three 32-bit masks, red first and blue last, stand where the colour table
    // would begin.
    uint32_t masks[3];
    std::memcpy(masks, bits32.Info().bmiColors, sizeof masks);
    EXPECT_EQ(masks[0], 0xFF0000u);
    EXPECT_EQ(masks[2], 0xFFu);
}

TEST_F(DibPipeTest, PalettesAndBadTypesAreChecked)
{
    KEXDIBSectionPipe none(0, KEX_PT_PALETTE_8, 4, 4);
    // A palette pipe needs its palette before Allocate; without one it raises, and no bitmap is
    // left behind.
    EXPECT_EQ(RaisedMessage([&] { none.Allocate(); }), "KEXDIBSection: No palette defined");
    EXPECT_EQ(none.Bitmap(), 0u);
    KEXDIBSectionPipe wide(0, KEX_PT_PALETTE_8, 4, 4);
    wide.SetPalette(std::make_unique<KEXPalette>(KEX_PT_BGR_16));
    EXPECT_EQ(RaisedMessage([&] { wide.Allocate(); }), "KEXDIBSection: Unsupported palette type");
    KEXDIBSectionPipe rgb(0, KEX_PT_RGB_8, 4, 4);
    EXPECT_EQ(RaisedMessage([&] { rgb.Allocate(); }), "KEXDIBSectionPipe: bad pixeltype.");
    KEXDIBSectionPipe pal(0, KEX_PT_PALETTE_8, 4, 4);
    auto p = std::make_unique<KEXPalette>(KEX_PT_BGR_8);
    // An entry takes three bytes in the order blue, green, red, so entry 9 starts at byte 27.
    p->entries.Data()[3 * 9] = 1; // entry 9: blue
    p->entries.Data()[3 * 9 + 2] = 3; // red
    pal.SetPalette(std::move(p));
    ASSERT_EQ(pal.Allocate(), 1);
    EXPECT_EQ(pal.Info().bmiColors[9].rgbBlue, 1);
    EXPECT_EQ(pal.Info().bmiColors[9].rgbRed, 3);
}

TEST_F(DibPipeTest, LargeSectionsLiveInAMapping)
{
    // The pixels come to 40,000 bytes for the small pipe and 10,649,600 for the large one; the
    // switch to a mapping lies somewhere between.
    KEXDIBSectionPipe small(0, KEX_PT_BGRX_8, 100, 100), large(0, KEX_PT_BGRX_8, 2048, 1300);
    small.Allocate();
    large.Allocate();
    EXPECT_FALSE(small.Mapped());
    EXPECT_TRUE(large.Mapped());
    large.StorageRow(1299)[0] = 9; // the whole section is writable
}

TEST_F(DibPipeTest, ThePipeDrawsTheRightWayUp)
{
    // A pipe's bottom row is drawn at the bottom of the window, as the viewer paints it.
    KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 4, 3);
    p.Allocate();
    // Rows get the grey levels 0, 100 and 200 from the bottom up, so a colour read back tells
    // which row it came from.
    for (int y = 0; y < 3; ++y)
        std::memset(p.StorageRow(y), y * 100, size_t(p.GetBytesPerRow()));
    KEXScanLine line(KEX_PT_BGR_8, 4);
    p.Read(line, 0, 0);
    EXPECT_EQ(line.Data()[0], 0);
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 4;
    // The negative height makes the target top-down. The pipe's own section is bottom-up, so the
    // drawing has to turn the rows.
    bi.bmiHeader.biHeight = -3;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP target = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
    HDC mem = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(mem, target);
    // The return value is the number of rows drawn. Pipe row 0 must end up at y = 2 and pipe row
    // 2, with level 200, at y = 0.
    EXPECT_EQ(SetDIBitsToDevice(mem, 0, 0, 4, 3, 0, 0, 0, 3, p.Bits(), &p.Info(), DIB_RGB_COLORS), 3);
    EXPECT_EQ(GetPixel(mem, 0, 2), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(mem, 0, 0), RGB(200, 200, 200));
    // The old bitmap goes back first, because GDI does not delete a bitmap that is still selected
    // into a device context.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(target);
}

// ---- BMP reading ----------------------------------------------------------------------------

struct ReadCase {
    int bits;
    bool topDown;
    bool core;
    int width;
};

// Takes the window system resets from DibPipeTest and adds only the parameter. WithParamInterface
// is used because the base is already a Test.
class BmpReadTest : public DibPipeTest, public ::testing::WithParamInterface<ReadCase> { };

TEST_P(BmpReadTest, FilesLoadWithTheirPixelsAndColours)
{
    const ReadCase c = GetParam();
    BmpSpec s;
    s.bits = c.bits;
    s.topDown = c.topDown;
    s.core = c.core;
    s.width = c.width;
    s.height = 4;
    // Only the info header can state the number of colours, so 8-bit core files keep the full
    // table of 256.
    if (c.bits == 8 && !c.core)
        s.clrUsed = 3;
    std::vector<uint8_t> file = MakeBmp(s);
    // The pipe starts empty and as BGR; size and pixel type must both come from the file.
    KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 0, 0);
    ASSERT_EQ(p.LoadFromPackedDIB(file.data(), file.size()), 1);
    ASSERT_EQ(p.Width(), c.width);
    ASSERT_EQ(p.Height(), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < c.width; ++x) {
            const uint8_t* px = PixelOf(p, x, y);
            // For 32-bit files only blue, green and red are compared, not the fourth byte.
            if (c.bits >= 24) {
                Rgb e = Colour(x, y);
                ASSERT_EQ(px[0], e.b) << x << "," << y;
                ASSERT_EQ(px[1], e.g) << x << "," << y;
                ASSERT_EQ(px[2], e.r) << x << "," << y;
            } else {
                // A 1-bit file is loaded as one index byte per pixel, which is why the same check
                // serves both depths and the row type below is KEX_PT_PALETTE_8.
                ASSERT_EQ(int(px[0]), c.bits == 8 ? Index(x, y) : int(Bit(x, y))) << x << "," << y;
            }
        }
    if (c.bits <= 8) {
        ASSERT_NE(p.GetPalette(), nullptr);
        const uint8_t* e = p.GetPalette()->entries.Data();
        EXPECT_EQ(e[3 * 1], 11); // entry 1 as written: blue 11, green 101, red 199
        EXPECT_EQ(e[3 * 1 + 1], 101);
        EXPECT_EQ(e[3 * 1 + 2], 199);
        EXPECT_EQ(p.RowType(), KEX_PT_PALETTE_8);
    }
    // Without the 14-byte file header the data load the same.
    KEXDIBSectionPipe q(0, KEX_PT_BGR_8, 0, 0);
    // The pixel offset in the file header is gone here, so the loader has to find the rows from
    // the info header and the table size.
    ASSERT_EQ(q.LoadFromPackedDIB(file.data() + 14, file.size() - 14), 1);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(std::memcmp(q.StorageRow(y), p.StorageRow(y), size_t(p.GetBytesPerRow())), 0);
}

// Most widths leave padding at the end of a row: 190 pixels of 24 bits are 570 bytes, padded to
// 572. Only the 32-bit rows, 20 bytes each, fill their stride exactly. Core files appear only
// bottom-up.
INSTANTIATE_TEST_SUITE_P(Depths, BmpReadTest,
    ::testing::Values(ReadCase { 1, false, false, 13 }, ReadCase { 1, true, false, 13 },
        ReadCase { 1, false, true, 9 }, ReadCase { 8, false, false, 7 }, ReadCase { 8, true, false, 7 },
        ReadCase { 8, false, true, 7 }, ReadCase { 24, false, false, 190 }, ReadCase { 24, true, false, 190 },
        ReadCase { 24, false, true, 6 }, ReadCase { 32, false, false, 5 }, ReadCase { 32, true, false, 5 }),
    [](const auto& info) {
        // Gives names such as 24InfoTopDownW190. Two cases that agree in all four fields would get
        // the same name, which GoogleTest rejects.
        const ReadCase& c = info.param;
        return std::to_string(c.bits) + (c.core ? "Core" : "Info") + (c.topDown ? "TopDown" : "BottomUp")
            + "W" + std::to_string(c.width);
    });

TEST_F(DibPipeTest, ColourTablesAreSizedByTheColoursUsed)
{
    // 3 colours used: the pixels start 12 bytes after the header; 0 used: 256 entries.
    BmpSpec s;
    s.bits = 8;
    s.fileHeader = false;
    s.clrUsed = 3;
    std::vector<uint8_t> three = MakeBmp(s);
    // Three rows of five index bytes are padded to 8 bytes each, hence 8 * 3.
    EXPECT_EQ(three.size(), 40u + 12 + 8 * 3);
    s.clrUsed = 0;
    std::vector<uint8_t> all = MakeBmp(s);
    EXPECT_EQ(all.size(), 40u + 1024 + 8 * 3);
    for (auto* file : { &three, &all }) {
        KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 0, 0);
        ASSERT_EQ(p.LoadFromPackedDIB(file->data(), file->size()), 1);
        EXPECT_EQ(PixelOf(p, 1, 0)[0], Index(1, 0));
    }
    // A core header always has 256 three-byte entries.
    s.core = true;
    std::vector<uint8_t> core = MakeBmp(s);
    EXPECT_EQ(core.size(), 12u + 768 + 8 * 3);
}

TEST_F(DibPipeTest, HostileFilesAreRefusedWithoutReadingPastTheData)
{
    // make builds the file when its case runs, and message is the start of the error text expected
    // for it.
    struct Hostile {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
        const char* message;
    };
    // A valid file to spoil: 16 x 16 at 24 bits has 48-byte rows, so the pixels take 768 bytes and
    // the file 822.
    auto base = [] {
        BmpSpec s;
        s.width = 16;
        s.height = 16;
        return s;
    };
    const std::vector<Hostile> cases = {
        { "pixels cut short",
            [&] {
                auto v = MakeBmp(base());
                v.resize(v.size() - 1);
                return v;
            },
            "KEXDIBSection: BMP data shorter than its header says" },
        { "height past the data",
            [&] {
                auto v = MakeBmp(base());
                // Offsets into the info header are counted after the 14-byte file header: height
                // is at 14 + 8, width at 14 + 4. This height would need 4,800,000 bytes of rows.
                Put32(v, 14 + 8, 100000);
                return v;
            },
            "KEXDIBSection: BMP data shorter than its header says" },
        { "width overflowing 32 bits",
            [&] {
                auto v = MakeBmp(base());
                // At three bytes a pixel one row would take over 6.4 billion bytes, more than 32
                // bits can count.
                Put32(v, 14 + 4, 0x7FFFFFFF);
                return v;
            },
            "KEXDIBSection: BMP too large" },
        { "colour table past the data",
            [&] {
                BmpSpec s = base();
                s.bits = 8;
                s.clrUsed = 256;
                auto v = MakeBmp(s);
                // The 256 entries need 1024 bytes, but only 500 are left after the header.
                v.resize(14 + 40 + 500);
                return v;
            },
            "KEXDIBSection: BMP data shorter than its header says" },
        { "header cut short",
            [&] {
                auto v = MakeBmp(base());
                v.resize(14 + 20);
                return v;
            },
            "KEXDIBSection: BMP header cut short" },
        { "run-length data",
            [&] {
                BmpSpec s = base();
                s.bits = 8;
                // BI_RLE8 has the value 1, the number that appears in the message.
                s.compression = BI_RLE8;
                return MakeBmp(s);
            },
            "KEXDIBSection: compressed BMP data (compression 1) is not supported" },
        { "sixteen bits",
            [&] {
                BmpSpec s = base();
                s.bits = 16;
                return MakeBmp(s);
            },
            "Invalid BMP (INFOHEADER)" },
        { "four bits in a core header",
            [&] {
                BmpSpec s = base();
                s.bits = 4;
                s.core = true;
                return MakeBmp(s);
            },
            "Invalid BMP (COREHEADER)" },
        { "an unknown header",
            [&] {
                auto v = MakeBmp(base());
                // The first field gives the header's size, and 64 is neither the 12 of a core
                // header nor the 40 of an info header.
                Put32(v, 14, 64);
                return v;
            },
            "KEXDIBSection: unsupported BMP format" },
        { "no width",
            [&] {
                auto v = MakeBmp(base());
                Put32(v, 14 + 4, 0);
                return v;
            },
            "KEXDIBSection: bad BMP size" },
    };
    for (const auto& h : cases) {
        std::vector<uint8_t> v = h.make();
        KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 3, 3);
        std::string msg = RaisedMessage([&] { p.LoadFromPackedDIB(v.data(), v.size()); });
        // rfind from position 0 tests whether the message starts with the expected text, so
        // details may follow it.
        EXPECT_EQ(msg.rfind(h.message, 0), 0u) << h.what << ": " << msg;
        EXPECT_EQ(p.Bitmap(), 0u) << h.what;
        EXPECT_FALSE(p.IsAllocated()) << h.what;
    }
    KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 3, 3);
    // A null pointer or a size of 0 gives 0 without raising, unlike the damaged files above.
    EXPECT_EQ(p.LoadFromPackedDIB(nullptr, 10), 0);
    uint8_t one = 0;
    EXPECT_EQ(p.LoadFromPackedDIB(&one, 0), 0);
}

TEST_F(DibPipeTest, ColourCountsOverTheDepthAreCapped)
{
    // 300 colours claimed by an 8-bit file: 256 are read, and the pixels follow them.
    BmpSpec s;
    s.bits = 8;
    s.clrUsed = 300;
    // The header claims 300 colours while 256 entries are written. A loader that believed the
    // claim would look for the pixels 44 * 4 = 176 bytes too far on.
    s.tableEntries = 256;
    std::vector<uint8_t> v = MakeBmp(s);
    KEXDIBSectionPipe p(0, KEX_PT_BGR_8, 0, 0);
    ASSERT_EQ(p.LoadFromPackedDIB(v.data(), v.size()), 1);
    EXPECT_EQ(PixelOf(p, 2, 1)[0], Index(2, 1));
    // The last entry's blue is 265, which wraps to 9 in a byte.
    EXPECT_EQ(p.GetPalette()->entries.Data()[3 * 255], uint8_t(10 + 255));
}

TEST_F(DibPipeTest, ResourcesAndFilesLoadTheSameBitmap)
{
    HINSTANCE module = RegisterModule("KEXSYS.DLL");
    BmpSpec s;
    std::vector<uint8_t> file = MakeBmp(s);
    // A bitmap resource holds the DIB without its file header, so the first 14 bytes are left out.
    AddResource(
        module, MAKEINTRESOURCE(RT_BITMAP), "GAMMA", std::vector<uint8_t>(file.begin() + 14, file.end()));
    KEXDIBSectionPipe fromRes(0, KEX_PT_BGR_8, 2, 2);
    fromRes.Allocate();
    EXPECT_EQ(fromRes.LoadBitmapResource(module, "NONE"), 0);
    EXPECT_EQ(fromRes.Width(), 2); // a missing resource leaves the pipe as it was
    EXPECT_NE(fromRes.Bitmap(), 0u);
    // The name was added as GAMMA, so this also checks that case is ignored. The 2 x 2 pipe takes
    // on the size of the 5 x 3 bitmap.
    ASSERT_EQ(fromRes.LoadBitmapResource(module, "gamma"), 1);
    std::string path = (kextest::ScratchDir() / "five.bmp").string();
    kextest::WriteFile(path, std::string(file.begin(), file.end()));
    KEXDIBSectionPipe fromFile(0, KEX_PT_BGR_8, 0, 0);
    ASSERT_EQ(fromFile.LoadFromFile(path), 1);
    // Compares the 15 bytes of the five pixels in a row, leaving out the padding after them.
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(fromFile.StorageRow(y), fromRes.StorageRow(y), 15), 0);
    // A file that cannot be read raises an error, whereas a missing resource only returns 0.
    EXPECT_EQ(
        RaisedMessage([&] { fromFile.LoadFromFile(path + ".none"); }).rfind("KEXDIBSection: cannot read", 0),
        0u);
    // Overwrites the good file, so the path can be read and the contents alone cause the refusal.
    kextest::WriteFile(path, "not a bitmap");
    EXPECT_EQ(
        RaisedMessage([&] { fromFile.LoadFromFile(path); }).rfind("KEXDIBSection: not a BMP file", 0), 0u);
}

} // namespace
