// KEXTiffWriter: the same bytes for every thread count and codec, rows given one by one or from
// the bottom, pages through one open file, and a writer that is abandoned or refused leaving
// the target as it was.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <tuple>

#include <sys/resource.h>

#include "foundation/kexerror.h"
#include "foundation/kexthreads.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/internal/kexexifdirs.h"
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

// The directory is set up on the first call and kept in a static, so the tests of one run share
// it. File names therefore have to differ between tests, above all for those that later check that
// a target does not exist.
std::string Scratch(const std::string& name)
{
    static std::filesystem::path dir = kextest::FreshDir("tiffwriter");
    return (dir / name).string();
}

// Counts names containing ".~" in the whole directory of `path`, not only those that belong to
// `path`. As the tests share one directory, a temporary left behind by one of them also makes
// later checks fail.
int TempFilesBeside(const std::string& path)
{
    int files = 0;
    // The find result is compared to npos and the bool added, so a matching name counts 1 and
    // another 0.
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files += e.path().filename().string().find(".~") != std::string::npos;
    return files;
}

// A memory pipe filled with a pattern that compresses neither too well nor not at all.
std::unique_ptr<KEXPipe> Pattern(uint32_t type, int32_t w, int32_t h)
{
    // One-bit pipes are filled in place, eight pixels to a byte with the leftmost in the top bit.
    // In storage row 0, x = 10 gives 100 % 7 = 2, below 3, so bit 0x80 >> 2 = 0x20 of byte 1 is
    // set.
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
                // A gradient with the (x * k) % 13 term on top, so that neighbouring rows are not
                // mere shifts of each other. At x = 10, k = 2, s = 1 it is 70 + 6 + 50 + 7 = 133;
                // for 16-bit samples the factor 193 makes that 25669, or 0x6445, so that both
                // bytes carry data. Larger sums wrap at the sample's width.
                uint16_t v = uint16_t((x * 7 + k * 3 + int(s) * 50 + (x * k) % 13) * (b == 2 ? 193 : 1));
                // A planar row holds all of one channel before the next, an interleaved one keeps
                // a pixel's samples together. With w = 301 and three channels, sample 1 of pixel 2
                // is at index 303 in the first layout and at 7 in the second.
                size_t at = PixelPlanar(type) ? size_t(s) * size_t(w) + size_t(x) : size_t(x) * n + s;
                if (b == 2)
                    std::memcpy(line.Data() + at * 2, &v, 2);
                else
                    line.Data()[at] = uint8_t(v);
            }
        // k counts from the top while the pipe's rows count from the bottom, so row k goes to h -
        // 1 - k. The reading loops below use the same conversion to hand the writer its rows top
        // first.
        p->Write(line, 0, h - 1 - k);
    }
    p->SetImageDescription("streamed");
    return p;
}

// One row of the codec table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores; `lossless` chooses between an exact comparison and a
// bound on the mean error.
struct CodecCase {
    const char* name;
    uint32_t type;
    uint32_t compression;
    uint32_t tile; // 0: strips of 256 rows
    bool lossless;
};
// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case;
// without it the struct would be shown as raw bytes.
void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

// Tile sides are multiples of 16, as TIFF demands. The two JPEG rows are the ones compared by mean
// error; for the others each sample has to come back unchanged.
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

// Write makes one complete file from a pipe with a given number of threads and returns its bytes;
// the test then compares these results with one another and decodes the first.
class WriterCodecs : public ::testing::TestWithParam<CodecCase> {
protected:
    // The thread count outlives a test, and an ASSERT can leave the body early, so the setting is
    // put back here rather than at the end of the test.
    void TearDown() override { SetThreadCount(0); }

    // 301 x 700: three strips, the last one short; tiles cut at both edges.
    Bytes Write(const std::string& name, unsigned threads, KEXPipe& pipe)
    {
        const CodecCase& c = GetParam();
        SetThreadCount(threads);
        // The thread count is part of the file name, so the runs of one case do not overwrite each
        // other.
        const std::string path = Scratch(KexFormat("%s_%u.tif", name.c_str(), threads));
        KEXTiffWriteOptions o;
        o.compression = c.compression;
        o.replace = true;
        KEXTiffPage page = TiffPageOf(pipe, o);
        // Set after TiffPageOf, which fills the page from the pipe. A side of 64 cuts 301 x 700
        // into 5 by 11 tiles, the corner one holding only 45 columns and 60 rows of the image; 0
        // keeps strips.
        page.tile_width = page.tile_height = c.tile;
        KEXTiffWriter w(path, false);
        w.BeginPage(page);
        const int32_t h = pipe.Height();
        // Bitmapped rows go to the writer straight from storage, with no scan line between. MapRow
        // finds where a row is stored, and since the storage order need not be top first, the rows
        // are passed one per call. A row of 301 pixels takes (301 + 7) / 8 = 38 bytes.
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
                // 37 does not divide 256, so blocks straddle strip borders: the seventh holds rows
                // 222 to 258 and crosses from the first strip into the second. The test for the
                // last row flushes the remaining 34 rows, as 700 = 18 * 37 + 34; without it
                // EndPage would find rows missing.
                if (++n == 37 || k == h - 1) {
                    w.WriteRows(block.data(), n, line.Size());
                    block.clear();
                    n = 0;
                }
            }
        }
        // Commit is refused while a page is still open, so EndPage comes first. The file is read
        // back while the writer still exists, which means Commit itself must have put the result
        // in place, not the destructor.
        w.EndPage();
        w.Commit();
        return kexfix::ReadBytes(path);
    }
};

TEST_P(WriterCodecs, SameBytesForEveryThreadCountAndReadBack)
{
    const CodecCase& c = GetParam();
    auto pipe = Pattern(c.type, 301, 700);
    // The single-threaded file is the reference. Comparing whole files also covers the order of
    // strips and tiles and their offsets, which pixel comparisons would not notice.
    Bytes one = Write(c.name, 1, *pipe);
    EXPECT_EQ(Write(c.name, 3, *pipe), one);
    EXPECT_EQ(Write(c.name, 8, *pipe), one);

    // Decoded from the bytes in memory, so what is checked is exactly the reference that the other
    // thread counts were compared with.
    auto f = OpenImageFile(nullptr, MemorySource(one, "one.tif"));
    ASSERT_TRUE(f);
    f->SelectPage(1);
    ASSERT_EQ(f->GetLevels().size(), 2u); // the preview
    KEXPipe* back = f->GetPipe();
    EXPECT_EQ(back->Width(), 301);
    EXPECT_EQ(back->Height(), 700);
    // Both sides go through the same helper, so row order and storage layout of the two pipes drop
    // out of the comparison.
    Bytes got = kexfix::TopDownSamples(*back), want = kexfix::TopDownSamples(*pipe);
    ASSERT_EQ(got.size(), want.size());
    if (c.lossless) {
        EXPECT_EQ(got, want);
    } else {
        // JPEG changes samples, so the mean absolute difference per sample is bounded instead:
        // below 8 on a scale of 255. The JPEG cases have 8-bit samples, so one byte is one sample
        // here.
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
    // The same options serve all three files, so that the way the rows arrive is the only thing
    // that differs between them.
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
            // The count goes up with each accepted row, whether or not that row completes a strip.
            EXPECT_EQ(w.RowsWritten(), k + 1);
        }
        w.EndPage();
        w.Commit();
    }
    // The inner scope has ended, so the writer is gone by now. Equality of bytes, not just of
    // pixels, shows that row-wise writing gives the same strips and tags as WriteTiff.
    EXPECT_EQ(kexfix::ReadBytes(rows), kexfix::ReadBytes(whole));
    {
        KEXTiffWriter w(up, false);
        KEXTiffPage page = TiffPageOf(*pipe, o);
        // Tells the writer that the first row it receives is the page's lowest. The loop below
        // then runs y upwards from 0, where the one above read 599 - k.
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
    // The two pages differ in type and in size, so pages stored or read in the wrong order cannot
    // pass for each other.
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
        // Opened for appending: the two committed pages must stay as pages 1 and 2 and the new one
        // become page 3. That is why the loop below expects grey for page 2 and rgb for the
        // others.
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
        // The defaulted getter yields 0 where the tag is absent, so the first page passes with the
        // tag missing or explicitly 0. The later ones must carry FILETYPE_PAGE, including the one
        // appended by the second writer.
        TIFFGetFieldDefaulted(t, TIFFTAG_SUBFILETYPE, &types[i]);
        // TIFFReadDirectory fails once there is no next directory, so it is not called after the
        // third.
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
    // The stages are: 0 only constructed, 1 page begun, 2 half of the 600 rows given, 3 all rows
    // given and the page ended. Even the last must not touch the target, as Commit is what
    // replaces it.
    for (int stop = 0; stop < 4; ++stop) {
        for (bool append : { false, true }) {
            // Declared inside the loop body, so the writer is destroyed after each round, and the
            // checks below run when both the replacing and the appending one are gone.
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
    // COMPRESSION_NONE is included because its strips need no work before they are written, so the
    // order of strips in the file is checked with and without a compression step.
    for (uint32_t compression : { COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE }) {
        Bytes first;
        for (unsigned threads : { 1u, 3u, 8u }) {
            SetThreadCount(threads);
            const std::string path = Scratch(KexFormat("strips_%u_%u.tif", compression, threads));
            KEXTiffWriteOptions o;
            o.compression = compression;
            KEXTiffPage page = TiffPageOf(*pipe, o);
            // 1500 / 8 leaves a last strip of 4 rows. A small strip height gives far more strips
            // than the eight threads used at most, so that strips can queue up.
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
            // The run with one thread comes first and sets the reference for this codec; `first`
            // is declared per codec, since the files of different codecs naturally differ.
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
    // Taken before the limit is lowered. The target is an existing, committed file, so the test
    // can tell an untouched one from a truncated or replaced one.
    const Bytes before = kexfix::ReadBytes(path);
    struct rlimit old { };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the file-size limit. Ignoring it
    // turns that into a failed write, which the writer can report. The old handler is put back at
    // the end.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    for (unsigned threads : { 1u, 3u, 8u }) {
        SetThreadCount(threads);
        std::string error;
        {
            KEXTiffPage page = TiffPageOf(*pipe, o);
            page.rows_per_strip = 8;
            KEXTiffWriter w(path, false);
            struct rlimit small = old;
            // Only the soft limit is lowered; with the hard limit kept, an unprivileged process
            // may raise it again. The page has 1500 * 360 = 540,000 bytes of samples, so it passes
            // 64 KiB as long as LZW does not shrink it more than about eightfold.
            small.rlim_cur = 64 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            // The failure may surface in whichever call comes after the strip that could not be
            // written, so the whole sequence is inside the try. The message is kept and checked
            // later, when output is unrestricted again.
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
            // The limit holds for the entire process, including a test log written to a file, so
            // it is lifted before any expectation can report something. It is also lifted before
            // the writer's destructor runs at the end of this scope.
            setrlimit(RLIMIT_FSIZE, &old);
        }
        // If nothing was thrown, `error` is still empty and this check fails too, so a write that
        // wrongly succeeds does not go unnoticed.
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
    // A valid page. Each case below starts from a copy of it and spoils one aspect, so a refusal
    // can be traced to that aspect alone.
    KEXTiffPage good;
    good.width = 40;
    good.height = 30;
    good.type = 0x40019;
    good.options.compression = COMPRESSION_LZW;
    // The page is taken by value and a new writer made for each case. After the first refusal even
    // the valid page and Commit must throw, so a caller that swallowed the first error cannot end
    // up with a partial file.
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
    // 20 is not a multiple of 16 while 32 is, so the width alone is at fault.
    p.tile_width = 20;
    p.tile_height = 32;
    refused(p);
    p = good;
    // Only the width is set; a tiled page needs both sides.
    p.tile_width = 32;
    refused(p);
    p = good;
    p.rows_per_strip = 0;
    refused(p);
    p = good;
    // One row is 2^30 pixels of 3 samples of 2 bytes. In 32-bit arithmetic these 6 GiB would wrap
    // to 2 GiB and look like a plausible size.
    p.width = 1 << 30;
    p.type = 0x4001A; // 6 GiB per row of strips
    refused(p);
    p = good;
    p.type = 0xC0019;
    refused(p);
    p = good;
    p.options.compression = COMPRESSION_JPEG;
    // JPEG codes rows in groups of 8, or 16 with subsampled colour, and 12 is a multiple of
    // neither.
    p.rows_per_strip = 12;
    refused(p);

    // Room for 31 rows of 40 * 3 = 120 bytes, one more than the page has, so even the call with
    // too many rows is given a buffer that really holds them.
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
        // The writers in this block are alive together on one target path and none commits. Their
        // destructors have all run before the directory is checked below.
        KEXTiffWriter w(path, false);
        EXPECT_THROW(w.Commit(), KEXError); // no page
        KEXTiffWriter v(path, false);
        v.BeginPage(good);
        EXPECT_THROW(v.Commit(), KEXError); // the page not ended
        KEXTiffWriter u(path, false);
        EXPECT_THROW(u.WriteRows(rows.data(), 1, 120), KEXError); // no page begun
        KEXTiffWriter s(path, false);
        s.BeginPage(good);
        // The line has the page's 40 pixels; only its type differs, so the refusal cannot come
        // from the width.
        KEXScanLine narrow(0x30009, 40);
        EXPECT_THROW(s.WriteRow(narrow), KEXError); // a row of another type
    }
    // No file was there at the start, so a refused writer must not even have created an empty one.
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
    // The low bytes are zero, which makes a missed swap obvious: 0x2000 read the wrong way round
    // is 0x0020, with a top byte of 0. A preview reduced to 8 bits from such values would be
    // almost black instead of 0x20, 0x80, 0xF0.
    const uint16_t rgb[3] = { 0x2000, 0x8000, 0xF000 };
    for (int32_t x = 0; x < 400; ++x)
        for (int s = 0; s < 3; ++s) {
            line.Data()[(x * 3 + s) * 2] = uint8_t(rgb[s] >> 8); // big-endian
            line.Data()[(x * 3 + s) * 2 + 1] = uint8_t(rgb[s]);
        }
    // Each row is the same, so the order of rows plays no part in this test.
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
    // libtiff hands out a pointer to its own array of offsets. It belongs to the current
    // directory, so it is used at once, to move to the preview.
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets));
    ASSERT_EQ(n, 1);
    ASSERT_TRUE(TIFFSetSubDirectory(t, offsets[0]));
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    for (uint32_t r = 0; r <= 50; ++r) // coded rows are read in order
        ASSERT_EQ(TIFFReadScanline(t, row.data(), r, 0), 1);
    TIFFClose(t);
    // `row` still holds the last scanline read, row 50 of the preview. The preview has four bytes
    // per pixel, so pixel 60 starts at byte 240; its first three must be the top bytes of the
    // 16-bit values, give or take one for rounding.
    EXPECT_NEAR(row[60 * 4 + 0], 0x20, 1);
    EXPECT_NEAR(row[60 * 4 + 1], 0x80, 1);
    EXPECT_NEAR(row[60 * 4 + 2], 0xF0, 1);
    // And the page itself reads back with the same values, in the machine's order.
    auto f = OpenImageFile(nullptr, path);
    f->SelectPage(1);
    Bytes want = kexfix::TopDownSamples(*pipe);
    // The source pipe holds its bytes high first, so each pair is turned round: 20 00 becomes 00
    // 20, the low-byte-first form the reader is expected to return.
    for (size_t i = 0; i + 1 < want.size(); i += 2)
        std::swap(want[i], want[i + 1]);
    EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), want);
}

} // namespace

// ---- pyramids ----------------------------------------------------------------------------------

namespace {

// One pyramid to write. `tile` is the side of the square tiles and also decides how many levels
// there are, since halving stops once a level fits within one tile.
struct PyramidCase {
    const char* name;
    uint32_t type;
    int32_t width, height;
    uint32_t tile;
    uint32_t compression;
    bool bottom_up;
};
void PrintTo(const PyramidCase& c, std::ostream* os)
{
    *os << c.name;
}

// The sizes aim at the edges of the halving rule. 1000 x 777 with tiles of 256 gives 500 x 389 and
// 250 x 195 and stops there; the column of 1 x 1000 with tiles of 16 takes six levels, down to 1 x
// 16; 200 x 250 fits one tile of 256 and gets none.
const PyramidCase kPyramids[] = {
    { "rgb8", 0x40019, 1000, 777, 256, COMPRESSION_ADOBE_DEFLATE, false },
    { "rgb8_odd", 0x40019, 301, 700, 64, COMPRESSION_LZW, false },
    { "rgb16", 0x4001A, 333, 129, 32, COMPRESSION_ADOBE_DEFLATE, false },
    { "grey8_column", 0x30009, 1, 1000, 16, COMPRESSION_NONE, false },
    { "grey16_row", 0x3000A, 997, 3, 16, COMPRESSION_ADOBE_DEFLATE, false },
    { "cmyk8", 0x60021, 257, 511, 32, COMPRESSION_ADOBE_DEFLATE, false },
    { "cmyk16", 0x60022, 200, 150, 48, COMPRESSION_LZW, false },
    { "rgba8", 0x40099, 130, 170, 16, COMPRESSION_ADOBE_DEFLATE, false },
    { "rgb8_planar", 0x41019, 250, 90, 32, COMPRESSION_ADOBE_DEFLATE, false },
    { "lab8", 0xA0019, 99, 201, 16, COMPRESSION_NONE, false },
    { "rgb8_bottom_up", 0x40019, 300, 301, 64, COMPRESSION_ADOBE_DEFLATE, true },
    { "rgb8_one_tile", 0x40019, 200, 250, 256, COMPRESSION_ADOBE_DEFLATE, false },
    { "rgb8_jpeg", 0x40019, 300, 200, 64, COMPRESSION_JPEG, false },
};

// The level below `above`, as a straightforward reading of the rule: each pixel the mean of the
// two by two pixels it covers (fewer at an odd edge), rounded half up; interleaved samples.
Bytes HalfOf(const Bytes& above, int32_t w, int32_t h, size_t n, size_t b, int32_t* lw, int32_t* lh)
{
    *lw = (w + 1) / 2;
    *lh = (h + 1) / 2;
    Bytes out(size_t(*lw) * size_t(*lh) * n * b);
    // Reads one sample as a double. The 16-bit value is copied out with memcpy because its byte
    // address in the vector need not be treated as an aligned uint16_t.
    auto at = [&](const Bytes& img, int32_t width, int32_t x, int32_t y, size_t s) {
        const size_t i = ((size_t(y) * size_t(width) + size_t(x)) * n + s) * b;
        if (b == 1)
            return double(img[i]);
        uint16_t v;
        std::memcpy(&v, img.data() + i, 2);
        return double(v);
    };
    for (int32_t y = 0; y < *lh; ++y)
        for (int32_t x = 0; x < *lw; ++x)
            for (size_t s = 0; s < n; ++s) {
                double sum = 0;
                int count = 0;
                // At an odd edge part of the square lies outside and is left out of both sum and
                // count. With w = 301 the last pixel is x = 150; it covers column 300 but not 301.
                // Column 2 * x is inside for every x, so the count is never zero.
                for (int32_t dy = 0; dy < 2; ++dy)
                    for (int32_t dx = 0; dx < 2; ++dx)
                        if (2 * x + dx < w && 2 * y + dy < h) {
                            sum += at(above, w, 2 * x + dx, 2 * y + dy, s);
                            ++count;
                        }
                // Adding 0.5 before floor rounds halves up: samples 10, 10, 11 and 11 average 10.5
                // and give 11.
                const uint16_t v = uint16_t(std::floor(sum / count + 0.5));
                const size_t i = ((size_t(y) * size_t(*lw) + size_t(x)) * n + s) * b;
                if (b == 1)
                    out[i] = uint8_t(v);
                else
                    std::memcpy(out.data() + i, &v, 2);
            }
    return out;
}

// Every tile of the current directory, assembled into interleaved rows as the page's.
Bytes TilesOf(TIFF* t, int32_t w, int32_t h, size_t n, size_t b)
{
    uint32_t tw = 0, th = 0;
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    // PlanarConfiguration may be absent from the file, in which case the default, interleaved,
    // applies.
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    Bytes out(size_t(w) * size_t(h) * n * b), tile(size_t(TIFFTileSize(t)));
    // With separate planes libtiff numbers the tiles per channel and each holds one sample per
    // pixel, so three channels give planes = 3 and spp = 1. Interleaved tiles give planes = 1 and
    // spp = 3. In both cases pl + s is the channel in the output.
    const size_t planes = planar == PLANARCONFIG_SEPARATE ? n : 1, spp = n / planes;
    for (size_t pl = 0; pl < planes; ++pl)
        for (uint32_t ty = 0; ty < uint32_t(h); ty += th)
            for (uint32_t tx = 0; tx < uint32_t(w); tx += tw) {
                // An unreadable tile gives an empty result, which no expected level equals, so the
                // caller's comparison fails.
                if (TIFFReadTile(t, tile.data(), tx, ty, 0, uint16_t(pl)) < 0)
                    return {};
                // Tiles are stored at full size even where they reach past the image, and the
                // padding is skipped. At a width of 250 with tiles of 32 the last tile starts at
                // column 224 and only 26 of its columns are copied.
                for (uint32_t y = ty; y < std::min(ty + th, uint32_t(h)); ++y)
                    for (uint32_t x = tx; x < std::min(tx + tw, uint32_t(w)); ++x)
                        for (size_t s = 0; s < spp; ++s)
                            std::memcpy(out.data() + ((size_t(y) * size_t(w) + x) * n + pl + s) * b,
                                tile.data() + ((size_t(y - ty) * tw + (x - tx)) * spp + s) * b, b);
            }
    return out;
}

class WriterPyramids : public ::testing::TestWithParam<PyramidCase> {
protected:
    void TearDown() override { SetThreadCount(0); }
};

// Each level is the mean of the one above, as libtiff reads it from the page's SubIFDs, and the
// library's reader offers the page and every level, serving a reduced request from the level.
TEST_P(WriterPyramids, LevelsReadBackByLibtiffAndTheLibrary)
{
    const PyramidCase& c = GetParam();
    auto pipe = Pattern(c.type, c.width, c.height);
    const std::string path = Scratch(KexFormat("pyr_%s.tif", c.name));
    KEXTiffWriteOptions o;
    o.compression = c.compression;
    o.replace = true;
    KEXTiffPage page = TiffPageOf(*pipe, o);
    page.tile_width = page.tile_height = c.tile;
    page.pyramid = true;
    page.bottom_up = c.bottom_up;
    // Both calls write to the same path, so the file's bytes are returned and compared in memory;
    // the file left behind for the checks below is the one from the last call.
    auto write = [&](unsigned threads) {
        SetThreadCount(threads);
        KEXTiffWriter w(path, false);
        w.BeginPage(page);
        KEXScanLine line(pipe->RowType(), c.width);
        Bytes block;
        int32_t n = 0;
        for (int32_t k = 0; k < c.height; ++k) {
            // Bottom-up pages are fed from row 0 upwards, the others from the highest row down.
            // The expected levels are the same, as they are built from the pipe and not from the
            // order of feeding.
            pipe->Read(line, 0, c.bottom_up ? k : c.height - 1 - k);
            block.insert(block.end(), line.Data(), line.Data() + line.Size());
            if (++n == 37 || k == c.height - 1) {
                w.WriteRows(block.data(), n, line.Size());
                block.clear();
                n = 0;
            }
        }
        w.EndPage();
        w.Commit();
        return kexfix::ReadBytes(path);
    };
    // The same file for every thread count.
    const Bytes one = write(1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two entire files.
    EXPECT_TRUE(write(6) == one);
    EXPECT_EQ(TempFilesBeside(path), 0);

    const size_t ns = PixelSamples(c.type), nb = PixelBytes(c.type);
    const bool lab = PixelColorSpace(c.type) == KEX_CS_LAB;
    // The expected levels, largest first.
    std::vector<std::tuple<int32_t, int32_t, Bytes>> want;
    {
        Bytes above = kexfix::TopDownSamples(*pipe);
        int32_t w = c.width, h = c.height;
        // Each level is computed from the rounded one above it, not from the page, since rounding
        // at every step can give other values than a single larger average. Halving goes on while
        // either side exceeds the tile.
        while (uint32_t(w) > c.tile || uint32_t(h) > c.tile) {
            int32_t lw = 0, lh = 0;
            above = HalfOf(above, w, h, ns, nb, &lw, &lh);
            want.emplace_back(lw, lh, above);
            w = lw;
            h = lh;
        }
    }
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    uint16_t count = 0;
    uint64_t* offsets = nullptr;
    // TIFFGetField returns 0 when the tag is absent and leaves `count` alone, so `has` decides
    // whether the count is used.
    const bool has = TIFFGetField(t, TIFFTAG_SUBIFD, &count, &offsets);
    if (want.empty()) {
        // A page within one tile has no level, and keeps its preview.
        EXPECT_EQ(has ? size_t(count) : 0u, 1u);
        TIFFClose(t);
        auto f = OpenImageFile(nullptr, path);
        ASSERT_TRUE(f);
        f->SelectPage(1);
        EXPECT_EQ(f->GetLevels().size(), 2u);
        return;
    }
    ASSERT_EQ(has ? size_t(count) : 0u, want.size());
    // The offsets are copied because the array belongs to the current directory, and
    // TIFFSetSubDirectory in the loop replaces that directory and frees its values.
    std::vector<uint64_t> subifds(offsets, offsets + count);
    EXPECT_TRUE(TIFFIsTiled(t));
    for (size_t l = 0; l < subifds.size(); ++l) {
        SCOPED_TRACE(KexFormat("level %zu", l + 1));
        ASSERT_TRUE(TIFFSetSubDirectory(t, subifds[l]));
        const auto& [lw, lh, pixels] = want[l];
        uint32_t w = 0, h = 0, st = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(t, TIFFTAG_SUBFILETYPE, &st);
        EXPECT_EQ(int32_t(w), lw);
        EXPECT_EQ(int32_t(h), lh);
        EXPECT_EQ(st, uint32_t(FILETYPE_REDUCEDIMAGE));
        ASSERT_TRUE(TIFFIsTiled(t));
        if (c.compression == COMPRESSION_JPEG) {
            // Lossy: near the means, each level coded with its own tables.
            uint32_t n = 0;
            void* tables = nullptr;
            EXPECT_TRUE(TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &tables) && n > 0);
            // Asks libtiff to convert to RGB while decoding. It is set anew for each level because
            // it belongs to the codec state of the current directory, and before TilesOf, since it
            // has to be in force when tiles are sized and read.
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            Bytes got = TilesOf(t, lw, lh, ns, nb);
            ASSERT_EQ(got.size(), pixels.size());
            double sum = 0;
            for (size_t i = 0; i < got.size(); ++i)
                sum += std::abs(int(got[i]) - int(pixels[i]));
            EXPECT_LT(sum / double(got.size()), 8.0);
            continue;
        }
        Bytes got = TilesOf(t, lw, lh, ns, nb);
        // TIFF stores a and b of 8-bit CIELab as signed numbers, while the pipe's samples are
        // offset by 128. Flipping the top bit converts one into the other: a stored 0x00, neutral,
        // becomes 0x80. L, the first sample, is left alone.
        if (lab)
            for (size_t i = 0; i < got.size(); i += 3)
                got[i + 1] ^= 0x80, got[i + 2] ^= 0x80;
        EXPECT_TRUE(got == pixels);
    }
    TIFFClose(t);

    auto f = OpenImageFile(nullptr, path);
    ASSERT_TRUE(f);
    f->SelectPage(1);
    const auto levels = f->GetLevels();
    // The reader tells levels by their width: those as wide as the page (a column of one
    // pixel) are not offered.
    std::erase_if(want, [&](const auto& l) { return std::get<0>(l) >= c.width; });
    // One more than the reduced levels, for the page itself.
    ASSERT_EQ(levels.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
        // The reader lists the smallest level first while `want` starts with the largest, so index
        // i is matched with the entry counted from the end.
        EXPECT_EQ(levels[i].width, std::get<0>(want[want.size() - 1 - i]));
        EXPECT_EQ(levels[i].height, std::get<1>(want[want.size() - 1 - i]));
    }
    // The comparisons that follow are exact, which JPEG cannot satisfy.
    if (c.compression == COMPRESSION_JPEG)
        return;
    EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), kexfix::TopDownSamples(*pipe));
    // A request at a level's own size is served by that level: its pixels come back.
    for (const auto& [lw, lh, pixels] : want) {
        SCOPED_TRACE(KexFormat("library, level %d x %d", lw, lh));
        auto small = CreatePipe(f->GetPipe()->RowType(), lw, lh);
        // The factor 1 - 1e-9 puts the ratio just under the level's own, so a rounding error in lw
        // / width cannot make the request look slightly larger than the level, which would bring
        // pixels from a bigger one.
        f->GetPipe()->ResizeTo(*small, nullptr, nullptr, 1.0, 0.0, 0.0, double(lw) / c.width * (1 - 1e-9), 0);
        EXPECT_TRUE(kexfix::TopDownSamples(*small) == pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterPyramids, ::testing::ValuesIn(kPyramids),
    [](const auto& i) { return std::string(i.param.name); });

// Pages that cannot be averaged, and pages that are not tiled, are refused before anything of
// them is written.
TEST(TiffWriter, PyramidsOfUntiledBilevelAndPalettePagesAreRefused)
{
    auto rgb = Pattern(0x40019, 100, 100);
    auto bilevel = Pattern(0x10000, 100, 100);
    KEXTiffWriteOptions o;
    o.replace = true;
    const std::string path = Scratch("pyr_refused.tif");
    {
        KEXTiffWriter w(path, false);
        KEXTiffPage p = TiffPageOf(*rgb, o);
        // The page has no tile size set, and that alone must be the reason for refusal, since its
        // type could be averaged.
        p.pyramid = true;
        EXPECT_THROW(w.BeginPage(p), KEXError);
    }
    {
        KEXTiffWriter w(path, false);
        KEXTiffPage p = TiffPageOf(*bilevel, o);
        p.pyramid = true;
        // Tiled this time, so what remains to be refused is the one-bit type.
        p.tile_width = p.tile_height = 16;
        EXPECT_THROW(w.BeginPage(p), KEXError);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(TempFilesBeside(path), 0);
}

} // namespace

// ---- EXIF directories ----------------------------------------------------------------------------

namespace {

// An EXIF block as cameras and PNG's eXIf hold it: IFD0 pointing to an EXIF directory (exposure
// time, ISO, a user comment, an interoperability directory) and a GPS directory.
Bytes ExifBlock(bool big)
{
    Bytes b;
    // Writes the low n bytes of v at an offset in the block's byte order, growing the block with
    // zeros as needed. The value 42 in two bytes becomes 2A 00 in a little-endian block and 00 2A
    // in a big-endian one.
    auto put = [&](size_t at, uint32_t v, int n) {
        if (b.size() < at + size_t(n))
            b.resize(at + size_t(n), 0);
        for (int i = 0; i < n; ++i)
            b[at + size_t(big ? n - 1 - i : i)] = uint8_t(v >> (8 * i));
    };
    // An IFD entry as it is laid out in 12 bytes: tag, type, count, then four bytes holding either
    // the value itself or the offset of data too long to fit.
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // Writes a directory at a given offset: the number of entries, the entries, and a zero for "no
    // next directory". That takes 6 + 12 bytes per entry, which the fixed offsets below have to
    // leave room for.
    auto ifd = [&](size_t at, std::vector<E> es) {
        put(at, uint32_t(es.size()), 2);
        for (size_t i = 0; i < es.size(); ++i) {
            const size_t e = at + 2 + i * 12;
            put(e, es[i].tag, 2);
            put(e + 2, es[i].type, 2);
            put(e + 4, es[i].count, 4);
            // In a big-endian block a four-byte write would put the number in the last two bytes,
            // where a reader of a SHORT does not look.
            if (es[i].type == 3 && es[i].count == 1)
                put(e + 8, es[i].value, 2); // a SHORT sits in the first two bytes
            else if (es[i].type == 2 && es[i].count <= 4)
                std::memcpy(b.data() + e + 8, &es[i].value, 4);
            else
                put(e + 8, es[i].value, 4);
        }
        put(at + 2 + es.size() * 12, 0, 4);
    };
    b = { uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I') };
    put(2, 42, 2);
    put(4, 8, 4);
    ifd(8, { { 0x8769, 4, 1, 40 }, { 0x8825, 4, 1, 200 } }); // ends at 38
    // EXIF at 40: ExposureTime (rational at 120), ISO 200, UserComment (20 bytes at 128),
    // Interop pointer (160).
    ifd(40, { { 0x829A, 5, 1, 120 }, { 0x8827, 3, 1, 200 }, { 0x9286, 7, 20, 128 }, { 0xA005, 4, 1, 160 } });
    put(120, 1, 4);
    put(124, 125, 4);
    // Eight bytes of character code, eleven of text and the closing zero make the 20 bytes the
    // entry counts. The test takes the text from position 8.
    const char comment[21] = "ASCII\0\0\0at the lake";
    b.resize(200 + 2 + 2 * 12 + 4 + 24, 0);
    std::memcpy(b.data() + 128, comment, 20);
    uint32_t r98 = 0;
    std::memcpy(&r98, "R98", 4);
    ifd(160, { { 0x0001, 2, 4, r98 } });
    // GPS at 200: GPSLatitudeRef "N", GPSLatitude (three rationals at 232).
    uint32_t north = 0;
    std::memcpy(&north, "N", 2);
    ifd(200, { { 0x0001, 2, 2, north }, { 0x0002, 5, 3, 232 } });
    // Three numerator and denominator pairs: 48/1, 8/1 and 0/1, that is 48 degrees, 8 minutes, 0
    // seconds.
    for (uint32_t i = 0; i < 3; ++i) {
        put(232 + i * 8, i == 0 ? 48 : i == 1 ? 8 : 0, 4);
        put(236 + i * 8, 1, 4);
    }
    return b;
}

// A rational tag of the current directory, stored by libtiff as a float or a double.
double RationalTag(TIFF* t, uint32_t tag)
{
    const TIFFField* f = TIFFFieldWithTag(t, tag);
    // TIFFGetField writes through an untyped variadic pointer, so the variable must have the size
    // libtiff uses for this tag; a double written into a float would overrun it. A tag that is
    // missing gives -1.
    if (f && TIFFFieldSetGetSize(f) == 8) {
        double d = 0;
        return TIFFGetField(t, tag, &d) ? d : -1;
    }
    float v = 0;
    return TIFFGetField(t, tag, &v) ? v : -1;
}

// The bytes of a counted tag of the current directory (libtiff counts some in 16 bits).
std::string CountedBytes(TIFF* t, uint32_t tag)
{
    const TIFFField* f = TIFFFieldWithTag(t, tag);
    const uint8_t* data = nullptr;
    // The same care for the count: libtiff stores it through a uint16_t pointer for some tags and
    // a uint32_t pointer for others, and the variable passed must match.
    if (f && TIFFFieldSetGetCountSize(f) == 2) {
        uint16_t n = 0;
        return TIFFGetField(t, tag, &n, &data) && data ? std::string(reinterpret_cast<const char*>(data), n)
                                                       : "";
    }
    uint32_t n = 0;
    return TIFFGetField(t, tag, &n, &data) && data ? std::string(reinterpret_cast<const char*>(data), n) : "";
}

// The block's EXIF and GPS directories as libtiff reads them from pages written in classic TIFF
// and BigTIFF, from blocks in either byte order.
TEST(TiffWriter, ExifAndGpsDirectoriesOfTheBlock)
{
    auto pipe = Pattern(0x40019, 50, 40);
    KEXTiffWriteOptions o;
    o.replace = true;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    for (bool big_block : { false, true })
        for (uint64_t expected : { uint64_t(0), uint64_t(5) << 30 }) {
            SCOPED_TRACE(KexFormat("%s block, %s", big_block ? "big-endian" : "little-endian",
                expected ? "BigTIFF" : "classic TIFF"));
            const std::string path = Scratch("exif.tif");
            {
                KEXTiffWriter w(path, false, expected);
                KEXTiffPage page = TiffPageOf(*pipe, o);
                page.exif = ExifBlock(big_block);
                w.BeginPage(page);
                KEXScanLine line(pipe->RowType(), 50);
                for (int32_t k = 0; k < 40; ++k) {
                    pipe->Read(line, 0, 39 - k);
                    w.WriteRow(line);
                }
                w.EndPage();
                w.Commit();
            }
            TIFF* t = TIFFOpen(path.c_str(), "r");
            ASSERT_TRUE(t);
            EXPECT_EQ(TIFFIsBigTIFF(t) != 0, expected != 0);
            uint64_t exif = 0, gps = 0;
            ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif));
            // Both offsets are fetched while the page is the current directory. Reading the EXIF
            // directory makes that one current, and the GPS pointer could no longer be asked for.
            ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gps));
            ASSERT_TRUE(TIFFReadEXIFDirectory(t, exif));
            // The stored fraction 1/125 may come back as a float, hence a tolerance instead of
            // equality.
            EXPECT_NEAR(RationalTag(t, EXIFTAG_EXPOSURETIME), 1.0 / 125, 1e-7);
            uint16_t n = 0;
            uint16_t* iso = nullptr;
            ASSERT_TRUE(TIFFGetField(t, EXIFTAG_ISOSPEEDRATINGS, &n, &iso));
            ASSERT_EQ(n, 1);
            EXPECT_EQ(iso[0], 200);
            const std::string comment = CountedBytes(t, EXIFTAG_USERCOMMENT);
            ASSERT_EQ(comment.size(), 20u);
            EXPECT_EQ(comment.substr(8, 11), "at the lake");
            ASSERT_TRUE(TIFFReadGPSDirectory(t, gps));
            const char* ref = nullptr;
            ASSERT_TRUE(TIFFGetField(t, GPSTAG_LATITUDEREF, &ref));
            EXPECT_STREQ(ref, "N");
            // The page is whole beside them.
            ASSERT_TRUE(TIFFSetDirectory(t, 0));
            TIFFClose(t);
            auto f = OpenImageFile(nullptr, path);
            f->SelectPage(1);
            EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), kexfix::TopDownSamples(*pipe));
        }
}

// A block cut anywhere, or not a block at all, is left out (or what of it lies inside is kept);
// the page is always written.
TEST(TiffWriter, DamagedExifBlocksAreLeftOut)
{
    const Bytes whole = ExifBlock(false);
    // Tries each length from the empty block up to and including the whole one, so a cut falls
    // inside every header, entry and value once.
    for (size_t n = 0; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        kextiff::ExifDirectories dirs;
        std::string why;
        const Bytes cut(whole.begin(), whole.begin() + long(n));
        const bool ok = kextiff::LayOutExifDirectories(cut, 1000, false, false, &dirs, &why);
        if (!ok) {
            EXPECT_FALSE(why.empty());
            EXPECT_TRUE(dirs.bytes.empty());
        } else {
            EXPECT_TRUE(dirs.exif || dirs.gps);
            // A directory that was left out has offset 0 and is replaced by the largest value, so
            // the minimum looks only at those present. Both must lie at or after 1000, the
            // position passed in for the new directories.
            EXPECT_GE(std::min(dirs.exif ? dirs.exif : UINT64_MAX, dirs.gps ? dirs.gps : UINT64_MAX), 1000u);
        }
    }
    Bytes loop = whole;
    // Offset 40 is the low byte of the entry count in this little-endian block, so 4 becomes 255.
    // That many entries would need 3060 bytes, far beyond the block's end, so the EXIF directory
    // is dropped while the GPS one is still kept.
    loop[40] = 0xFF; // an EXIF directory of 65535 entries
    kextiff::ExifDirectories dirs;
    std::string why;
    EXPECT_TRUE(kextiff::LayOutExifDirectories(loop, 1000, false, false, &dirs, &why)); // the GPS one
    EXPECT_EQ(dirs.exif, 0u);

    auto pipe = Pattern(0x30009, 20, 20);
    KEXTiffWriteOptions o;
    o.replace = true;
    const std::string path = Scratch("badexif.tif");
    KEXTiffPage page = TiffPageOf(*pipe, o);
    // Starts with neither II nor MM, so it has no byte order and nothing can be taken from it.
    // Writing the page must not throw because of it.
    page.exif = Bytes(64, 0x5A);
    {
        KEXTiffWriter w(path, false);
        w.BeginPage(page);
        KEXScanLine line(pipe->RowType(), 20);
        for (int32_t k = 0; k < 20; ++k) {
            pipe->Read(line, 0, 19 - k);
            w.WriteRow(line);
        }
        w.EndPage();
        w.Commit();
    }
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    uint64_t exif = 0;
    // The pointer tag must be missing altogether, not present with an offset that leads nowhere.
    EXPECT_FALSE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif));
    TIFFClose(t);
}

} // namespace
