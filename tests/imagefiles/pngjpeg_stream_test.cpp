// PNG and JPEG pages decoded row by row: the same pixels as a decoding of the whole image, in
// any order of reading and under any tile budget, and damaged files refused with libpng's or
// libjpeg's own words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <jpeglib.h>
#include <png.h>
#include <random>
#include <string>
#include <unistd.h>
#include <zlib.h>

#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/internal/kexrowstream.h"
#include "imagefiles/keximage.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexcache.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexmemp.h"
#include "pipes/kexpipe.h"

using kexfix::Bytes;

namespace {

// ---- the whole image at once, as the libraries give it ------------------------------------

struct PngMem {
    const Bytes* b;
    size_t at = 0;
};
void PngMemRead(png_structp png, png_bytep data, size_t n)
{
    auto* m = static_cast<PngMem*>(png_get_io_ptr(png));
    if (m->at + n > m->b->size())
        png_error(png, "short");
    std::memcpy(data, m->b->data() + m->at, n);
    m->at += n;
}
void PngQuiet(png_structp, png_const_charp)
{
}

// Expanded to 8 bits (palettes to RGB, tRNS to alpha), 16-bit samples in native order: the
// transforms the reader asks for on the fixtures' colour types.
Bytes PngWhole(const Bytes& file)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, PngQuiet);
    png_infop info = png_create_info_struct(png);
    PngMem m { &file };
    Bytes out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    png_set_read_fn(png, &m, PngMemRead);
    png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_SWAP_ENDIAN, nullptr);
    const size_t row = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
        out.insert(out.end(), rows[y], rows[y] + row);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

struct JpegQuiet {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
void JpegFail(j_common_ptr c)
{
    longjmp(reinterpret_cast<JpegQuiet*>(c->err)->jump, 1);
}

// libjpeg's own decoding (scaled by 1/denom when given), in the output colour space the reader
// chooses; Adobe CMYK turned to 0 = no ink as the reader does.
Bytes JpegWhole(const Bytes& file, int denom = 1)
{
    jpeg_decompress_struct c;
    JpegQuiet err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    err.mgr.output_message = [](j_common_ptr) {};
    Bytes out;
    jpeg_create_decompress(&c);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return {};
    }
    jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = c.jpeg_color_space == JCS_GRAYSCALE                ? JCS_GRAYSCALE
        : c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK ? JCS_CMYK
                                                                           : JCS_RGB;
    c.scale_num = 1;
    c.scale_denom = unsigned(denom);
    jpeg_start_decompress(&c);
    const size_t row = size_t(c.output_width) * size_t(c.output_components);
    Bytes line(row);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = line.data();
        jpeg_read_scanlines(&c, &r, 1);
        out.insert(out.end(), line.begin(), line.end());
    }
    if (c.out_color_space == JCS_CMYK && c.saw_Adobe_marker)
        for (uint8_t& v : out)
            v = uint8_t(255 - v);
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return out;
}

// ---- reading the pipe in a chosen order ----------------------------------------------------

enum class Order { TopDown, BottomUp, Shuffled };

Bytes ReadInOrder(KEXPipe& pipe, Order order)
{
    const int32_t h = pipe.Height();
    std::vector<int32_t> ks(static_cast<size_t>(h));
    for (int32_t k = 0; k < h; ++k)
        ks[size_t(k)] = order == Order::BottomUp ? h - 1 - k : k;
    if (order == Order::Shuffled) {
        std::mt19937 rng(7);
        std::shuffle(ks.begin(), ks.end(), rng);
    }
    KEXScanLine line(pipe.RowType(), pipe.Width());
    const size_t row = line.Size();
    Bytes out(row * size_t(h));
    pipe.BeginRead();
    for (int32_t k : ks) { // k: rows from the top
        pipe.Read(line, 0, h - 1 - k);
        std::memcpy(out.data() + row * size_t(k), line.Data(), row);
    }
    pipe.EndRead();
    return out;
}

// The store's budget for one test, back to its default after.
struct BudgetScope {
    explicit BudgetScope(size_t bytes) { KEXTileStore::Instance().SetBudget(bytes); }
    ~BudgetScope() { KEXTileStore::Instance().SetBudget(0); }
};

// ---- streaming gives the pixels of the whole-image decoding --------------------------------

struct StreamCase {
    std::string name;
    Bytes file;
    Bytes whole;
};
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<StreamCase> StreamCases()
{
    std::vector<StreamCase> out;
    struct P {
        const char* name;
        uint32_t w, h;
        int type, depth;
        bool trns, interlace;
    } pngs[] = {
        { "png_rgb8_tall", 37, 300, PNG_COLOR_TYPE_RGB, 8, false, false },
        { "png_rgb16", 23, 70, PNG_COLOR_TYPE_RGB, 16, false, false },
        { "png_rgba8_interlaced", 41, 90, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true },
        { "png_rgb16_interlaced", 19, 51, PNG_COLOR_TYPE_RGB, 16, false, true },
        { "png_grey1", 61, 45, PNG_COLOR_TYPE_GRAY, 1, false, false },
        { "png_grey2_interlaced", 13, 33, PNG_COLOR_TYPE_GRAY, 2, false, true },
        { "png_grey16", 8, 129, PNG_COLOR_TYPE_GRAY, 16, false, false },
        { "png_grey_alpha8", 30, 40, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false },
        { "png_palette4_trns", 25, 66, PNG_COLOR_TYPE_PALETTE, 4, true, false },
        { "png_palette8", 17, 20, PNG_COLOR_TYPE_PALETTE, 8, false, true },
        { "png_one_pixel", 1, 1, PNG_COLOR_TYPE_RGB, 8, false, false },
        { "png_rgb_trns", 12, 17, PNG_COLOR_TYPE_RGB, 8, true, false },
    };
    for (const P& p : pngs) {
        kexfix::PngImage im;
        im.width = p.w;
        im.height = p.h;
        im.color_type = p.type;
        im.bit_depth = p.depth;
        im.trns = p.trns;
        im.interlace = p.interlace;
        Bytes b = kexfix::PngBytes(im);
        out.push_back({ p.name, b, PngWhole(b) });
    }
    struct J {
        const char* name;
        uint32_t w, h;
        int components;
        bool progressive, subsampled;
    } jpegs[] = {
        { "jpeg_ycbcr_tall", 45, 333, 3, false, false },
        { "jpeg_ycbcr_420", 77, 61, 3, false, true },
        { "jpeg_progressive_420", 64, 130, 3, true, true },
        { "jpeg_grey", 33, 100, 1, false, false },
        { "jpeg_adobe_cmyk", 20, 50, 4, false, false },
        { "jpeg_one_pixel", 1, 1, 3, false, false },
    };
    for (const J& j : jpegs) {
        kexfix::JpegImage im;
        im.width = j.w;
        im.height = j.h;
        im.components = j.components;
        im.progressive = j.progressive;
        im.subsampled = j.subsampled;
        Bytes b = kexfix::JpegBytes(im);
        out.push_back({ j.name, b, JpegWhole(b) });
    }
    return out;
}

class StreamedPages : public ::testing::TestWithParam<StreamCase> { };

TEST_P(StreamedPages, EqualTheWholeImageInEveryOrderAndBudget)
{
    const StreamCase& c = GetParam();
    ASSERT_FALSE(c.whole.empty());
    // The default budget (every band stays), then one far smaller than a band: every band
    // that is asked for again is decoded again, from the top.
    for (size_t budget : { size_t(0), size_t(1) }) {
        BudgetScope scope(budget);
        for (Order order : { Order::TopDown, Order::BottomUp, Order::Shuffled }) {
            auto f = OpenImageFile(nullptr, MemorySource(c.file, c.name));
            ASSERT_TRUE(f);
            ASSERT_EQ(f->SelectPage(1), 1);
            KEXPipe* pipe = f->GetPipe();
            EXPECT_EQ(ReadInOrder(*pipe, order), c.whole) << "budget " << budget << " order " << int(order);
            // Read twice: the second bracket gives the same rows.
            EXPECT_EQ(ReadInOrder(*pipe, Order::TopDown), c.whole);
            auto* s = dynamic_cast<KEXRowStreamPipe*>(pipe);
            ASSERT_TRUE(s);
            if (budget == 0) {
                EXPECT_EQ(s->Starts(), 1) << "bands kept in the store are not decoded again";
            } else if (order == Order::BottomUp && pipe->Height() > s->BandRows()) {
                EXPECT_GT(s->Starts(), 2) << "with no room, going back restarts the decoder";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamedPages, ::testing::ValuesIn(StreamCases()), [](const auto& i) { return i.param.name; });

// A reader that asks rows in storage order decodes each band once, whatever the budget: the
// resampler reads a top-down page from its last row (its first stored one) on.
TEST(StreamedPages, ShrinkingReadsInOneDecoderPass)
{
    kexfix::PngImage im;
    im.width = 3000; // bands of 116 rows: four bands
    im.height = 400;
    Bytes b = kexfix::PngBytes(im);
    BudgetScope scope(1);
    auto f = OpenImageFile(nullptr, MemorySource(b));
    f->SelectPage(1);
    KEXPipe* pipe = f->GetPipe();
    auto small = CreatePipe(pipe->RowType(), 16, 40);
    const KEXFilter* mitchell = nullptr;
    SetFilterByName(mitchell, "mitchell");
    pipe->ResizeTo(*small, mitchell, mitchell, 1.0, 0, 0, -1.0, 0);
    auto* s = dynamic_cast<KEXRowStreamPipe*>(pipe);
    ASSERT_TRUE(s);
    ASSERT_LT(s->BandRows(), pipe->Height());
    EXPECT_EQ(s->Starts(), 2); // the first BeginRead's pass, then one pass of the resampler
}

// A reduced size reads a JPEG page through libjpeg's scaled decoding when the reduced picture
// is still larger than asked for: the result is the resampling of libjpeg's own scaled output.
TEST(StreamedPages, JpegReducedSizesResampleLibjpegsScaledDecoding)
{
    kexfix::JpegImage im;
    im.width = 203;
    im.height = 157;
    im.subsampled = true;
    const Bytes file = kexfix::JpegBytes(im);
    const KEXFilter* mitchell = nullptr;
    SetFilterByName(mitchell, "mitchell");
    struct S {
        int32_t w, h;
        int denom; // the scaled decoding expected (1: the full page)
    } sizes[] = { { 20, 15, 8 }, { 45, 35, 4 }, { 70, 54, 2 }, { 120, 93, 1 }, { 203, 157, 1 } };
    for (const S& c : sizes) {
        auto f = OpenImageFile(nullptr, MemorySource(file));
        f->SelectPage(1);
        KEXPipe& page = *f->GetPipe();
        auto got = CreatePipe(page.RowType(), c.w, c.h);
        page.ResizeTo(*got, mitchell, mitchell, 1.0, 0, 0, -1.0, 0);

        // The same from a memory copy of libjpeg's decoding at 1/denom.
        const Bytes scaled = JpegWhole(file, c.denom);
        const int32_t lw = int32_t((im.width + unsigned(c.denom) - 1) / unsigned(c.denom));
        const int32_t lh = int32_t((im.height + unsigned(c.denom) - 1) / unsigned(c.denom));
        ASSERT_EQ(scaled.size(), size_t(lw) * size_t(lh) * 3);
        KEXMemoryPipe level(page.RowType(), lw, lh);
        level.Allocate();
        double xr = 96, yr = 96;
        page.GetResolution(&xr, &yr);
        level.SetResolution(xr, yr);
        KEXScanLine line(page.RowType(), lw);
        for (int32_t k = 0; k < lh; ++k) {
            std::memcpy(line.Data(), scaled.data() + size_t(k) * line.Size(), line.Size());
            level.Write(line, 0, lh - 1 - k);
        }
        auto want = CreatePipe(page.RowType(), c.w, c.h);
        double tx = 0, ty = 0, scale = 0;
        KEXPipe::ComputeFit(page, *want, 1.0, false, &tx, &ty, &scale);
        level.ResizeTo(*want, mitchell, mitchell, 1.0, tx, ty, scale * page.Width() / lw,
            c.denom == 1 ? 0 : KEX_RESIZE_LEVELCHOSEN);
        EXPECT_EQ(kexfix::TopDownSamples(*got), kexfix::TopDownSamples(*want)) << c.w << " x " << c.h;
    }
}

// ---- damaged and unusual files -------------------------------------------------------------

Bytes PngChunk(const char type[4], const Bytes& data, uint32_t declared)
{
    Bytes c = { uint8_t(declared >> 24), uint8_t(declared >> 16), uint8_t(declared >> 8), uint8_t(declared) };
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    uint32_t crc = uint32_t(crc32(0, c.data() + 4, unsigned(c.size() - 4)));
    for (int i = 3; i >= 0; --i)
        c.push_back(uint8_t(crc >> (8 * i)));
    return c;
}
// The file with a chunk put in just before the first IDAT.
Bytes WithChunkBeforeIdat(Bytes file, const Bytes& chunk)
{
    for (size_t i = 8; i + 8 < file.size();) {
        uint32_t len = uint32_t(file[i]) << 24 | uint32_t(file[i + 1]) << 16 | uint32_t(file[i + 2]) << 8
            | file[i + 3];
        if (std::memcmp(&file[i + 4], "IDAT", 4) == 0) {
            file.insert(file.begin() + long(i), chunk.begin(), chunk.end());
            return file;
        }
        i += 12 + len;
    }
    return file;
}
size_t FindChunk(const Bytes& file, const char* type)
{
    for (size_t i = 8; i + 8 < file.size();) {
        uint32_t len = uint32_t(file[i]) << 24 | uint32_t(file[i + 1]) << 16 | uint32_t(file[i + 2]) << 8
            | file[i + 3];
        if (std::memcmp(&file[i + 4], type, 4) == 0)
            return i;
        i += 12 + len;
    }
    return 0;
}
Bytes Deflated(size_t zeros)
{
    Bytes in(zeros, 0);
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    compress2(out.data(), &n, in.data(), uLong(in.size()), 1);
    out.resize(n);
    return out;
}
// Offset of the first byte after the last SOS marker's header (the start of the last scan).
size_t LastScanStart(const Bytes& j)
{
    size_t at = 0;
    for (size_t i = 2; i + 3 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA)
            at = i + 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
    return at;
}
Bytes Cut(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

struct DamageCase {
    std::string name;
    Bytes file;
    bool decodes;
    std::string message; // the error's message begins with it ("" when it decodes)
    bool is_png = true;
};
void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<DamageCase> DamageCases()
{
    std::vector<DamageCase> out;
    kexfix::PngImage pi;
    pi.width = 64;
    pi.height = 80;
    const Bytes png = kexfix::PngBytes(pi);
    // A tEXt chunk declaring 2 GB (with a few bytes of it): refused before libpng allocates it
    // (libpng itself only warns, allocates and then runs out of data). The same for the other
    // ancillary chunks that libpng reads whole.
    Bytes text_bomb = WithChunkBeforeIdat(png, PngChunk("tEXt", Bytes { 'k', 0, 'v' }, 0x7FFFFFF0u));
    out.push_back({ "png_text_chunk_2gb", text_bomb, false, "PNG reported: tEXt: chunk data is too large" });
    for (const char* type : { "zTXt", "iTXt", "iCCP", "sPLT", "eXIf" })
        out.push_back({ std::string("png_") + type + "_chunk_2gb",
            WithChunkBeforeIdat(png, PngChunk(type, Bytes { 'k', 0, 0, 0 }, 0x7FFFFFF0u)), false,
            std::string("PNG reported: ") + type + ": chunk data is too large" });
    // zTXt and iCCP whose data inflate to 20 MiB, past the 16 MiB bound: libpng stops there,
    // drops the chunk with a warning and the picture reads.
    Bytes z = { 'k', 0, 0 };
    Bytes deflated = Deflated(size_t(20) << 20);
    z.insert(z.end(), deflated.begin(), deflated.end());
    out.push_back({ "png_ztxt_inflates_20mb",
        WithChunkBeforeIdat(png, PngChunk("zTXt", z, uint32_t(z.size()))), true, "" });
    Bytes iccp = { 'p', 0, 0 };
    iccp.insert(iccp.end(), deflated.begin(), deflated.end());
    out.push_back({ "png_iccp_inflates_20mb",
        WithChunkBeforeIdat(png, PngChunk("iCCP", iccp, uint32_t(iccp.size()))), true, "" });
    // Cut inside the image data, and a changed byte in it (its CRC no longer agrees).
    out.push_back({ "png_cut_in_idat", Cut(png, FindChunk(png, "IDAT") + 40), false, "PNG reported: " });
    Bytes flipped = png;
    flipped[FindChunk(png, "IDAT") + 30] ^= 0x55;
    out.push_back({ "png_idat_byte_changed", flipped, false, "PNG reported: IDAT: " });
    Bytes bad_crc = png;
    const size_t idat = FindChunk(png, "IDAT");
    const size_t idat_len
        = size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3];
    bad_crc[idat + 8 + idat_len] ^= 0x01;
    out.push_back({ "png_idat_crc_changed", bad_crc, false, "PNG reported: IDAT: CRC error" });
    // No IEND: the rows are whole, the end of the file is not.
    Bytes no_iend = Cut(png, FindChunk(png, "IEND"));
    out.push_back({ "png_without_iend", no_iend, false, "PNG reported: " });
    // A palette page without its palette.
    kexfix::PngImage pal;
    pal.color_type = PNG_COLOR_TYPE_PALETTE;
    pal.bit_depth = 8;
    Bytes palette = kexfix::PngBytes(pal);
    size_t plte = FindChunk(palette, "PLTE");
    uint32_t plte_len = uint32_t(palette[plte + 3]);
    palette.erase(palette.begin() + long(plte), palette.begin() + long(plte + 12 + plte_len));
    out.push_back({ "png_palette_without_plte", palette, false, "PNG reported: " });
    // Width zero in the header.
    Bytes zero = png;
    std::memset(&zero[16], 0, 4);
    out.push_back({ "png_width_zero", zero, false, "PNG reported: " });

    kexfix::JpegImage ji;
    ji.width = 96;
    ji.height = 64;
    const Bytes base = kexfix::JpegBytes(ji);
    ji.progressive = true;
    const Bytes prog = kexfix::JpegBytes(ji);
    // Cut inside the last row of blocks: all rows come out, the last ones made up.
    out.push_back({ "jpeg_baseline_cut_late", Cut(base, base.size() - 60), false,
        "JPEG: Corrupt JPEG data: premature end of data segment'", false });
    // Cut inside the last scan of a progressive file.
    out.push_back({ "jpeg_progressive_cut_late", Cut(prog, prog.size() - 30), false,
        "JPEG: Corrupt JPEG data: premature end of data segment'", false });
    // Cut between two scans: the picture lacks the last scan's detail.
    const size_t last = LastScanStart(prog);
    size_t sos = last;
    while (sos > 2 && !(prog[sos - 2] == 0xFF && prog[sos - 1] == 0xDA))
        --sos;
    out.push_back({ "jpeg_progressive_cut_between_scans", Cut(prog, sos - 2), false,
        "JPEG: Premature end of JPEG file'", false });
    // Whole data without the end marker: reads.
    out.push_back({ "jpeg_without_eoi", Cut(base, base.size() - 2), true, "", false });
    out.push_back({ "jpeg_progressive_without_eoi", Cut(prog, prog.size() - 2), true, "", false });
    return out;
}

class DamagedFiles : public ::testing::TestWithParam<DamageCase> { };

// vips's decoding of the file (raw interleaved samples), or empty when vips is not there.
Bytes VipsRaw(const Bytes& file, const char* ext)
{
    if (std::system("command -v vips >/dev/null 2>&1") != 0)
        return {};
    char dir[] = "/tmp/kexvipsXXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string in = std::string(dir) + "/in." + ext, raw = std::string(dir) + "/out.raw";
    kexfix::WriteBytes(in, file);
    const std::string cmd = "vips rawsave '" + in + "' '" + raw + "' >/dev/null 2>&1";
    Bytes out;
    if (std::system(cmd.c_str()) == 0)
        out = kexfix::ReadBytes(raw);
    std::remove(in.c_str());
    std::remove(raw.c_str());
    rmdir(dir);
    return out;
}

TEST_P(DamagedFiles, RefusedOrDecodedAsTheLibraryDecodesThem)
{
    const DamageCase& c = GetParam();
    std::string error;
    Bytes got;
    try {
        auto f = OpenImageFile(nullptr, MemorySource(c.file, c.name));
        ASSERT_TRUE(f);
        f->SelectPage(1);
        got = kexfix::TopDownSamples(*f->GetPipe());
    } catch (const KEXError& e) {
        error = e.Message();
    }
    if (!c.decodes) {
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << "message: " << error;
        return;
    }
    ASSERT_EQ(error, "");
    const Bytes whole = c.is_png ? PngWhole(c.file) : JpegWhole(c.file);
    EXPECT_EQ(got, whole);
    const Bytes vips = VipsRaw(c.file, c.is_png ? "png" : "jpg");
    if (!vips.empty()) {
        EXPECT_EQ(got, vips) << "vips decodes it otherwise";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFiles, ::testing::ValuesIn(DamageCases()), [](const auto& i) { return i.param.name; });

} // namespace
