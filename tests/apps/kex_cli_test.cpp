// The kex command run in-process: its output, exit status and the files it writes.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>

#include "colour/kexcatalog.h"
#include "colour/kexcolor.h"
#include "foundation/kexthreads.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/readhelp.h"
#include "kexcli.h"
#include "pipes/kexfactory.h"
#include "pipes/kexpipe.h"
#include "platform/win/kexgdi.h"
#include "support/testenv.h"

namespace {

// What one run of the command leaves behind: the exit status and the two output streams kept
// apart, so a test can demand that one of them is empty while the other is not.
struct Result {
    int status;
    std::string out, err;
};

// Calls kexcli::Run directly instead of starting a process. The terminal flag stands in for a real
// terminal check, so a test can ask for terminal behaviour while the output still goes into string
// streams.
Result Kex(std::vector<std::string> args, bool terminal = false)
{
    // The program name goes in before any pointer is taken: argv holds pointers into the strings
    // of args, and an insertion afterwards could move them. args must stay unchanged until Run has
    // returned.
    args.insert(args.begin(), "kex");
    std::vector<const char*> argv;
    for (auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int status = kexcli::Run(int(argv.size()), argv.data(), out, err, terminal);
    return { status, out.str(), err.str() };
}

// Each test gets its own fixture object, and SetUp writes the inputs anew, so a test may damage or
// replace files without affecting the next one.
class KexTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kextest::FreshDir("kex");
        kexfix::TiffPage page;
        page.width = 120;
        page.height = 80;
        page.icc = kexfix::SampleIccProfile("Fixture profile");
        page.description = "two pages";
        // The copy is taken after the size, profile and description are set, so both pages are 120
        // x 80 and carry the description. The second then becomes grey and loses its profile,
        // which gives tests one page with a profile and one without.
        kexfix::TiffPage second = page;
        second.spp = 1;
        second.photometric = PHOTOMETRIC_MINISBLACK;
        second.icc.clear();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // missing in.tif.
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("in.tif"), { page, second }));
        kexfix::WriteBytes(Path("in.png"), kexfix::PngBytes({}));
        kexfix::WriteBytes(Path("in.jpg"), kexfix::JpegBytes({}));
        kexfix::WriteBytes(Path("notes.txt"), { 'h', 'e', 'l', 'l', 'o' });
    }
    // Only joins the name to the test's directory. The file need not exist, so it serves for
    // inputs, outputs and names that must stay absent.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(KexTool, InfoDescribesEveryPage)
{
    Result r = Kex({ "info", Path("in.tif"), Path("in.png"), Path("in.jpg") });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("in.tif: TIFF 6.0, 2 pages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Size:          120 x 80"), std::string::npos);
    EXPECT_NE(r.out.find("Pixel type:    RGB Color 8bps"), std::string::npos);
    // Only the second page is grey, so this line together with the RGB one above shows that both
    // pages were described.
    EXPECT_NE(r.out.find("Pixel type:    Gray scale 8bps"), std::string::npos);
    EXPECT_NE(r.out.find("Fixture profile (embedded)"), std::string::npos);
    EXPECT_NE(r.out.find("ImageDescription: two pages"), std::string::npos);
    EXPECT_NE(r.out.find("in.png: PNG, 1 page"), std::string::npos);
    EXPECT_NE(r.out.find("in.jpg: JFIF/JPEG, 1 page"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(KexTool, InfoOfANonImageFailsWithOneLine)
{
    // The unreadable file comes first on purpose: in.png can only appear in the output if the
    // command goes on after the failure.
    Result r = Kex({ "info", Path("notes.txt"), Path("in.png") });
    EXPECT_EQ(r.status, 1);
    // The whole error text is compared, so a second message or an extra line would fail the test
    // too.
    EXPECT_EQ(r.err, "kex: " + Path("notes.txt") + ": not an image file (TIFF, PNG, JPEG or BMP)\n");
    EXPECT_NE(r.out.find("in.png: PNG"), std::string::npos); // the others are still described
}

TEST_F(KexTool, ConvertLosslessKeepsPixelsAndProfile)
{
    // Neither --page nor --all is given, so only the first of the two pages is written; the page
    // count of 1 below depends on that.
    Result r = Kex({ "convert", Path("in.tif"), Path("out.tif"), "--compression", "lzw" });
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = OpenImageFile(nullptr, Path("in.tif"));
    auto b = OpenImageFile(nullptr, Path("out.tif"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetPageCount(), 1);
    a->SelectPage(1);
    b->SelectPage(1);
    EXPECT_EQ(b->GetCompressionName(), "LZW");
    // Decoded samples are compared rather than file bytes, because the compression of the output
    // may differ from that of the input.
    EXPECT_EQ(kexfix::TopDownSamples(*a->GetPipe()), kexfix::TopDownSamples(*b->GetPipe()));
    std::vector<uint8_t> pa, pb;
    ASSERT_TRUE(a->GetEmbeddedProfile(&pa));
    ASSERT_TRUE(b->GetEmbeddedProfile(&pb));
    EXPECT_EQ(pa, pb);
}

TEST_F(KexTool, ConvertAllPagesResampledAndColourManaged)
{
    // A scale of 0.5 turns 120 x 80 into 60 x 40 on both pages.
    Result r = Kex({ "convert", Path("in.tif"), Path("all.tif"), "--all", "--scale", "0.5",
        "--output-profile", "sRGB", "--intent", "1", "--filter", "lanczos" });
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = OpenImageFile(nullptr, Path("all.tif"));
    ASSERT_EQ(f->GetPageCount(), 2);
    for (int p = 1; p <= 2; ++p) {
        f->SelectPage(p);
        EXPECT_EQ(f->GetPipe()->Width(), 60);
        EXPECT_EQ(f->GetPipe()->Height(), 40);
        EXPECT_EQ(f->GetPipe()->GetPixelType(), 0x40019u); // the grey page went to sRGB too
        // The second page had no profile in the input, so its profile here must come from the
        // conversion.
        EXPECT_TRUE(f->GetEmbeddedProfile(nullptr));
    }
    // The smaller of the two ratios decides: 12/24 = 0.5 and 12/16 = 0.75, so 24 x 16 becomes 12 x
    // 8 and keeps its proportions.
    r = Kex({ "convert", Path("in.jpg"), Path("box.tif"), "--resize", "12x12" });
    ASSERT_EQ(r.status, 0) << r.err;
    auto g = OpenImageFile(nullptr, Path("box.tif"));
    g->SelectPage(1);
    EXPECT_EQ(g->GetPipe()->Width(), 12); // 24 x 16 fitted into the box
    EXPECT_EQ(g->GetPipe()->Height(), 8);
}

// A page converted without resampling streams through the transform in blocks of rows: its
// pixels are those of the whole page converted at once, and the file is the same for every
// thread count.
TEST_F(KexTool, ConvertStreamsColourManagedPagesAsAWhole)
{
    kexfix::TiffPage tall;
    tall.width = 23;
    // 700 rows split into 256 + 256 + 188, which covers full blocks as well as a short one.
    tall.height = 700; // blocks of 256 rows, the last short
    tall.icc = kexfix::SampleIccProfile("Fixture profile");
    // A page without a DateTime is stamped with the time of the conversion, which may differ
    // between the two runs.
    tall.datetime = "2004:03:02 09:05:07";
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("tall.tif"), { tall }));
    std::vector<uint8_t> files[2];
    // The same conversion runs with one thread and then with four, to the same output name, so
    // that the thread count is the only thing that differs between the runs.
    for (unsigned threads : { 1u, 4u }) {
        SetThreadCount(threads);
        Result r = Kex({ "convert", Path("tall.tif"), Path("conv.tif"), "--output-profile", "sRGB",
            "--intent", "1", "--compression", "lzw" });
        // Set back before the assertion, because a failing ASSERT leaves the test at once and the
        // chosen count would carry over into later tests.
        SetThreadCount(0);
        ASSERT_EQ(r.status, 0) << r.err;
        files[threads == 1 ? 0 : 1] = kexfix::ReadBytes(Path("conv.tif"));
    }
    // Two empty results would compare equal, so the next check means something only if the first
    // file has content.
    EXPECT_FALSE(files[0].empty());
    EXPECT_EQ(files[0], files[1]);

    auto in = OpenImageFile(nullptr, Path("tall.tif"));
    in->SelectPage(1);
    // The expected pixels come from the library itself: the same intent and profiles as on the
    // command line, but one ConvertTo call for all 700 rows. A seam or a shifted row between
    // blocks would show as a difference.
    KEXColorTransform t;
    t.SetIntent(1);
    t.SetInputProfile(kexlcms::Share(in->GetProfile()));
    t.SetOutputProfile(kexlcms::Share(OpenProfileByName("sRGB")));
    auto whole = CreatePipe(0x40019, 23, 700);
    in->GetPipe()->ConvertTo(*whole, &t, nullptr, nullptr);
    auto out = OpenImageFile(nullptr, Path("conv.tif"));
    out->SelectPage(1);
    EXPECT_EQ(kexfix::TopDownSamples(*out->GetPipe()), kexfix::TopDownSamples(*whole));
    EXPECT_EQ(out->GetLevels().size(), 2u);
}

// 16-bit pages stay 16-bit, resampled or not; palette pages are expanded to RGB.
TEST_F(KexTool, ConvertResamplesDeepAndPalettePages)
{
    kexfix::PngImage deep;
    deep.bit_depth = 16;
    deep.width = 40;
    deep.height = 20;
    kexfix::WriteBytes(Path("deep.png"), kexfix::PngBytes(deep));
    ASSERT_EQ(Kex({ "convert", Path("deep.png"), Path("deep.tif"), "--scale", "0.5" }).status, 0);
    auto f = OpenImageFile(nullptr, Path("deep.tif"));
    f->SelectPage(1);
    // 0x4001A is the 16-bit RGB pixel type, against 0x40019 for the 8-bit one checked in the other
    // tests.
    EXPECT_EQ(f->GetPipe()->GetPixelType(), 0x4001Au);
    EXPECT_EQ(f->GetPipe()->Width(), 20);
    ASSERT_EQ(Kex({ "convert", Path("deep.png"), Path("deep16.tif") }).status, 0);
    auto g = OpenImageFile(nullptr, Path("deep16.tif"));
    g->SelectPage(1);
    EXPECT_EQ(g->GetPipe()->GetPixelType(), 0x4001Au);

    kexfix::TiffPage pal;
    pal.spp = 1;
    // Four bits per sample allow 16 palette entries. A TIFF colour map stores all reds, then all
    // greens, then all blues, hence 3 * 16 = 48 values.
    pal.bps = 4;
    pal.photometric = PHOTOMETRIC_PALETTE;
    pal.colormap.assign(48, 0);
    // The three parts get the same value, which makes a grey ramp over the full 16-bit range:
    // entry 0 is 0 and entry 15 is 15 * 4369 = 65535.
    for (int i = 0; i < 16; ++i)
        pal.colormap[size_t(i)] = pal.colormap[16 + size_t(i)] = pal.colormap[32 + size_t(i)]
            = uint16_t(i * 4369);
    // Two pixels share a byte and an odd width rounds up to a whole byte per row. 0x5A makes the
    // pixels alternate between palette entries 5 and 10.
    pal.data.assign(size_t((pal.width + 1) / 2) * pal.height, 0x5A);
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("pal.tif"), { pal }));
    Result r = Kex({ "convert", Path("pal.tif"), Path("pal-half.tif"), "--scale", "0.5", "--filter", "box" });
    ASSERT_EQ(r.status, 0) << r.err;
    auto h = OpenImageFile(nullptr, Path("pal-half.tif"));
    h->SelectPage(1);
    EXPECT_EQ(h->GetPipe()->GetPixelType(), 0x40019u);
}

TEST_F(KexTool, ConvertReplacesAnExistingOutput)
{
    ASSERT_EQ(Kex({ "convert", Path("in.png"), Path("o.tif") }).status, 0);
    // The second run meets the file of the first. A page count of 1 afterwards shows that the
    // output was replaced and not appended to.
    ASSERT_EQ(Kex({ "convert", Path("in.png"), Path("o.tif") }).status, 0);
    auto f = OpenImageFile(nullptr, Path("o.tif"));
    EXPECT_EQ(f->GetPageCount(), 1);
}

// Points the first strip of page `page` (from 0) of a classic TIFF past the end of the file.
void BreakFirstStrip(kexfix::Bytes& b, int page)
{
    // A TIFF starts with II for little-endian or MM for big-endian, so the first byte is enough to
    // choose how every later number is read and written.
    const bool le = b[0] == 'I';
    auto u16
        = [&](size_t at) { return le ? uint32_t(b[at] | b[at + 1] << 8) : uint32_t(b[at] << 8 | b[at + 1]); };
    auto u32 = [&](size_t at) {
        return le ? uint32_t(u16(at)) | u16(at + 2) << 16 : u16(at) << 16 | uint32_t(u16(at + 2));
    };
    // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory.
    uint32_t ifd = u32(4);
    // A directory is a 2-byte entry count, 12 bytes per entry and then the offset of the next
    // directory. With 10 entries that link lies at ifd + 122. The page must exist: the end of the
    // chain is not checked.
    for (int i = 0; i < page; ++i)
        ifd = u32(ifd + 2 + 12 * u16(ifd));
    const uint32_t n = u16(ifd);
    for (uint32_t k = 0; k < n; ++k) {
        // Within an entry the tag is at 0, the type at 2, the count at 4 and the value or its
        // offset at 8.
        const size_t e = ifd + 2 + 12 * k;
        if (u16(e) != TIFFTAG_STRIPOFFSETS)
            continue;
        // A single offset fits into the entry's own four value bytes; a longer list lies elsewhere
        // and the entry points to it. Either way this is the position of the first strip's offset.
        size_t at = u32(e + 4) == 1 ? e + 8 : u32(e + 8); // the value, or where the values are
        const uint16_t type = uint16_t(u16(e + 2));
        const uint32_t bad = 0x7FFFFFF0;
        for (int i = 0; i < (type == TIFF_SHORT ? 2 : 4); ++i) {
            // Writes the bytes in the file's own order. For a 4-byte value the first byte is 0xF0
            // in a little-endian file and 0x7F in a big-endian one. A SHORT takes only the low 16
            // bits, 0xFFF0 = 65520.
            const int shift = le ? 8 * i : 8 * ((type == TIFF_SHORT ? 1 : 3) - i);
            b[at + size_t(i)] = uint8_t(bad >> shift);
        }
    }
}

// A strip libtiff cannot read is traced and left zero by the reader; the command must not
// report such a page as converted, nor leave a part of it, nor spoil an existing output.
TEST_F(KexTool, ConvertOfADamagedPageFailsAndKeepsTheOutput)
{
    const std::string in = kextest::ReadFile(Path("in.tif"));
    kexfix::Bytes b(in.begin(), in.end());
    // Index 1 is the second page. With --all the intact first page comes before the damaged one,
    // so the run fails after some work is already done, which is the case where a partial output
    // could be left.
    BreakFirstStrip(b, 1);
    kexfix::WriteBytes(Path("damaged.tif"), b);
    ASSERT_EQ(Kex({ "convert", Path("in.png"), Path("o.tif") }).status, 0);
    // Taken before the failing run, so the later comparison covers every byte of the existing
    // output.
    const std::string before = kextest::ReadFile(Path("o.tif"));

    Result r = Kex({ "convert", Path("damaged.tif"), Path("o.tif"), "--all", "--compression", "lzw" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("page 2 is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(kextest::ReadFile(Path("o.tif")), before);

    // Asked for alone, the damaged page must not create an output, while page 1 of the same file
    // still converts: damage counts only for the pages requested.
    EXPECT_EQ(Kex({ "convert", Path("damaged.tif"), Path("new.tif"), "--page", "2" }).status, 1);
    EXPECT_FALSE(std::filesystem::exists(Path("new.tif")));
    EXPECT_EQ(Kex({ "convert", Path("damaged.tif"), Path("new.tif"), "--page", "1" }).status, 0);
    // Looks through the whole directory after both failing and succeeding runs, so leftovers of
    // either kind are found.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
}

// A 24-bit BMP of w x h pixels, bottom row first, pixel (x, y from the top) = (x * 40, y * 50, 99)
// as R, G, B.
kexfix::Bytes SmallBmp(int w, int h, uint32_t header = 40)
{
    // BMP rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and the stride is
    // 16.
    const int stride = (w * 3 + 3) / 4 * 4;
    // The pixels follow the 14-byte file header and the info header, at 54 for a header of 40
    // bytes and at 138 for one of 124.
    const uint32_t offset = 14 + header;
    const uint32_t size = uint32_t(offset + stride * h);
    kexfix::Bytes b(size, 0);
    // Stores the low n bytes of v, lowest first, as BMP wants. Fields that are never put stay zero
    // from the buffer's initialisation, among them the compression field, where zero means
    // uncompressed.
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, size, 4);
    put(10, offset, 4);
    put(14, header, 4);
    put(18, uint32_t(w), 4);
    put(22, uint32_t(h), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The top row is stored last. With w = 5, h = 3 and a 40-byte header, pixel (1, 0) is
            // at 54 + 16 * 2 + 3 = 89.
            const size_t at = offset + size_t(stride) * size_t(h - 1 - y) + size_t(x) * 3;
            // The file order is blue, green, red. The values stay distinct without wrapping at 256
            // only up to x = 6 and y = 5, which the 5 x 3 picture of the test keeps to.
            b[at] = 99, b[at + 1] = uint8_t(y * 50), b[at + 2] = uint8_t(x * 40);
        }
    return b;
}

// Inputs that are damaged or unusual, and outputs that are not plain files.
TEST_F(KexTool, DamagedAndUnusualFiles)
{
    // StripOffsets with fewer entries than the page has strips.
    {
        kexfix::TiffPage p;
        p.width = 8, p.height = 12, p.spp = 1, p.photometric = PHOTOMETRIC_MINISBLACK;
        kexfix::Bytes b = kexfix::TiffBytes({ p });
        // Four bytes into the entry is its count. Lowering it to 2 leaves offsets for strips 0 and
        // 1 only, so the message below, which counts strips from 0, names strip 2.
        kexfix::Put32(b, kexfix::EntryOf(b, TIFFTAG_STRIPOFFSETS) + 4, 2);
        kexfix::WriteBytes(Path("short.tif"), b);
        Result r = Kex({ "convert", Path("short.tif"), Path("s.tif") });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("short.tif page 1 is damaged: strip 2 has no data"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(Path("s.tif")));
    }
    // A BMP file is read (an info header and a version 5 header, as ImageMagick writes).
    for (uint32_t header : { 40u, 124u }) {
        kexfix::WriteBytes(Path("in.bmp"), SmallBmp(5, 3, header));
        Result r = Kex({ "convert", Path("in.bmp"), Path("bmp.tif"), "--compression", "lzw" });
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = OpenImageFile(nullptr, Path("bmp.tif"));
        ASSERT_TRUE(f);
        f->SelectPage(1);
        kexfix::Bytes got = kexfix::TopDownSamples(*f->GetPipe());
        // The size is asserted first because the loop below reads through a raw pointer: 5 * 3
        // pixels of 3 bytes are 45.
        ASSERT_EQ(got.size(), size_t(5 * 3 * 3));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                // Rows come top first and samples as red, green, blue, the reverse of the file on
                // both counts. Pixel (4, 2) starts at byte 42 and must be 160, 100, 99.
                const uint8_t* px = got.data() + (y * 5 + x) * 3;
                EXPECT_EQ(px[0], x * 40);
                EXPECT_EQ(px[1], y * 50);
                EXPECT_EQ(px[2], 99);
            }
        EXPECT_NE(Kex({ "info", Path("in.bmp") }).out.find("in.bmp: BMP, 1 page"), std::string::npos);
    }
    // Control characters in a text tag are printed as escapes.
    {
        kexfix::TiffPage p;
        p.software = "maker\x1B]0;owned\x07\x1B[2J";
        // The bytes C2 9B are the UTF-8 form of U+009B, a control character that terminals may
        // take as the start of a sequence. The literal is split because a hex escape runs on over
        // every hex digit and would swallow the 31.
        p.model = "scan\xC2\x9B"
                  "31m";
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("esc.tif"), { p }));
        Result r = Kex({ "info", Path("esc.tif") });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
        EXPECT_EQ(r.out.find('\x07'), std::string::npos);
        EXPECT_NE(r.out.find("Software:      maker\\x1B]0;owned\\x07\\x1B[2J\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Model:         scan\\u009B31m\n"), std::string::npos) << r.out;
    }
    // A symbolic link as the output: the file it names is replaced, the link stays.
    {
        ASSERT_EQ(Kex({ "convert", Path("in.png"), Path("real.tif") }).status, 0);
        // The target is relative, so it resolves against the directory of the link and not the
        // current directory of the test.
        std::filesystem::create_symlink("real.tif", Path("link.tif"));
        Result r = Kex({ "convert", Path("in.tif"), Path("link.tif"), "--page", "2" });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(Path("link.tif")));
        auto f = OpenImageFile(nullptr, Path("real.tif"));
        ASSERT_TRUE(f);
        f->SelectPage(1);
        EXPECT_EQ(f->GetPipe()->Width(), 120); // the TIFF's page, not the PNG
        // Here the link names a file that does not exist. The command must refuse it and leave the
        // link in place, rather than put a regular file where the link was.
        std::filesystem::create_symlink("gone.tif", Path("dangling.tif"));
        Result d = Kex({ "convert", Path("in.png"), Path("dangling.tif") });
        EXPECT_EQ(d.status, 1);
        EXPECT_NE(d.err.find("symbolic link"), std::string::npos) << d.err;
        EXPECT_TRUE(std::filesystem::is_symlink(Path("dangling.tif")));
    }
    // A FIFO as the input is refused at once, not waited on.
    {
        // Opening a FIFO for reading normally blocks until a writer appears, and there is none
        // here. If the command opened it that way, the test would hang instead of failing.
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
        Result r = Kex({ "info", Path("fifo") });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("not an image file"), std::string::npos) << r.err;
        EXPECT_EQ(Kex({ "convert", Path("fifo"), Path("f.tif") }).status, 1);
        std::filesystem::remove(Path("fifo"));
    }
    // Associated alpha is written as associated alpha.
    {
        kexfix::TiffPage p;
        p.spp = 4, p.extra = 1;
        kexfix::Bytes b = kexfix::TiffBytes({ p });
        // The fixture has no setting for the kind of alpha, so the entry is patched in the bytes.
        // Its single value is stored in the entry itself, 8 bytes in.
        const size_t e = kexfix::EntryOf(b, TIFFTAG_EXTRASAMPLES);
        b[e + 8] = EXTRASAMPLE_ASSOCALPHA;
        kexfix::WriteBytes(Path("assoc.tif"), b);
        ASSERT_EQ(
            Kex({ "convert", Path("assoc.tif"), Path("assoc_out.tif"), "--compression", "lzw" }).status, 0);
        // libtiff is asked directly, so the check does not pass through the image reader that the
        // command itself uses.
        TIFF* tif = TIFFOpen(Path("assoc_out.tif").c_str(), "r");
        ASSERT_TRUE(tif);
        uint16_t n = 0;
        // TIFFGetField points this at memory owned by the TIFF handle, so it must be read before
        // TIFFClose.
        uint16_t* kinds = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n, &kinds));
        ASSERT_EQ(n, 1);
        EXPECT_EQ(kinds[0], EXTRASAMPLE_ASSOCALPHA);
        TIFFClose(tif);
        // The same page without the patch is the counter-check: its alpha must come out as
        // unassociated, so the kind is carried over and not fixed.
        kexfix::WriteBytes(Path("unassoc.tif"), kexfix::TiffBytes({ p }));
        ASSERT_EQ(Kex({ "convert", Path("unassoc.tif"), Path("unassoc_out.tif") }).status, 0);
        tif = TIFFOpen(Path("unassoc_out.tif").c_str(), "r");
        ASSERT_TRUE(tif);
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n, &kinds));
        EXPECT_EQ(kinds[0], EXTRASAMPLE_UNASSALPHA);
        TIFFClose(tif);
    }
}

TEST_F(KexTool, ExitStatusesAndMessages)
{
    // In this table status 2 goes with a command line that cannot be carried out as given,
    // including a page number the file does not have, and status 1 with inputs, profiles or
    // outputs that fail.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err_has;
    } cases[] = {
        { {}, 2, "A subcommand is required" },
        { { "frobnicate" }, 2, "" },
        { { "convert", "only-one" }, 2, "output is required" },
        { { "convert", "a", "b", "--compression", "zip" }, 2, "--compression" },
        { { "convert", Path("in.png"), Path("x.tif"), "--resize", "big" }, 2, "--resize wants WIDTHxHEIGHT" },
        { { "convert", Path("in.png"), Path("x.tif"), "--page", "3" }, 2, "has 1 page" },
        { { "convert", Path("in.png"), Path("x.tif"), "--page", "1", "--all" }, 2, "excludes" },
        { { "convert", Path("notes.txt"), Path("x.tif") }, 1, "not an image file" },
        { { "convert", Path("in.png"), Path("x.tif"), "--output-profile", "no-such.icc" }, 1,
            "kex: cannot open profile 'no-such.icc': No such file or directory\n" },
        { { "convert", Path("in.png"), Path("x.tif"), "--filter", "nope" }, 2, "Couldn't find filter" },
        { { "convert", Path("in.png"), Path("x.tif"), "--compression", "g4" }, 1,
            "x.tif: TIFF: CCITT Group 4 compression cannot hold RGB Color 8bps" },
        { { "convert", Path("in.png"), Path("no-such-dir/x.tif") }, 1, "kex: cannot write '" },
    };
    for (const Case& c : cases) {
        Result r = Kex(c.args);
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << joined << "\n" << r.err;
        // A failure must be exactly one line, so scripts can log it as it stands. Usage errors are
        // exempt, as they may add a hint.
        if (c.status == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    // Checked once after the loop, since most of the cases name x.tif as their output and none of
    // them may create it.
    EXPECT_FALSE(std::filesystem::exists(Path("x.tif")));
    Result help = Kex({ "--help" });
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("convert"), std::string::npos);
    EXPECT_NE(help.out.find("info"), std::string::npos);
}

TEST_F(KexTool, ProgressOnATerminalOnlyAndNotWhenQuiet)
{
    // The last argument claims a terminal. Progress then goes to standard error and returns to the
    // start of the line with \r.
    Result tty = Kex({ "convert", Path("in.tif"), Path("p.tif"), "--scale", "0.5" }, true);
    ASSERT_EQ(tty.status, 0);
    EXPECT_NE(tty.err.find("100%"), std::string::npos);
    EXPECT_NE(tty.err.find('\r'), std::string::npos);
    // Without a terminal standard error must stay empty, so redirected output holds no progress
    // text; the result line still goes to standard output.
    Result pipe = Kex({ "convert", Path("in.tif"), Path("p.tif"), "--scale", "0.5" }, false);
    EXPECT_EQ(pipe.err, "");
    EXPECT_NE(pipe.out.find("-> "), std::string::npos);
    // The terminal is claimed here as well, so it is --quiet alone that silences both streams.
    Result quiet = Kex({ "--quiet", "convert", Path("in.tif"), Path("p.tif") }, true);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

} // namespace

namespace {

// kex view without a display: one picture of the window, the page fitted beside the strip.
TEST_F(KexTool, ViewWritesOnePictureHeadless)
{
    // Set before the command runs, so that no display is needed. It stays set for later tests in
    // the same process.
    setenv("KEX_HEADLESS", "1", 1);
    const std::string shot = Path("view.png");
    Result r = Kex({ "view", Path("in.tif"), "--size", "400x300", "--snapshot", shot });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shot + "\n");
    kexplat::Picture p;
    ASSERT_TRUE(kexplat::ReadPicturePng(shot, &p));
    EXPECT_EQ(p.width, 400);
    EXPECT_EQ(p.height, 300);
    // Two pages: the strip on the left, its splitter bar's black line at 150.
    EXPECT_EQ(p.At(150, 150), 0x000000u);
    // The pixel just right of the bar must be white, which fixes the black line's right edge at
    // 150.
    EXPECT_EQ(p.At(151, 150), 0xFFFFFFu);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        { { "view", Path("notes.txt") }, 1, "not an image file" },
        { { "view", Path("in.tif"), "--page", "3", "--snapshot", shot }, 1, "there are 2 pages" },
        { { "view", Path("in.tif"), "--size", "10x10" }, 2, "is not WxH" },
    };
    // A page that does not exist gives status 1 here, whereas convert reports it as 2.
    for (const Case& c : cases) {
        Result f = Kex(c.args);
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        if (c.status == 1) { // a failure is one line; a usage error adds the hint at --help
            EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        }
    }
}

// A display that cannot be opened is one line on standard error; kex view then runs headless and
// writes its one picture, kex-view.png in the current directory.
TEST_F(KexTool, ViewWithADisplayThatCannotBeOpenedRunsHeadless)
{
    unsetenv("KEX_HEADLESS");
    const char* display = std::getenv("DISPLAY");
    // A copy is needed because setenv may invalidate the string that getenv returned. Afterwards
    // display is only compared with null, to tell an unset variable from an empty one.
    const std::string kept = display ? display : "";
    setenv("DISPLAY", ":64999", 1);
    const std::filesystem::path before = std::filesystem::current_path();
    // The picture goes to the current directory, so the run takes place in the test's own. Path is
    // evaluated after the change, so dir_ has to be absolute.
    std::filesystem::current_path(dir_);
    Result r = Kex({ "view", Path("in.tif"), "--size", "200x150" });
    // The directory and the environment belong to the whole process, so they are put back before
    // the first check that could leave the test.
    std::filesystem::current_path(before);
    if (display)
        setenv("DISPLAY", kept.c_str(), 1);
    else
        unsetenv("DISPLAY");
    setenv("KEX_HEADLESS", "1", 1);
    EXPECT_EQ(r.status, 0) << r.err;
    // The full text is compared: the failed display must produce this one line and nothing else,
    // and the run still counts as a success.
    EXPECT_EQ(r.err, "kex view: no display (cannot open the X display \":64999\"); running headless\n");
    kexplat::Picture p;
    ASSERT_TRUE(kexplat::ReadPicturePng((dir_ / "kex-view.png").string(), &p)) << r.out;
    EXPECT_EQ(p.width, 200);
    EXPECT_EQ(p.height, 150);
}

} // namespace
