// KEXTiffWriter: the same bytes for every thread count and codec, rows given one by one or from
// the bottom, pages through one open file, and a writer that is abandoned or refused leaving
// the target as it was.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>

#include <sys/resource.h>

#include "foundation/kexerror.h"
#include "foundation/kexthreads.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "imagefiles/kextiffwriter.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfmap.h"
#include "pipes/kexmemp.h"
#include "support/testenv.h"

using kexfix::Bytes;

namespace {

std::string Scratch(const std::string& name)
{
    static std::filesystem::path dir = kextest::FreshDir("tiffwriter");
    return (dir / name).string();
}

int TempFilesBeside(const std::string& path)
{
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files += e.path().filename().string().find(".~") != std::string::npos;
    return files;
}

// A memory pipe filled with a pattern that compresses neither too well nor not at all.
std::unique_ptr<KEXPipe> Pattern(uint32_t type, int32_t w, int32_t h)
{
    if (PixelColorSpace(type) == KEX_CS_MONO) {
        auto pipe = CreatePipe(type, w, h);
        auto& bp = static_cast<BitmappedPipe&>(*pipe);
        for (int32_t i = 0; i < h; ++i)
            for (int32_t x = 0; x < w; ++x)
                if ((x * x + i * 3) % 7 < 3)
                    bp.StorageRow(i)[x / 8] |= uint8_t(0x80 >> (x % 8));
        return pipe;
    }
    auto p = std::make_unique<KEXMemoryPipe>(type, w, h);
    p->Allocate();
    KEXScanLine line(type, w);
    const uint32_t n = PixelSamples(type), b = PixelBytes(type);
    for (int32_t k = 0; k < h; ++k) {
        for (int32_t x = 0; x < w; ++x)
            for (uint32_t s = 0; s < n; ++s) {
                uint16_t v = uint16_t((x * 7 + k * 3 + int(s) * 50 + (x * k) % 13) * (b == 2 ? 193 : 1));
                size_t at = PixelPlanar(type) ? size_t(s) * size_t(w) + size_t(x) : size_t(x) * n + s;
                if (b == 2)
                    std::memcpy(line.Data() + at * 2, &v, 2);
                else
                    line.Data()[at] = uint8_t(v);
            }
        p->Write(line, 0, h - 1 - k);
    }
    p->SetImageDescription("streamed");
    return p;
}

struct CodecCase {
    const char* name;
    uint32_t type;
    uint32_t compression;
    uint32_t tile; // 0: strips of 256 rows
    bool lossless;
};
void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

const CodecCase kCodecs[] = {
    { "none", 0x40019, COMPRESSION_NONE, 0, true },
    { "lzw", 0x40019, COMPRESSION_LZW, 0, true },
    { "deflate", 0x40019, COMPRESSION_ADOBE_DEFLATE, 0, true },
    { "deflate16", 0x4001A, COMPRESSION_ADOBE_DEFLATE, 0, true },
    { "lzw_planar", 0x41019, COMPRESSION_LZW, 0, true },
    { "deflate_planar16", 0x4101A, COMPRESSION_ADOBE_DEFLATE, 0, true },
    { "deflate_planar_tiles", 0x41019, COMPRESSION_ADOBE_DEFLATE, 32, true },
    { "deflate_lab8", 0xA0019, COMPRESSION_ADOBE_DEFLATE, 0, true },
    { "jpeg", 0x40019, COMPRESSION_JPEG, 0, false },
    { "g4", 0x12000, COMPRESSION_CCITTFAX4, 0, true },
    { "rle", 0x10000, COMPRESSION_CCITTRLE, 0, true },
    { "deflate_tiles", 0x40019, COMPRESSION_ADOBE_DEFLATE, 64, true },
    { "lzw_planar_tiles", 0x41019, COMPRESSION_LZW, 48, true },
    { "jpeg_tiles", 0x40019, COMPRESSION_JPEG, 64, false },
};

class WriterCodecs : public ::testing::TestWithParam<CodecCase> {
protected:
    void TearDown() override { SetThreadCount(0); }

    // 301 x 700: three strips, the last one short; tiles cut at both edges.
    Bytes Write(const std::string& name, unsigned threads, KEXPipe& pipe)
    {
        const CodecCase& c = GetParam();
        SetThreadCount(threads);
        const std::string path = Scratch(KexFormat("%s_%u.tif", name.c_str(), threads));
        KEXTiffWriteOptions o;
        o.compression = c.compression;
        o.replace = true;
        KEXTiffPage page = TiffPageOf(pipe, o);
        page.tile_width = page.tile_height = c.tile;
        KEXTiffWriter w(path, false);
        w.BeginPage(page);
        const int32_t h = pipe.Height();
        if (pipe.StorageKind() == KEX_STORAGE_BITMAPPED) {
            auto& bp = static_cast<BitmappedPipe&>(pipe);
            for (int32_t k = 0; k < h; ++k)
                w.WriteRows(bp.StorageRow(bp.MapRow(h - 1 - k)), 1, (size_t(pipe.Width()) + 7) / 8);
        } else {
            // Rows in blocks of 37, as a transform would hand them on.
            KEXScanLine line(pipe.RowType(), pipe.Width());
            Bytes block;
            int32_t n = 0;
            for (int32_t k = 0; k < h; ++k) {
                pipe.Read(line, 0, h - 1 - k);
                block.insert(block.end(), line.Data(), line.Data() + line.Size());
                if (++n == 37 || k == h - 1) {
                    w.WriteRows(block.data(), n, line.Size());
                    block.clear();
                    n = 0;
                }
            }
        }
        w.EndPage();
        w.Commit();
        return kexfix::ReadBytes(path);
    }
};

TEST_P(WriterCodecs, SameBytesForEveryThreadCountAndReadBack)
{
    const CodecCase& c = GetParam();
    auto pipe = Pattern(c.type, 301, 700);
    Bytes one = Write(c.name, 1, *pipe);
    EXPECT_EQ(Write(c.name, 3, *pipe), one);
    EXPECT_EQ(Write(c.name, 8, *pipe), one);

    auto f = OpenImageFile(nullptr, MemorySource(one, "one.tif"));
    ASSERT_TRUE(f);
    f->SelectPage(1);
    ASSERT_EQ(f->GetLevels().size(), 2u); // the preview
    KEXPipe* back = f->GetPipe();
    EXPECT_EQ(back->Width(), 301);
    EXPECT_EQ(back->Height(), 700);
    Bytes got = kexfix::TopDownSamples(*back), want = kexfix::TopDownSamples(*pipe);
    ASSERT_EQ(got.size(), want.size());
    if (c.lossless) {
        EXPECT_EQ(got, want);
    } else {
        double sum = 0;
        for (size_t i = 0; i < got.size(); ++i)
            sum += std::abs(int(got[i]) - int(want[i]));
        EXPECT_LT(sum / double(got.size()), 8.0);
    }
    EXPECT_EQ(f->GetInfo(KEX_INFO_SOFTWARE), "KEXLIB 6.0");
}

INSTANTIATE_TEST_SUITE_P(Table, WriterCodecs, ::testing::ValuesIn(kCodecs),
    [](const auto& i) { return std::string(i.param.name); });

// The page given row by row is the file WriteTiff makes of the pipe; given bottom row first it
// holds the same pixels.
TEST(TiffWriter, RowsOneByOneOrFromTheBottomMakeTheSamePage)
{
    auto pipe = Pattern(0x40019, 120, 600);
    KEXTiffWriteOptions o;
    o.compression = COMPRESSION_LZW;
    o.replace = true;
    const std::string whole = Scratch("whole.tif"), rows = Scratch("rows.tif"), up = Scratch("up.tif");
    WriteTiff(whole, *pipe, o);
    KEXScanLine line(pipe->RowType(), pipe->Width());
    {
        KEXTiffWriter w(rows, false);
        w.BeginPage(TiffPageOf(*pipe, o));
        for (int32_t k = 0; k < 600; ++k) {
            pipe->Read(line, 0, 599 - k);
            w.WriteRow(line);
            EXPECT_EQ(w.RowsWritten(), k + 1);
        }
        w.EndPage();
        w.Commit();
    }
    EXPECT_EQ(kexfix::ReadBytes(rows), kexfix::ReadBytes(whole));
    {
        KEXTiffWriter w(up, false);
        KEXTiffPage page = TiffPageOf(*pipe, o);
        page.bottom_up = true;
        w.BeginPage(page);
        for (int32_t y = 0; y < 600; ++y) {
            pipe->Read(line, 0, y);
            w.WriteRow(line);
        }
        w.EndPage();
        w.Commit();
    }
    auto a = OpenImageFile(nullptr, whole), b = OpenImageFile(nullptr, up);
    a->SelectPage(1);
    b->SelectPage(1);
    EXPECT_EQ(kexfix::TopDownSamples(*b->GetPipe()), kexfix::TopDownSamples(*a->GetPipe()));
    EXPECT_EQ(b->GetLevels().size(), 2u);
}

// Pages follow one another on the open file, each with its preview; an existing file keeps its
// pages before them.
TEST(TiffWriter, PagesThroughOneOpenFile)
{
    const std::string path = Scratch("three.tif");
    auto rgb = Pattern(0x40019, 400, 300);
    auto grey = Pattern(0x30009, 200, 500);
    KEXTiffWriteOptions o;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    {
        KEXTiffWriter w(path, false);
        WriteTiffPage(w, *rgb, o);
        WriteTiffPage(w, *grey, o);
        EXPECT_EQ(w.PagesWritten(), 2);
        w.Commit();
    }
    {
        KEXTiffWriter w(path, true);
        WriteTiffPage(w, *rgb, o);
        w.Commit();
    }
    auto f = OpenImageFile(nullptr, path);
    ASSERT_EQ(f->GetPageCount(), 3);
    for (int p = 1; p <= 3; ++p) {
        f->SelectPage(p);
        EXPECT_EQ(f->GetLevels().size(), 2u) << p;
        EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), kexfix::TopDownSamples(p == 2 ? *grey : *rgb)) << p;
    }
    TIFF* t = TIFFOpen(path.c_str(), "r");
    uint32_t types[3] = {};
    for (int i = 0; i < 3; ++i) {
        TIFFGetFieldDefaulted(t, TIFFTAG_SUBFILETYPE, &types[i]);
        if (i < 2) {
            ASSERT_TRUE(TIFFReadDirectory(t));
        }
    }
    TIFFClose(t);
    EXPECT_EQ(types[0], 0u);
    EXPECT_EQ(types[1], uint32_t(FILETYPE_PAGE));
    EXPECT_EQ(types[2], uint32_t(FILETYPE_PAGE));
}

// A writer that goes away before Commit (a failure half-way, a cancelled save) leaves the
// target as it was and no temporary file, at any point.
TEST(TiffWriter, AbandonedWritersLeaveTheTarget)
{
    const std::string path = Scratch("kept.tif");
    auto pipe = Pattern(0x40019, 100, 600);
    KEXTiffWriteOptions o;
    o.compression = COMPRESSION_LZW;
    WriteTiff(path, *pipe, o);
    const Bytes before = kexfix::ReadBytes(path);
    for (int stop = 0; stop < 4; ++stop) {
        for (bool append : { false, true }) {
            KEXTiffWriter w(path, append);
            if (stop >= 1)
                w.BeginPage(TiffPageOf(*pipe, o));
            KEXScanLine line(pipe->RowType(), 100);
            for (int32_t k = 0; stop >= 2 && k < (stop == 2 ? 300 : 600); ++k) {
                pipe->Read(line, 0, 599 - k);
                w.WriteRow(line);
            }
            if (stop == 3)
                w.EndPage();
        }
        EXPECT_EQ(kexfix::ReadBytes(path), before) << stop;
        EXPECT_EQ(TempFilesBeside(path), 0) << stop;
    }
}

// Pages of many strips keep more of them on their way to the file than there are threads:
// the file is the same for every thread count, and a write that fails while strips are still
// being compressed fails the page (at the latest at its end), leaves the target as it was and
// no temporary beside it.
TEST(TiffWriter, ManyStripsOnTheirWayMakeOneFileAndAFailedWriteLosesNothing)
{
    auto pipe = Pattern(0x40019, 120, 1500);
    for (uint32_t compression : { COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE }) {
        Bytes first;
        for (unsigned threads : { 1u, 3u, 8u }) {
            SetThreadCount(threads);
            const std::string path = Scratch(KexFormat("strips_%u_%u.tif", compression, threads));
            KEXTiffWriteOptions o;
            o.compression = compression;
            KEXTiffPage page = TiffPageOf(*pipe, o);
            page.rows_per_strip = 8; // 188 strips
            KEXTiffWriter w(path, false);
            w.BeginPage(page);
            KEXScanLine line(pipe->RowType(), 120);
            for (int32_t k = 0; k < 1500; ++k) {
                pipe->Read(line, 0, 1499 - k);
                w.WriteRow(line);
            }
            w.EndPage();
            w.Commit();
            const Bytes got = kexfix::ReadBytes(path);
            if (first.empty())
                first = got;
            else
                EXPECT_EQ(got, first) << compression << ", " << threads << " threads";
        }
    }
    SetThreadCount(0);

    // The file-size limit stands in for a full disk: writing past it fails with EFBIG.
    const std::string path = Scratch("full.tif");
    KEXTiffWriteOptions o;
    o.compression = COMPRESSION_LZW;
    WriteTiff(path, *Pattern(0x40019, 10, 10), o);
    const Bytes before = kexfix::ReadBytes(path);
    struct rlimit old { };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    for (unsigned threads : { 1u, 3u, 8u }) {
        SetThreadCount(threads);
        std::string error;
        {
            KEXTiffPage page = TiffPageOf(*pipe, o);
            page.rows_per_strip = 8;
            KEXTiffWriter w(path, false);
            struct rlimit small = old;
            small.rlim_cur = 64 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            try {
                w.BeginPage(page);
                KEXScanLine line(pipe->RowType(), 120);
                for (int32_t k = 0; k < 1500; ++k) {
                    pipe->Read(line, 0, 1499 - k);
                    w.WriteRow(line);
                }
                w.EndPage();
                w.Commit();
            } catch (const KEXError& e) {
                error = e.Message();
            }
            setrlimit(RLIMIT_FSIZE, &old);
        }
        EXPECT_NE(error.find("cannot write"), std::string::npos) << threads << " threads: " << error;
        EXPECT_EQ(kexfix::ReadBytes(path), before) << threads << " threads";
        EXPECT_EQ(TempFilesBeside(path), 0) << threads << " threads";
    }
    std::signal(SIGXFSZ, handler);
    SetThreadCount(0);
}

TEST(TiffWriter, BadSizesAndOrdersAreRefused)
{
    const std::string path = Scratch("refused.tif");
    KEXTiffPage good;
    good.width = 40;
    good.height = 30;
    good.type = 0x40019;
    good.options.compression = COMPRESSION_LZW;
    auto refused = [&](KEXTiffPage page) {
        KEXTiffWriter w(path, false);
        EXPECT_THROW(w.BeginPage(page), KEXError);
        // A writer that failed takes nothing more.
        EXPECT_THROW(w.BeginPage(good), KEXError);
        EXPECT_THROW(w.Commit(), KEXError);
    };
    KEXTiffPage p = good;
    p.width = 0;
    refused(p);
    p = good;
    p.height = -5;
    refused(p);
    p = good;
    p.tile_width = 20;
    p.tile_height = 32;
    refused(p);
    p = good;
    p.tile_width = 32;
    refused(p);
    p = good;
    p.rows_per_strip = 0;
    refused(p);
    p = good;
    p.width = 1 << 30;
    p.type = 0x4001A; // 6 GiB per row of strips
    refused(p);
    p = good;
    p.type = 0xC0019;
    refused(p);
    p = good;
    p.options.compression = COMPRESSION_JPEG;
    p.rows_per_strip = 12;
    refused(p);

    std::vector<uint8_t> rows(size_t(40) * 3 * 31);
    {
        KEXTiffWriter w(path, false);
        w.BeginPage(good);
        EXPECT_THROW(w.WriteRows(rows.data(), 31, 120), KEXError); // more rows than the page
    }
    {
        KEXTiffWriter w(path, false);
        w.BeginPage(good);
        w.WriteRows(rows.data(), 29, 120);
        EXPECT_THROW(w.EndPage(), KEXError); // a row missing
    }
    {
        KEXTiffWriter w(path, false);
        EXPECT_THROW(w.Commit(), KEXError); // no page
        KEXTiffWriter v(path, false);
        v.BeginPage(good);
        EXPECT_THROW(v.Commit(), KEXError); // the page not ended
        KEXTiffWriter u(path, false);
        EXPECT_THROW(u.WriteRows(rows.data(), 1, 120), KEXError); // no page begun
        KEXTiffWriter s(path, false);
        s.BeginPage(good);
        KEXScanLine narrow(0x30009, 40);
        EXPECT_THROW(s.WriteRow(narrow), KEXError); // a row of another type
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(TempFilesBeside(path), 0);
}

} // namespace

namespace {

// The preview of a 16-bit page whose samples are stored big-endian shows the page's colour.
TEST(TiffWriter, PreviewOfSwapped16BitSamples)
{
    const uint32_t type = 0x4001A | PixelEndian16Field(true);
    auto pipe = std::make_unique<KEXMemoryPipe>(type, 400, 300);
    pipe->Allocate();
    KEXScanLine line(type, 400);
    const uint16_t rgb[3] = { 0x2000, 0x8000, 0xF000 };
    for (int32_t x = 0; x < 400; ++x)
        for (int s = 0; s < 3; ++s) {
            line.Data()[(x * 3 + s) * 2] = uint8_t(rgb[s] >> 8); // big-endian
            line.Data()[(x * 3 + s) * 2 + 1] = uint8_t(rgb[s]);
        }
    for (int32_t y = 0; y < 300; ++y)
        pipe->Write(line, 0, y);
    const std::string path = Scratch("swapped.tif");
    KEXTiffWriteOptions o;
    o.compression = COMPRESSION_LZW;
    WriteTiff(path, *pipe, o);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    uint16_t n = 0;
    uint64_t* offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets));
    ASSERT_EQ(n, 1);
    ASSERT_TRUE(TIFFSetSubDirectory(t, offsets[0]));
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    for (uint32_t r = 0; r <= 50; ++r) // coded rows are read in order
        ASSERT_EQ(TIFFReadScanline(t, row.data(), r, 0), 1);
    TIFFClose(t);
    EXPECT_NEAR(row[60 * 4 + 0], 0x20, 1);
    EXPECT_NEAR(row[60 * 4 + 1], 0x80, 1);
    EXPECT_NEAR(row[60 * 4 + 2], 0xF0, 1);
    // And the page itself reads back with the same values, in the machine's order.
    auto f = OpenImageFile(nullptr, path);
    f->SelectPage(1);
    Bytes want = kexfix::TopDownSamples(*pipe);
    for (size_t i = 0; i + 1 < want.size(); i += 2)
        std::swap(want[i], want[i + 1]);
    EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), want);
}

} // namespace
